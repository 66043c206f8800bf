// corvanectl as a user or a script runs it: every command against the real service, its
// exit statuses, its help, no service at all, and a scripted peer that sends the states a
// service without tunnels cannot produce yet.
#include "support/example_deploy.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_gateway.h"
#include "support/test_pki.h"
#include "testgw.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the real corvanectl program with chosen arguments and compares its exit status, standard
// output and standard error with what a script would rely on. One fixture runs it against a fresh
// service, a second adds an echoing test gateway so tunnels come up, and the last tests use a
// scripted socket peer or no service at all. The service serves one control client at a time, so
// tests that chain runs wait for its log to report the previous connection closed. The statuses
// expected are 0 for success, 1 for a refused or failed command, 2 for unusable input, 3 for no
// usable service and 4 for a timeout.
extern char** environ;

namespace {

// One run of corvanectl with its output in files; every wait is bounded.
class ctl_run {
  public:
    // `prefix` runs corvanectl through another program (for example to change the user).
    explicit ctl_run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        // posix_spawn does not search PATH, so the first string must be a path to a program:
        // either the prefix's own program or CORVANECTL_PATH.
        std::vector<std::string> argv_s = prefix;
        argv_s.push_back(CORVANECTL_PATH);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer into argv_s, so it must not grow or change after this loop. The list
        // must end with a null pointer, as for any exec call.
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens these files itself before it executes the program. With a prefix that
        // drops root, they are therefore still opened with the rights of the test, and the
        // unprivileged corvanectl simply inherits the open descriptors. Standard input is
        // /dev/null, so a run can never wait for a terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
        // A failed spawn leaves pid_ at -1, which makes wait() return -1 at once and the
        // destructor do nothing. The test then fails on the status it expected.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ctl_run()
    {
        // A child that wait() has not reaped is killed and collected here, before dir_ is
        // destroyed, so a test that stops at a failed ASSERT leaves neither a running client on
        // the channel nor a zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when it did not end within the time (it is then killed).
    int wait(int timeout_ms = 10000)
    {
        // The child is polled before the time is checked, so wait(0) asks exactly once, and -1
        // from it means "still running". A timeout does not touch the child: tests use wait(0) or
        // wait(200) to show that a run goes on, then signal it and wait again. Only the destructor
        // kills it.
        for (int waited = 0; pid_ > 0; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the number may be given to another process, so it is forgotten and
                // the destructor cannot signal a stranger.
                pid_ = -1;
                // Death by a signal is reported as a shell does it, 128 plus the signal number:
                // SIGKILL, number 9, gives 137. A client that handles SIGINT and ends normally
                // gives its own status instead.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (waited >= timeout_ms)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Reads the whole output file again every 10 ms until the text turns up. It does not notice
    // that the child has ended, so a run that dies early costs the full timeout before this
    // returns false; callers then print err() to show why.
    bool wait_for_out(const std::string& text, int timeout_ms = 5000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (out().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }
    // Valid only until wait() has returned an exit status, after which it is -1. Read it for
    // kill() or for a comparison while the run is still alive.
    pid_t pid() const { return pid_; }

  private:
    temp_dir dir_;
    pid_t pid_ = -1;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One row of a table for run_cases. With out_parts empty, `out` must match exactly, so "" there
// demands that nothing was printed; with out_parts filled, `out` is not looked at.
struct run_case {
    std::vector<std::string> args;
    int status;
    std::string out; // exact standard output
    std::string err; // part of standard error ("" for none)
    // When not empty: parts that standard output holds in this order, in place of `out`.
    // Runs with a deployment use them, as its sites may report their connection attempts.
    std::vector<std::string> out_parts = {};
};

// Each part is searched for from the end of the previous match, so parts can neither overlap nor
// swap places. In "abab" the parts "ab", "ba" fail: after the first match the search goes on at
// index 2, where only "ab" is left. An empty list holds in any text.
bool holds_in_order(const std::string& text, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

// The service takes the next client only once the previous one's connection is gone.
bool closed_count_reached(const service_process& service, size_t wanted)
{
    // The log is counted from the start of the service on each round, so `wanted` is the total of
    // connections closed so far, not the number since the last call. After the third client of a
    // test, the caller must pass 3.
    const std::string marker = "Control connection closed";
    for (int waited = 0; waited < 5000; waited += 10) {
        std::string log = service.output();
        size_t count = 0;
        for (size_t at = 0; (at = log.find(marker, at)) != std::string::npos; at += marker.size())
            ++count;
        if (count >= wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// GoogleTest builds a new fixture object for each test, so each one has its own service, its own
// log and its own folder. That is why the tests can start their connection counters at 0.
class CorvanectlService : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
        // Only full.json in `files` outlives this block. The port comes from free_tcp_port() and
        // no gateway is started on it, so the tests expect both sites to stay down. A failed
        // ASSERT in SetUp makes GoogleTest skip the body of the test.
        cJSON* params = load_example("deploy-full.json");
        ASSERT_TRUE(params);
        fill_example(params, free_tcp_port());
        char* text = cJSON_Print(params);
        write_file(files.file("full.json"), text);
        // cJSON_Print hands over a buffer of its own, separate from the tree, so both have to be
        // released.
        cJSON_free(text);
        cJSON_Delete(params);
    }

    bool wait_for_closed_count(size_t wanted) { return closed_count_reached(service, wanted); }

    // Puts the socket option in front of the command, where the client takes its global options.
    // The list is taken by value, so the rows of a table stay as written and can still be used in
    // messages.
    std::vector<std::string> with_socket(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--socket", service.socket_path()});
        return args;
    }

    // Runs each case on its own connection, in order.
    void run_cases(const std::vector<run_case>& cases, size_t& connections)
    {
        // Each row must open exactly one connection, including the rows that fail. A row that
        // fails before it connects would leave the count one short, and the wait at the end of the
        // round would run into its 5 s limit.
        for (const run_case& c : cases) {
            std::string name;
            for (const auto& a : c.args)
                name += a + " ";
            ctl_run run(with_socket(c.args));
            EXPECT_EQ(run.wait(), c.status) << name << "\n" << run.err();
            if (c.out_parts.empty())
                EXPECT_EQ(run.out(), c.out) << name;
            else
                EXPECT_TRUE(holds_in_order(run.out(), c.out_parts)) << name << "\n" << run.out();
            // Standard error is checked even on success: a row with an empty `err` demands
            // complete silence there, so an unexpected warning fails the row.
            if (c.err.empty())
                EXPECT_EQ(run.err(), "") << name;
            else
                EXPECT_TRUE(contains(run.err(), c.err)) << name << "\n" << run.err();
            // `connections` is the caller's counter, so several calls in one test keep counting
            // against the same log. A failed ASSERT leaves only this function; the caller goes on
            // with its next statement.
            ASSERT_TRUE(wait_for_closed_count(++connections)) << name;
        }
    }

    service_process service;
    temp_dir files;
};

// Each command alone on a fresh connection, where nothing is deployed.
TEST_F(CorvanectlService, EachCommandAloneAndItsExitStatus)
{
    // The rows fix where a refusal is reported. The named commands write it to standard error with
    // their own name in front, whereas `call` prints the raw JSON answer on standard output,
    // leaves standard error empty and still exits with 1.
    size_t connections = 0;
    run_cases(
        {
            {{"version"}, 0, "corvanedriver 5.0.3-19324-release, control protocol 3\n", ""},
            {{"status"}, 0, "no deployments on this connection\n", ""},
            {{"status", "--json"}, 0, "{\"deployments\":[]}\n", ""},
            {{"setloglevel", "debug"},
             0,
             "asked the service to log at debug: it takes a new level only while it logs at its default, "
             "Info; "
             "a service started with -v or -v-, or given a level before, keeps its level\n",
             ""},
            {{"setloglevel", "Debug1"},
             1,
             "",
             "setloglevel: the service answered: Illegal loglevel (code 1)"},
            {{"call", "togglestats", "[1,5]"}, 0, "", ""},
            {{"call", "frobnicate"},
             1,
             "{ \"jsonrpc\": \"2.0\", \"error\": { \"code\": 4, \"message\": \"No such method\" }, \"id\": "
             "null}\n",
             ""},
            {{"undeploy", "nothing"}, 1, "", "undeploy: this connection has no deployment \"nothing\""},
            {{"undeploy"}, 1, "", "undeploy: this connection has no deployment\n"},
            {{"ping", "d", "s", "10.0.0.1", "8"},
             1,
             "",
             "ping: the service answered: No such VPN name found (code 2)"},
            {{"disconnect", "d", "s"},
             1,
             "",
             "disconnect: this connection has no site 's' in deployment 'd'"},
            {{"send-to", "d", "s", "{}"},
             1,
             "",
             "send-to: this connection has no site 's' in deployment 'd'"},
            // The first failing command ends the run with its status.
            {{"setloglevel", "bogus", "--", "version"}, 1, "", "Illegal loglevel"},
        },
        connections);
    // togglestats prints nothing on success, so its effect is looked up in the service's log. The
    // parameters [1,5] must arrive unchanged, and the 5 must come back as the period "every 5s".
    EXPECT_TRUE(contains(service.output(), "Info : Got request from client <{\"jsonrpc\":\"2.0\",\"method\":"
                                           "\"togglestats\",\"params\":[1,5],\"id\":1}>"));
    EXPECT_TRUE(contains(service.output(), "Info : Enabling periodic stats every 5s"));
}

// Commands that act on a deployment share the connection that deployed it.
TEST_F(CorvanectlService, CommandsAfterDeployShareItsConnection)
{
    const std::string file = files.file("full.json");
    // The text each successful deploy prints first. It is the first part of the rows with plain
    // output, so whatever the following command prints must come after both sites were listed.
    const std::string deployed = "corp: deployed, 2 sites\ncorp/hq: down\ncorp/lab: down\n";
    size_t connections = 0;
    run_cases(
        {
            {{"deploy", "--once", file, "--", "status"},
             0,
             "",
             "",
             {deployed, "DEPLOYMENT  SITE  STATE  GATEWAY  ADDRESS  ", "\ncorp        hq    ",
              "\ncorp        lab   "}},
            {{"deploy", "--once", "--json", file, "--", "status", "--json"},
             0,
             "",
             "",
             {"{\"event\":\"deployment\",\"deployment\":\"corp\"}\n"
              "{\"event\":\"site\",\"deployment\":\"corp\",\"site\":\"hq\",\"status\":\"down\"}\n"
              "{\"event\":\"site\",\"deployment\":\"corp\",\"site\":\"lab\",\"status\":\"down\"}\n",
              "{\"deployments\":[{\"id\":\"corp\",\"sites\":[{\"id\":\"hq\",", "{\"id\":\"lab\","}},
            {{"deploy", "--once", file, "--", "disconnect", "corp", "hq"}, 0, "", "", {deployed}},
            {{"deploy", "--once", file, "--", "undeploy", "corp", "--", "status"},
             0,
             "",
             "",
             {deployed, "corp: removed: Undeployed\n", "no deployments on this connection\n"}},
            {{"deploy", "--once", file, "--", "send-to", "corp", "lab", "{\"hello\": [1, 2]}"},
             1,
             "",
             "send-to: the service could not pass the message on: site 'lab' has no tunnel to a gateway",
             {deployed}},
            {{"deploy", "--once", file, "--", "ping", "corp", "hq", "10.10.0.1"},
             1,
             "",
             "ping: the service answered: ",
             {deployed}},
        },
        connections);
    // The client's output cannot show what went over the wire, so the requests are read from the
    // service's log. The message typed as {"hello": [1, 2]} is expected there without its blanks,
    // as {"hello":[1,2]}: it travels as JSON inside params, not as a quoted string.
    std::string log = service.output();
    EXPECT_TRUE(contains(log, "\"method\":\"disconnect\",\"params\":{\"id\":\"corp\",\"site-id\":\"hq\"}"));
    EXPECT_TRUE(contains(log, "\"method\":\"send-to\",\"params\":{\"id\":\"corp\",\"site-id\":\"lab\","
                              "\"message\":{\"hello\":[1,2]}}"));
    // Well-formed requests: the only refusal is the ping of a site without a tunnel.
    EXPECT_FALSE(contains(log, "Error when handling request: Missing")) << log;
    EXPECT_FALSE(contains(log, "Invalid request")) << log;
}

// A deploy that ends the command line keeps the connection, and so the deployment, until
// Ctrl-C; so does watch.
TEST_F(CorvanectlService, DeployLastAndWatchKeepTheDeploymentUntilInterrupted)
{
    // Two command lines with the same duty: a deploy that comes last, and a watch after deploy
    // --once. In the second one --json belongs to watch alone, so deploy still prints the plain
    // line that both rounds wait for.
    for (const auto& args :
         {std::vector<std::string>{"deploy", files.file("full.json")},
          std::vector<std::string>{"deploy", "--once", files.file("full.json"), "--", "watch", "--json"}}) {
        ctl_run run(with_socket(args));
        ASSERT_TRUE(run.wait_for_out("corp/lab: down\n"));
        // The pause gives a client that would wrongly end after its output the time to do so. The
        // single poll that follows must then still find it running.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(run.wait(0), -1) << "ended before Ctrl-C: " << run.err();
        EXPECT_FALSE(contains(service.output(), "Undeployed"));
        // Ctrl-C in a terminal is SIGINT. Status 0 shows that the client handled it as a normal
        // end; death by the signal would have given 128 + 2 = 130.
        kill(run.pid(), SIGINT);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_TRUE(service.wait_for_output("Control connection closed"));
    }
}

// deploy --hold ends on its own only when the service refuses the file (trying again would
// be refused again); otherwise SIGTERM ends it, and it undeploys first.
TEST_F(CorvanectlService, HoldEndsOnRefusalOrOnSigtermAfterUndeploying)
{
    // The example is taken as it lies in the folder, without fill_example, and the service refuses
    // its 'cacert'. Without --hold ending on such a refusal, wait() would run into its timeout and
    // return -1.
    ctl_run refused(with_socket({"deploy", "--hold", examples_dir() + "/deploy-minimal.json"}));
    EXPECT_EQ(refused.wait(), 1) << refused.err();
    EXPECT_TRUE(contains(refused.err(), "deploy: the service answered: Illegal base64-encoding of 'cacert'"))
        << refused.err();
    // The next client would find the channel taken if it connected before the service had let go
    // of this one, and --hold would then retry instead of deploying at once.
    ASSERT_TRUE(wait_for_closed_count(1));

    ctl_run held(with_socket({"deploy", "--hold", files.file("full.json")}));
    ASSERT_TRUE(held.wait_for_out("corp/lab: down\n")) << held.err();
    kill(held.pid(), SIGTERM);
    EXPECT_EQ(held.wait(), 0) << held.err();
    // Both ends are checked: the client must have seen the removal reported, and the service must
    // have received an undeploy request, rather than merely losing the connection.
    EXPECT_TRUE(contains(held.out(), "corp: removed: Undeployed\n")) << held.out();
    EXPECT_TRUE(contains(service.output(), "\"method\":\"undeploy\",\"params\":{\"id\":\"corp\"}"))
        << service.output();
}

// While another client holds the channel, deploy --hold waits for it to be free.
TEST_F(CorvanectlService, HoldWaitsWhileAnotherClientHoldsTheChannel)
{
    // This deploy ends its command line, so it stays connected and occupies the channel until it
    // is interrupted below.
    ctl_run holder(with_socket({"deploy", files.file("full.json")}));
    ASSERT_TRUE(holder.wait_for_out("corp/lab: down\n"));
    ctl_run held(with_socket({"deploy", "--hold", files.file("full.json")}));
    const std::string refused = "corvanectl: the service closed the connection before it answered the deploy "
                                "(another client may hold the channel); deploying 'corp' again in ";
    // Waits for the second retry message, because one message alone would not show that the delay
    // grows from 1 s to 2 s. The loop gives up after 5 s without failing; the check after it
    // decides, and also demands that the two messages follow each other directly.
    for (int waited = 0; waited < 5000 && !contains(held.err(), refused + "2 s"); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(contains(held.err(), refused + "1 s\n" + refused + "2 s\n")) << held.err();
    EXPECT_EQ(held.out(), "");
    // Freeing the channel must be enough for the waiting client to get through. It may be in the
    // middle of a delay, so it gets 10 s rather than the usual 5 s to print its sites.
    kill(holder.pid(), SIGINT);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(held.wait_for_out("corp/lab: down\n", 10000)) << held.err();
    kill(held.pid(), SIGTERM);
    EXPECT_EQ(held.wait(), 0) << held.err();
}

// check runs the service's own deploy parser offline: what it says of a file is what the
// service answers when the file is deployed, and it needs neither the service nor root.
TEST_F(CorvanectlService, CheckSaysWhatTheServiceWouldAnswer)
{
    // Each row damages one thing and names the one answer that both check and the real service
    // must give. "AAAA" is valid base64 for three bytes, so it passes the base64 test and fails
    // only when the bytes are read as a certificate or as a PKCS12 bundle.
    struct {
        const char* name;
        void (*change)(cJSON* params);
        const char* answer;
    } cases[] = {
        {"no-routes.json",
         [](cJSON* p) {
             cJSON_DeleteItemFromObject(cJSON_GetArrayItem(cJSON_GetObjectItem(p, "sites"), 0), "routes");
         },
         "Missing routes in site (code 1)"},
        {"bad-route.json",
         [](cJSON* p) {
             cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(p, "sites"), 0);
             cJSON_DeleteItemFromObject(site, "routes");
             cJSON_AddItemToObject(site, "routes", cJSON_Parse(R"(["10.1.2.3/16"])"));
         },
         "Illegal route in site 'hq': 10.1.2.3/16 (code 1)"},
        {"bad-ca.json", [](cJSON* p) { cJSON_ReplaceItemInObject(p, "cacert", cJSON_CreateString("AAAA")); },
         "Failed to decode CA certificate (code 8)"},
        {"bad-bundle.json",
         [](cJSON* p) { cJSON_ReplaceItemInObject(p, "clientp12", cJSON_CreateString("AAAA")); },
         "Failed to decode PKCS12 (code 7)"},
    };
    size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed anew in each round, so the damage of one row does not carry over into the next
        // and each file has a single fault.
        cJSON* params = cJSON_Parse(read_file(files.file("full.json")).c_str());
        ASSERT_TRUE(params);
        c.change(params);
        char* text = cJSON_Print(params);
        const std::string path = files.file(c.name);
        write_file(path, text);
        cJSON_free(text);
        cJSON_Delete(params);

        // The socket named here does not exist. A check that tried to connect would end with
        // status 3 and another message, so the exact text below also shows that it stayed offline.
        ctl_run check({"--socket", files.file("none.sock"), "check", path});
        EXPECT_EQ(check.wait(), 1) << check.err();
        EXPECT_EQ(check.err(),
                  "corvanectl: check: " + path + ": the service would refuse it: " + c.answer + "\n");
        // The same file goes to the running service, and its answer is compared with the same
        // string. This is what keeps check and the service in step.
        ctl_run deploy(with_socket({"deploy", "--once", path}));
        EXPECT_EQ(deploy.wait(), 1) << deploy.err();
        EXPECT_TRUE(contains(deploy.err(), std::string("deploy: the service answered: ") + c.answer))
            << deploy.err();
        // Only the deploy connected, so the count goes up by one per round although two programs
        // ran.
        ASSERT_TRUE(wait_for_closed_count(++connections));
    }

    // A file the service accepts, checked by a user who is not root, with no service to ask.
    temp_dir open_dir;
    // The unprivileged user needs the right to enter the folder as well as to read the file, so
    // both get their modes set explicitly.
    chmod(open_dir.path().c_str(), 0755);
    const std::string path = open_dir.file("full.json");
    write_file(path, read_file(files.file("full.json")));
    chmod(path.c_str(), 0644);
    std::vector<std::string> as_nobody;
    // Only root can switch to another user. When the test is not root, or setpriv is not
    // installed, the prefix stays empty and check runs as the current user. 65534 is the number
    // Linux commonly gives to nobody, and --clear-groups drops the extra groups that would
    // otherwise be kept from root.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0)
        as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ctl_run check({"--socket", open_dir.file("none.sock"), "check", path}, as_nobody);
    EXPECT_EQ(check.wait(), 0) << check.err();
    EXPECT_TRUE(
        holds_in_order(check.out(), {path + ": the service would accept deployment 'corp' with 2 sites\n",
                                     "corp/hq: 2 gateways, ", " routes, 1 excluded route\n",
                                     "corp/lab: 1 gateway, 1 route, 1 excluded route\n"}))
        << check.out();
    EXPECT_EQ(check.err(), "");
    // Closes the loop for the good file: what check accepted must also be accepted by the running
    // service.
    ctl_run deploy(with_socket({"deploy", "--once", path}));
    EXPECT_EQ(deploy.wait(), 0) << deploy.err();
}

// The first client keeps the channel by staying connected after its deploy. The second one must
// end with 3, the status also used when no service can be reached, and must name the other client
// as the reason instead of waiting for it.
TEST_F(CorvanectlService, SecondClientIsToldAnotherOneIsConnected)
{
    ctl_run holder(with_socket({"deploy", files.file("full.json")}));
    ASSERT_TRUE(holder.wait_for_out("corp/lab: down\n"));
    ctl_run second(with_socket({"version"}));
    EXPECT_EQ(second.wait(), 3);
    EXPECT_TRUE(contains(second.err(), "another client")) << second.err();
    kill(holder.pid(), SIGINT);
    EXPECT_EQ(holder.wait(), 0);
}

// The service and a test gateway on 127.0.0.1 that answers pings itself: the chains of
// commands that need a tunnel.
class CorvanectlTunnel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The gateway has to be running before site.json is written, because the file carries the
        // port the gateway got. nowhere.json differs only in its port, where no gateway of this
        // test listens, so its site stays down and wait-up can be seen to time out.
        testgw::config cfg = test_gateway_config();
        cfg.mode = testgw::data_mode::echo;
        gw = start_test_gateway(cfg);
        ASSERT_TRUE(gw);
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
        write_example("site.json", gw->tls_port());
        write_example("nowhere.json", free_tcp_port());
    }

    void write_example(const std::string& name, int port)
    {
        cJSON* params = load_example("deploy-minimal.json");
        ASSERT_TRUE(params);
        fill_example(params, port);
        char* text = cJSON_Print(params);
        write_file(files.file(name), text);
        cJSON_free(text);
        cJSON_Delete(params);
    }

    std::vector<std::string> with_socket(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--socket", service.socket_path()});
        return args;
    }

    // Members are destroyed in reverse order, so the service goes first and the gateway outlives
    // it.
    std::unique_ptr<testgw::gateway> gw;
    service_process service;
    temp_dir files;
};

// Right after deploy the site has no tunnel yet; wait-up is what a chain waits with.
TEST_F(CorvanectlTunnel, WaitUpThenPingThroughTheTunnel)
{
    const std::string site = files.file("site.json");
    // The rows separate two kinds of failure: a site that exists but does not come up costs the
    // whole timeout and gives 4, while an unknown site, or no deployment at all, gives 1 because
    // no amount of waiting could help. An empty out_parts checks nothing on standard output.
    struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_parts;
        std::string err;
    } cases[] = {
        {{"deploy", "--once", site, "--", "wait-up", "--", "ping", "office", "hq", "10.10.0.1"},
         0,
         {"office: deployed, 1 site\n", "office/hq: up via hq-gw1 at 127.0.0.1",
          "56 bytes from 10.10.0.1 via office/hq: time="},
         ""},
        {{"deploy", "--once", site, "--", "wait-up", "--timeout", "20", "hq", "--", "status"},
         0,
         {"office/hq: up via hq-gw1", "DEPLOYMENT  SITE  STATE", "\noffice      hq    up     hq-gw1   "},
         ""},
        {{"deploy", "--once", files.file("nowhere.json"), "--", "wait-up", "--timeout", "1"},
         4,
         {"office: deployed, 1 site\n"},
         "wait-up: not up within 1 s (--timeout): office/hq "},
        {{"deploy", "--once", site, "--", "wait-up", "lab"},
         1,
         {},
         "wait-up: this connection has no site 'lab'"},
        {{"wait-up"}, 1, {}, "wait-up: this connection has no deployments"},
    };
    size_t connections = 0;
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        ctl_run run(with_socket(c.args));
        // Bringing up a tunnel takes longer than an answer on the control socket, and one row
        // allows wait-up itself 20 s, so the run gets 30 s instead of the default 10 s.
        EXPECT_EQ(run.wait(30000), c.status) << run.err() << service.output();
        EXPECT_TRUE(holds_in_order(run.out(), c.out_parts)) << run.out();
        if (c.err.empty())
            EXPECT_EQ(run.err(), "");
        else
            EXPECT_TRUE(contains(run.err(), c.err)) << run.err();
        ASSERT_TRUE(closed_count_reached(service, ++connections));
    }
}

// show answers from the status socket while another client holds the control channel:
// that client's deployment, its tunnel's counters and round trip, who deployed it.
TEST_F(CorvanectlTunnel, ShowListsWhatAnotherClientDeployed)
{
    // Run before anything is deployed: an empty list is a success with a message, not an error.
    ctl_run empty(with_socket({"show"}));
    EXPECT_EQ(empty.wait(), 0) << empty.err();
    EXPECT_EQ(empty.out(), "no deployments\n");

    // The closing watch keeps the connection open after the ping, and so the deployment too.
    // Waiting for the reply line makes sure that the tunnel is up and has carried a packet before
    // the counters are read.
    ctl_run holder(with_socket({"deploy", "--once", files.file("site.json"), "--", "wait-up", "--", "ping",
                                "office", "hq", "10.10.0.1", "--", "watch"}));
    ASSERT_TRUE(holder.wait_for_out("56 bytes from 10.10.0.1 via office/hq: time=", 30000))
        << holder.out() << holder.err();

    ctl_run json(with_socket({"show", "--json"}));
    ASSERT_EQ(json.wait(), 0) << json.err();
    cJSON* result = cJSON_Parse(json.out().c_str());
    ASSERT_TRUE(result) << json.out();
    cJSON* deployments = cJSON_GetObjectItemCaseSensitive(result, "deployments");
    ASSERT_EQ(cJSON_GetArraySize(deployments), 1) << json.out();
    cJSON* dep = cJSON_GetArrayItem(deployments, 0);
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(dep, "sites"), 0);
    // A missing field, or one of another type, becomes "(none)" here and -1 in `number`. Either
    // value fails the comparisons below with a readable message, and cJSON accepts a null object
    // here, so a missing parent needs no extra check.
    auto text = [](const cJSON* o, const char* name) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
        return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("(none)");
    };
    auto number = [](const cJSON* o, const char* name) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
        return cJSON_IsNumber(item) ? item->valuedouble : -1.0;
    };
    EXPECT_EQ(text(dep, "id"), "office");
    // The holder was started without a prefix, so its process number is that of corvanectl itself.
    EXPECT_EQ(number(cJSON_GetObjectItemCaseSensitive(dep, "client"), "pid"), holder.pid());
    // The holder inherits the user of the test, so this holds when the tests run as root.
    EXPECT_EQ(number(cJSON_GetObjectItemCaseSensitive(dep, "client"), "uid"), 0);
    EXPECT_EQ(text(site, "id"), "hq");
    EXPECT_EQ(text(site, "state"), "up");
    EXPECT_EQ(text(site, "gateway"), "hq-gw1");
    EXPECT_EQ(text(site, "transport"), "tls");
    EXPECT_EQ(number(site, "port"), gw->tls_port());
    EXPECT_GE(number(site, "up-seconds"), 0);
    // The echo request went into the tunnel; its reply went to the ping, not the device.
    EXPECT_GE(number(site, "tx-packets"), 1);
    // The ping's 56 bytes of data plus 8 bytes of ICMP header and 20 bytes of IPv4 header make 84.
    // It is a lower bound because other traffic may enter the tunnel as well.
    EXPECT_GE(number(site, "tx-bytes"), 84);
    EXPECT_EQ(number(site, "rx-packets"), 0);
    EXPECT_GT(number(site, "rtt-us"), 0);
    cJSON_Delete(result);

    ctl_run human(with_socket({"show"}));
    ASSERT_EQ(human.wait(), 0) << human.err();
    EXPECT_TRUE(holds_in_order(
        human.out(),
        {"deployment: office\n", "  client: pid " + std::to_string(holder.pid()) + ", uid 0\n",
         "  sites: 1\n", "\nsite: office/hq\n", "  state: up\n",
         "  gateway: hq-gw1, 127.0.0.1 port " + std::to_string(gw->tls_port()), "  transport: TLS over TCP",
         "  up: ", "  transfer: 0 B received (0 packets), ", " sent (", "  latest round trip: ", " ms\n"}))
        << human.out();
    // show took nothing from the holder: its connection and deployment stay.
    ctl_run again(with_socket({"show"}));
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(contains(again.out(), "site: office/hq\n"));
    // A timeout is the wanted result here: after 200 ms the holder must still be running.
    EXPECT_EQ(holder.wait(200), -1) << "the holder's connection ended";
    kill(holder.pid(), SIGINT);
    EXPECT_EQ(holder.wait(), 0);
}

// `word` delimited by blanks or quotes.
bool has_word(const std::string& text, const std::string& word)
{
    // Both neighbours must be delimiters, so a word at the very start or end of the text does not
    // count. Searching for "deploy" in "undeploy deploy " first hits the inside of "undeploy",
    // where an 'n' stands in front; the search goes on one character later and accepts the second
    // hit.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto delimiter = [](char c) { return c == ' ' || c == '"' || c == '\n' || c == '\''; };
        if (at > 0 && delimiter(text[at - 1]) && at + word.size() < text.size() &&
            delimiter(text[at + word.size()]))
            return true;
    }
    return false;
}

// The names the next test looks up in the global help, in each command's own help, in the bash
// completion and in the manual. A name added here must appear in all four.
const char* const ALL_COMMANDS[] = {"version",  "status",     "show",    "watch", "deploy",      "check",
                                    "undeploy", "disconnect", "send-to", "ping",  "setloglevel", "call"};

TEST(Corvanectl, HelpForEveryCommandAndNowhereForgotten)
{
    ctl_run global({"--help"});
    EXPECT_EQ(global.wait(), 0);
    std::string completion = read_file(COMPLETION_PATH);
    std::string manual = read_file(MANPAGE_PATH);
    // The manual's source writes a hyphen as "\\-".
    for (size_t at; (at = manual.find("\\-")) != std::string::npos;)
        manual.erase(at, 1);
    for (const char* command : ALL_COMMANDS) {
        EXPECT_TRUE(contains(global.out(), std::string("  ") + command + " ")) << command;
        ctl_run help({command, "--help"});
        EXPECT_EQ(help.wait(), 0) << command;
        // rfind with position 0 can match only at the very beginning, so this asks whether the
        // text starts with the usage line.
        EXPECT_EQ(help.out().rfind("usage: corvanectl ", 0), 0u) << command;
        // The usage line shows the global options in brackets before the command, hence the "] "
        // in front of the name.
        EXPECT_TRUE(contains(help.out(), std::string("] ") + command)) << help.out();
        EXPECT_EQ(help.err(), "");
        EXPECT_TRUE(has_word(completion, command)) << command << " missing from the bash completion";
        // In the manual's source a command's entry is a .TP line followed by the name in bold.
        // Looking for that pair keeps a mere mention in running text from passing.
        EXPECT_TRUE(contains(manual, std::string(".TP\n\\fB") + command + "\\fR"))
            << command << " missing from the manual";
    }
    // The socket path does not exist, so status 0 shows that --version answers without connecting,
    // even though a command follows it.
    ctl_run version({"--socket", "/nonexistent", "--version", "status"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), "corvanectl 5.0.3-19324-release\n");
    // --help wins over everything else and connects nowhere.
    ctl_run help({"--socket", "/nonexistent", "deploy", "missing.json", "--", "status", "--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_TRUE(contains(help.out(), "status [--json]"));
}

TEST(Corvanectl, UsageErrorsExitWithTwoBeforeConnecting)
{
    temp_dir dir;
    write_file(dir.file("array.json"), "[1]");
    // The reported place is that of the comma, not of the bracket after it. In the third line two
    // blanks, "sites" with its quotes, a colon, a blank and "[1, 2" fill 16 columns, so the comma
    // is at 3:17. By the same count the comma in the second line of object-comma.json is at 2:15.
    write_file(dir.file("comma.json"), "{\n  \"id\": \"corp\",\n  \"sites\": [1, 2,\n  ]\n}\n");
    write_file(dir.file("object-comma.json"), "{\n  \"id\": \"corp\",\n}\n");
    write_file(dir.file("trailing.json"), "{\"id\": 1}\n}\n");
    write_file(dir.file("blank.json"), "\n");
    struct {
        std::vector<std::string> args;
        std::string err;
        // Set by hand only where the rule in the loop does not see it: `deploy --hold FILE` has
        // three arguments, and the loop recognises only the two-argument forms of deploy and
        // check.
        bool file_fault = false; // the file, not the command line, is at fault
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "version"}, "unknown option --bogus"},
        {{"status", "--once"}, "unknown option --once for status"},
        {{"wait-up", "--timeout"}, "--timeout needs a number of seconds"},
        {{"wait-up", "--timeout", "0"}, "--timeout needs a number of seconds"},
        {{"status", "--timeout", "5"}, "unknown option --timeout for status"},
        {{"version", "extra"}, "wrong number of arguments for version"},
        {{"ping", "d", "s"}, "wrong number of arguments for ping"},
        {{"ping", "d", "s", "10.0.0.1", "70000"}, "LENGTH must be a number from 0 to 65535"},
        {{"watch", "--", "status"}, "watch must be the last command"},
        {{"status", "--"}, "empty command"},
        {{"call", "x", "{nope"}, "PARAMS_JSON is not valid JSON"},
        {{"send-to", "d", "s", "[1,"}, "MESSAGE_JSON is not valid JSON"},
        {{"deploy", dir.file("missing.json")}, "cannot read"},
        {{"deploy", dir.file("array.json")}, "does not hold a JSON object"},
        // A syntax error says where it is, as compilers do.
        {{"deploy", dir.file("comma.json")},
         dir.file("comma.json") + ":3:17: not valid JSON: a comma before ']'"},
        {{"deploy", dir.file("object-comma.json")},
         dir.file("object-comma.json") + ":2:15: not valid JSON: a comma before '}'"},
        {{"check", dir.file("object-comma.json")},
         dir.file("object-comma.json") + ":2:15: not valid JSON: a comma before '}'"},
        {{"check", dir.file("trailing.json")}, dir.file("trailing.json") + ":2:1: not valid JSON at '}'"},
        {{"check", dir.file("blank.json")}, dir.file("blank.json") + ": is empty, not a JSON object"},
        {{"check", dir.file("array.json")}, "does not hold a JSON object"},
        {{"check", dir.file("missing.json")}, "cannot read"},
        {{"check", dir.file("array.json"), "--", "status"}, "check runs offline: it cannot share a run"},
        {{"deploy", "--hold", "--once", dir.file("array.json")}, "--hold and --once exclude each other"},
        {{"deploy", "--hold", dir.file("array.json"), "--", "status"},
         "deploy --hold connects again on its own"},
        {{"status", "--", "deploy", "--hold", dir.file("array.json")},
         "deploy --hold connects again on its own"},
        {{"status", "--hold"}, "unknown option --hold for status"},
        {{"deploy", "--hold", dir.file("missing.json")}, "cannot read", true},
        {{"show", "--", "status"}, "show asks the status socket, not the control channel"},
        {{"status", "--", "show"}, "show asks the status socket, not the control channel"},
        {{"--port", "4000", "show"}, "name the control socket with --socket, not --port"},
        {{"show", "extra"}, "wrong number of arguments for show"},
        {{"--port", "0", "version"}, "--port needs a number from 1 to 65535"},
        {{"--timeout", "soon", "version"}, "--timeout needs a number"},
    };
    for (const auto& c : cases) {
        // No service listens on this socket, so a client that connected first would end with 3.
        // Status 2 shows that the arguments and files were checked before that.
        std::vector<std::string> args{"--socket", dir.file("none.sock")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ctl_run run(args);
        EXPECT_EQ(run.wait(), 2) << c.err << "\n" << run.err();
        EXPECT_TRUE(contains(run.err(), c.err)) << run.err();
        // A file that cannot be used is no misuse of the command line.
        bool file_fault =
            c.file_fault || (c.args.size() == 2 && (c.args[0] == "deploy" || c.args[0] == "check"));
        // A wrong command line must point to --help, but for a bad file that hint would not help.
        // {"deploy", FILE} has two arguments and counts as a file fault; {"status", "--once"} also
        // has two, but does not start with deploy or check, so the hint is required.
        if (!file_fault) {
            EXPECT_TRUE(contains(run.err(), "--help")) << run.err();
        }
    }
}

TEST(Corvanectl, UnreachableServiceSaysWhatToDo)
{
    // All the runs in this test must end with 3; only the message tells the causes apart, so the
    // checks are on its wording.
    temp_dir dir;
    ctl_run missing({"--socket", dir.file("none.sock"), "version"});
    EXPECT_EQ(missing.wait(), 3);
    EXPECT_TRUE(contains(missing.err(), "service not running: " + dir.file("none.sock") +
                                            " does not exist; "
                                            "start it with 'systemctl start corvanedriver'"))
        << missing.err();

    ctl_run refused({"--port", std::to_string(free_tcp_port()), "version"});
    EXPECT_EQ(refused.wait(), 3);
    EXPECT_TRUE(contains(refused.err(), "service not running: nothing listens on 127.0.0.1:"))
        << refused.err();

    // A socket in a folder only root may enter, asked for by an unprivileged user.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
        // The socket does not exist here either, but the unprivileged user cannot enter the folder
        // to find that out. The kernel reports the missing right, and the message must name it
        // instead of claiming that the service is not running.
        ctl_run denied({"--socket", dir.file("none.sock"), "version"},
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(denied.wait(), 3);
        EXPECT_TRUE(contains(denied.err(), "permission denied on the socket " + dir.file("none.sock") +
                                               ": run corvanectl as root"))
            << denied.err();
    }

    // A file that is not a socket.
    write_file(dir.file("plain"), "");
    // On Linux, connecting to a path that is a plain file is refused just like connecting to a
    // socket nobody listens on, so the same message covers both.
    ctl_run not_socket({"--socket", dir.file("plain"), "version"});
    EXPECT_EQ(not_socket.wait(), 3);
    EXPECT_TRUE(contains(not_socket.err(), "service not running: nothing listens on")) << not_socket.err();
}

// A stand-in for the service on a unix socket: sends what a test scripts and reads what the
// client writes.
class scripted_peer {
  public:
    scripted_peer()
    {
        // Listening starts in the constructor, so a client may be started right away: its
        // connection waits in the queue until accept_client takes it. Close-on-exec keeps the
        // corvanectl processes started later from inheriting the listener.
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path().c_str());
        // A constructor cannot return a failure, so the result is kept for ok(), which each test
        // asserts before it starts a client.
        ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(listener_, 1) == 0;
    }
    ~scripted_peer()
    {
        if (peer_ >= 0)
            close(peer_);
        close(listener_);
    }
    bool ok() const { return ok_; }
    std::string path() const { return dir_.file("peer.sock"); }
    bool accept_client()
    {
        // The wait is limited to 5 s, so a client that never connects fails the test instead of
        // blocking it in accept4.
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return peer_ >= 0;
    }
    bool send(const std::string& text)
    {
        // A partial write counts as a failure, because the client would then have only part of the
        // script.
        return write(peer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    std::optional<std::string> read_line()
    {
        // At most 50 rounds of up to 100 ms each, so a silent client is given about 5 s. Buffered
        // text is looked at first: when one read brings two lines, the second is returned by the
        // next call without touching the socket.
        for (int round = 0; round < 50; ++round) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = read(peer_, buf, sizeof buf);
                // The client has closed its end or the read failed. An unfinished line left in
                // pending_ is not returned.
                if (n <= 0)
                    return std::nullopt;
                pending_.append(buf, static_cast<size_t>(n));
            }
        }
        return std::nullopt;
    }

  private:
    temp_dir dir_;
    int listener_ = -1;
    int peer_ = -1;
    bool ok_ = false;
    std::string pending_;
};

// Wraps a body in the JSON-RPC envelope, with blanks like those in the service's own answers. The
// newline ends the message, which is how several messages can be sent in a single write.
std::string line(const std::string& body)
{
    return "{ \"jsonrpc\": \"2.0\", " + body + "}\n";
}

// Two sites in different states of "down": a has no gateway yet, while b carries a gateway and its
// last error. This covers both the short and the long form of the output.
const std::string STATUS_NEW = line(
    R"("method": "status", "params": { "id": "d", "tun-ip4": "100.64.0.2", "sites": { "a": { "status": "down"}, )"
    R"( "b": {"gw-id": "g2", "status": "down", "error": "Connection refused", "code": 12}} })");
// Differs from STATUS_NEW only in site a. Site b and the tunnel address are repeated unchanged, so
// watch must print a single new line for this message.
const std::string STATUS_A_UP = line(
    R"("method": "status", "params": { "id": "d", "tun-ip4": "100.64.0.2", "sites": { "a": {"gw-id": "g1", )"
    R"("host": "gw1.example.com", "ip": "192.0.2.1", "protocol-version": 3, "status": "up"}, )"
    R"( "b": {"gw-id": "g2", "status": "down", "error": "Connection refused", "code": 12}} })");
const std::string SEND_TO =
    line(R"("method": "send-to", "params": { "id": "d", "site-id": "a", "message": {"k": 1} })");
const std::string HELLO = line(R"("method": "hello")");
// Marks the end of a deployment: an error on the deployment itself, and no sites left.
const std::string FINAL =
    line(R"("method": "status", "params": { "id": "d", "error": "Undeployed", "sites": {} })");

// What watch prints for each change: the states a real tunnel goes through, keep-alives
// answered and not shown, and Ctrl-C as the normal end.
TEST(Corvanectl, WatchPrintsOneLinePerChange)
{
    struct {
        bool json;
        const char* expected;
    } cases[] = {
        {false, "d: deployed, 2 sites\n"
                "d: tunnel address 100.64.0.2\n"
                "d/a: down\n"
                "d/b: down via g2, last error: Connection refused (code 12)\n"
                "d/a: up via g1 at gw1.example.com (192.0.2.1), protocol 3\n"
                "d/a: message from the gateway: {\"k\":1}\n"
                "d: removed: Undeployed\n"},
        {true,
         "{\"event\":\"deployment\",\"deployment\":\"d\"}\n"
         "{\"event\":\"tunnel-address\",\"deployment\":\"d\",\"tun-ip4\":\"100.64.0.2\"}\n"
         "{\"event\":\"site\",\"deployment\":\"d\",\"site\":\"a\",\"status\":\"down\"}\n"
         "{\"event\":\"site\",\"deployment\":\"d\",\"site\":\"b\",\"status\":\"down\",\"gateway\":\"g2\","
         "\"error\":\"Connection refused\",\"code\":12}\n"
         "{\"event\":\"site\",\"deployment\":\"d\",\"site\":\"a\",\"status\":\"up\",\"gateway\":\"g1\","
         "\"host\":\"gw1.example.com\",\"ip\":\"192.0.2.1\",\"protocol-version\":3}\n"
         "{\"event\":\"send-to\",\"deployment\":\"d\",\"site\":\"a\",\"message\":{\"k\":1}}\n"
         "{\"event\":\"deployment-removed\",\"deployment\":\"d\",\"error\":\"Undeployed\"}\n"},
    };
    for (const auto& c : cases) {
        scripted_peer peer;
        ASSERT_TRUE(peer.ok());
        std::vector<std::string> args{"--socket", peer.path(), "watch"};
        if (c.json)
            args.push_back("--json");
        ctl_run run(args);
        ASSERT_TRUE(peer.accept_client());
        // The same status twice changes nothing, so it prints nothing.
        ASSERT_TRUE(peer.send(STATUS_NEW + STATUS_A_UP + STATUS_A_UP + SEND_TO + HELLO + FINAL));
        // This must be the first line the client writes: watch only listens, so it sends no
        // request of its own before answering the keep-alive.
        EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"hello"})");
        ASSERT_TRUE(run.wait_for_out("Undeployed"));
        EXPECT_EQ(run.out(), c.expected);
        kill(run.pid(), SIGINT);
        EXPECT_EQ(run.wait(), 0);
        EXPECT_TRUE(contains(run.err(), "this connection has no deployments yet")) << run.err();
    }
}

// status prints what the notifications before its own request's answer said.
TEST(Corvanectl, StatusTableShowsGatewayAddressProtocolAndLastError)
{
    scripted_peer peer;
    ASSERT_TRUE(peer.ok());
    ctl_run run({"--socket", peer.path(), "status"});
    ASSERT_TRUE(peer.accept_client());
    auto request = peer.read_line();
    ASSERT_TRUE(request);
    // status has no request of its own. It asks for the version and takes the answer as the sign
    // that the notifications sent before it have all arrived.
    EXPECT_EQ(*request, R"({"jsonrpc":"2.0","method":"version","id":1})");
    // The order matters: the two notifications must stand before the result, because the client
    // prints what it knows once the answer with id 1 is there. The later notification wins, so a
    // is shown as up.
    ASSERT_TRUE(peer.send(STATUS_NEW + STATUS_A_UP + line(R"("result": [ 3, "x" ], "id": 1)")));
    EXPECT_EQ(run.wait(), 0) << run.err();
    // Each column is as wide as its longest cell or heading plus two blanks; the 27 characters of
    // a's address thus push PROTOCOL to the right. A value the service did not send is shown as
    // "-".
    EXPECT_EQ(run.out(),
              "DEPLOYMENT  SITE  STATE  GATEWAY  ADDRESS                      PROTOCOL  LAST ERROR\n"
              "d           a     up     g1       gw1.example.com (192.0.2.1)  3         -\n"
              "d           b     down   g2       -                            -         "
              "Connection refused (code 12)\n"
              "\n"
              "d: tunnel address 100.64.0.2\n");
}

// The service answers a ping when the echo comes back through the tunnel, or with time -1.
TEST(Corvanectl, PingPrintsTheRoundTripTimeOrNoReply)
{
    // The service gives the time in microseconds, so 1234 is printed as 1.234 ms. A time of -1 is
    // a valid answer and not an error message: the text goes to standard output, and only status 1
    // tells a script that no reply came.
    struct {
        const char* time;
        int status;
        const char* out;
    } cases[] = {
        {"1234", 0, "56 bytes from 10.0.0.1 via d/a: time=1.234 ms\n"},
        {"-1", 1, "no reply from 10.0.0.1 via d/a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        scripted_peer peer;
        ASSERT_TRUE(peer.ok());
        ctl_run run({"--socket", peer.path(), "ping", "d", "a", "10.0.0.1"});
        ASSERT_TRUE(peer.accept_client());
        auto request = peer.read_line();
        ASSERT_TRUE(request);
        // No length was given on the command line, so the request must carry the default of 56.
        EXPECT_EQ(
            *request,
            R"({"jsonrpc":"2.0","method":"ping","params":{"id":"d","site-id":"a","ip":"10.0.0.1","length":56},"id":1})");
        ASSERT_TRUE(peer.send(line(std::string(R"("result": { "id": "d", "site-id": "a", "time": )") +
                                   c.time + R"( }, "id": 1 )")));
        EXPECT_EQ(run.wait(), c.status) << run.err();
        EXPECT_EQ(run.out(), c.out);
    }
}

TEST(Corvanectl, NoAnswerInTimeExitsWithFour)
{
    scripted_peer peer;
    ASSERT_TRUE(peer.ok());
    // The peer accepts but never answers, so only the client's own limit can end the run. The
    // global --timeout counts in milliseconds, unlike the --timeout of wait-up, which counts in
    // seconds. Status 4 tells this case from 3, where no connection could be used.
    ctl_run run({"--socket", peer.path(), "--timeout", "300", "version"});
    ASSERT_TRUE(peer.accept_client());
    EXPECT_EQ(run.wait(), 4);
    EXPECT_TRUE(contains(run.err(), "no answer from the service within 300 ms")) << run.err();
}

} // namespace

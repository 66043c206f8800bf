// The README's commands, run exactly as written: in a namespace of their own, whose private
// /run holds the service's default socket, with the built programs first on PATH and a
// test gateway on 127.0.0.1. A command added to the README without a run here fails the
// test, so the README cannot promise what nobody ran.
#include "netns_bed.h"
#include "service_in_netns.h"
#include "support/example_deploy.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every command of the README's examples: indented lines that start with corvanectl,
// corvanedriver, the built testgw or sed, joined with their continuation lines; the
// synopses (with their "[" option lists) are usage, not examples.
std::set<std::string> readme_commands()
{
    std::istringstream in(read_file(examples_dir() + "/../README.md"));
    std::set<std::string> commands;
    std::string line;
    std::string pending;
    while (std::getline(in, line)) {
        if (!pending.empty()) {
            pending += "\n" + (line.rfind("    ", 0) == 0 ? line.substr(4) : line);
        } else if (line.rfind("    ", 0) == 0) {
            std::string text = line.substr(line.find_first_not_of(' '));
            bool example = text.rfind("corvanectl ", 0) == 0 || text.rfind("corvanedriver ", 0) == 0 ||
                           text.rfind("build/tools/testgw/testgw ", 0) == 0 || text.rfind("sed ", 0) == 0;
            if (!example || text.find(" [") != std::string::npos)
                continue;
            pending = text;
        } else {
            continue;
        }
        if (pending.back() != '\\') {
            commands.insert(pending);
            pending.clear();
        }
    }
    return commands;
}

class ReadmeExamples : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (std::string reason = e2e_skip_reason(); !reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(ns.ok());
        const test_pki& pki = test_pki::shared();
        write_file(dir.file("ca.der"), cert_der(pki.ca.cert.get()));
        write_file(dir.file("client.p12"), make_pkcs12(pki.client, TEST_PKCS12_PASSPHRASE, pkcs12_kind::aes));
        write_file(dir.file("gw.pem"), cert_pem(pki.gateway.cert.get()));
        write_file(dir.file("gw.key"), key_pem(pki.gateway.key.get()));
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        write_file(dir.file("client.pem"), cert_pem(pki.client.cert.get()));
        write_file(dir.file("client.key"), key_pem(pki.client.key.get()));
        // The folder stands for the source tree: its examples and its build.
        std::filesystem::create_directory_symlink(examples_dir(), dir.file("examples"));
        std::filesystem::create_directory_symlink(TEST_BINARY_DIR, dir.file("build"));
        path = std::string(TEST_BINARY_DIR) + ":" + TEST_BINARY_DIR +
               "/tools/corvanectl:/usr/sbin:/usr/bin:/sbin:/bin";
    }

    void TearDown() override
    {
        if (service)
            service->signal_and_wait(SIGKILL, 5000);
        if (gateway)
            gateway->signal_and_wait(SIGKILL, 5000);
    }

    // The README's `command` as a shell runs it in the example folder.
    command_args shell(const std::string& command) const
    {
        return {"/bin/sh", "-c", "cd " + dir.path() + " && PATH=" + path + " && export PATH && " + command};
    }

    ns_result run(const std::string& command)
    {
        ran.insert(command);
        return ns_exec(ns, shell(command), 30000);
    }

    // `command` in the background with its output in `output`.
    std::unique_ptr<ns_background> start(const std::string& command, const std::string& output)
    {
        ran.insert(command);
        command_args argv = shell("exec " + command);
        return std::make_unique<ns_background>(ns, [argv, output](const std::function<void()>& ready) {
            ready();
            freopen(output.c_str(), "w", stdout);
            freopen(output.c_str(), "a", stderr);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        });
    }

    bool wait_for_text(const std::string& file, const std::string& text, size_t count = 1,
                       int timeout_ms = 20000)
    {
        return wait_until(
            [&] {
                std::string content = read_file(file);
                size_t found = 0;
                for (size_t at = 0; (at = content.find(text, at)) != std::string::npos; at += text.size())
                    ++found;
                return found >= count;
            },
            timeout_ms, 20);
    }

    // A command that runs until Ctrl-C: started, interrupted once `until` shows (and
    // `meanwhile` has run), and its output returned; it must end with status 0.
    std::string run_until_interrupted(const std::string& command, const std::string& until,
                                      const std::function<void()>& meanwhile = {})
    {
        const std::string output = dir.file("run" + std::to_string(++runs) + ".txt");
        std::unique_ptr<ns_background> child = start(command, output);
        EXPECT_TRUE(child->ready());
        EXPECT_TRUE(wait_for_text(output, until)) << command << "\n" << read_file(output);
        if (meanwhile)
            meanwhile();
        int status = child->signal_and_wait(SIGINT, 10000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": " << status;
        return read_file(output);
    }

    // The service takes the next client once it has closed the previous one's connection.
    void wait_for_client_gone()
    {
        ASSERT_TRUE(wait_for_text(service_log, "Control connection closed", ++closed))
            << read_file(service_log);
    }

    netns ns;
    temp_dir dir;
    std::string path;
    std::string service_log;
    std::unique_ptr<ns_background> service;
    std::unique_ptr<ns_background> gateway;
    std::set<std::string> ran;
    size_t closed = 0;
    int runs = 0;
};

TEST_F(ReadmeExamples, EveryCommandRunsAsWritten)
{
    // Deploy request: the example filled with the reader's certificate and bundle, checked.
    const std::string fill = "sed -e \"s|REPLACE-WITH-BASE64-DER-CA-CERTIFICATE|$(base64 -w0 ca.der)|\" \\\n"
                             "    -e \"s|REPLACE-WITH-BASE64-PKCS12-BUNDLE|$(base64 -w0 client.p12)|\" \\\n"
                             "    examples/deploy-minimal.json > site.json";
    ASSERT_EQ(run(fill).status, 0);
    ns_result check = run("corvanectl check site.json");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "site.json: the service would accept deployment 'office' with 1 site\n"
                         "office/hq: 1 gateway, 1 route, 0 excluded routes\n");

    // Trying it by hand: the test gateway, and a deploy file it prints for itself, which
    // the chains below use as it is.
    std::string gateway_log = dir.file("testgw.txt");
    gateway =
        start("build/tools/testgw/testgw --cert gw.pem --key gw.key --ca ca.pem --tls-port 4433 --no-dtls",
              gateway_log);
    ASSERT_TRUE(wait_for_text(gateway_log, "testgw listening on 127.0.0.1 tls=4433"))
        << read_file(gateway_log);
    ns_result printed =
        run("build/tools/testgw/testgw --print-deploy 127.0.0.1:4433 --ca ca.pem --client-cert "
            "client.pem --client-key client.key > site.json");
    ASSERT_EQ(printed.status, 0) << read_file(dir.file("site.json"));
    EXPECT_NE(read_file(dir.file("site.json")).find("\"address\": \"127.0.0.1:4433\""), std::string::npos);
    check = run("corvanectl check site.json");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "site.json: the service would accept deployment 'office' with 1 site\n"
                         "office/hq: 1 gateway, 1 route, 0 excluded routes\n");

    // Installation: the service in the foreground on its default socket, then the client.
    service_log = dir.file("service.txt");
    service = start("corvanedriver -d            # foreground, log on standard output", service_log);
    ASSERT_TRUE(wait_for_text(service_log, "Starting client control channel on /var/run/.corvane.tun.socket"))
        << read_file(service_log);
    ns_result version = run("corvanectl version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvanedriver 5.0.3-19324-release, control protocol 3\n");
    wait_for_client_gone();

    // corvanectl: the chains.
    ns_result ping = run("corvanectl deploy site.json -- wait-up -- ping office hq 10.10.0.1");
    EXPECT_EQ(ping.status, 0) << ping.out << read_file(service_log);
    EXPECT_NE(ping.out.find("office/hq: up via hq-gw1 at 127.0.0.1"), std::string::npos) << ping.out;
    EXPECT_NE(ping.out.find("56 bytes from 10.10.0.1 via office/hq: time="), std::string::npos) << ping.out;
    wait_for_client_gone();

    std::string watched = run_until_interrupted("corvanectl deploy site.json -- wait-up -- status -- watch",
                                                "\noffice      hq    up     hq-gw1   ");
    EXPECT_NE(watched.find("DEPLOYMENT  SITE  STATE"), std::string::npos) << watched;
    wait_for_client_gone();

    // While that deploy holds the channel, show reads the status socket.
    std::string deployed =
        run_until_interrupted("corvanectl deploy site.json", "office/hq: up via hq-gw1", [&] {
            ns_result shown = run("corvanectl show");
            EXPECT_EQ(shown.status, 0) << shown.out;
            EXPECT_NE(shown.out.find("deployment: office\n"), std::string::npos) << shown.out;
            EXPECT_NE(
                shown.out.find("\nsite: office/hq\n  state: up\n  gateway: hq-gw1, 127.0.0.1 port 4433"),
                std::string::npos)
                << shown.out;
        });
    EXPECT_EQ(deployed.rfind("office: deployed, 1 site\n", 0), 0u) << deployed;
    wait_for_client_gone();

    int status = service->signal_and_wait(SIGTERM, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    service.reset();

    EXPECT_EQ(ran, readme_commands()) << "a README command without a run here, or a run of no README command";
}

} // namespace

// `corvanectl deploy --hold`, as the corvane-up@ unit runs it (its capabilities, no new
// privileges, no namespaces): the site comes up, comes up again by itself after the service
// was killed and started again, and SIGTERM to corvanectl leaves the host as it was.
#include "service_in_netns.h"
#include "site_bed.h"
#include "unit_restrictions.h"

#include <cjson/cJSON.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class DeployHold : public site_bed {
  protected:
    void start_hold_service()
    {
        service = start_service_in(client, dir.file("service.txt"),
                                   {"-d", "-v", "-p", dir.file("control.sock")}, true, 600);
        ASSERT_TRUE(service->ready());
    }

    // The bed's deployment as the file a reader puts into /etc/corvane.
    void write_deploy_file()
    {
        cJSON* request = cJSON_Parse(deploy_text().c_str());
        ASSERT_TRUE(request);
        char* params = cJSON_Print(cJSON_GetObjectItem(request, "params"));
        write_file(dir.file("site1.json"), params);
        cJSON_free(params);
        cJSON_Delete(request);
    }

    void start_hold()
    {
        command_args argv = under_unit_capabilities(
            {std::string(TEST_BINARY_DIR) + "/tools/corvanectl/corvanectl", "--socket",
             dir.file("control.sock"), "deploy", "--hold", dir.file("site1.json")},
            HOLD_UNIT_PATH);
        const std::string out = dir.file("hold.txt");
        hold = std::make_unique<ns_background>(
            client,
            [argv, out](const std::function<void()>& ready) {
                ready();
                freopen(out.c_str(), "a", stdout);
                freopen(out.c_str(), "a", stderr);
                if (!restrict_namespaces())
                    _exit(126);
                std::vector<char*> args;
                for (const std::string& a : argv)
                    args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                execvp(args[0], args.data());
                _exit(127);
            },
            10000, 600);
        ASSERT_TRUE(hold->ready());
    }

    std::string hold_output() const { return read_file(dir.file("hold.txt")); }

    bool hold_says(const std::string& text)
    {
        for (int waited = 0; waited < 15000; waited += 100) {
            if (hold_output().find(text) != std::string::npos)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    // The `count`th "up" of the site in corvanectl's output, and a protected host that answers.
    bool site_up_and_reachable(size_t count)
    {
        const std::string up = "site1: up via ";
        for (int waited = 0; waited < 60000; waited += 100) {
            std::string text = hold_output();
            size_t seen_up = 0;
            for (size_t at = 0; (at = text.find(up, at)) != std::string::npos; at += up.size())
                ++seen_up;
            if (seen_up >= count)
                return ns_exec(client, {"ping", "-c", "3", "-W", "2", BED_PROTECTED_HOST}).status == 0;
            usleep(100 * 1000);
        }
        return false;
    }

    bool host_restored()
    {
        for (int waited = 0; waited < 15000; waited += 100) {
            if (protected_routes().empty() && client_tun_links().empty())
                return true;
            usleep(100 * 1000);
        }
        return false;
    }

    std::unique_ptr<ns_background> hold;
};

TEST_F(DeployHold, DeploysAgainAfterTheServiceRestartsAndUndeploysOnSigterm)
{
    // The bed runs corvanectl as the unit does: with no capability at all.
    ASSERT_EQ(unit_setting("CapabilityBoundingSet", HOLD_UNIT_PATH), "");
    ASSERT_EQ(unit_setting("ExecStart", HOLD_UNIT_PATH),
              "/usr/bin/corvanectl deploy --hold /etc/corvane/%i.json");
    start_gateway();
    start_hold_service();
    write_deploy_file();
    start_hold();
    ASSERT_TRUE(site_up_and_reachable(1)) << hold_output() << service_log();

    // A crash: nobody but corvanectl brings the site back once the service runs again.
    int status = service->signal_and_wait(SIGKILL, 10000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(hold_says("the connection to the service was lost; deploying 'dep1' again in 1 s"))
        << hold_output();
    start_hold_service();
    EXPECT_TRUE(site_up_and_reachable(2)) << hold_output() << service_log();

    // While it holds the channel, another client is refused.
    ns_result other =
        ns_exec(client, {"/bin/sh", "-c",
                         std::string(TEST_BINARY_DIR) + "/tools/corvanectl/corvanectl --socket " +
                             dir.file("control.sock") + " version 2>&1"});
    EXPECT_EQ(other.status, 3) << other.out;
    EXPECT_NE(other.out.find("another client"), std::string::npos) << other.out;

    status = hold->signal_and_wait(SIGTERM, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << hold_output();
    EXPECT_NE(hold_output().find("dep1: removed"), std::string::npos) << hold_output();
    EXPECT_TRUE(host_restored()) << protected_routes().size() << " routes\n" << service_log();
    EXPECT_EQ(stop_service(), 0);
}

} // namespace

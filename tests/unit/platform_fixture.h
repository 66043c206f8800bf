// A Linux platform layer whose commands never run: a fake runner records every argument
// vector and answers with the status (and output) a test chooses; the helper scripts are
// empty executables in a private folder; the log goes to a file the test can read.
#pragma once

#include "log/log.h"
#include "platform/linux/scripts.h"
#include "platform/run_command.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

class platform_fixture : public ::testing::Test {
  protected:
    // Status and output for one command; default: success, no output.
    using responder = std::function<int(const command_args& argv, std::string& out)>;

    static std::vector<command_args>& commands()
    {
        static std::vector<command_args> list;
        return list;
    }
    static responder& respond()
    {
        static responder r;
        return r;
    }

    void SetUp() override
    {
        commands().clear();
        respond() = nullptr;
        command_runner_set(&record);
        mkdir(dir_.file("linux").c_str(), 0755);
        for (const char* name : {"set_tun", "set_dns", "set_fw", "reset_fw"})
            make_script(name, 0755);
        exe_dir_set(dir_.path());
        saved_dns_ = dns_applied.load();
        saved_fw_ = fw_applied.load();
        log_open(LOG_LEVEL_DEBUG, dir_.file("test.log"), 0);
    }

    void TearDown() override
    {
        log_close();
        command_runner_set(nullptr);
        exe_dir_set(".");
        dns_applied = saved_dns_;
        fw_applied = saved_fw_;
    }

    void make_script(const char* name, mode_t mode)
    {
        std::string path = script(name);
        write_file(path, "#!/bin/sh\nexit 0\n");
        chmod(path.c_str(), mode);
    }

    std::string script(const char* name) const { return dir_.file("linux/") + name; }

    // Every command so far as its written-out text.
    std::vector<std::string> command_texts() const
    {
        std::vector<std::string> texts;
        for (const auto& argv : commands())
            texts.push_back(command_text(argv));
        return texts;
    }

    std::string log_text()
    {
        log_flush();
        return read_file(dir_.file("test.log"));
    }

    bool logged(const std::string& level, const std::string& message)
    {
        return log_text().find("] " + level + " : " + message + "\n") != std::string::npos;
    }

    temp_dir dir_;

  private:
    static int record(const command_args& argv, std::string& out)
    {
        commands().push_back(argv);
        return respond() ? respond()(argv, out) : 0;
    }

    bool saved_dns_ = true;
    bool saved_fw_ = true;
};

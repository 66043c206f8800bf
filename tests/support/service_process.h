// The real corvanedriver as a child process of a test, and a client for its control
// channel. Every wait is bounded; the destructor kills and reaps what is still running.
#pragma once

#include "support/temp_dir.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class service_process {
  public:
    service_process() = default;
    ~service_process();
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;

    // Starts the service with `args` (for example {"-d", "-n", "-p", socket_path()}),
    // standard output and error going to output_path(). Waits until it listens when
    // `wait_listening`.
    bool start(const std::vector<std::string>& args, bool wait_listening = true,
               const std::vector<std::string>& extra_env = {});

    // Sends `sig` and waits up to `timeout_ms` for the exit; returns the exit status, or -1
    // when it did not end (it is then killed).
    int stop(int sig = 15, int timeout_ms = 5000);

    // Waits up to `timeout_ms` for the process to end by itself; the exit status or -1.
    int wait_exit(int timeout_ms);

    // Everything the process wrote so far.
    std::string output() const;
    bool wait_for_output(const std::string& text, int timeout_ms = 5000) const;

    std::string socket_path() const { return dir_.file("control.sock"); }
    const temp_dir& dir() const { return dir_; }
    std::string output_path() const { return dir_.file("output.txt"); }
    pid_t pid() const { return pid_; }

  private:
    temp_dir dir_;
    pid_t pid_ = -1;
};

class control_client {
  public:
    control_client() = default;
    ~control_client();
    control_client(const control_client&) = delete;
    control_client& operator=(const control_client&) = delete;

    bool connect_unix(const std::string& path, int timeout_ms = 3000);
    bool connect_tcp(int port, int timeout_ms = 3000);
    bool send(const std::string& bytes);
    // One line from the service without its newline, or nothing within the time.
    std::optional<std::string> read_line(int timeout_ms = 3000);
    // The first line `match` accepts, passing over the others, within the time. Every line
    // read is appended (with a newline) to `transcript` when one is given.
    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match, int timeout_ms,
                                         std::string* transcript = nullptr);
    // True when the service closed the connection within the time (buffered lines are
    // discarded).
    bool wait_closed(int timeout_ms = 3000);
    void close();

  private:
    int fd_ = -1;
    std::string pending_;
};

// True when `line` contains every one of `parts`.
bool contains_all(const std::string& line, const std::vector<std::string>& parts);

// The program and its arguments that run the service in tests, from CORVANE_TEST_WRAPPER
// (words separated by spaces, for example "valgrind --leak-check=full"); empty without it.
std::vector<std::string> test_wrapper_args();

// Connects to the unix socket at `path` as the unprivileged user 65534 with `groups` as its
// only supplementary groups (needs root): 0 when connected, else the errno.
int connect_as_nobody(const std::string& path, const std::vector<gid_t>& groups);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int free_tcp_port();

// A TCP port on 127.0.0.1 that refuses connections while this lives: bound and never
// listening, so no other socket can take it (a port merely released may be bound again by
// a test running beside, whose listener then answers).
struct refused_tcp_port {
    refused_tcp_port();
    ~refused_tcp_port();
    refused_tcp_port(const refused_tcp_port&) = delete;
    refused_tcp_port& operator=(const refused_tcp_port&) = delete;
    int fd = -1;
    uint16_t port = 0;
};

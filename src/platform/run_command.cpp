#include "platform/run_command.h"

#include "log/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

command_runner_fn fake_runner = nullptr;

// Starts the program with standard input on /dev/null and standard output on `out_fd`
// (or /dev/null when out_fd < 0). Returns the child's pid, or -1.
pid_t spawn(const command_args& argv, int out_fd)
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    // The service blocks its stop signals and ignores SIGPIPE, and a program keeps both
    // across exec: it gets an empty mask and the default SIGPIPE, so it ends on SIGTERM and
    // on a closed pipe like one started from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &actions, &attributes, cargv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "Failed to start '%s': %s", argv[0].c_str(), strerror(rc));
        errno = rc;
        return -1;
    }
    return pid;
}

int wait_exit_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void drain(int fd, std::string& out)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

int run(const command_args& argv, std::string* out, uint8_t log_level)
{
    log_write(log_level, "Running '%s'", command_text(argv).c_str());
    if (fake_runner) {
        std::string ignored;
        return fake_runner(argv, out ? *out : ignored);
    }
    if (!out) {
        pid_t pid = spawn(argv, -1);
        return pid < 0 ? -1 : wait_exit_status(pid);
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = spawn(argv, fds[1]);
    close(fds[1]);
    // Read until the child closes its end, so a large output cannot fill the pipe.
    if (pid >= 0)
        drain(fds[0], *out);
    close(fds[0]);
    return pid < 0 ? -1 : wait_exit_status(pid);
}

} // namespace

std::string command_text(const command_args& argv)
{
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}

bool run_command(const command_args& argv, uint8_t log_level)
{
    return run(argv, nullptr, log_level) == 0;
}

bool run_command_output(const command_args& argv, std::string& out, uint8_t log_level)
{
    out.clear();
    return run(argv, &out, log_level) == 0;
}

void command_runner_set(command_runner_fn fn)
{
    fake_runner = fn;
}

int run_command_status(const command_args& argv, std::string* out, uint8_t log_level)
{
    if (out)
        out->clear();
    return run(argv, out, log_level);
}

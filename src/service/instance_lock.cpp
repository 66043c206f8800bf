#include "service/instance_lock.h"

#include "common/clock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int lock_fd = -1;

// The process id the holder wrote, or 0 when there is none yet.
long holder_pid(int fd)
{
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    return pid > 0 && (*end == '\n' || *end == '\0') ? pid : 0;
}

// How long a lock whose recorded holder has ended may still be held. The kernel drops a dead
// process's lock once the last reference to its open file goes, which can come a little after
// the process was reaped (the final release may be deferred to a kernel worker, or a child it
// spawned may still be on its way to exec, which closes the descriptor). A supervisor or a
// user restarting right after a crash must not be turned away by that remnant.
constexpr uint64_t DEAD_HOLDER_RELEASE_MS = 2000;
constexpr useconds_t RETRY_PAUSE_US = 10000;

bool process_gone(long pid)
{
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Takes the lock; while it is held by what a dead holder left, tries again for a bounded time.
// 0 when taken, else the errno of the last attempt.
int lock_exclusive(int fd)
{
    uint64_t deadline = mono_ms() + DEAD_HOLDER_RELEASE_MS;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        long pid = holder_pid(fd);
        if (pid <= 0 || !process_gone(pid) || mono_ms() >= deadline)
            return EWOULDBLOCK;
        usleep(RETRY_PAUSE_US);
    }
}

} // namespace

bool instance_lock_take(const char* path)
{
    // No link is followed and nothing but a regular file is used: /run is the host's, and a
    // planted link must not make root truncate another file.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Failed to open the lock %s (%s); is corvanedriver run as root?\n", path,
                     fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (int error = lock_exclusive(fd); error != 0) {
        if (error == EWOULDBLOCK) {
            long pid = holder_pid(fd);
            std::string holder = pid > 0 ? "process " + std::to_string(pid) + ", " : "";
            std::fprintf(stderr,
                         "Another corvanedriver is already running (%slock %s): stop it first "
                         "(systemctl stop corvanedriver), or start this one with -n to leave the host "
                         "alone\n",
                         holder.c_str(), path);
        } else {
            std::fprintf(stderr, "Failed to lock %s (%s)\n", path, std::strerror(error));
        }
        close(fd);
        return false;
    }
    lock_fd = fd;
    return true;
}

void instance_lock_record_pid()
{
    if (lock_fd < 0)
        return;
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, text.data(), text.size(), 0) < 0)
        return; // the id only serves the message of a second instance
}

// A test bed of throw-away network namespaces for end-to-end tests that need a real TUN
// device, real routes, real nftables rules and a resolv.conf of their own.
//
// Every namespace and link gets a name unique to this test run and is removed when its
// object goes away, also when the test fails; namespaces left by a test run that died are
// removed by the next run. Code runs inside a namespace in a child process that enters
// it the way `ip netns exec` does (the namespace's /etc/netns/NAME/resolv.conf is bind
// mounted over /etc/resolv.conf) and sees the namespace's own /run (starting empty, shared
// by every process of that namespace), so the helper scripts' state of parallel tests
// never meets while a restarted service finds what its predecessor left behind. Nothing here changes the
// host's own network state.
#pragma once

#include "platform/run_command.h"

#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

// Why end-to-end tests cannot run on this machine, or empty when they can.
std::string e2e_skip_reason();

class netns {
  public:
    // A new namespace with its loopback up and `resolv_conf` as its own resolv.conf.
    explicit netns(const std::string& resolv_conf = "nameserver 192.0.2.53\n");
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // The namespace's own resolv.conf as seen from the host.
    std::string resolv_conf_path() const;
    // The namespace's /run as seen from the host.
    std::string run_path() const;

    // A fresh interface name, unique in this test run.
    static std::string unique_link_name();

  private:
    std::string name_;
    bool ok_ = false;
};

// A veth pair between `a` and `b` (which may be the same namespace), both ends up, with
// the given "address/prefix" (empty for none). Returns the two interface names.
struct veth_pair {
    std::string a;
    std::string b;
};
veth_pair veth_link(const netns& a, const std::string& a_address, const netns& b,
                    const std::string& b_address);

struct ns_result {
    int status = -1; // exit status; -1 when the child was killed or did not end in time
    std::string out; // standard output, or the text the function returned
};

// A TCP listener on every address of `family` (AF_INET or AF_INET6) of the calling
// process's namespace (call it inside ns_call or ns_background), or -1.
int tcp_listener(int port, int backlog = 1, int family = AF_INET);

// Runs argv inside the namespace and waits at most `timeout_ms`.
ns_result ns_exec(const netns& ns, const command_args& argv, int timeout_ms = 30000);

// Runs `fn` inside the namespace in a child process; its returned text comes back in out.
ns_result ns_call(const netns& ns, const std::function<std::string()>& fn, int timeout_ms = 30000);

// A function running inside a namespace in the background until the object goes away.
// The function calls `ready()` once it can be used; the constructor waits for that. The
// child is killed after `lifetime_s` seconds at the latest, also when the test dies.
class ns_background {
  public:
    ns_background(const netns& ns, const std::function<void(const std::function<void()>& ready)>& fn,
                  int timeout_ms = 10000, unsigned lifetime_s = 120);
    ~ns_background();
    ns_background(const ns_background&) = delete;
    ns_background& operator=(const ns_background&) = delete;
    bool ready() const { return ready_; }
    // The child's process id (the program it executed, if it did).
    pid_t pid() const { return pid_; }
    // Sends `sig` and waits up to `timeout_ms` for the child to end; its wait status, or -1
    // when it is still running. A child that ended is never signalled again.
    int signal_and_wait(int sig, int timeout_ms);

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

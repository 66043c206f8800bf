/*
 * Turns settings read from a unit file into a setpriv command line, and separately blocks
 * namespace system calls with a seccomp filter. The command wrapper takes its values from the file
 * on every call, so a changed unit changes the next command. The filter is fixed in the code and
 * acts on the process that calls it.
 */
#include "unit_restrictions.h"

#include "support/temp_dir.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>

std::string unit_setting(const std::string& key, const std::string& unit_path)
{
    std::istringstream in(read_file(unit_path));
    std::string line, value;
    bool service = false;
    while (std::getline(in, line)) {
        // Any other section header turns matching off again; a key assigned twice keeps its last
        // value.
        if (!line.empty() && line[0] == '[')
            service = line == "[Service]";
        else if (service && line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    }
    return value;
}

command_args under_unit_capabilities(const command_args& argv, const std::string& unit_path)
{
    // "CAP_NET_ADMIN CAP_X" becomes "-all,+net_admin,+x".
    std::string set = "-all";
    std::istringstream caps(unit_setting("CapabilityBoundingSet", unit_path));
    std::string cap;
    while (caps >> cap) {
        std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
        // An empty or absent setting adds nothing, leaving "-all", which drops every capability.
        set += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    command_args out{"setpriv", "--bounding-set", set};
    if (unit_setting("NoNewPrivileges", unit_path) == "yes")
        out.emplace_back("--no-new-privs");
    // Ends setpriv's own options, so that options in argv reach the program.
    out.emplace_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool restrict_namespaces()
{
#if defined(__x86_64__)
    constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    constexpr uint32_t NAMESPACE_FLAGS = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                         CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
    // Jump offsets count from the following instruction: unshare at 4 skips 5 and lands on 10
    // (EPERM), so inserting or removing an entry means recounting them. The architecture is
    // checked first because system call numbers differ between architectures.
    sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 5, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setns, 4, 0),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 4, 0),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
        // The flags are the low half of clone's first argument.
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        /* 9 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, NAMESPACE_FLAGS, 0, 2),
        /* 10 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without no-new-privileges an unprivileged process may not install a
    // filter. That flag cannot be cleared, so it stays set even if the second call fails.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

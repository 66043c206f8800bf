#include "common/service_flags.h"
#include "service/command_line.h"
#include "service/instance_lock.h"
#include "service/service_notify.h"
#include "service/startup.h"
#include "service/stop_signals.h"
#include "tun/tun_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    auto options = parse_command_line(argc, argv);
    if (!options)
        print_usage(argv[0]);
    if (options->help || options->version)
        print_information(*options, argv[0]);
    // Before anything of the host is read or changed, and before detaching, so the refusal
    // reaches the terminal. With -n nothing of the host is touched: no lock either.
    bool owns_host = (options->flags & FLAG_NO_DEVICE) == 0;
    if (owns_host && !instance_lock_take(INSTANCE_LOCK_PATH))
        return EXIT_ALREADY_RUNNING;

    if (options->daemonize && daemon(0, 0) != 0)
        std::fprintf(stderr, "Failed to daemonize (%s)\n", std::strerror(errno));
    if (owns_host)
        instance_lock_record_pid();

    stop_signals_block();
    // The worker pool runs name lookups and verification jobs; its size is read once,
    // when the event library first needs it.
    static char pool_size[] = "UV_THREADPOOL_SIZE=16";
    putenv(pool_size);

    loop_init(options->verbosity, options->log_path, options->flags);

    tun_loop* loop = tun_loop_create(options->control_address, options->flags);
    int status = EXIT_SUCCESS;
    if (!loop) {
        // A failure, so a supervisor that restarts on failure tries again.
        std::printf("Failed to create tun device.\n");
        std::fflush(stdout);
        status = EXIT_FAILURE;
    } else if (stop_signal_watcher* watcher = stop_signals_watch(loop)) {
        // The control channel listens now: a unit ordered after this one finds it.
        service_notify("READY=1");
        tun_loop_run(loop);
        stop_signals_unwatch(watcher);
        tun_loop_free(loop);
    } else {
        // A service that no signal could stop must not run.
        tun_loop_free(loop);
        status = EXIT_FAILURE;
    }
    loop_destroy();
    return status;
}

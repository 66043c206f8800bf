// Reading the control channel: a request of N bytes that arrives one byte per read, as a
// slow or hostile local client may send it. Time per byte should stay flat as N grows.
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"

#include <benchmark/benchmark.h>

namespace {

void BM_ControlOneByteReads(benchmark::State& state)
{
    log_open(LOG_LEVEL_ERROR, "", 0);
    tun_loop loop;
    loop.flags = FLAG_NO_DEVICE;
    loop.loop = uv_default_loop();
    loop.ops = &null_device_ops;
    const auto bytes = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        control_conn* conn = control_conn_new(&loop);
        loop.control_conns.push_back(conn);
        control_receive(conn, "{\"a\":\"", 6);
        for (size_t i = 0; i < bytes; ++i)
            control_receive(conn, "x", 1);
        control_receive(conn, "\"}", 2);
        benchmark::DoNotOptimize(conn->send_length);
        loop.control_conns.remove(conn);
        control_conn_free(conn);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    log_close();
}
BENCHMARK(BM_ControlOneByteReads)->Arg(1 << 20)->Arg(8 << 20)->Arg(30 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

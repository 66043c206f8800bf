// The central context of the service: one event loop, the TUN device, the control
// listener and the lists of control connections, tunnels and deployments.
//
// Everything here is touched only on the loop thread; other threads may only call
// tun_stop.
//
// Every layer works on this record, so it sits low; the loop itself is the service's
// (service/tun_loop.cpp).
#pragma once

#include "common/fw_rule.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <uv.h>
#include <vector>

struct control_conn;
struct deployment;
struct vpn_conn;
struct packet_buffer;
struct device_ops;
struct status_socket;
struct tun_writer;

constexpr size_t TUN_READ_BUFFER_SIZE = 16384;
// Room for the longest packet a device with packet headers hands over.
constexpr size_t TUN_LANDING_SIZE = 65536 + 256;

struct tun_loop {
    uint32_t flags = 0;
    uv_loop_t* loop = nullptr;

    // TUN device (the packet path owns these fields).
    uint8_t read_buffer[TUN_READ_BUFFER_SIZE] = {};
    bool device_open = false;
    int fd = -1;
    // The device reads and writes a tun_packet_header before every packet.
    bool device_takes_headers = false;
    // Whether UDP datagrams may go to it joined; off for good once the kernel refuses them.
    bool device_joins_udp = false;
    std::unique_ptr<uint8_t[]> tun_landing; // TUN_LANDING_SIZE, where such a device's reads land
    std::vector<packet_buffer*> tun_write_queue;
    // The thread that writes the queue to an open device, when one could be started.
    tun_writer* device_writer = nullptr;
    std::vector<packet_buffer*> tun_written; // back from the writer, on their way to the pool
    uv_poll_t device_watcher{};
    // libuv has not finished closing the watcher yet.
    bool device_watcher_closing = false;
    // The device is open while the previous device's watcher is still closing: the watcher
    // is set up for it once that close has finished.
    bool device_watch_pending = false;
    bool reading = false;
    char device_name[16] = {};
    bool has_ipv4 = false;
    bool has_ipv6 = false;
    uint8_t tunnel_ipv4[4] = {};
    uint8_t tunnel_ipv6[16] = {};
    int64_t last_tun_activity = 0;
    // This loop iteration's read stopped at its limit: more packets are likely queued, and
    // tunnel writes may wait for them (see vpn_flush).
    bool tun_backlog = false;
    // A tunnel's socket read stopped at its limit in this loop iteration.
    bool socket_backlog = false;
    // The loop spent most of the last few milliseconds working rather than waiting for
    // events. With a read stopped at its limit in the same iteration, its device writes go
    // to the writer thread (see tun_write_flush).
    bool busy = false;
    uint64_t load_window_start_ns = 0; // uv_hrtime when the stretch being measured began
    uint64_t load_window_idle_ns = 0;  // the loop's idle time (libuv's metric) then
    // Active while a tunnel write waits: the next poll must not sleep, since the packets it
    // waits for may not exist.
    uv_idle_t writes_waiting{};

    const device_ops* ops = nullptr;

    uv_async_t wakeup{};
    uv_prepare_t prepare{};
    uv_timer_t tick{};
    bool handles_started = false;

    // Control listener: a unix socket or a TCP port on 127.0.0.1.
    union {
        uv_handle_t handle;
        uv_stream_t stream;
        uv_pipe_t pipe;
        uv_tcp_t tcp;
    } listener{};
    bool listener_open = false;
    bool listener_is_tcp = false;
    std::string socket_path;
    status_socket* status = nullptr; // beside a unix control socket; owned

    std::list<control_conn*> control_conns; // in order of arrival
    std::list<vpn_conn*> vpn_conns;         // newest first
    std::list<deployment*> deployments;     // in creation order

    uint8_t skip_ticks = 0;
    bool dns_in_place = false;
    // The id of the deployment whose DNS settings the host was given last; one device has
    // one resolver configuration, so only that deployment's updates may change it.
    std::string dns_owner;
    // One firewall rule set serves every deployment: the one installed last, and how many
    // were installed, so that a verification started before the last one is not counted.
    std::vector<fw_rule> fw_rules_in_force;
    uint32_t fw_flags_in_force = 0;
    uint64_t fw_generation = 0;
    // The smallest fitted size among the DTLS tunnels, 0 without one: SYNs from the device
    // are clamped and its large TCP packets cut to it, and the device's MTU follows it.
    uint32_t tun_fit = 0;
    uint32_t device_mtu_own = 0; // the device's MTU before it was lowered; 0 while not lowered
    uint32_t device_mtu_set = 0;
    int64_t tick_times[10] = {};
    uint8_t tick_count = 0;
    bool resumed = false;
    std::atomic<bool> stopping{false};
};

tun_loop* tun_loop_create(const std::string& control_address, uint32_t flags);
void tun_loop_run(tun_loop* loop);
void tun_loop_free(tun_loop* loop);

// Requests a stop from any thread: it only sets the request and wakes the loop.
void tun_stop(tun_loop* loop);

// Closes every tunnel with `reason`, releases the TUN device and notifies the client once.
void close_vpns(tun_loop* loop, const char* reason, bool graceful, bool mark_dead, uint8_t code);

// Empties every deployment's route cache and marks its routes as changed.
void route_cache_clear_all(tun_loop* loop);

void deployments_tick_all(tun_loop* loop);

// Chooses the device operations for the current flags (no-device, Linux, multi-user).
void tun_loop_select_device_ops(tun_loop* loop);

// Loop steps, exposed so tests can drive them with the test clock.
void loop_tick(tun_loop* loop);
void loop_prepare(tun_loop* loop);

// Starts writing the queued control replies and tunnel records, and nothing else: safe
// in the middle of any callback.
void loop_write_queued(tun_loop* loop);

// The host's interface addresses as last seen by the address watchdog.
std::vector<std::string>& host_addresses();

// Keeps only the addresses of the families the TUN device has tunnel addresses for,
// sorted in byte order. Entries have the form "<interface>:<address>".
std::vector<std::string> filter_host_addresses(std::vector<std::string> addresses, bool has_ipv4,
                                               bool has_ipv6);

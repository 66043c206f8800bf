// One site end to end, for the scenarios that break something on the way: the real
// service with a real TUN device in a client namespace, the test gateway in TUN mode in a
// gateway namespace, and a protected network behind it.
//
//   client (service, tunX) --veth-- gateway (testgw, tgw0) --veth-- protected (10.231.2.2)
//
// Root only; every namespace, device and process is removed when the test ends.
#pragma once

#include "netns_bed.h"

#include "support/service_process.h"
#include "support/temp_dir.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

extern const char* const BED_GATEWAY_IP;
extern const char* const BED_TUNNEL_IP;
extern const char* const BED_PROTECTED_HOST;
extern const char* const BED_PROTECTED_NET;
extern const char* const BED_TUNNEL_IP6;
extern const char* const BED_PROTECTED_HOST6;
extern const char* const BED_PROTECTED_NET6;

// What a process holds, read from /proc.
struct process_figures {
    int fds = -1;
    long rss_kib = -1;
    int threads = -1;
};
process_figures read_process_figures(pid_t pid);
std::string figures_text(const process_figures& f);

class site_bed : public ::testing::Test {
  public:
    // The state of site `id` in a "status" notification line, empty when it is not there.
    static std::string site_state(const std::string& line, const std::string& id);

  protected:
    void SetUp() override;
    void TearDown() override;

    // The gateway process with `extra_args` after the bed's own; `gateway.reset()` kills it
    // with SIGKILL.
    void start_gateway(const std::vector<std::string>& extra_args = {});
    // Addresses, routes and forwarding for IPv6 from the gateway's device to the protected
    // host and back (start_gateway calls it when `ipv6` is set).
    void route_ipv6_behind_gateway();
    // A gateway in TUN mode on `listen` with the certificate NAME.pem and key NAME.key,
    // its device `tun` routing the clients' tunnel addresses `clients`, output in `output`.
    struct tun_gateway {
        std::string listen;
        std::string name;
        std::string tun;
        std::string clients;
        std::string output;
    };
    void start_tun_gateway(std::unique_ptr<ns_background>& instance, const tun_gateway& where,
                           const std::vector<std::string>& extra_args = {});
    // The service in the foreground (-d -v -t and `extra_args`) on a unix socket, and the
    // control client.
    void start_service(unsigned lifetime_s = 120, const std::vector<std::string>& extra_args = {});
    bool connect_control();
    // A deploy request for site1 behind the gateway, routing the protected network, over
    // `protocol` ("tls" or "dtls").
    std::string deploy_text() const;
    std::string protocol = "tls";
    bool pushed_routes = false; // the site takes the routes its gateway pushes
    // The site also has an IPv6 tunnel address and routes the protected IPv6 network; the
    // gateway's and the protected host's namespaces route IPv6 too (set before
    // start_gateway).
    bool ipv6 = false;

    // Sends the deployment and waits for the site to be up (routes applied).
    void deploy_and_wait_up();

    // The first line from the service that contains every one of `parts`, within the time.
    std::optional<std::string> wait_line(const std::vector<std::string>& parts, int timeout_ms = 15000);
    std::optional<std::string> wait_line_if(const std::function<bool(const std::string&)>& match,
                                            int timeout_ms = 15000);
    // A "status" line where site1 is in the given state.
    std::optional<std::string> wait_site(const std::string& state, int timeout_ms = 30000);

    // The client's kernel routes for the protected network, one a line.
    std::vector<std::string> protected_routes();
    // The TUN devices of the client namespace, one `ip -o link` line each.
    std::vector<std::string> client_tun_links();
    // The name of the service's TUN device, empty without one.
    std::string device_name();
    std::string service_log() const;
    bool wait_log(const std::string& text, int timeout_ms = 15000) const;

    // `size` bytes of a fixed pattern from a listener on the protected host (`host`, IPv4
    // or IPv6) to a client in the client namespace through the tunnel: "<bytes> intact" or
    // "<bytes> damaged".
    std::string fetch_through_tunnel(size_t size, int port = 7777, const char* host = BED_PROTECTED_HOST);
    // The other way: from a client in the client namespace to a listener on the protected
    // host, which checks what arrives.
    std::string send_through_tunnel(size_t size, int port = 7778, const char* host = BED_PROTECTED_HOST);

    // Ends the service with SIGTERM and returns its exit status (-1 when it did not end).
    int stop_service();

    temp_dir dir;
    netns client;
    netns gw;
    netns prot;
    std::string client_veth;
    std::string gw_veth;
    std::string gw_inner_veth; // the gateway's end of the link to the protected host
    std::string prot_veth;
    std::unique_ptr<ns_background> gateway;
    std::unique_ptr<ns_background> service;
    control_client control;
    std::string seen;
};

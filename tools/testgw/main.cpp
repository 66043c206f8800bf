// testgw: the test gateway as a program, for demos, benchmarks and tests that want it as a
// child process. Commands on standard input script it (type "help").
#include "hostile.h"
#include "print_deploy.h"
#include "testgw.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <openssl/crypto.h>
#include <sstream>
#include <thread>

namespace {

// Shared between main and the signal handler. It is null outside the stretch from just before the
// handlers are installed until run() has returned.
testgw::gateway* g_gateway = nullptr;

// A signal handler gets no context argument, so it reaches the gateway through the global. The
// null test covers a signal that lands after main has cleared the pointer.
void on_signal(int)
{
    if (g_gateway)
        g_gateway->stop();
}

const char* usage_text =
    "usage: testgw --cert FILE --key FILE --ca FILE [options]\n"
    "       testgw --print-deploy ADDRESS --ca FILE --client-cert FILE --client-key FILE [--no-tls]\n"
    "  --listen ADDR           address of every listener (default 127.0.0.1)\n"
    "  --tls-port N            TLS over TCP port (default 0: any free port)\n"
    "  --dtls-port N           DTLS over UDP port (default 0: any free port)\n"
    "  --no-tls, --no-dtls     leave that listener out\n"
    "  --version BLOCK         extension 66 answer: P:MA.MI.PA-BUILD (default 1:5.1.0-20000),\n"
    "                          raw hexadecimal bytes (a short block), or none\n"
    "  --spa-key-file FILE     file holding the 64-hex-digit SPA key\n"
    "  --spa-required          refuse TLS ClientHellos without a valid extension 67\n"
    "  --spa-knock-required    ignore DTLS clients until their host sent a valid SPA datagram\n"
    "  --spa-dns-port N        listen for SPA in DNS queries on UDP port N\n"
    "  --spa-dtls-port N       listen for SPA in DTLS ClientHello datagrams on UDP port N\n"
    "  --handshake-alert N     refuse every handshake with fatal alert N\n"
    "  --mode echo|tun|record  data plane (default echo: answer ICMP echo requests)\n"
    "  --tun NAME              TUN device for --mode tun (root only; it is brought up,\n"
    "                          addresses and forwarding are yours to set)\n"
    "  --manual                do not send READY and RULES_IN_PLACE after the handshake\n"
    "  --quiet                 no connection log on standard error\n"
    "  --check-packets MTU     check every IP packet from a tunnel (length within MTU, IP\n"
    "                          header, TCP/UDP checksums); faults and counts on standard error\n"
    "  --trace-icmp FILE       bench probe, --mode tun: for each ping packet read from or\n"
    "                          written to the device, the time since ping stamped it\n"
    "  --hostile               abuse the newest tunnel: stop reading while flooding large\n"
    "                          PINGs, push many routes, unfinished FRAGMENTs, deep JSON,\n"
    "                          random control messages (steps logged as \"hostile: ...\")\n"
    "  --hostile-control PATH  also abuse the service's control socket PATH as a client\n"
    "  --hostile-control-bytes N  bytes of the endless text, one a write (default 30 MiB)\n"
    "  --hostile-routes N      routes pushed at once (default 400000)\n"
    "  --hostile-stall-seconds N  longest flood without reading (default 30)\n"
    "  --hostile-rounds N      rounds of every abuse, 0 until stopped (default 1)\n"
    "  --print-deploy ADDRESS  print a deploy file for a client of this gateway at ADDRESS\n"
    "                          (HOST or HOST:PORT) and exit: the CA and the client's\n"
    "                          certificate and key (--client-cert, --client-key, PEM) filled\n"
    "                          in, the bundle under CORVANE_PKCS12_PASSPHRASE or the default;\n"
    "                          protocol tls, or dtls with --no-tls\n";

// The flag comes straight after the command word because take_flag looks at the next word alone;
// "json TEXT -z" would send the "-z" as part of the text.
const char* help_text =
    "commands (apply to the newest connection unless 'use ID' chose one):\n"
    "  list | use ID | ready | rules | ping [HEX] | routes [-z] CIDR... | json [-z] TEXT\n"
    "  fragments [-z] SIZE TEXT | ipstates [-z] HEX | stats | apphealth TOTAL UNHEALTHY\n"
    "  raw HEX | close | drop | silent on|off | spa | quit\n";

// Copies the whole file into out and returns false when it can't be opened. An empty file counts
// as success and leaves out empty, so judging the content is left to the callers. Binary mode
// keeps the bytes as they are on disk.
bool read_text(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Takes what is left of the command line as one argument, so text with spaces inside it survives.
// Leading spaces are dropped and trailing ones kept: after "json", the rest " a  b" gives "a  b".
// The npos test matters because substr(npos) would throw on a blank remainder.
std::string rest_of(std::istringstream& in)
{
    std::string rest;
    std::getline(in, rest);
    size_t start = rest.find_first_not_of(' ');
    return start == std::string::npos ? "" : rest.substr(start);
}

bool take_flag(std::istringstream& in, const char* flag)
{
    auto pos = in.tellg();
    std::string word;
    if (in >> word && word == flag)
        return true;
    // Reading the last word of a line sets the end-of-file state, and a missing word sets the fail
    // state as well. Seeking does nothing on a failed stream, so the state is cleared first.
    in.clear();
    in.seekg(pos);
    return false;
}

const char* kind_name(testgw::transport t)
{
    return t == testgw::transport::tls ? "TLS" : "DTLS";
}

// Runs one line of input and finishes with "ok" or "failed", which lets a driving process match
// replies to commands. A blank line gets no reply, and a bad route or unknown command gets its own
// message instead. It is called from the input thread while main sits in run(). The caller owns
// current, so a choice made by "use" holds for later lines.
void command(testgw::gateway& gw, const std::string& line, uint64_t& current)
{
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd))
        return;
    bool ok = true;
    if (cmd == "help") {
        std::cout << help_text;
    } else if (cmd == "list") {
        for (const auto& c : gw.connections()) {
            std::string version = c.client_version
                                      ? testgw::to_hex(c.client_version->data(), c.client_version->size())
                                      : "none";
            // Closed is tested before established, so a connection that finished its handshake and
            // later ended shows as closed, with its reason.
            std::cout << c.id << " " << kind_name(c.kind) << " " << c.peer
                      << (c.closed        ? " closed (" + c.close_reason + ")"
                          : c.established ? " established"
                                          : " handshaking")
                      << " client-version=" << version << " subject=" << c.client_subject << "\n";
        }
    } else if (cmd == "use") {
        in >> current;
    } else if (cmd == "ready") {
        ok = gw.send_ready(current);
    } else if (cmd == "rules") {
        ok = gw.send_rules_in_place(current);
    } else if (cmd == "ping") {
        std::string hex;
        in >> hex;
        auto payload = testgw::from_hex(hex);
        // The test of payload comes first because from_hex may return nothing, and dereferencing
        // an empty result would be undefined. A bad hex string therefore reports "failed" without
        // sending. "ipstates" and "raw" follow the same pattern.
        ok = payload && gw.send_ping(current, *payload);
    } else if (cmd == "routes") {
        bool z = take_flag(in, "-z");
        std::vector<testgw::route_entry> routes;
        std::string text;
        // Every word is parsed before anything is sent, so one bad route abandons the whole
        // command instead of sending a partial list.
        while (in >> text) {
            auto r = testgw::parse_route(text);
            if (!r) {
                std::cout << "not a route: " << text << "\n";
                return;
            }
            routes.push_back(*r);
        }
        ok = gw.send_routes(current, routes, z);
    } else if (cmd == "json") {
        bool z = take_flag(in, "-z");
        ok = gw.send_jsonrpc(current, rest_of(in), z);
    } else if (cmd == "fragments") {
        // The arguments are taken in stream order: flag, size, then the remaining text. "fragments
        // -z 16 hello world" gives z true, size 16 and the text "hello world".
        bool z = take_flag(in, "-z");
        size_t size = 0;
        in >> size;
        ok = gw.send_jsonrpc_fragments(current, rest_of(in), z, size);
    } else if (cmd == "ipstates") {
        bool z = take_flag(in, "-z");
        std::string hex;
        in >> hex;
        auto data = testgw::from_hex(hex);
        ok = data && gw.send(current, testgw::ip_states_message(*data, z));
    } else if (cmd == "stats") {
        // Fixed sample figures, so repeated calls send the same statistics and a test can compare
        // against known values.
        testgw::server_stats s;
        s.max_rtt = 2500000;
        s.min_rtt = 1000;
        s.avg_rtt = 123456;
        s.ssl_bytes_read = {1024, 1536, 1048576};
        s.entitlements[0] = {"demo", 3, 1};
        ok = gw.send_statistics(current, s);
    } else if (cmd == "apphealth") {
        uint32_t total = 0, unhealthy = 0;
        in >> total >> unhealthy;
        ok = gw.send(current, testgw::apphealth_message(total, unhealthy));
    } else if (cmd == "raw") {
        std::string hex;
        in >> hex;
        auto data = testgw::from_hex(hex);
        ok = data && gw.send(current, *data);
    } else if (cmd == "close") {
        ok = gw.close_notify(current);
    } else if (cmd == "drop") {
        ok = gw.drop(current);
    } else if (cmd == "silent") {
        std::string v;
        in >> v;
        // Anything but the exact word "on" turns silence off, a missing argument included.
        ok = gw.set_silent(current, v == "on");
    } else if (cmd == "spa") {
        for (const auto& e : gw.spa_events())
            std::cout << (e.source == testgw::spa_source::dns_query    ? "dns"
                          : e.source == testgw::spa_source::dtls_hello ? "dtls-hello"
                                                                       : "tls-extension")
                      << " " << e.peer << (e.valid ? " valid psk=" + e.contents.psk_name : " invalid")
                      << "\n";
    } else if (cmd == "quit") {
        gw.stop();
    } else {
        std::cout << "unknown command; type help\n";
        return;
    }
    // std::endl flushes, which matters when standard output is a pipe: the parent would otherwise
    // wait for a reply still held in the buffer.
    std::cout << (ok ? "ok" : "failed") << std::endl;
}

// --print-deploy: the deploy file goes to standard output, nothing listens.
int print_deployment(const std::string& address, const std::string& ca, const std::string& client_cert,
                     const std::string& client_key, bool tls)
{
    if (ca.empty() || client_cert.empty() || client_key.empty()) {
        std::cerr << "testgw: --print-deploy needs --ca, --client-cert and --client-key\n" << usage_text;
        return 2;
    }
    testgw::print_deploy_request request;
    request.address = address;
    request.protocol = tls ? "tls" : "dtls";
    const char* passphrase = std::getenv("CORVANE_PKCS12_PASSPHRASE");
    request.passphrase = passphrase ? passphrase : testgw::DEFAULT_PKCS12_PASSPHRASE;
    for (const auto& [path, text] :
         {std::pair{&ca, &request.ca_pem}, std::pair{&client_cert, &request.client_cert},
          std::pair{&client_key, &request.client_key}})
        if (!read_text(*path, *text)) {
            std::cerr << "testgw: cannot read " << *path << "\n";
            return 1;
        }
    std::string error;
    std::string json = testgw::deploy_json(request, error);
    OPENSSL_cleanse(request.client_key.data(), request.client_key.size());
    if (json.empty()) {
        std::cerr << "testgw: --print-deploy: " << error << "\n";
        return 1;
    }
    std::cout << json;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    testgw::config cfg;
    cfg.auto_ready = true;
    cfg.log = true;
    cfg.max_recorded_packets = 0;
    std::string cert, key, ca, spa_key_file;
    std::string print_deploy_address, client_cert, client_key;
    bool print_deploy = false;
    bool hostile = false;
    testgw::hostile_config hostile_cfg;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "testgw: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        auto port = [&]() { return static_cast<uint16_t>(std::stoul(value())); };
        if (a == "--listen")
            cfg.listen_address = value();
        else if (a == "--tls-port")
            cfg.tls_port = port();
        else if (a == "--dtls-port")
            cfg.dtls_port = port();
        else if (a == "--no-tls")
            cfg.tls = false;
        else if (a == "--no-dtls")
            cfg.dtls = false;
        else if (a == "--cert")
            cert = value();
        else if (a == "--key")
            key = value();
        else if (a == "--ca")
            ca = value();
        else if (a == "--version") {
            std::string v = value();
            if (v == "none") {
                cfg.version_block.reset();
            } else if (auto b = testgw::parse_version_block(v)) {
                cfg.version_block = *b;
            } else {
                std::cerr << "testgw: bad version block " << v << "\n";
                return 2;
            }
        } else if (a == "--spa-key-file")
            spa_key_file = value();
        else if (a == "--spa-required")
            cfg.spa_required = true;
        else if (a == "--spa-knock-required")
            cfg.spa_knock_required = true;
        else if (a == "--spa-dns-port") {
            cfg.spa_dns = true;
            cfg.spa_dns_port = port();
        } else if (a == "--spa-dtls-port") {
            cfg.spa_dtls = true;
            cfg.spa_dtls_port = port();
        } else if (a == "--handshake-alert")
            cfg.handshake_alert = static_cast<uint8_t>(std::stoul(value()));
        else if (a == "--mode") {
            std::string m = value();
            if (m == "echo")
                cfg.mode = testgw::data_mode::echo;
            else if (m == "tun")
                cfg.mode = testgw::data_mode::tun;
            else if (m == "record")
                cfg.mode = testgw::data_mode::record;
            else {
                std::cerr << "testgw: unknown mode " << m << "\n";
                return 2;
            }
        } else if (a == "--tun")
            cfg.tun_name = value();
        else if (a == "--manual")
            cfg.auto_ready = false;
        else if (a == "--quiet")
            cfg.log = false;
        else if (a == "--check-packets")
            cfg.check_packets_mtu = std::stoul(value());
        else if (a == "--trace-icmp")
            cfg.trace_icmp = value();
        else if (a == "--hostile")
            hostile = true;
        else if (a == "--hostile-control")
            hostile_cfg.control_path = value();
        else if (a == "--hostile-control-bytes")
            hostile_cfg.control_bytes = std::stoul(value());
        else if (a == "--hostile-routes")
            hostile_cfg.routes = std::stoul(value());
        else if (a == "--hostile-stall-seconds")
            hostile_cfg.stall_seconds = std::stoi(value());
        else if (a == "--hostile-rounds")
            hostile_cfg.rounds = std::stoi(value());
        else if (a == "--print-deploy") {
            print_deploy = true;
            print_deploy_address = value();
        } else if (a == "--client-cert")
            client_cert = value();
        else if (a == "--client-key")
            client_key = value();
        else if (a == "--help" || a == "-h") {
            std::cout << usage_text << help_text;
            return 0;
        } else {
            std::cerr << "testgw: unknown option " << a << "\n" << usage_text;
            return 2;
        }
    }
    if (print_deploy)
        return print_deployment(print_deploy_address, ca, client_cert, client_key, cfg.tls);
    if (cert.empty() || key.empty() || ca.empty()) {
        std::cerr << usage_text;
        return 2;
    }
    if (!read_text(cert, cfg.cert_pem) || !read_text(key, cfg.key_pem) || !read_text(ca, cfg.ca_pem)) {
        std::cerr << "testgw: cannot read the certificate, key or CA file\n";
        return 1;
    }
    if (!spa_key_file.empty()) {
        std::string text;
        if (!read_text(spa_key_file, text)) {
            std::cerr << "testgw: cannot read " << spa_key_file << "\n";
            return 1;
        }
        text.erase(text.find_last_not_of(" \r\n\t") + 1);
        cfg.spa_key_value = testgw::parse_spa_key(text);
        OPENSSL_cleanse(text.data(), text.size());
        if (!cfg.spa_key_value) {
            std::cerr << "testgw: the SPA key file must hold 64 hexadecimal digits\n";
            return 1;
        }
    }

    std::string error;
    auto gw = testgw::gateway::create(cfg, error);
    OPENSSL_cleanse(cfg.key_pem.data(), cfg.key_pem.size());
    if (!gw) {
        std::cerr << "testgw: " << error << "\n";
        return 1;
    }
    g_gateway = gw.get();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::cout << "testgw listening on " << cfg.listen_address << " tls=" << gw->tls_port()
              << " dtls=" << gw->dtls_port() << " spa-dns=" << gw->spa_dns_port()
              << " spa-dtls=" << gw->spa_dtls_port() << std::endl;

    // Standard input scripts the gateway; at its end the gateway keeps running until a
    // signal or "quit".
    std::thread([&gw] {
        uint64_t current = 0;
        std::string line;
        while (std::getline(std::cin, line))
            command(*gw, line, current);
    }).detach();
    std::atomic<bool> hostile_stop{false};
    std::thread hostile_thread;
    if (hostile)
        hostile_thread = std::thread([&] {
            testgw::run_hostile(*gw, hostile_cfg, hostile_stop,
                                [](const std::string& line) { std::cerr << line << std::endl; });
        });
    gw->run();
    hostile_stop = true;
    if (hostile_thread.joinable())
        hostile_thread.join();
    g_gateway = nullptr;
    std::cout << "testgw stopped" << std::endl;
    std::_Exit(0); // the input thread may still sit in a blocking read
}

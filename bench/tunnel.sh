#!/usr/bin/env bash
# Tunnel benchmark: iperf3 (one TCP stream, both directions), ping idle and under load, and
# small UDP packets through every tunnel, in one throw-away topology of three network
# namespaces:
#
#   client (tunnel client) --veth-- gateway (tunnel server, forwarding) --veth-- lan (iperf3 -s)
#
# Variants, interleaved run by run so that the drift of a shared machine hits all alike:
#   corv-tls / corv-dtls   corvanedriver (real TUN) <-> testgw --mode tun
#   ovpn-tcp / ovpn-udp    OpenVPN 2.6 client <-> server, AES-256-GCM, TLS mode
#   oc-tls / oc-dtls       openconnect <-> ocserv, TLS only / with DTLS
#   relay-tcp / relay-udp  bench/tun_relay on both sides: no encryption, one packet at a time
#   relay-otcp / relay-oudp  bench/tun_offload_relay on both sides: no encryption, with the
#                          service's TUN offloads (whole TCP packets in, joined packets out;
#                          over UDP cut to one datagram each and sent and received in runs):
#                          the limit of a userspace tunnel on this machine
#   wg-go                  wireguard-go on both sides, configured with wg
#   bare                   no tunnel: the client routes the LAN through the gateway (the ceiling)
#
# For each variant and direction, in the same iperf3 run: throughput (iperf3 receiver), CPU
# seconds per GB of the client-side and of the gateway-side process (utime+stime from
# /proc/PID/stat, children included, over the iperf3 run only), the sender's TCP
# retransmits as a share of the segments it sent (bytes / MSS), the UDP receive-buffer
# errors in the client and the gateway namespace (IPv4 and IPv6), and the ping RTT (median,
# p99) while the stream saturates the tunnel. Before the streams the idle RTT, after them
# 64-byte UDP payloads at an unlimited rate in each direction from bench/udp_flood: a
# sender (sendmmsg, one iperf3 thread would be the ceiling) in the client namespace (up) or
# on the LAN host (down), once with each number of threads in SMALL_STREAMS, and a
# counter (recvmmsg) on the other end, started here in their namespaces and read from
# their output, with no control connection through the flooded tunnel. Only the packets sent after the first second and
# before the last half second count: packets/s the counter received of them, and loss = 1 -
# received / sent; with them the duplicates and reordered packets, and where the others
# were dropped (the tx drops of the client's and the gateway's tunnel device: the reader did
# not keep up; what one device's reader took and the other's writer never gave: lost in
# the tunnel's processes or between them; the UDP receive-buffer errors in the client and
# the gateway namespace; the counter's own sockets). The counter is checked once before the
# runs: over loopback and over the client-gateway link at a modest rate it must count every
# packet sent, and a run in which it counts more than were sent fails. The path-MTU cache
# of every namespace is flushed between variants, so that no variant
# inherits a path MTU another one's gateway taught the LAN host. Root only; nothing outside
# the namespaces it creates is touched (wireguard-go's control sockets live in
# /var/run/wireguard under names of this run's own; the service gets a /run of its own).
#
#   bench/tunnel.sh                          3 runs x 10 s, every variant (20-25 min)
#   RUNS=1 DURATION=5 VARIANTS="corv-tls ovpn-tcp" bench/tunnel.sh
#   LOAD_PING=0 SMALL=0 bench/tunnel.sh      throughput only
#   THROUGHPUT=0 RUNS=1 bench/tunnel.sh      idle ping and small packets only
#
# IPERF_RATE (iperf3's -b, say 300M) holds every stream to that rate instead of
# saturating the tunnel: the CPU-s/GB columns then show the cost of a light load.
#
# LOAD_PING=0 leaves out the ping under load, SMALL=0 the small packets (SMALL_DURATION,
# default 4 s of sending per direction, SMALL_STREAMS, default "1 2 8": the sender thread
# counts, one flood each; a tunnel carries less the harder its device's queue is flooded,
# so each run keeps the flood that delivered most, the peak of the offered loads), THROUGHPUT=0 the TCP streams and the ping under load with them. PING_INTERVAL
# (default 0.01 s) spaces both pings.
#
# BASELINE=/path/to/an/older/corvanedriver adds the variants base-tls and base-dtls (that
# binary, with its helper scripts beside it) to compare two builds in one run.
#
# PERF=1 records a perf profile of the client- and gateway-side processes during every
# iperf3 run ($OUT/perf-VARIANT-DIRECTION.data) and every small-packet flood
# ($OUT/perf-VARIANT-DIRECTION-small.data); PERF=trace counts the client's system calls
# during the iperf3 runs instead (PERF_TRACE_ARGS, default -s). CALLGRIND=1 runs
# corvanedriver under callgrind and writes the instructions it executed per byte iperf3
# received to $OUT/callgrind.tsv: repeatable where wall-clock figures on a shared machine
# are not (its throughput and CPU columns are meaningless then).
#
# TRACE_ICMP=1 traces the ping under load on its way: taps on the client's and the gateway's
# tunnel devices and, for corv-dtls and relay-udp, on the client's link (bench/lib/icmp_tap.py)
# and, where the gateway program is testgw or bench/tun_relay, its own probe (--trace-icmp)
# of when it took the request from the tunnel and read the reply from its device.
# bench/lib/icmp_wait.py splits each round trip into its legs (the gateway's device queue,
# the gateway program, the client side, ...) to $OUT/icmp-wait.tsv (run variant direction
# stat echoes and the legs in microseconds; see that script).
#
# TESTGW=/path/to/testgw runs that gateway for corv-tls and corv-dtls instead of the build's.
#
# THREADS=1 writes each thread's share of one core over every iperf3 run, for the
# client- and the gateway-side process and for both iperf3 ends, to $OUT/threads.tsv (run
# variant direction client|gateway|iperf3-client|iperf3-server thread-id thread-name
# share-running share-waiting-for-a-core; threads under 0.01 of a core left out): which
# end of a tunnel is at a full core.
#
# INNER_MTU=1400 sets the MTU of the client's tunnel device once a variant is up (the
# device that routes the LAN). Left alone, the service's and the relays' devices keep the
# kernel's 1500, and a full-size packet no longer fits one datagram of a UDP tunnel on the
# 1500-byte links: the kernel fragments it (openconnect's script and OpenVPN's defaults
# size their tunnels to fit).
#
# The gateway side of each datagram tunnel is sized to fit one datagram on those links, as
# ocserv sizes its own devices (1434 with its DTLS framing) and OpenVPN clamps the MSS
# (mssfix): testgw's device for corv-dtls gets 1435 (IPv4 20 + UDP 8 + DTLS record header
# 13 + AES-GCM nonce 8 + tag 16 = 65), the UDP relay's 1472. The LAN host learns it by path
# MTU discovery, so no packet towards the client is fragmented; the client side stays as the
# client sets it. Left at 1500, every full-size packet towards the client leaves as two IP
# fragments, and on veth the client namespace's reassembly runs in the sending gateway's
# process: testgw then stands at a full core paying for the client's receive.
# GATEWAY_FIT=0 leaves the gateways' devices at 1500.
#
# Raw figures go to $OUT/results.tsv (run variant direction Mbit/s client-CPU-s/GB
# gateway-CPU-s/GB retransmits retransmit-% client-rcvbuf-errors gateway-rcvbuf-errors),
# load.tsv (run variant direction median-ms p99-ms ping-loss-%), ping.tsv (run variant
# median-ms p99-ms, idle) and small.tsv (run variant direction packets/s loss-% sent-packets/s
# duplicates reordered counter-drops client-rcvbuf-errors gateway-rcvbuf-errors
# client-device-tx-drops gateway-device-tx-drops between-devices), iperf3's
# own reports to $OUT/json/; the summary tables, one per measurement and one of the targets
# with their ratios, to $OUT/table.md. The IP fragments that reached either end of the
# client-gateway link during each iperf3 run go to $OUT/fragments.tsv.
set -E -e -o pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
VARIANTS=${VARIANTS:-"corv-tls ${BASELINE:+base-tls }corv-dtls ${BASELINE:+base-dtls }ovpn-tcp ovpn-udp oc-tls oc-dtls relay-tcp relay-udp relay-otcp relay-oudp wg-go bare"}
LOAD_PING=${LOAD_PING:-1}
SMALL=${SMALL:-1}
SMALL_DURATION=${SMALL_DURATION:-4}
SMALL_STREAMS=${SMALL_STREAMS:-"1 2 8"}
SMALL_THREADS=1               # the sender threads of the flood at hand, one of SMALL_STREAMS
SMALL_PORT=5301               # the small-packet counter listens on SMALL_PORT .. SMALL_PORT + SMALL_THREADS - 1
SMALL_WARMUP=1 SMALL_TAIL=0.5 # seconds of sending left out of the small-packet figures
[[ $SMALL_DURATION =~ ^[0-9]+$ && $SMALL_DURATION -ge 2 ]] || {
  echo "SMALL_DURATION: whole seconds, at least 2" >&2
  exit 2
}
THROUGHPUT=${THROUGHPUT:-1}
PING_INTERVAL=${PING_INTERVAL:-0.01}
OUT=${OUT:-$BUILD/bench-tunnel}
BUILD=$(realpath "$BUILD")
TESTGW=$(realpath "${TESTGW:-$BUILD/tools/testgw/testgw}")
ID=cvb$$
C=${ID}c G=${ID}g L=${ID}l
WORK=$(mktemp -d /tmp/corvane-bench.XXXXXX)
# ocserv's workers run as nobody and must reach its socket in here (nothing is listable).
chmod 711 "$WORK"
LAN_HOST=10.231.2.2
HZ=$(getconf CLK_TCK)
PIDS=() # everything started, stopped by PID at the end whatever happens
GW_TRACE=()
[ "${TRACE_ICMP:-0}" = 0 ] || GW_TRACE=(--trace-icmp "$WORK/gw-trace.txt")
CLIENT_PID="" GW_PID=""

# The MTU of a gateway-side tunnel device, unless GATEWAY_FIT=0 (see above).
fit_gateway_device() { # device mtu
  [ "${GATEWAY_FIT:-1}" = 0 ] || ip -n "$G" link set dev "$1" mtu "$2"
}

# shellcheck source=/dev/null # bench/lib/common.sh: log, die, stop_pid
source bench/lib/common.sh

# wireguard-go makes /var/run/wireguard for its sockets; a folder it made for this run goes
# with them (one that was there before stays, whatever it holds).
[ -d /var/run/wireguard ] && WIREGUARD_DIR_WAS_THERE=1 || WIREGUARD_DIR_WAS_THERE=0
cleanup() {
  # Best effort: what is already gone (a namespace, a folder still in use) is no failure.
  trap - ERR
  set +e
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  for ns in "$C" "$G" "$L"; do ip netns del "$ns" 2>/dev/null; done
  rm -f "/var/run/wireguard/${ID}wc.sock" "/var/run/wireguard/${ID}wg.sock"
  [ "$WIREGUARD_DIR_WAS_THERE" = 1 ] || rmdir /var/run/wireguard 2>/dev/null
  if [ -n "${KEEP_WORK:-}" ]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'log "stopped by a failing command at line $LINENO: $BASH_COMMAND"' ERR

[ "$(id -u)" = 0 ] || die "must run as root (network namespaces and TUN devices)"
[ -w /dev/net/tun ] || die "/dev/net/tun is missing"
for bin in corvanedriver tools/testgw/testgw tools/corvanectl/corvanectl bench/tun_relay bench/tun_offload_relay \
  bench/udp_flood; do
  [ -x "$BUILD/$bin" ] || die "$BUILD/$bin is missing: build first"
done
# The reference tunnels only when a variant of theirs runs.
tools=(iperf3 jq nstat)
[[ " $VARIANTS " != *" ovpn-"* ]] || tools+=(openvpn)
[[ " $VARIANTS " != *" oc-"* ]] || tools+=(ocserv openconnect)
[[ " $VARIANTS " != *" wg-go "* ]] || tools+=(wireguard-go wg)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps --bench"
done
mkdir -p "$OUT"

# ---- topology ----
for ns in "$C" "$G" "$L"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${ID}a" netns "$C" type veth peer name "${ID}b" netns "$G"
ip link add "${ID}d" netns "$G" type veth peer name "${ID}e" netns "$L"
ip -n "$C" addr add 10.231.1.2/24 dev "${ID}a"
ip -n "$G" addr add 10.231.1.1/24 dev "${ID}b"
ip -n "$G" addr add 10.231.2.1/24 dev "${ID}d"
ip -n "$L" addr add "$LAN_HOST/24" dev "${ID}e"
for l in "$C:${ID}a" "$G:${ID}b" "$G:${ID}d" "$L:${ID}e"; do ip -n "${l%%:*}" link set "${l#*:}" up; done
# Tunnel address pools: 9 corvanedriver, 10 OpenVPN, 11 ocserv, 12 relay, 13 wireguard-go;
# 1 is the client's own link, reached without a tunnel by the bare path.
for pool in 1 9 10 11 12 13; do ip -n "$L" route add "10.231.$pool.0/24" via 10.231.2.1; done
ip netns exec "$G" sysctl -q -w net.ipv4.ip_forward=1

# ---- certificates, made now and deleted at the end ----
(
  cd "$WORK"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gateway" -keyout gw.key -out gw.csr
  printf "subjectAltName=IP:10.231.1.1\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n" >gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out gw.pem -extfile gw.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=bench-user" -keyout client.key -out client.csr
  printf "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyEncipherment\n" >client.ext
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem \
    -extfile client.ext
  openssl pkcs12 -export -in client.pem -inkey client.key -passout "pass:Mirbel Portal Keyring" -out client.p12
) >/dev/null 2>&1

ip netns exec "$L" iperf3 -s -B "$LAN_HOST" >"$WORK/iperf3-server.log" 2>&1 &
IPERF_SERVER_PID=$!
PIDS+=($!)

# ---- helpers ----

# Waits (bounded) until a ping from the client namespace reaches the LAN host.
wait_path() {
  for _ in $(seq 60); do
    ip netns exec "$C" ping -c 1 -W 1 "$LAN_HOST" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  return 1
}

wait_for_text() { # file text tenths
  for _ in $(seq "$3"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# CPU ticks of a process and all its descendants.
tree_ticks() {
  local pid=$1 total=0 stat child
  [ -r "/proc/$pid/stat" ] || {
    echo 0
    return
  }
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || {
    echo 0
    return
  }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  total=$((${12} + ${13}))
  local children=()
  read -r -a children < <(cat /proc/"$pid"/task/*/children 2>/dev/null) || true
  for child in "${children[@]}"; do
    total=$((total + $(tree_ticks "$child")))
  done
  echo "$total"
}

# ---- variants: start_* sets CLIENT_PID and GW_PID and returns once traffic flows ----

start_corv() { # tls|dtls [service binary]
  local service=${2:-$BUILD/corvanedriver}
  ip netns exec "$G" "$TESTGW" --cert "$WORK/gw.pem" --key "$WORK/gw.key" \
    --ca "$WORK/ca.pem" --listen 10.231.1.1 --tls-port 4433 --dtls-port 4433 --mode tun --tun tgw0 \
    --quiet "${GW_TRACE[@]}" >"$WORK/testgw.log" 2>&1 </dev/null &
  GW_PID=$!
  PIDS+=("$GW_PID")
  for _ in $(seq 50); do
    ip -n "$G" link show tgw0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$G" route add 10.231.9.0/24 dev tgw0
  [ "$1" = tls ] || fit_gateway_device tgw0 1435
  rm -f "$WORK/control.sock"
  local wrap=()
  [ -z "${CALLGRIND:-}" ] || wrap=(valgrind -q --tool=callgrind --callgrind-out-file="$OUT/callgrind.%p")
  # With a /run of its own: the instance lock and the helper scripts' state stay apart from
  # any other service on this machine (another bench or test run, or the machine's own).
  # shellcheck disable=SC2016 # the inner shell expands them
  ip netns exec "$C" unshare -m --propagation private sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && exec "$0" "$@"' \
    "${wrap[@]}" "$service" -d -p "$WORK/control.sock" >"$WORK/service.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  for _ in $(seq 50); do
    [ -S "$WORK/control.sock" ] && break
    sleep 0.1
  done
  cat >"$WORK/deploy.json" <<JSON
{"id": "bench", "cacert": "$(openssl x509 -in "$WORK/ca.pem" -outform DER | base64 -w0)",
 "clientp12": "$(base64 -w0 <"$WORK/client.p12")",
 "sites": [{"id": "lan", "ip4": "10.231.9.2",
            "gateways": [{"id": "gw1", "address": "10.231.1.1:4433", "protocol": "$1", "weight": 1}],
            "routes": ["10.231.2.0/24"]}]}
JSON
  "$BUILD/tools/corvanectl/corvanectl" --timeout 60000 --socket "$WORK/control.sock" deploy "$WORK/deploy.json" \
    >"$WORK/ctl.out" 2>&1 </dev/null &
  PIDS+=($!)
  CTL_PID=$!
  wait_for_text "$WORK/ctl.out" ': up via ' 600 || return 1
  wait_path
}

stop_corv() {
  stop_pid "$CTL_PID"
  stop_pid "$CLIENT_PID"
  stop_pid "$GW_PID"
}

OVPN_COMMON=(--dev-type tun --ca "$WORK/ca.pem" --dh none --data-ciphers AES-256-GCM --cipher AES-256-GCM
  --disable-dco --verb 1 --ping 10 --ping-exit 60)

start_ovpn() { # tcp|udp
  local sproto=udp cproto=udp
  [ "$1" = tcp ] && sproto=tcp-server cproto=tcp-client
  ip netns exec "$G" openvpn "${OVPN_COMMON[@]}" --tls-server --cert "$WORK/gw.pem" --key "$WORK/gw.key" \
    --dev ovpns --proto "$sproto" --local 10.231.1.1 --lport 1194 --ifconfig 10.231.10.1 10.231.10.2 \
    >"$WORK/ovpn-server.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  sleep 0.3
  ip netns exec "$C" openvpn "${OVPN_COMMON[@]}" --tls-client --cert "$WORK/client.pem" \
    --key "$WORK/client.key" --remote-cert-tls server --dev ovpnc --proto "$cproto" --remote 10.231.1.1 1194 \
    --nobind --ifconfig 10.231.10.2 10.231.10.1 --route 10.231.2.0 255.255.255.0 \
    >"$WORK/ovpn-client.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  wait_for_text "$WORK/ovpn-client.log" 'Initialization Sequence Completed' 150 || return 1
  wait_path
}

stop_ovpn() {
  stop_pid "$CLIENT_PID"
  stop_pid "$GW_PID"
}

start_oc() { # tls|dtls
  cat >"$WORK/ocserv.conf" <<CONF
auth = "certificate"
listen-host = 10.231.1.1
tcp-port = 4443
udp-port = 4443
run-as-user = nobody
run-as-group = nogroup
socket-file = $WORK/ocserv.sock
server-cert = $WORK/gw.pem
server-key = $WORK/gw.key
ca-cert = $WORK/ca.pem
cert-user-oid = 2.5.4.3
isolate-workers = false
max-clients = 4
keepalive = 32400
dpd = 90
mobile-dpd = 1800
try-mtu-discovery = false
tls-priorities = "NORMAL:%SERVER_PRECEDENCE:-VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM"
auth-timeout = 40
use-occtl = false
pid-file = $WORK/ocserv.pid
log-level = 1
device = ocs
predictable-ips = true
ipv4-network = 10.231.11.0
ipv4-netmask = 255.255.255.0
route = 10.231.2.0/255.255.255.0
cisco-client-compat = true
dtls-legacy = true
CONF
  ip netns exec "$G" ocserv -f -c "$WORK/ocserv.conf" >"$WORK/ocserv.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  sleep 0.5
  # Our own interface script: only the address, the MTU and the LAN route, never DNS.
  cat >"$WORK/oc-script" <<'SCRIPT'
#!/bin/sh
[ "$reason" = connect ] || exit 0
ip link set dev "$TUNDEV" up mtu "${INTERNAL_IP4_MTU:-1400}"
ip addr add "$INTERNAL_IP4_ADDRESS/32" dev "$TUNDEV"
ip route add 10.231.2.0/24 dev "$TUNDEV"
SCRIPT
  chmod +x "$WORK/oc-script"
  local dtls=()
  [ "$1" = tls ] && dtls=(--no-dtls)
  ip netns exec "$C" openconnect --protocol=anyconnect --non-inter -c "$WORK/client.pem" -k "$WORK/client.key" \
    --cafile "$WORK/ca.pem" --script "$WORK/oc-script" --interface occ "${dtls[@]}" https://10.231.1.1:4443 \
    >"$WORK/openconnect.log" 2>&1 </dev/null &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  if [ "$1" = dtls ]; then
    wait_for_text "$WORK/openconnect.log" 'Established DTLS' 150 || return 1
  else
    wait_for_text "$WORK/openconnect.log" 'Configured as' 150 || return 1
  fi
  wait_path
}

stop_oc() {
  stop_pid "$CLIENT_PID"
  stop_pid "$GW_PID"
}

# bench/tun_relay, or with "tun_offload_relay" the relay with the service's offloads (its
# UDP datagrams fit the 1500-byte links by default).
start_relay() { # tcp|udp [relay program]
  local relay=$BUILD/bench/${2:-tun_relay}
  local smode=udp speer=() client=(udp 10.231.1.2 5000 10.231.1.1 5000)
  if [ "$1" = tcp ]; then
    smode=tcp-listen client=(tcp-connect 10.231.1.1 5000)
  else
    speer=(10.231.1.2 5000)
  fi
  local trace=()
  [[ $1 != udp || $relay != */tun_relay ]] || trace=("${GW_TRACE[@]}")
  ip netns exec "$G" "$relay" "${trace[@]}" --tun rls "$smode" 10.231.1.1 5000 "${speer[@]}" \
    >"$WORK/relay-server.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  for _ in $(seq 50); do
    ip -n "$G" link show rls >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$G" route add 10.231.12.0/24 dev rls
  [ "$1" = tcp ] || fit_gateway_device rls 1472
  ip netns exec "$C" "$relay" --tun rlc "${client[@]}" >"$WORK/relay-client.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  for _ in $(seq 50); do
    ip -n "$C" link show rlc >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$C" addr add 10.231.12.2/32 dev rlc
  ip -n "$C" route add 10.231.2.0/24 dev rlc src 10.231.12.2
  wait_path
}

stop_relay() {
  stop_pid "$CLIENT_PID"
  stop_pid "$GW_PID"
}

# wireguard-go in both namespaces, each device under a name of its own: the control
# sockets of both share /var/run/wireguard.
start_wg() {
  local cdev=${ID}wc gdev=${ID}wg
  (umask 077 && wg genkey >"$WORK/wg-c.key" && wg genkey >"$WORK/wg-g.key")
  ip netns exec "$G" wireguard-go -f "$gdev" >"$WORK/wg-server.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  ip netns exec "$C" wireguard-go -f "$cdev" >"$WORK/wg-client.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  for _ in $(seq 50); do
    [ -S "/var/run/wireguard/$gdev.sock" ] && [ -S "/var/run/wireguard/$cdev.sock" ] && break
    sleep 0.1
  done
  ip netns exec "$G" wg set "$gdev" private-key "$WORK/wg-g.key" listen-port 51820 \
    peer "$(wg pubkey <"$WORK/wg-c.key")" allowed-ips 10.231.13.2/32
  ip netns exec "$C" wg set "$cdev" private-key "$WORK/wg-c.key" \
    peer "$(wg pubkey <"$WORK/wg-g.key")" endpoint 10.231.1.1:51820 allowed-ips 10.231.13.1/32,10.231.2.0/24
  ip -n "$G" addr add 10.231.13.1/24 dev "$gdev"
  ip -n "$G" link set "$gdev" up
  ip -n "$C" addr add 10.231.13.2/24 dev "$cdev"
  ip -n "$C" link set "$cdev" up
  ip -n "$C" route add 10.231.2.0/24 dev "$cdev" src 10.231.13.2
  wait_path
}

# No tunnel: the client reaches the LAN through the gateway's forwarding alone.
start_bare() {
  CLIENT_PID="" GW_PID=""
  ip -n "$C" route add 10.231.2.0/24 via 10.231.1.1
  wait_path
}

stop_bare() {
  ip -n "$C" route del 10.231.2.0/24 via 10.231.1.1 2>/dev/null || true
}

start_variant() {
  case "$1" in
    corv-tls) start_corv tls ;; corv-dtls) start_corv dtls ;;
    base-tls) start_corv tls "$BASELINE" ;; base-dtls) start_corv dtls "$BASELINE" ;;
    ovpn-tcp) start_ovpn tcp ;; ovpn-udp) start_ovpn udp ;;
    oc-tls) start_oc tls ;; oc-dtls) start_oc dtls ;;
    relay-tcp) start_relay tcp ;; relay-udp) start_relay udp ;;
    relay-otcp) start_relay tcp tun_offload_relay ;; relay-oudp) start_relay udp tun_offload_relay ;;
    wg-go) start_wg ;; bare) start_bare ;;
    *) die "unknown variant $1" ;;
  esac
}

stop_variant() {
  case "$1" in
    corv-* | base-*) stop_corv ;; ovpn-*) stop_ovpn ;; oc-*) stop_oc ;; relay-* | wg-go) stop_relay ;;
    bare) stop_bare ;;
  esac
  flush_path_mtu
}

# Forgets every path MTU learnt so far: the tunnels share the LAN host, and some share
# their tunnel addresses, so a variant would start with the path MTU of the one before.
flush_path_mtu() {
  for ns in "$C" "$G" "$L"; do
    ip -n "$ns" -4 route flush cache
    ip -n "$ns" -6 route flush cache
  done
}

# UDP datagrams the namespace's sockets dropped for a full receive buffer, IPv4 and IPv6.
rcvbuf_errors() { # namespace
  ip netns exec "$1" nstat -asz UdpRcvbufErrors Udp6RcvbufErrors | awk '/RcvbufErrors/ { n += $2 } END { print n + 0 }'
}

# "median p99 loss-%" of the round trips in ping's output (stdin), in milliseconds.
rtt_stats() {
  awk '/ time=/ { sub(/.* time=/, ""); print $1 + 0; next }
       /packets transmitted/ { print "sent " $1 " " $4 }' |
    sort -n | awk '$1 == "sent" { sent = $2; got = $3; next } { a[++n] = $1 }
      END {
        if (n == 0) { print "nan nan 100"; exit }
        p = int(n * 0.99 + 0.999); if (p > n) p = n
        printf "%.3f %.3f %.1f\n", (n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2), a[p],
          sent ? 100 * (sent - got) / sent : 0
      }'
}

# The iperf3 run of `measure` for `direction`, its report kept in $OUT/json/.
iperf3_tcp() { # run variant up|down
  local options=() timed=()
  [ "$3" = down ] && options=(-R)
  [ -z "${IPERF_RATE:-}" ] || options+=(-b "$IPERF_RATE")
  rm -f "$WORK/iperf3-client.time"
  [ -z "${THREADS:-}" ] || timed=(/usr/bin/time -f '%U %S' -o "$WORK/iperf3-client.time")
  timeout $((DURATION + 30)) ip netns exec "$C" "${timed[@]}" iperf3 -c "$LAN_HOST" -t "$DURATION" -J "${options[@]}" \
    >"$OUT/json/$1-$2-$3.json"
}

# One iperf3 run; appends "run variant direction Mbit/s client-CPU-s/GB gateway-CPU-s/GB
# retransmits retransmit-% client-rcvbuf-errors gateway-rcvbuf-errors" to results.tsv and,
# with LOAD_PING, the RTT while the stream runs to load.tsv. Fails when iperf3 reports no
# result.
# IP fragments that reached the client or the gateway namespace so far (their reassembly
# requests): a tunnel whose datagrams fit the links adds none.
fragments_seen() {
  local n total=0
  for ns in "$C" "$G"; do
    # shellcheck disable=SC2016 # an awk program
    n=$(ip netns exec "$ns" awk '/^Ip:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "ReasmReqds") c = i; h = 1 } else print $c }' /proc/net/snmp)
    total=$((total + n))
  done
  echo "$total"
}

# TRACE_ICMP: taps on the client's and the gateway's tunnel devices for one loaded ping.
# On the client's link, the encrypted requests where a datagram tunnel gives them a length
# of their own (ping's 84-byte packet; IP and UDP headers 28, DTLS 37): for corv-dtls and
# relay-udp.
start_icmp_taps() { # variant
  local src cdev gdev link length=""
  case "$1" in corv-dtls | base-dtls) length=$((84 + 28 + 37)) ;; relay-udp) length=$((84 + 28)) ;; esac
  cdev=$(ip -n "$C" route get "$LAN_HOST" | sed -n 's/.* dev \([^ ]*\).*/\1/p')
  src=$(ip -n "$C" route get "$LAN_HOST" | sed -n 's/.* src \([^ ]*\).*/\1/p')
  gdev=$(ip -n "$G" route get "$src" | sed -n 's/.* dev \([^ ]*\).*/\1/p')
  link=$(ip -n "$C" route get 10.231.1.1 | sed -n 's/.* dev \([^ ]*\).*/\1/p')
  TAP_PIDS=()
  : >"$WORK/tap-link.txt"
  for tap in "$C:$cdev:client:" "$G:$gdev:gateway:" "$C:$link:link:$length"; do
    IFS=: read -r ns dev side udp <<<"$tap"
    [ "$side" != link ] || [ -n "$udp" ] || continue
    timeout $((DURATION + 30)) ip netns exec "$ns" python3 bench/lib/icmp_tap.py ${udp:+--udp-length "$udp"} \
      "$dev" "$WORK/tap-$side.txt" &
    TAP_PIDS+=($!)
    PIDS+=($!)
  done
  GW_TRACE_LINES=$( (wc -l <"$WORK/gw-trace.txt") 2>/dev/null || echo 0)
  sleep 0.5 # the taps are bound before the ping starts
}

icmp_wait() { # run variant direction
  for pid in "${TAP_PIDS[@]}"; do stop_pid "$pid"; done
  tail -n +$((GW_TRACE_LINES + 1)) "$WORK/gw-trace.txt" >"$WORK/gw-trace-slice.txt" 2>/dev/null || : >"$WORK/gw-trace-slice.txt"
  python3 bench/lib/icmp_wait.py "$WORK/tap-client.txt" "$WORK/tap-gateway.txt" "$WORK/gw-trace-slice.txt" \
    "$WORK/load-ping.out" "$WORK/tap-link.txt" | tail -n +2 | sed "s/^/$1\t$2\t$3\t/" | tee -a "$OUT/icmp-wait.tsv" >&2
}

# "tid name ticks waited-ns" for every thread of the process: utime+stime, and the time it
# was ready to run but waited for a core (schedstat).
thread_ticks() { # pid
  local d
  for d in /proc/"$1"/task/*; do
    # shellcheck disable=SC2016 # an awk program
    awk 'FNR == NR { tid = $1; name = $0; sub(/^[^(]*\(/, "", name); sub(/\).*/, "", name); gsub(/ /, "_", name)
      rest = $0; sub(/.*\) /, "", rest); split(rest, f, " "); next }
      { print tid, name, f[12] + f[13], $2 }' "$d/stat" "$d/schedstat" 2>/dev/null || true
  done
}

# Appends "run variant direction side tid name share-of-a-core share-waiting-for-a-core"
# to threads.tsv from two thread_ticks snapshots taken `seconds` apart. On a busy machine
# a thread that is the limit runs less than a full core: the two shares add up to it.
thread_shares() { # run variant direction side before after seconds
  awk -v r="$1" -v v="$2" -v d="$3" -v side="$4" -v s="$7" -v hz="$HZ" \
    'NR == FNR { t0[$1] = $3; w0[$1] = $4; next }
     ($1 in t0) && ($3 - t0[$1]) / hz / s >= 0.01 { printf "%s\t%s\t%s\t%s\t%s\t%s\t%.2f\t%.2f\n", r, v, d, side,
       $1, $2, ($3 - t0[$1]) / hz / s, ($4 - w0[$1]) / 1e9 / s }' \
    "$5" "$6" >>"$OUT/threads.tsv"
}

measure() { # run variant up|down
  local c0 g0 c1 g1 f0 json bytes bps rc0 rg0 ping_pid=""
  f0=$(fragments_seen)
  rc0=$(rcvbuf_errors "$C")
  rg0=$(rcvbuf_errors "$G")
  c0=$(tree_ticks "$CLIENT_PID")
  g0=$(tree_ticks "$GW_PID")
  local perf_pid="" t0=""
  if [ -n "${THREADS:-}" ]; then
    t0=$(date +%s.%N)
    [ -z "$CLIENT_PID" ] || thread_ticks "$CLIENT_PID" >"$WORK/threads-client-0"
    [ -z "$GW_PID" ] || thread_ticks "$GW_PID" >"$WORK/threads-gateway-0"
    thread_ticks "$IPERF_SERVER_PID" >"$WORK/threads-iperf3-server-0"
  fi
  [[ -z ${CALLGRIND:-} || $2 != corv-* && $2 != base-* ]] || callgrind_control -z "$CLIENT_PID" >/dev/null
  if [ -n "${PERF:-}" ]; then
    if [ "$PERF" = trace ]; then
      # shellcheck disable=SC2086
      perf trace ${PERF_TRACE_ARGS:--s} -p "$CLIENT_PID" -o "$OUT/trace-$2-$3.txt" -- sleep "$DURATION" >/dev/null 2>&1 &
    else
      perf record -q -F 499 -g -p "$CLIENT_PID,$GW_PID" -o "$OUT/perf-$2-$3.data" -- sleep "$DURATION" >/dev/null 2>&1 &
    fi
    perf_pid=$!
  fi
  if [ "$LOAD_PING" = 1 ]; then
    # From the second second to one before the end: the stream is at full speed.
    local count
    count=$(awk -v d="$DURATION" -v i="$PING_INTERVAL" 'BEGIN { n = int((d - 2) / i); print n < 10 ? 10 : n }')
    [ "${TRACE_ICMP:-0}" = 0 ] || start_icmp_taps "$2"
    (sleep 1 && exec ip netns exec "$C" ping -n -c "$count" -i "$PING_INTERVAL" -W 1 "$LAN_HOST") \
      >"$WORK/load-ping.out" 2>&1 &
    ping_pid=$!
  fi
  iperf3_tcp "$@" || {
    log "$2 $3: iperf3 failed"
    stop_pid "$ping_pid"
    return 1
  }
  json=$(cat "$OUT/json/$1-$2-$3.json")
  c1=$(tree_ticks "$CLIENT_PID")
  g1=$(tree_ticks "$GW_PID")
  if [ -n "$t0" ]; then
    local seconds side pid
    seconds=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    for side in client gateway iperf3-server; do
      case $side in client) pid=$CLIENT_PID ;; gateway) pid=$GW_PID ;; *) pid=$IPERF_SERVER_PID ;; esac
      [ -n "$pid" ] || continue
      thread_ticks "$pid" >"$WORK/threads-$side-1"
      thread_shares "$1" "$2" "$3" "$side" "$WORK/threads-$side-0" "$WORK/threads-$side-1" "$seconds"
    done
    # The iperf3 client is gone by now: its own times, as time(1) reported them.
    awk -v r="$1" -v v="$2" -v d="$3" -v s="$seconds" 'NF == 2 && $1 ~ /^[0-9.]+$/ {
      printf "%s\t%s\t%s\tiperf3-client\t-\tiperf3\t%.2f\t-\n", r, v, d, ($1 + $2) / s }' \
      "$WORK/iperf3-client.time" >>"$OUT/threads.tsv"
  fi
  printf "%s\t%s\t%s\t%s\n" "$1" "$2" "$3" $(($(fragments_seen) - f0)) >>"$OUT/fragments.tsv"
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  if [ -n "$ping_pid" ]; then
    wait "$ping_pid" || true
    printf "%s\t%s\t%s\t%s\n" "$1" "$2" "$3" "$(rtt_stats <"$WORK/load-ping.out" | tr ' ' '\t')" >>"$OUT/load.tsv"
    [ "${TRACE_ICMP:-0}" = 0 ] || icmp_wait "$@"
  fi
  # An iperf3 run that ended in an error has no "sum_received"; it is reported and left out.
  bytes=$(echo "$json" | jq -r '.end.sum_received.bytes // 0' 2>/dev/null) || bytes=0
  bps=$(echo "$json" | jq -r '.end.sum_received.bits_per_second // 0' 2>/dev/null) || bps=0
  if [[ -n ${CALLGRIND:-} && ($2 == corv-* || $2 == base-*) ]]; then
    callgrind_control -d "$CLIENT_PID" >/dev/null
    local dump ir
    dump=$(find "$OUT" -maxdepth 1 -name "callgrind.$CLIENT_PID.*" -printf '%T@ %p\n' | sort -rn | sed -n '1s/^[^ ]* //p')
    ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$dump")
    awk -v r="$1" -v v="$2" -v d="$3" -v ir="$ir" -v b="$bytes" \
      'BEGIN { printf "%s\t%s\t%s\t%.0f\t%.2f\n", r, v, d, ir, ir / b }' >>"$OUT/callgrind.tsv"
    tail -1 "$OUT/callgrind.tsv" >&2
  fi
  if [ "${bytes:-0}" -le 0 ]; then
    log "$2 $3: no bytes received: $(echo "$json" | jq -r '.error // "no error reported"' 2>/dev/null)"
    return 1
  fi
  # The sender's retransmitted segments against the segments its bytes made (iperf3 asks
  # the kernel for both ends' counts; the sender's MSS cuts them).
  local retransmits sent mss
  retransmits=$(echo "$json" | jq -r '.end.sum_sent.retransmits // 0')
  sent=$(echo "$json" | jq -r '.end.sum_sent.bytes // 0')
  mss=$(echo "$json" | jq -r '.start.tcp_mss_default // 1448')
  # A variant without processes of its own (bare) has no CPU figures.
  awk -v r="$1" -v v="$2" -v d="$3" -v bps="$bps" -v b="$bytes" -v c=$((c1 - c0)) -v g=$((g1 - g0)) -v hz="$HZ" \
    -v cp="$CLIENT_PID" -v gp="$GW_PID" -v re="$retransmits" -v sent="$sent" -v mss="$mss" \
    -v rc=$(($(rcvbuf_errors "$C") - rc0)) -v rg=$(($(rcvbuf_errors "$G") - rg0)) \
    'BEGIN { gb = b / 1e9; segs = sent / (mss > 0 ? mss : 1448)
      cs = (cp == "") ? "-" : sprintf("%.2f", c / hz / gb); gs = (gp == "") ? "-" : sprintf("%.2f", g / hz / gb)
      printf "%s\t%s\t%s\t%.0f\t%s\t%s\t%d\t%.3f\t%d\t%d\n", r, v, d, bps / 1e6, cs, gs, re,
        (segs > 0 ? 100 * re / segs : 0), rc, rg }' >>"$OUT/results.tsv"
  tail -1 "$OUT/results.tsv" >&2
}

measure_ping() { # run variant
  printf "%s\t%s\t%s\n" "$1" "$2" \
    "$(ip netns exec "$C" ping -n -c 100 -i "$PING_INTERVAL" -W 1 "$LAN_HOST" | rtt_stats | cut -d' ' -f1-2 | tr ' ' '\t')" \
    >>"$OUT/ping.tsv"
}

# Drops a PID the script has waited for from PIDS, so that the cleanup never signals a
# process that took the number over since.
forget_pid() {
  local pid kept=()
  for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  PIDS=("${kept[@]}")
}

# The value after the word NAME in FILE ("sent 123 window 2.5 ..."), empty if missing.
flood_field() { # file name
  awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }' "$1"
}

# One flood of bench/udp_flood: the counter in COUNTER_NS on ADDRESS, ready before the
# sender in SENDER_NS starts; each writes its one line to PREFIX.count / PREFIX.send. Every
# flood has a run id of its own, so that stray packets of an earlier one are not counted.
# With PERF_OUT, perf records the tunnel's processes while the sender runs.
SMALL_RUN_ID=0
flood() { # sender-ns counter-ns address packets/s-or-0 seconds prefix [perf-out]
  local id counter_pid sender_pid perf_pid="" rc=0
  SMALL_RUN_ID=$((SMALL_RUN_ID + 1))
  id=$(($$ * 1000 + SMALL_RUN_ID))
  timeout $(($5 + 15)) ip netns exec "$2" "$BUILD/bench/udp_flood" count "$3" "$SMALL_PORT" --run "$id" \
    --threads "$SMALL_THREADS" --wait $(($5 + 5)) >"$6.count" 2>&1 &
  counter_pid=$!
  PIDS+=("$counter_pid")
  if ! wait_for_text "$6.count" '^ready' 50; then
    stop_pid "$counter_pid"
    forget_pid "$counter_pid"
    return 1
  fi
  timeout $(($5 + 10)) ip netns exec "$1" "$BUILD/bench/udp_flood" send "$3" "$SMALL_PORT" --run "$id" \
    --threads "$SMALL_THREADS" --duration "$5" --warmup "$SMALL_WARMUP" --tail "$SMALL_TAIL" --rate "$4" \
    >"$6.send" 2>&1 &
  sender_pid=$!
  PIDS+=("$sender_pid")
  if [ -n "${7:-}" ]; then
    perf record -q -F 499 -g -p "$CLIENT_PID${GW_PID:+,$GW_PID}" -o "$7" -- sleep "$5" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  wait "$sender_pid" || rc=1
  wait "$counter_pid" || rc=1
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  forget_pid "$sender_pid"
  forget_pid "$counter_pid"
  return "$rc"
}

# The counter is checked before it counts a tunnel: at a modest rate over loopback and over
# the client-gateway link, both without a tunnel, it must count every packet sent.
small_self_test() {
  local check name from to at sent received duplicates
  for check in "loopback $L $L 127.0.0.1" "link $C $G 10.231.1.1"; do
    read -r name from to at <<<"$check"
    flood "$from" "$to" "$at" 20000 2 "$WORK/self-test-$name" || die "udp_flood self-test over $name: no result"
    sent=$(flood_field "$WORK/self-test-$name.send" sent)
    received=$(flood_field "$WORK/self-test-$name.count" received)
    duplicates=$(flood_field "$WORK/self-test-$name.count" duplicates)
    [[ ${sent:-0} -gt 0 && $sent == "$received" && $duplicates == 0 ]] ||
      die "udp_flood self-test over $name: sent ${sent:-?}, counted ${received:-?}, duplicates ${duplicates:-?}"
    log "udp_flood self-test over $name: $sent packets sent and counted"
  done
}

# The tunnel's two devices and the client's address on it: "client-device gateway-device
# client-address" (the client's device routes the LAN, the gateway's routes that address).
small_path() {
  local route gdev
  route=$(ip -n "$C" -o route get "$LAN_HOST")
  gdev=$(ip -n "$G" -o route get "$(sed -n 's/.* src \([^ ]*\).*/\1/p' <<<"$route")" | sed -n 's/.* dev \([^ ]*\).*/\1/p')
  echo "$(sed -n 's/.* dev \([^ ]*\).*/\1/p' <<<"$route") $gdev $(sed -n 's/.* src \([^ ]*\).*/\1/p' <<<"$route")"
}

# A device's "tx-packets tx-dropped rx-packets": for a TUN device the packets its reader
# took, those dropped because it did not keep up, and those its writer gave.
device_counts() { # namespace device
  ip -n "$1" -s -j link show dev "$2" 2>/dev/null |
    jq -r '.[0].stats64 | "\(.tx.packets) \(.tx.dropped) \(.rx.packets)"' 2>/dev/null || echo "0 0 0"
}

# 64-byte UDP payloads at an unlimited rate from the client to the LAN host (up) or back
# (down); appends "run variant direction packets/s loss-% sent-packets/s duplicates
# reordered counter-drops client-rcvbuf-errors gateway-rcvbuf-errors client-device-tx-drops
# gateway-device-tx-drops between-devices" to small.tsv. The rates and the loss are of the
# measuring window, the duplicates, reordered packets and drops of the whole flood;
# between-devices is what the sending side's device handed its reader less what the other
# side's device got from its writer: lost inside the tunnel's two processes or on the link
# between them (the receive-buffer errors of the receiving end among them). Fails without a result;
# stops the benchmark when the counter counts more packets than were sent. One flood of
# SMALL_THREADS sender threads, its row (with the thread count last) to small-sweep.tsv.
measure_flood() { # run variant up|down
  local cdev gdev src from to at rc0 rg0 c0 g0 c1 g1 perf="" out=$WORK/small sent window received
  read -r cdev gdev src <<<"$(small_path)"
  if [ "$3" = up ]; then from=$C to=$L at=$LAN_HOST; else from=$L to=$C at=$src; fi
  rc0=$(rcvbuf_errors "$C")
  rg0=$(rcvbuf_errors "$G")
  read -r -a c0 <<<"$(device_counts "$C" "$cdev")"
  read -r -a g0 <<<"$(device_counts "$G" "$gdev")"
  [[ -z ${PERF:-} || $PERF == trace || -z $CLIENT_PID ]] || perf=$OUT/perf-$2-$3-small.data
  flood "$from" "$to" "$at" 0 "$SMALL_DURATION" "$out" "$perf" || {
    log "$2 $3: no small-packet result: $(cat "$out.send" "$out.count" 2>/dev/null | tr '\n' ' ')"
    return 1
  }
  sent=$(flood_field "$out.send" sent)
  window=$(flood_field "$out.send" window)
  received=$(flood_field "$out.count" received)
  [[ ${sent:-0} -gt 0 && -n $received ]] || {
    log "$2 $3: no small-packet result: $(cat "$out.send" "$out.count" | tr '\n' ' ')"
    return 1
  }
  [ "$received" -le "$sent" ] || die "$2 $3: the counter counted $received packets of the $sent sent: it is wrong"
  read -r -a c1 <<<"$(device_counts "$C" "$cdev")"
  read -r -a g1 <<<"$(device_counts "$G" "$gdev")"
  local between=$(((c1[0] - c0[0]) - (g1[2] - g0[2])))
  [ "$3" = up ] || between=$(((g1[0] - g0[0]) - (c1[2] - c0[2])))
  awk -v r="$1" -v v="$2" -v d="$3" -v s="$sent" -v w="$window" -v n="$received" \
    -v dup="$(flood_field "$out.count" duplicates)" -v re="$(flood_field "$out.count" reordered)" \
    -v cd="$(flood_field "$out.count" dropped)" -v rc=$(($(rcvbuf_errors "$C") - rc0)) \
    -v rg=$(($(rcvbuf_errors "$G") - rg0)) -v dc=$((c1[1] - c0[1])) -v dg=$((g1[1] - g0[1])) -v b="$between" \
    -v t="$SMALL_THREADS" \
    'BEGIN { printf "%s\t%s\t%s\t%.0f\t%.2f\t%.0f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", r, v, d, n / w,
      100 * (1 - n / s), s / w, dup, re, cd, rc, rg, dc, dg, b, t }' | tee -a "$OUT/small-sweep.tsv" >&2
}

# One flood for each sender thread count of SMALL_STREAMS (a flood that gave no result is
# tried once more); the one that delivered most packets/s goes to small.tsv, so a run's
# figure is the peak over the offered loads. Fails when none gave a result.
measure_small() { # run variant up|down
  local before after
  before=$(wc -l <"$OUT/small-sweep.tsv")
  for SMALL_THREADS in $SMALL_STREAMS; do
    measure_flood "$@" || {
      sleep 1
      measure_flood "$@" || true
    }
  done
  after=$(wc -l <"$OUT/small-sweep.tsv")
  [ "$after" -gt "$before" ] || return 1
  tail -n $((after - before)) "$OUT/small-sweep.tsv" | sort -t$'\t' -k4,4gr | head -1 >>"$OUT/small.tsv"
}

# ---- the runs ----
: >"$OUT/results.tsv"
: >"$OUT/ping.tsv"
: >"$OUT/load.tsv"
: >"$OUT/small.tsv"
: >"$OUT/small-sweep.tsv"
: >"$OUT/fragments.tsv"
[ "${TRACE_ICMP:-0}" = 0 ] || : >"$OUT/icmp-wait.tsv"
mkdir -p "$OUT/json"
rm -f "$OUT"/json/*.json
[ -z "${CALLGRIND:-}" ] || {
  : >"$OUT/callgrind.tsv"
  STOP_WAIT=${STOP_WAIT:-300}
}
{
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)  kernel: $(uname -r)  cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "corvanedriver: $(git describe --always --dirty 2>/dev/null)  $(openssl version)"
  { openvpn --version 2>/dev/null || true; } | sed -n 1p
  echo "ocserv: $(dpkg-query -W -f='${Version}' ocserv)  openconnect: $(dpkg-query -W -f='${Version}' openconnect)"
  echo "wireguard-go: $(dpkg-query -W -f='${Version}' wireguard-go 2>/dev/null || echo none)  wireguard-tools: $(dpkg-query -W -f='${Version}' wireguard-tools 2>/dev/null || echo none)"
  echo "iperf3: $(dpkg-query -W -f='${Version}' iperf3)  runs: $RUNS x ${DURATION}s${INNER_MTU:+  client tunnel MTU: $INNER_MTU}"
  if [ "${GATEWAY_FIT:-1}" = 0 ]; then echo "gateway devices left at 1500 (GATEWAY_FIT=0)"; fi
} >"$OUT/versions.txt"
cat "$OUT/versions.txt" >&2
[ "$SMALL" != 1 ] || small_self_test

for run in $(seq "$RUNS"); do
  for v in $VARIANTS; do
    log "run $run: $v"
    # One more try for a variant that did not come up on a busy machine.
    if ! start_variant "$v" && ! { stop_variant "$v" && sleep 1 && start_variant "$v"; }; then
      log "$v did not come up; logs in $WORK are listed below"
      tail -n 5 "$WORK"/*.log "$WORK"/*.out >&2 2>/dev/null || true
      stop_variant "$v"
      continue
    fi
    if [ -n "${INNER_MTU:-}" ]; then
      dev=$(ip -n "$C" route get 10.231.2.1 | sed -n 's/.* dev \([^ ]*\).*/\1/p')
      ip -n "$C" link set dev "$dev" mtu "$INNER_MTU"
    fi
    if [ "$run" = 1 ] && [[ $v == oc-* ]]; then
      grep -ih 'ciphersuite' "$WORK/openconnect.log" | sed "s/^/$v: /" >>"$OUT/versions.txt" || true
    fi
    measure_ping "$run" "$v"
    # A failed iperf3 run (OpenVPN over TCP sometimes resets iperf3's control connection
    # right after the previous test) is tried once more, else left out of the medians.
    if [ "$THROUGHPUT" = 1 ]; then
      for direction in up down; do
        measure "$run" "$v" "$direction" || {
          sleep 1
          measure "$run" "$v" "$direction" || true
        }
      done
    fi
    if [ "$SMALL" = 1 ]; then
      for direction in up down; do
        measure_small "$run" "$v" "$direction" || log "$v $direction: no small-packet result"
      done
    fi
    stop_variant "$v"
  done
done

# ---- medians ----
median() {
  { grep -E '^-?[0-9.]+(e[-+]?[0-9]+)?$' || true; } | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# Column COL of FILE for VARIANT (and DIRECTION, where FILE has one), over the runs.
values() { # file variant direction|"" column
  awk -F'\t' -v v="$2" -v d="$3" -v c="$4" '$2 == v && (d == "" || $3 == d) { print $c }' "$OUT/$1"
}
med() { values "$@" | median; }
maximum() { values "$@" | { grep -E '^[0-9.]+$' || echo -; } | sort -g | tail -1; }
col() { med results.tsv "$1" "$2" "$3"; }
# a - b and a / b, "-" where either is missing.
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.2f\n", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'; }
# One row per variant of these small.tsv columns, "up / down" each.
small_rows() { # column...
  local v c line
  for v in $VARIANTS; do
    line="| $v"
    for c in "$@"; do line+=" | $(med small.tsv "$v" up "$c") / $(med small.tsv "$v" down "$c")"; done
    echo "$line |"
  done
}
# The median packets/s of the floods of one sender thread count.
sweep_med() { # variant direction threads
  awk -F'\t' -v v="$1" -v d="$2" -v t="$3" '$2 == v && $3 == d && $15 == t { print $4 }' "$OUT/small-sweep.tsv" | median
}
# The RTT a saturating stream adds to the idle RTT (medians of the runs).
added_rtt() { minus "$(med load.tsv "$1" "$2" 4)" "$(med ping.tsv "$1" "" 3)"; }
{
  if [ "$THROUGHPUT" = 1 ]; then
    echo "### Throughput and CPU (iperf3, one TCP stream, ${DURATION} s, median of $RUNS runs)"
    echo
    echo "| variant | Mbit/s up / down | client CPU-s/GB up / down | gateway CPU-s/GB up / down |"
    echo "|---|---|---|---|"
    for v in $VARIANTS; do
      echo "| $v | $(col "$v" up 4) / $(col "$v" down 4) | $(col "$v" up 5) / $(col "$v" down 5) |" \
        "$(col "$v" up 6) / $(col "$v" down 6) |"
    done
    echo
    echo "### Loss under saturation (the same runs): sender's TCP retransmits, UDP receive-buffer errors"
    echo
    echo "| variant | retransmits % up / down (median, worst run) | client rcvbuf errors up / down | gateway rcvbuf errors up / down |"
    echo "|---|---|---|---|"
    for v in $VARIANTS; do
      echo "| $v | $(col "$v" up 8) / $(col "$v" down 8) ($(maximum results.tsv "$v" up 8) / $(maximum results.tsv "$v" down 8))" \
        "| $(col "$v" up 9) / $(col "$v" down 9) | $(col "$v" up 10) / $(col "$v" down 10) |"
    done
  fi
  if [ "$THROUGHPUT" = 1 ] && [ "$LOAD_PING" = 1 ]; then
    echo
    echo "### Latency (ping every ${PING_INTERVAL} s), ms: idle, and while the stream saturates the tunnel"
    echo
    echo "| variant | idle median / p99 | loaded up median / p99 | loaded down median / p99 | added under load up / down | ping loss % up / down |"
    echo "|---|---|---|---|---|---|"
    for v in $VARIANTS; do
      echo "| $v | $(med ping.tsv "$v" "" 3) / $(med ping.tsv "$v" "" 4)" \
        "| $(med load.tsv "$v" up 4) / $(med load.tsv "$v" up 5) | $(med load.tsv "$v" down 4) / $(med load.tsv "$v" down 5)" \
        "| $(added_rtt "$v" up) / $(added_rtt "$v" down) | $(med load.tsv "$v" up 6) / $(med load.tsv "$v" down 6) |"
    done
  fi
  if [ "$SMALL" = 1 ]; then
    echo
    echo "### Small packets (64-byte UDP payloads, bench/udp_flood at an unlimited rate for ${SMALL_DURATION} s from ${SMALL_STREAMS// /, } sender threads, counted from ${SMALL_WARMUP} s to ${SMALL_TAIL} s before the end; per run the flood that delivered most, median of $RUNS runs): packets/s received, loss"
    echo
    echo "| variant | packets/s up / down | loss % up / down | sent packets/s up / down | sender threads up / down |"
    echo "|---|---|---|---|---|"
    small_rows 4 5 6 15
    echo
    echo "### Small packets by sender threads: packets/s received (median of $RUNS runs), up / down"
    echo
    header="| variant" rule="|---"
    for t in $SMALL_STREAMS; do
      header+=" | $t"
      rule+="|---"
    done
    echo "$header |"
    echo "$rule|"
    for v in $VARIANTS; do
      line="| $v"
      for t in $SMALL_STREAMS; do
        line+=" | $(sweep_med "$v" up "$t") / $(sweep_med "$v" down "$t")"
      done
      echo "$line |"
    done
    echo
    echo "### Where the small packets were dropped (the floods kept above, whole sending time, medians, up / down)"
    echo
    echo "| variant | client device tx drops | gateway device tx drops | lost between the devices | client rcvbuf errors | gateway rcvbuf errors | counter's own drops | duplicates | reordered |"
    echo "|---|---|---|---|---|---|---|---|---|"
    small_rows 12 13 14 10 11 9 7 8
  fi
} >"$OUT/table.md"

# ---- targets: ratios inside this run ----
# One row: "target what up down wanted verdict"; met when both directions meet `wanted`
# (">= x" or "<= x"); "-" where a variant of it did not run.
target_row() { # target what up down op limit
  local verdict
  verdict=$(awk -v u="$3" -v d="$4" -v op="$5" -v l="$6" 'BEGIN {
    if (u == "-" || d == "-") { print "n/a"; exit }
    ok = op == ">=" ? (u + 0 >= l && d + 0 >= l) : op == "<=" ? (u + 0 <= l && d + 0 <= l) : (u + 0 < l && d + 0 < l)
    print ok ? "met" : "missed" }')
  echo "| $1 | $2 | $3 / $4 | $5 $6 | $verdict |"
}
throughput_ratio() { ratio "$(col "$1" "$3" 4)" "$(col "$2" "$3" 4)"; }
small_ratio() { ratio "$(med small.tsv "$1" "$3" 4)" "$(med small.tsv "$2" "$3" 4)"; }
cpu_ratio() { ratio "$(col "$1" "$3" 5)" "$(col "$2" "$3" 5)"; }
rtt_ratio() { ratio "$(added_rtt "$1" "$3")" "$(added_rtt "$2" "$3")"; }
{
  echo
  echo "### Targets (ratios of the medians above, up / down)"
  echo
  echo "| target | ratio | up / down | wanted | verdict |"
  echo "|---|---|---|---|---|"
  if [ "$THROUGHPUT" = 1 ]; then
    for pair in "corv-tls relay-otcp" "corv-dtls relay-oudp" "corv-dtls corv-tls"; do
      read -r a b <<<"$pair"
      limit=0.8
      [ "$b" != corv-tls ] || limit=1.0
      target_row 1 "$a / $b Mbit/s" "$(throughput_ratio "$a" "$b" up)" "$(throughput_ratio "$a" "$b" down)" ">=" "$limit"
    done
    for a in corv-tls corv-dtls; do
      target_row 2 "$a / bare Mbit/s" "$(throughput_ratio "$a" bare up)" "$(throughput_ratio "$a" bare down)" ">=" 0.3
      target_row 2 "$a / wg-go Mbit/s" "$(throughput_ratio "$a" wg-go up)" "$(throughput_ratio "$a" wg-go down)" ">=" 5
    done
    for a in corv-tls corv-dtls; do
      target_row 3 "$a retransmits %, worst run" "$(maximum results.tsv "$a" up 8)" "$(maximum results.tsv "$a" down 8)" "<" 0.1
    done
    if [ "$LOAD_PING" = 1 ]; then
      for pair in "corv-tls ovpn-tcp relay-tcp" "corv-dtls ovpn-udp relay-udp"; do
        read -r a o r <<<"$pair"
        target_row 4 "$a / $o added RTT" "$(rtt_ratio "$a" "$o" up)" "$(rtt_ratio "$a" "$o" down)" "<=" 0.5
        target_row 4 "$a / $r added RTT" "$(rtt_ratio "$a" "$r" up)" "$(rtt_ratio "$a" "$r" down)" "<=" 1.0
        target_row 4 "$a p99 RTT under load, ms" "$(med load.tsv "$a" up 5)" "$(med load.tsv "$a" down 5)" "<=" 5
      done
    fi
  fi
  if [ "$SMALL" = 1 ]; then
    for a in corv-tls corv-dtls; do
      target_row 5 "$a / ovpn-udp packets/s" "$(small_ratio "$a" ovpn-udp up)" "$(small_ratio "$a" ovpn-udp down)" ">=" 1.5
      target_row 5 "$a / wg-go packets/s" "$(small_ratio "$a" wg-go up)" "$(small_ratio "$a" wg-go down)" ">=" 2
    done
  fi
  [ "$THROUGHPUT" = 0 ] || for pair in "corv-tls ovpn-tcp" "corv-dtls ovpn-udp"; do
    read -r a o <<<"$pair"
    target_row 7 "$a / $o client CPU-s/GB" "$(cpu_ratio "$a" "$o" up)" "$(cpu_ratio "$a" "$o" down)" "<=" 0.5
  done
} >>"$OUT/table.md"
cat "$OUT/table.md"

#!/usr/bin/env bash
# Tunnel benchmark: iperf3 (one TCP stream, both directions) and ping through every tunnel,
# in one throw-away topology of three network namespaces:
#
#   client (tunnel client) --veth-- gateway (tunnel server, forwarding) --veth-- lan (iperf3 -s)
#
# Variants, interleaved run by run so that the drift of a shared machine hits all alike:
#   corv-tls / corv-dtls   corvanedriver (real TUN) <-> testgw --mode tun
#   ovpn-tcp / ovpn-udp    OpenVPN 2.6 client <-> server, AES-256-GCM, TLS mode
#   oc-tls / oc-dtls       openconnect <-> ocserv, TLS only / with DTLS
#   relay-tcp / relay-udp  bench/tun_relay on both sides: no encryption (the yardstick)
#
# For each test: throughput (iperf3 receiver), and CPU seconds per GB of the client-side and
# of the gateway-side process (utime+stime from /proc/PID/stat, children included, over the
# iperf3 run only). Root only; nothing outside the namespaces it creates is touched.
#
#   bench/tunnel.sh                          5 runs x 10 s, every variant
#   RUNS=3 DURATION=5 VARIANTS="corv-tls ovpn-tcp" bench/tunnel.sh
#
# BASELINE=/path/to/an/older/corvanedriver adds the variants base-tls and base-dtls (that
# binary, with its helper scripts beside it) to compare two builds in one run.
#
# PERF=1 records a perf profile of the client- and gateway-side processes during every
# iperf3 run ($OUT/perf-VARIANT-DIRECTION.data); PERF=trace counts the client's system
# calls instead (PERF_TRACE_ARGS, default -s). CALLGRIND=1 runs corvanedriver under
# callgrind and writes the instructions it executed per byte iperf3 received to
# $OUT/callgrind.tsv: repeatable where wall-clock figures on a shared machine are not (its
# throughput and CPU columns are meaningless then).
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
# Raw figures go to $OUT/results.tsv and ping.tsv, the summary table to $OUT/table.md; the IP
# fragments that reached either end of the client-gateway link during each iperf3 run go to
# $OUT/fragments.tsv.
set -E -e -o pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
RUNS=${RUNS:-5}
DURATION=${DURATION:-10}
VARIANTS=${VARIANTS:-"corv-tls ${BASELINE:+base-tls }corv-dtls ${BASELINE:+base-dtls }ovpn-tcp ovpn-udp oc-tls oc-dtls relay-tcp relay-udp"}
OUT=${OUT:-$BUILD/bench-tunnel}
BUILD=$(realpath "$BUILD")
ID=cvb$$
C=${ID}c G=${ID}g L=${ID}l
WORK=$(mktemp -d /tmp/corvane-bench.XXXXXX)
# ocserv's workers run as nobody and must reach its socket in here (nothing is listable).
chmod 711 "$WORK"
LAN_HOST=10.231.2.2
HZ=$(getconf CLK_TCK)
PIDS=()          # everything started, stopped by PID at the end whatever happens
CLIENT_PID="" GW_PID=""

# The MTU of a gateway-side tunnel device, unless GATEWAY_FIT=0 (see above).
fit_gateway_device() { # device mtu
  [ "${GATEWAY_FIT:-1}" = 0 ] || ip -n "$G" link set dev "$1" mtu "$2"
}

log() { echo "tunnel.sh: $*" >&2; }
die() {
  log "$*"
  exit 1
}

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq "${STOP_WAIT:-50}"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  for ns in "$C" "$G" "$L"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] && log "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'log "stopped by a failing command at line $LINENO: $BASH_COMMAND"' ERR

[ "$(id -u)" = 0 ] || die "must run as root (network namespaces and TUN devices)"
[ -w /dev/net/tun ] || die "/dev/net/tun is missing"
for bin in corvanedriver tools/testgw/testgw tools/corvanectl/corvanectl bench/tun_relay; do
  [ -x "$BUILD/$bin" ] || die "$BUILD/$bin is missing: build first"
done
# The reference tunnels only when a variant of theirs runs.
tools=(iperf3)
[[ " $VARIANTS " != *" ovpn-"* ]] || tools+=(openvpn)
[[ " $VARIANTS " != *" oc-"* ]] || tools+=(ocserv openconnect)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps --bench"
done
mkdir -p "$OUT"

# ---- topology ----
for ns in "$C" "$G" "$L"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add "${ID}a" netns "$C" type veth peer name "${ID}b" netns "$G"
ip link add "${ID}d" netns "$G" type veth peer name "${ID}e" netns "$L"
ip -n "$C" addr add 10.231.1.2/24 dev "${ID}a"
ip -n "$G" addr add 10.231.1.1/24 dev "${ID}b"
ip -n "$G" addr add 10.231.2.1/24 dev "${ID}d"
ip -n "$L" addr add "$LAN_HOST/24" dev "${ID}e"
for l in "$C:${ID}a" "$G:${ID}b" "$G:${ID}d" "$L:${ID}e"; do ip -n "${l%%:*}" link set "${l#*:}" up; done
# Tunnel address pools: 9 corvanedriver, 10 OpenVPN, 11 ocserv, 12 relay.
for pool in 9 10 11 12; do ip -n "$L" route add "10.231.$pool.0/24" via 10.231.2.1; done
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
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# CPU ticks of a process and all its descendants.
tree_ticks() {
  local pid=$1 total=0 stat child
  [ -r "/proc/$pid/stat" ] || { echo 0; return; }
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  total=$((${12} + ${13}))
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(tree_ticks "$child")))
  done
  echo "$total"
}

# ---- variants: start_* sets CLIENT_PID and GW_PID and returns once traffic flows ----

start_corv() { # tls|dtls [service binary]
  local service=${2:-$BUILD/corvanedriver}
  ip netns exec "$G" "$BUILD/tools/testgw/testgw" --cert "$WORK/gw.pem" --key "$WORK/gw.key" \
    --ca "$WORK/ca.pem" --listen 10.231.1.1 --tls-port 4433 --dtls-port 4433 --mode tun --tun tgw0 \
    --quiet >"$WORK/testgw.log" 2>&1 </dev/null &
  GW_PID=$!
  PIDS+=("$GW_PID")
  for _ in $(seq 50); do ip -n "$G" link show tgw0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$G" route add 10.231.9.0/24 dev tgw0
  [ "$1" = tls ] || fit_gateway_device tgw0 1435
  rm -f "$WORK/control.sock"
  local wrap=()
  [ -z "${CALLGRIND:-}" ] || wrap=(valgrind -q --tool=callgrind --callgrind-out-file="$OUT/callgrind.%p")
  ip netns exec "$C" "${wrap[@]}" "$service" -d -p "$WORK/control.sock" >"$WORK/service.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  for _ in $(seq 50); do [ -S "$WORK/control.sock" ] && break; sleep 0.1; done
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

start_relay() { # tcp|udp
  local smode=udp speer=() client=(udp 10.231.1.2 5000 10.231.1.1 5000)
  if [ "$1" = tcp ]; then
    smode=tcp-listen client=(tcp-connect 10.231.1.1 5000)
  else
    speer=(10.231.1.2 5000)
  fi
  ip netns exec "$G" "$BUILD/bench/tun_relay" --tun rls "$smode" 10.231.1.1 5000 "${speer[@]}" \
    >"$WORK/relay-server.log" 2>&1 &
  GW_PID=$!
  PIDS+=("$GW_PID")
  for _ in $(seq 50); do ip -n "$G" link show rls >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$G" route add 10.231.12.0/24 dev rls
  [ "$1" = tcp ] || fit_gateway_device rls 1472
  ip netns exec "$C" "$BUILD/bench/tun_relay" --tun rlc "${client[@]}" >"$WORK/relay-client.log" 2>&1 &
  CLIENT_PID=$!
  PIDS+=("$CLIENT_PID")
  for _ in $(seq 50); do ip -n "$C" link show rlc >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$C" addr add 10.231.12.2/32 dev rlc
  ip -n "$C" route add 10.231.2.0/24 dev rlc src 10.231.12.2
  wait_path
}

stop_relay() {
  stop_pid "$CLIENT_PID"
  stop_pid "$GW_PID"
}

start_variant() {
  case "$1" in
  corv-tls) start_corv tls ;; corv-dtls) start_corv dtls ;;
  base-tls) start_corv tls "$BASELINE" ;; base-dtls) start_corv dtls "$BASELINE" ;;
  ovpn-tcp) start_ovpn tcp ;; ovpn-udp) start_ovpn udp ;;
  oc-tls) start_oc tls ;; oc-dtls) start_oc dtls ;;
  relay-tcp) start_relay tcp ;; relay-udp) start_relay udp ;;
  *) die "unknown variant $1" ;;
  esac
}

stop_variant() {
  case "$1" in
  corv-* | base-*) stop_corv ;; ovpn-*) stop_ovpn ;; oc-*) stop_oc ;; relay-*) stop_relay ;;
  esac
}

# One iperf3 run; appends "run variant direction Mbit/s client-CPU-s/GB gateway-CPU-s/GB".
# Fails when iperf3 reports no result.
# IP fragments that reached the client or the gateway namespace so far (their reassembly
# requests): a tunnel whose datagrams fit the links adds none.
fragments_seen() {
  local n total=0
  for ns in "$C" "$G"; do
    n=$(ip netns exec "$ns" awk '/^Ip:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "ReasmReqds") c = i; h = 1 } else print $c }' /proc/net/snmp)
    total=$((total + n))
  done
  echo "$total"
}

measure() { # run variant up|down
  local reverse=() c0 g0 c1 g1 f0 json bytes bps
  [ "$3" = down ] && reverse=(-R)
  f0=$(fragments_seen)
  c0=$(tree_ticks "$CLIENT_PID")
  g0=$(tree_ticks "$GW_PID")
  local perf_pid=""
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
  json=$(timeout $((DURATION + 30)) ip netns exec "$C" iperf3 -c "$LAN_HOST" -t "$DURATION" -J "${reverse[@]}") ||
    { log "$2 $3: iperf3 failed"; return 1; }
  c1=$(tree_ticks "$CLIENT_PID")
  g1=$(tree_ticks "$GW_PID")
  printf "%s\t%s\t%s\t%s\n" "$1" "$2" "$3" $(($(fragments_seen) - f0)) >>"$OUT/fragments.tsv"
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  if [[ -n ${CALLGRIND:-} && ($2 == corv-* || $2 == base-*) ]]; then
    callgrind_control -d "$CLIENT_PID" >/dev/null
    local dump ir
    dump=$(ls -t "$OUT/callgrind.$CLIENT_PID".* 2>/dev/null | sed -n 1p)
    ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$dump")
    bytes=$(echo "$json" | grep -A8 '"sum_received"' | sed -n 's/.*"bytes":[[:space:]]*\([0-9]*\).*/\1/p' | sed -n 1p)
    awk -v r="$1" -v v="$2" -v d="$3" -v ir="$ir" -v b="$bytes" \
      'BEGIN { printf "%s\t%s\t%s\t%.0f\t%.2f\n", r, v, d, ir, ir / b }' >>"$OUT/callgrind.tsv"
    tail -1 "$OUT/callgrind.tsv" >&2
  fi
  # An iperf3 run that ended in an error has no "sum_received"; it is reported and left out.
  bytes=$(echo "$json" | grep -A8 '"sum_received"' | sed -n 's/.*"bytes":[[:space:]]*\([0-9]*\).*/\1/p' | sed -n 1p) || true
  bps=$(echo "$json" | grep -A8 '"sum_received"' | sed -n 's/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | sed -n 1p) || true
  [ -n "$bytes" ] && [ "$bytes" -gt 0 ] || {
    log "$2 $3: no bytes received: $(echo "$json" | grep '"error"' || echo "no error reported")"
    return 1
  }
  awk -v r="$1" -v v="$2" -v d="$3" -v bps="$bps" -v b="$bytes" -v c=$((c1 - c0)) -v g=$((g1 - g0)) -v hz="$HZ" \
    'BEGIN { gb = b / 1e9; printf "%s\t%s\t%s\t%.0f\t%.2f\t%.2f\n", r, v, d, bps / 1e6, c / hz / gb, g / hz / gb }' \
    >>"$OUT/results.tsv"
  tail -1 "$OUT/results.tsv" >&2
}

measure_ping() { # run variant
  local rtt
  rtt=$(ip netns exec "$C" ping -q -c 20 -i 0.05 -W 1 "$LAN_HOST" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')
  printf "%s\t%s\t%s\n" "$1" "$2" "${rtt:-nan}" >>"$OUT/ping.tsv"
}

# ---- the runs ----
: >"$OUT/results.tsv"
: >"$OUT/ping.tsv"
: >"$OUT/fragments.tsv"
[ -z "${CALLGRIND:-}" ] || { : >"$OUT/callgrind.tsv"; STOP_WAIT=${STOP_WAIT:-300}; }
{
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)  kernel: $(uname -r)  cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "corvanedriver: $(git describe --always --dirty 2>/dev/null)  $(openssl version)"
  echo "$(openvpn --version | sed -n 1p)"
  echo "ocserv: $(dpkg-query -W -f='${Version}' ocserv)  openconnect: $(dpkg-query -W -f='${Version}' openconnect)"
  echo "iperf3: $(dpkg-query -W -f='${Version}' iperf3)  runs: $RUNS x ${DURATION}s${INNER_MTU:+  client tunnel MTU: $INNER_MTU}"
  if [ "${GATEWAY_FIT:-1}" = 0 ]; then echo "gateway devices left at 1500 (GATEWAY_FIT=0)"; fi
} >"$OUT/versions.txt"
cat "$OUT/versions.txt" >&2

for run in $(seq "$RUNS"); do
  for v in $VARIANTS; do
    log "run $run: $v"
    if ! start_variant "$v"; then
      log "$v did not come up; logs in $WORK are listed below"
      tail -n 5 "$WORK"/*.log "$WORK"/*.out 2>/dev/null >&2 || true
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
    # A failed iperf3 run (OpenVPN over TCP sometimes resets iperf3's control connection
    # right after the previous test) is tried once more, else left out of the medians.
    for direction in up down; do
      measure "$run" "$v" "$direction" || { sleep 1; measure "$run" "$v" "$direction" || true; }
    done
    measure_ping "$run" "$v"
    stop_variant "$v"
  done
done

# ---- medians ----
median() { sort -n | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
col() { awk -F'\t' -v v="$1" -v d="$2" -v c="$3" '$2 == v && $3 == d { print $c }' "$OUT/results.tsv" | median; }
{
  echo "| variant | Mbit/s up / down | client CPU-s/GB up / down | gateway CPU-s/GB up / down | ping ms, median (best run) |"
  echo "|---|---|---|---|---|"
  for v in $VARIANTS; do
    rtt="$(awk -F'\t' -v v="$v" '$2 == v { print $3 }' "$OUT/ping.tsv" | median) ($(awk -F'\t' -v v="$v" \
      '$2 == v { print $3 }' "$OUT/ping.tsv" | sort -n | sed -n 1p))"
    echo "| $v | $(col "$v" up 4) / $(col "$v" down 4) | $(col "$v" up 5) / $(col "$v" down 5) |" \
      "$(col "$v" up 6) / $(col "$v" down 6) | $rtt |"
  done
} >"$OUT/table.md"
cat "$OUT/table.md"

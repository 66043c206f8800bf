#!/usr/bin/env bash
# Many sites: one deployment of N sites, each with a gateway of its own (one testgw process
# per gateway, each on its own address) and 10 routes, deployed at once. For each N: the
# time from the deploy to the last site "up", then the service's CPU time (utime+stime from
# /proc) over a quiet stretch with every tunnel up, and its resident memory. The rounds with
# fewer sites show what each further idle tunnel costs. Two throw-away network namespaces
# (client, gateway); root only; nothing outside them is touched.
#
#   client (corvanedriver, real TUN) --veth-- gateway (N x testgw, 10.231.1.10 ...)
#
#   bench/sites.sh                              rounds of 1, 10 and 50 sites
#   SITES="10 50" IDLE_SECONDS=60 SCALE_SECONDS=30 bench/sites.sh
#
# IDLE_SECONDS is the quiet stretch of the largest round (the one the targets are about),
# SCALE_SECONDS that of the smaller ones. A stretch in which the service took more than
# MAJOR_FAULTS_MAX (100) major page faults (the machine was short of memory) is measured
# again, STRETCH_TRIES (3) times at most. PERF=1 records a perf profile of the service over
# the largest round's quiet stretch ($OUT/perf-idle.data). The table goes to standard
# output and $OUT/table.md, raw figures to $OUT/results.tsv.
set -E -e -o pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SITES=${SITES:-"1 10 50"}
IDLE_SECONDS=${IDLE_SECONDS:-60}
SCALE_SECONDS=${SCALE_SECONDS:-30}
ROUTES_PER_SITE=10
UP_TIMEOUT_S=${UP_TIMEOUT_S:-60}
STRETCH_TRIES=${STRETCH_TRIES:-3}
MAJOR_FAULTS_MAX=${MAJOR_FAULTS_MAX:-100}
OUT=${OUT:-$BUILD/bench-sites}
BUILD=$(realpath "$BUILD")
SERVICE_BIN=${SERVICE_BIN:-$BUILD/corvanedriver}
# Targets with every tunnel of the largest round up.
TARGET_CPU_PERCENT=1
TARGET_RSS_MIB=32
ID=cvs$$
C=${ID}c G=${ID}g
WORK=$(mktemp -d /tmp/corvane-sites.XXXXXX)
HZ=$(getconf CLK_TCK)
PIDS=() # everything started, stopped by PID at the end whatever happens
SERVICE="" CTL=""

# shellcheck source=/dev/null # bench/lib/common.sh: log, die, stop_pid
source bench/lib/common.sh

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  for ns in "$C" "$G"; do ip netns del "$ns" 2>/dev/null; done
  if [ -n "${KEEP_WORK:-}" ]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'log "stopped by a failing command at line $LINENO: $BASH_COMMAND"' ERR

[ "$(id -u)" = 0 ] || die "must run as root (network namespaces and TUN devices)"
[ -w /dev/net/tun ] || die "/dev/net/tun is missing"
for bin in tools/testgw/testgw tools/corvanectl/corvanectl; do
  [ -x "$BUILD/$bin" ] || die "$BUILD/$bin is missing: build first"
done
[ -x "$SERVICE_BIN" ] || die "$SERVICE_BIN is missing: build first"
MAX_SITES=0
for n in $SITES; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 200 ]; then die "a round has 1 to 200 sites, not '$n'"; fi
  [ "$n" -gt "$MAX_SITES" ] && MAX_SITES=$n
done
mkdir -p "$OUT"

gateway_ip() { echo "10.231.$((1 + ($1 + 10) / 250)).$((($1 + 10) % 250))"; }

# ---- topology: every gateway address on the gateway's end of one link ----
for ns in "$C" "$G"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${ID}a" netns "$C" type veth peer name "${ID}b" netns "$G"
ip -n "$C" addr add 10.231.0.2/16 dev "${ID}a"
ip -n "$G" addr add 10.231.0.1/16 dev "${ID}b"
for i in $(seq 0 $((MAX_SITES - 1))); do ip -n "$G" addr add "$(gateway_ip "$i")/16" dev "${ID}b"; done
ip -n "$C" link set "${ID}a" up
ip -n "$G" link set "${ID}b" up

# ---- certificates, made now and deleted at the end: one gateway certificate names every
# gateway address ----
san=""
for i in $(seq 0 $((MAX_SITES - 1))); do san+="${san:+,}IP:$(gateway_ip "$i")"; done
(
  cd "$WORK"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=sites CA" -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gateway" -keyout gw.key -out gw.csr
  printf "subjectAltName=%s\nextendedKeyUsage=serverAuth\n" "$san" >gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out gw.pem -extfile gw.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=sites-user" -keyout client.key -out client.csr
  printf "extendedKeyUsage=clientAuth\n" >client.ext
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem \
    -extfile client.ext
  openssl pkcs12 -export -in client.pem -inkey client.key -passout "pass:Mirbel Portal Keyring" -out client.p12
) >/dev/null 2>&1
CACERT=$(openssl x509 -in "$WORK/ca.pem" -outform DER | base64 -w0)
CLIENTP12=$(base64 -w0 <"$WORK/client.p12")

# ---- the gateways, started once for every round ----
for i in $(seq 0 $((MAX_SITES - 1))); do
  ip netns exec "$G" "$BUILD/tools/testgw/testgw" --cert "$WORK/gw.pem" --key "$WORK/gw.key" --ca "$WORK/ca.pem" \
    --listen "$(gateway_ip "$i")" --tls-port 4433 --no-dtls >"$WORK/testgw-$i.log" 2>&1 </dev/null &
  PIDS+=($!)
done
for i in $(seq 0 $((MAX_SITES - 1))); do
  for _ in $(seq 100); do
    grep -q "testgw listening" "$WORK/testgw-$i.log" && break
    sleep 0.1
  done
  grep -q "testgw listening" "$WORK/testgw-$i.log" || die "gateway $i did not start: $(tail -3 "$WORK/testgw-$i.log")"
done

# One deployment of `n` sites: site i behind gateway i, tunnel address 10.230.(i/250).(i%250+2),
# routes 10.(100+i/25).((i%25)*10+r).0/24 for r in 0..9.
deploy_json() { # n
  local n=$1 sites="" routes i r
  for i in $(seq 0 $((n - 1))); do
    routes=""
    for r in $(seq 0 $((ROUTES_PER_SITE - 1))); do
      routes+="${routes:+, }\"10.$((100 + i / 25)).$(((i % 25) * 10 + r)).0/24\""
    done
    sites+="${sites:+,
  }{\"id\": \"s$i\", \"ip4\": \"10.230.$((i / 250)).$((i % 250 + 2))\",
   \"gateways\": [{\"id\": \"g$i\", \"address\": \"$(gateway_ip "$i"):4433\", \"protocol\": \"tls\", \"weight\": 1}],
   \"routes\": [$routes]}"
  done
  printf '{"id": "sites", "cacert": "%s", "clientp12": "%s",\n "sites": [%s]}\n' "$CACERT" "$CLIENTP12" "$sites"
}

ticks() { awk '{ print $14 + $15 }' "/proc/$SERVICE/stat"; }
# The scheduler's run time of every thread in nanoseconds: the same CPU time as utime+stime,
# without their 10 ms steps (an idle service uses a few of those a minute).
run_ns() {
  local total=0 ns _ f
  for f in "/proc/$SERVICE/task/"*/schedstat; do
    read -r ns _ <"$f" || continue
    total=$((total + ns))
  done
  echo "$total"
}
# Pages the machine's direct reclaim scanned so far, and the service's major page faults.
direct_reclaim_scans() { awk '$1 == "pgscan_direct" { print $2 }' /proc/vmstat; }
major_faults() { awk '{ print $12 }' "/proc/$SERVICE/stat"; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$SERVICE/status"; }
# Sites up, each counted once (corvanectl prints a line per change).
up_count() { { grep -o '^sites/s[0-9]*: up via' "$WORK/ctl.out" 2>/dev/null || true; } | sort -u | wc -l; }
now_ms() { date +%s%3N; }

# One round: a fresh service, `n` sites deployed at once, the time to the last "up", then
# the quiet stretch; its line goes to results.tsv.
round() { # n seconds
  local n=$1 seconds=$2 t_deploy t_up up t0 t1 r0 r1 s0 s1 f0 f1 scans faults try rss hwm
  rm -f "$WORK/control.sock" "$WORK/ctl.out"
  # A /run of its own: the instance lock and the helper scripts' state of a service on the
  # host (or of another bench) never meet this one's. Each step execs the next, so $! is the
  # service itself.
  ip netns exec "$C" unshare -m --propagation private \
    sh -c 'mount -t tmpfs -o mode=755 corvane-run /run && exec "$@"' sh \
    "$SERVICE_BIN" -d -p "$WORK/control.sock" >"$WORK/service-$n.log" 2>&1 </dev/null &
  SERVICE=$!
  PIDS+=("$SERVICE")
  for _ in $(seq 50); do
    [ -S "$WORK/control.sock" ] && break
    sleep 0.1
  done
  [ -S "$WORK/control.sock" ] || die "the service did not listen: $(tail -5 "$WORK/service-$n.log")"
  deploy_json "$n" >"$WORK/deploy-$n.json"
  t_deploy=$(now_ms)
  # corvanectl stays connected: the deployment lives as long as its control connection.
  "$BUILD/tools/corvanectl/corvanectl" --socket "$WORK/control.sock" deploy "$WORK/deploy-$n.json" \
    >"$WORK/ctl.out" 2>&1 </dev/null &
  CTL=$!
  PIDS+=("$CTL")
  up=0
  for _ in $(seq $((UP_TIMEOUT_S * 50))); do
    up=$(up_count)
    [ "$up" -ge "$n" ] && break
    sleep 0.02
  done
  t_up=$(now_ms)
  [ "$up" -ge "$n" ] || die "$up of $n sites up after ${UP_TIMEOUT_S} s: $(tail -5 "$WORK/service-$n.log")"
  sleep 3 # the routes and the first ticks settle
  # Memory pressure on the machine (others' builds) evicts the service's code pages and makes
  # it read them back under direct reclaim, which the kernel books as the service's own CPU
  # time: an idle service takes no major faults, so a stretch in which it took more than
  # MAJOR_FAULTS_MAX is measured again, up to STRETCH_TRIES times.
  for try in $(seq "$STRETCH_TRIES"); do
    t0=$(ticks) r0=$(run_ns) s0=$(direct_reclaim_scans) f0=$(major_faults)
    if [ "${PERF:-0}" = 1 ] && [ "$n" = "$MAX_SITES" ]; then
      perf record -g -o "$OUT/perf-idle.data" -p "$SERVICE" -- sleep "$seconds" >/dev/null 2>&1 || sleep "$seconds"
    else
      sleep "$seconds"
    fi
    t1=$(ticks) r1=$(run_ns) s1=$(direct_reclaim_scans) f1=$(major_faults)
    scans=$((s1 - s0)) faults=$((f1 - f0))
    [ "$faults" -gt "$MAJOR_FAULTS_MAX" ] || break
    log "round $n: $faults major faults of the service, $scans pages scanned by direct reclaim on the machine, $(((r1 - r0) / seconds / 10000000)) % of a core"
    [ "$try" = "$STRETCH_TRIES" ] || log "round $n: measuring again"
  done
  rss=$(rss_kib)
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$SERVICE/status")
  # Still every site up at the end: a quiet stretch with tunnels coming and going is no idle.
  [ "$(grep -c 'Closing' "$WORK/service-$n.log" || true)" = 0 ] || log "round $n: a tunnel closed during the round"
  stop_pid "$CTL"
  stop_pid "$SERVICE"
  printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n" "$n" "$((t_up - t_deploy))" "$((t1 - t0))" "$((r1 - r0))" \
    "$seconds" "$rss" "$hwm" "$HZ" "$scans" "$faults" >>"$OUT/results.tsv"
}

printf "sites\tup_ms\tcpu_ticks\trun_ns\tseconds\trss_kib\thwm_kib\thz\treclaim_scans\tmajor_faults\n" >"$OUT/results.tsv"
for n in $SITES; do
  seconds=$SCALE_SECONDS
  [ "$n" = "$MAX_SITES" ] && seconds=$IDLE_SECONDS
  log "round of $n sites (${seconds} s quiet)"
  round "$n" "$seconds"
done

# ---- the table ----
awk -v max="$MAX_SITES" -v cpu_target="$TARGET_CPU_PERCENT" -v rss_target="$TARGET_RSS_MIB" '
  NR == 1 { next }
  {
    r = NR
    n[r] = $1; up[r] = $2; pct[r] = 100 * $3 / $8 / $5; run[r] = 100 * $4 / 1e9 / $5
    rss[r] = $6 / 1024; hwm[r] = $7 / 1024; scans[r] = $9; faults[r] = $10; rows = r
  }
  END {
    print "| sites | deploy to last up | idle CPU (utime+stime) | idle CPU (run time) | RSS (peak) | service major faults (pages scanned by direct reclaim) |"
    print "|---|---|---|---|---|---|"
    for (r = 2; r <= rows; r++)
      printf "| %d | %.2f s | %.3f %% | %.4f %% | %.1f MiB (%.1f MiB) | %d (%d) |\n", n[r], up[r] / 1000, pct[r],
        run[r], rss[r], hwm[r], faults[r], scans[r]
    big = 2; small = 2
    for (r = 2; r <= rows; r++) {
      if (n[r] == max) big = r
      if (n[r] < n[small]) small = r
    }
    print ""
    print "| target (" max " sites, CPU in % of one core) | figure | |"
    print "|---|---|---|"
    printf "| idle CPU <= %s %% | %.3f %% (run time %.4f %%) | %s |\n", cpu_target, pct[big], run[big],
      (pct[big] <= cpu_target && run[big] <= cpu_target) ? "met" : "missed"
    printf "| RSS <= %s MiB | %.1f MiB | %s |\n", rss_target, rss[big], rss[big] <= rss_target ? "met" : "missed"
    if (n[big] > n[small]) {
      per = (run[big] - run[small]) / (n[big] - n[small])
      printf "| idle CPU per further tunnel (%d -> %d sites) | %.5f %% (%.1f us per second) | keep-alive: a PING and its PONG every 3 s |\n",
        n[small], n[big], per, per * 1e4
    }
  }' "$OUT/results.tsv" | tee "$OUT/table.md"

#!/usr/bin/env bash
# Idle cost of the service: resident memory with one deployment up (one site, TLS, tunnel
# ready, routes in place) and the CPU time it uses over a quiet minute. Two throw-away
# network namespaces (client, gateway); root only.
#
#   bench/idle.sh              60 s of idle
#   IDLE_SECONDS=20 SERVICE_BIN=/path/to/corvanedriver bench/idle.sh
set -e -o pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."

BUILD=$(realpath "${BUILD:-build}")
IDLE_SECONDS=${IDLE_SECONDS:-60}
SERVICE_BIN=${SERVICE_BIN:-$BUILD/corvanedriver}
ID=cvi$$
C=${ID}c G=${ID}g
WORK=$(mktemp -d /tmp/corvane-idle.XXXXXX)
PIDS=()

# shellcheck source=/dev/null # bench/lib/common.sh: log, die, stop_pid
source bench/lib/common.sh

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 1
  for pid in "${PIDS[@]}"; do
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for ns in "$C" "$G"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" = 0 ] || die "must run as root"
for ns in "$C" "$G"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${ID}a" netns "$C" type veth peer name "${ID}b" netns "$G"
ip -n "$C" addr add 10.231.1.2/24 dev "${ID}a"
ip -n "$G" addr add 10.231.1.1/24 dev "${ID}b"
ip -n "$C" link set "${ID}a" up
ip -n "$G" link set "${ID}b" up
(
  cd "$WORK"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=idle CA" -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gateway" -keyout gw.key -out gw.csr
  printf "subjectAltName=IP:10.231.1.1\nextendedKeyUsage=serverAuth\n" >gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out gw.pem -extfile gw.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=idle-user" -keyout client.key -out client.csr
  printf "extendedKeyUsage=clientAuth\n" >client.ext
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem \
    -extfile client.ext
  openssl pkcs12 -export -in client.pem -inkey client.key -passout "pass:Mirbel Portal Keyring" -out client.p12
) >/dev/null 2>&1

ip netns exec "$G" "$BUILD/tools/testgw/testgw" --cert "$WORK/gw.pem" --key "$WORK/gw.key" --ca "$WORK/ca.pem" \
  --listen 10.231.1.1 --tls-port 4433 --dtls-port 4433 --quiet >"$WORK/testgw.log" 2>&1 </dev/null &
PIDS+=($!)
# With a /run of its own (ip netns exec gives it its own mount namespace): its lock and the
# helper scripts' state stay apart from any service this machine runs itself.
# shellcheck disable=SC2016 # "$@" belongs to the inner shell
ip netns exec "$C" sh -c 'mount -t tmpfs -o mode=0755 bench-run /run && exec "$@"' sh \
  "$SERVICE_BIN" -d -p "$WORK/control.sock" >"$WORK/service.log" 2>&1 &
SERVICE=$!
PIDS+=("$SERVICE")
for _ in $(seq 50); do
  [ -S "$WORK/control.sock" ] && break
  sleep 0.1
done
cat >"$WORK/deploy.json" <<JSON
{"id": "idle", "cacert": "$(openssl x509 -in "$WORK/ca.pem" -outform DER | base64 -w0)",
 "clientp12": "$(base64 -w0 <"$WORK/client.p12")",
 "sites": [{"id": "lan", "ip4": "10.231.9.2",
            "gateways": [{"id": "gw1", "address": "10.231.1.1:4433", "protocol": "tls", "weight": 1}],
            "routes": ["10.231.2.0/24"]}]}
JSON
"$BUILD/tools/corvanectl/corvanectl" --socket "$WORK/control.sock" deploy "$WORK/deploy.json" >"$WORK/ctl.out" 2>&1 \
  </dev/null &
PIDS+=($!)
for _ in $(seq 150); do
  grep -q ': up via ' "$WORK/ctl.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ': up via ' "$WORK/ctl.out" || die "the site did not come up: $(tail -5 "$WORK/service.log")"
sleep 3 # let the routes and the first ticks settle

ticks() { awk '{ print $14 + $15 }' "/proc/$SERVICE/stat"; }
t0=$(ticks)
sleep "$IDLE_SECONDS"
t1=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$SERVICE/status")
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$SERVICE/status")
echo "| one deployment up (TLS, 1 site) | RSS $((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB (peak $((hwm / 1024)).$(((hwm % 1024) * 10 / 1024)) MiB) | CPU $(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$IDLE_SECONDS" 'BEGIN { printf "%.3f s in %d s (%.2f%%)", t / hz, s, 100 * t / hz / s }') |"

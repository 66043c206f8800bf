#!/usr/bin/env bash
# Route application: how long the service takes to put 10,000 site routes on its TUN device,
# next to `ip -batch` adding the same routes to a TUN device in a namespace of its own.
#
# The service's figures come from its own log: the "Added N routes in M ms" line of every
# slice of the application (summed), the number of slices, and the time from the first
# route added to "All routes applied." (log time stamps, so it includes the loop's work
# between slices). Each run deploys one site through a real tunnel to testgw in throw-away
# namespaces, waits for every route, and withdraws the deployment again.
#
#   bench/routes.sh [ROUNDS]      (root; BUILD=build by default; ROUTES=10000)
set -e -o pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
ROUNDS=${1:-3}
ROUTES=${ROUTES:-10000}

# shellcheck source=/dev/null # bench/lib/common.sh: log, die, stop_pid
source bench/lib/common.sh
[ "$(id -u)" = 0 ] || die "needs root (network namespaces and a TUN device)"
for bin in corvanedriver tools/testgw/testgw tools/corvanectl/corvanectl; do
  [ -x "$BUILD/$bin" ] || die "$BUILD/$bin is missing: build first"
done

id=crb$$
client=${id}c gw=${id}g plain=${id}i
work=$(mktemp -d /tmp/corvane-bench-routes.XXXXXX)
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "$client" "$gw" "$plain"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The protected network and ROUTES - 1 further /24 networks, as JSON strings and as routes.
{
  echo '"10.231.2.0/24"'
  for ((i = 0; i + 1 < ROUTES; i++)); do echo "\"10.$((100 + i / 256)).$((i % 256)).0/24\""; done
} | paste -sd, >"$work/routes.json"

for ns in "$client" "$gw" "$plain"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add "${id}a" netns "$client" type veth peer name "${id}b" netns "$gw"
ip -n "$client" addr add 10.231.1.2/24 dev "${id}a"
ip -n "$gw" addr add 10.231.1.1/24 dev "${id}b"
ip -n "$client" link set "${id}a" up
ip -n "$gw" link set "${id}b" up

(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench CA" -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gateway" -keyout gw.key -out gw.csr
  printf "subjectAltName=IP:10.231.1.1\nextendedKeyUsage=serverAuth\n" >gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out gw.pem -extfile gw.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=bench-user" -keyout client.key -out client.csr
  printf "extendedKeyUsage=clientAuth\n" >client.ext
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem \
    -extfile client.ext
  openssl pkcs12 -export -in client.pem -inkey client.key -passout "pass:Mirbel Portal Keyring" -out client.p12
) >"$work/openssl.log" 2>&1 || die "could not make certificates: $(cat "$work/openssl.log")"

cat >"$work/deploy.json" <<JSON
{"id": "bench", "cacert": "$(openssl x509 -in "$work/ca.pem" -outform DER | base64 -w0)",
 "clientp12": "$(base64 -w0 <"$work/client.p12")",
 "sites": [{"id": "site1", "ip4": "10.231.9.2",
            "gateways": [{"id": "gw1", "address": "10.231.1.1:4433", "protocol": "tls", "weight": 1}],
            "routes": [$(cat "$work/routes.json")]}]}
JSON

ip netns exec "$gw" "$BUILD/tools/testgw/testgw" --cert "$work/gw.pem" --key "$work/gw.key" --ca "$work/ca.pem" \
  --listen 10.231.1.1 --tls-port 4433 --dtls-port 4433 --mode tun --tun tgw0 --quiet >"$work/testgw.log" 2>&1 &
pids+=($!)

# The service at its default log level, its log in a file.
ip netns exec "$client" sh -c 'mount -t tmpfs bench-run /run && exec "$@"' sh \
  "$BUILD/corvanedriver" -d -p "$work/control.sock" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -S "$work/control.sock" ] && break
  sleep 0.1
done
[ -S "$work/control.sock" ] || die "the service did not start: $(cat "$work/service.log")"

routes_on() { ip -n "$1" -4 route show dev "$2" 2>/dev/null | grep -c '^10\.' || true; }

# Milliseconds since midnight of a log line's "[YYYY-MM-DDTHH:MM:SS.mmmZ]" stamp.
stamp_ms() { sed -E 's/^\[[0-9-]+T([0-9]+):([0-9]+):([0-9]+)\.([0-9]+)Z\].*/\1 \2 \3 \4/' | awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'; }

echo "corvanedriver applying $ROUTES routes through a real tunnel, $ROUNDS rounds"
service_rows=()
for round in $(seq "$ROUNDS"); do
  mark=$(wc -l <"$work/service.log")
  "$BUILD/tools/corvanectl/corvanectl" --socket "$work/control.sock" deploy "$work/deploy.json" >"$work/ctl.out" 2>&1 &
  ctl=$!
  for _ in $(seq 1200); do
    tail -n +"$((mark + 1))" "$work/service.log" | grep -q "All routes applied." && break
    sleep 0.1
  done
  tail -n +"$((mark + 1))" "$work/service.log" >"$work/round.log"
  grep -q "All routes applied." "$work/round.log" || die "round $round: the routes were not applied in 120 s"
  slices=$(grep -c "Info : Added [0-9]* routes in" "$work/round.log")
  added=$(sed -nE 's/.*Info : Added ([0-9]+) routes in ([0-9]+)ms.*/\1/p' "$work/round.log" | awk '{ s += $1 } END { print s + 0 }')
  inside=$(sed -nE 's/.*Info : Added ([0-9]+) routes in ([0-9]+)ms.*/\2/p' "$work/round.log" | awk '{ s += $1 } END { print s + 0 }')
  first=$(grep -m1 "route-add\[" "$work/round.log" | stamp_ms)
  last=$(grep -m1 "All routes applied." "$work/round.log" | stamp_ms)
  device=$(ip -n "$client" -o link show type tun | awk -F': ' '{ print $2; exit }')
  installed=$(routes_on "$client" "$device")
  echo "  round $round: $added routes added in $slices slices, $inside ms inside the slices," \
    "$((last - first)) ms from the first to the last; $installed on $device"
  service_rows+=("$inside $((last - first)) $slices")
  kill -INT "$ctl"
  wait "$ctl" 2>/dev/null || true
  for _ in $(seq 600); do
    [ "$(routes_on "$client" "$device")" = 0 ] && break
    sleep 0.1
  done
done

echo "ip -batch adding the same $ROUTES routes to a TUN device, $ROUNDS rounds"
ip -n "$plain" tuntap add dev tbench0 mode tun
ip -n "$plain" addr add 10.231.9.2/32 dev tbench0
ip -n "$plain" link set tbench0 up
tr -d '"' <"$work/routes.json" | tr , '\n' | sed 's/^/route add /; s/$/ dev tbench0/' >"$work/add.batch"
tr -d '"' <"$work/routes.json" | tr , '\n' | sed 's/^/route del /; s/$/ dev tbench0/' >"$work/del.batch"
ip_rows=()
for round in $(seq "$ROUNDS"); do
  start=$(now_ms)
  ip -n "$plain" -batch "$work/add.batch"
  took=$(($(now_ms) - start))
  echo "  round $round: $(routes_on "$plain" tbench0) routes in $took ms"
  ip_rows+=("$took")
  ip -n "$plain" -batch "$work/del.batch"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo
echo "| what | median of $ROUNDS | all rounds |"
echo "|---|---|---|"
echo "| corvanedriver, time inside routes_apply (summed over slices) | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f1 | median) ms | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f1 | paste -sd' ') ms |"
echo "| corvanedriver, first route to \"All routes applied.\" | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f2 | median) ms | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f2 | paste -sd' ') ms |"
echo "| corvanedriver, slices (500 ms budget each) | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f3 | median) | $(printf '%s\n' "${service_rows[@]}" | cut -d' ' -f3 | paste -sd' ') |"
echo "| ip -batch (one process, one netlink request per route) | $(printf '%s\n' "${ip_rows[@]}" | median) ms | ${ip_rows[*]} ms |"

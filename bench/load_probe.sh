#!/usr/bin/env bash
# Latency under load, loss and small packets, measured in bench/tunnel.sh's own topology
# and runs: iperf3 is replaced on PATH by bench/load_probe/iperf3, which pings through the
# tunnel during every iperf3 run and counts the receive-buffer drops and TCP retransmits of
# the client and LAN namespaces. Same variables as bench/tunnel.sh, plus SMALL=1 for
# 64-byte UDP datagrams at an unlimited rate.
#
#   VARIANTS="corv-tls corv-dtls relay-tcp relay-udp ovpn-tcp" RUNS=1 DURATION=5 bench/load_probe.sh
#
# Output: $OUT/probe.tsv, one line per iperf3 run beside tunnel.sh's results.tsv (same
# order), and $OUT/probe.md joining the two.
set -e -o pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export OUT=${OUT:-$BUILD/bench-probe}
mkdir -p "$OUT"
export PROBE_OUT
PROBE_OUT=$(realpath "$OUT")
: >"$PROBE_OUT/probe.tsv"
PATH="$(realpath bench/load_probe):$PATH" bench/tunnel.sh
{
  echo "| run | variant | dir | Mbit/s | ping ms median / p99 | replies | UDP rcvbuf drops | TCP retrans | pkts | lost |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  # tunnel.sh retries a failed run once: failed probe lines (exit status not 0) are skipped.
  paste <(cat "$OUT/results.tsv") <(awk -F'\t' '$3 == 0' "$PROBE_OUT/probe.tsv") |
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s / %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $10, $11, $12, $13, $14, $16, $17 }'
} >"$OUT/probe.md"
cat "$OUT/probe.md"

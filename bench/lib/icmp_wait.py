#!/usr/bin/env python3
"""Where ping's packets waited, from the traces of one loaded ping (bench/tunnel.sh
TRACE_ICMP=1).

  icmp_wait.py CLIENT_TAP GATEWAY_TAP GATEWAY_PROBE PING_OUTPUT

CLIENT_TAP and GATEWAY_TAP are bench/lib/icmp_tap.py's lines for the client's and the
gateway's tunnel device, GATEWAY_PROBE the gateway program's --trace-icmp lines (testgw or
bench/tun_relay; may be empty), PING_OUTPUT ping's own output. For every echo whose reply
ping got and that every trace saw, the legs of its round trip, in microseconds, each the
difference of two ages of ping's stamp:

  to-client-dev   ping's send to the request entering the client's tunnel device
  client-to-gw    from there to the request's datagram reaching the gateway's socket
                  (testgw over DTLS, from the kernel's receive stamp), or to the gateway
                  program's taking the request from the tunnel where there is no stamp:
                  the client tunnel's device queue and program, the link
  gw-socket       in the gateway's socket queue, until testgw decrypted the request
  gw-hold         testgw, from taking the request to its write to the device
  lan             the gateway's device (where the request was written) to the LAN host and back to the gateway's device,
                  where the reply enters the queue its reader drains
  gw-ring         in that queue, until the gateway program read it
  gw-turn         the gateway program, from that read until the datagrams of its read turn
                  were sent (testgw; 0 where the read also sends, as in tun_relay)
  gw-to-client    from there to the reply entering the client's kernel from the client's
                  tunnel device (the link, the client's socket queue, the client program)
  client-to-ping  the client's kernel to ping (and ping's own clock reading)

Prints one line per statistic (mean, median, p90, p99) with the columns
"stat echoes rtt to-client-dev client-to-gw gw-socket gw-hold lan gw-ring gw-turn gw-to-client
client-to-ping"; the means add up to the mean RTT, the medians do not.
"""
import re
import sys

LEGS = ["rtt", "to-client-dev", "client-to-gw", "gw-socket", "gw-hold", "lan", "gw-ring", "gw-turn", "gw-to-client", "client-to-ping"]


def read_trace(path):
    ages = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 5:
                    continue
                event, kind, ident, seq, age = parts[0], int(parts[1]), int(parts[2]), int(parts[3]), int(parts[4])
                ages.setdefault((ident, seq), {}).setdefault((event, kind), age)
    except FileNotFoundError:
        pass
    return ages


def percentile(values, share):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(len(values) * share + 0.999) - 1))]


def main():
    client, gateway, probe = (read_trace(p) for p in sys.argv[1:4])
    rtts = {}
    with open(sys.argv[4]) as f:
        for line in f:
            m = re.search(r"icmp_seq=(\d+) .*time=([0-9.]+) ms", line)
            if m:
                rtts[int(m.group(1)) % 65536] = float(m.group(2)) * 1000
    legs = {name: [] for name in LEGS}
    for key, c in client.items():
        g, p = gateway.get(key, {}), probe.get(key, {})
        if key[1] not in rtts:
            continue
        try:
            req_cdev, rep_cdev = c[("dev-out", 8)], c[("dev-in", 0)]
            req_gdev, rep_gdev = g[("dev-in", 8)], g[("dev-out", 0)]
            read = p[("tun-read", 0)]
        except KeyError:
            continue
        sent = p.get(("tunnel-sent", 0), read)
        taken = p.get(("tunnel-read", 8), req_gdev)
        arrived = p.get(("tunnel-arrived", 8), taken)
        rtt = rtts[key[1]]
        values = [rtt, req_cdev, arrived - req_cdev, taken - arrived, req_gdev - taken, rep_gdev - req_gdev, read - rep_gdev, sent - read,
                  rep_cdev - sent, rtt - rep_cdev]
        for name, v in zip(LEGS, values):
            legs[name].append(v)
    n = len(legs["rtt"])
    print("stat\techoes\t" + "\t".join(LEGS))
    for stat in ("mean", "median", "p90", "p99"):
        row = []
        for name in LEGS:
            v = legs[name]
            if not v:
                row.append("nan")
            elif stat == "mean":
                row.append(f"{sum(v) / len(v):.0f}")
            else:
                row.append(f"{percentile(v, {'median': 0.5, 'p90': 0.9, 'p99': 0.99}[stat]):.0f}")
        print(f"{stat}\t{n}\t" + "\t".join(row))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Where ping's packets waited, from the traces of one loaded ping (bench/tunnel.sh
TRACE_ICMP=1).

  icmp_wait.py CLIENT_TAP GATEWAY_TAP GATEWAY_PROBE PING_OUTPUT [CLIENT_LINK_TAP]

CLIENT_TAP and GATEWAY_TAP are bench/lib/icmp_tap.py's lines for the client's and the
gateway's tunnel device, CLIENT_LINK_TAP its --udp-length lines for the client's link
device (the encrypted requests and replies; may be left out), GATEWAY_PROBE the gateway
program's --trace-icmp lines (testgw or bench/tun_relay; may be empty), PING_OUTPUT ping's
own output. For every echo whose reply ping got and that every trace saw, the legs of its
round trip, in microseconds, each the difference of two ages of ping's stamp:

  to-client-dev   ping's send to the request entering the client's tunnel device
  client-prog     from there to the request's datagram leaving the client's link device
                  (the client's device queue, the client program); 0 without
                  CLIENT_LINK_TAP
  client-to-gw    from there to the request's datagram reaching the gateway's socket
                  (testgw over DTLS, from the kernel's receive stamp), or to the gateway
                  program's taking the request from the tunnel where there is no stamp
  gw-socket       in the gateway's socket queue, until testgw decrypted the request
  gw-hold         testgw, from taking the request to its write to the device
  lan             the gateway's device (where the request was written) to the LAN host
                  and back to the gateway's device, where the reply enters the queue
                  its reader drains
  gw-ring         in that queue, until the gateway program read it
  gw-turn         the gateway program, from that read until the datagrams of its read turn
                  were sent (testgw; 0 where the read also sends, as in tun_relay)
  gw-to-link      from there to the reply's datagram reaching the client's link device;
                  0 without CLIENT_LINK_TAP. On veth a datagram reaches the other end
                  inside the sender's system call, before testgw notes the send: this is
                  negative, and gw-turn + gw-to-link is testgw's read to the reply's arrival
  link-to-client  from there to the reply entering the client's kernel from the client's
                  tunnel device (the client's socket queue, the client program)
  client-to-ping  the client's kernel to ping (and ping's own clock reading)

The link tap sees a datagram only where it was not sent in one run with others; for the
other echoes the two legs of that side are left out. Prints one line per statistic (mean,
median, p90, p99, and "seen": how many echoes each leg's figures come from) with the
columns "stat echoes" and the legs above, "rtt" first; the means add up to the mean RTT
(nearly, where the link legs come from fewer echoes), the medians do not.
"""
import bisect
import re
import sys

LEGS = ["rtt", "to-client-dev", "client-prog", "client-to-gw", "gw-socket", "gw-hold", "lan", "gw-ring", "gw-turn",
        "gw-to-link", "link-to-client", "client-to-ping"]


def read_trace(path):
    ages = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 5 or parts[0] == "udp-out":
                    continue
                event, kind, ident, seq, age = parts[0], int(parts[1]), int(parts[2]), int(parts[3]), int(parts[4])
                ages.setdefault((ident, seq), {}).setdefault((event, kind), age)
    except FileNotFoundError:
        pass
    return ages


def read_link_tap(path, event):
    walls = []
    try:
        with open(path) as f:
            walls = sorted(int(line.split()[5]) for line in f if line.startswith(event + " "))
    except (FileNotFoundError, IndexError, ValueError):
        pass
    return walls


def first_within(walls, start, limit):
    """The first stamp in `walls` from `start` to `start + limit`, or None."""
    i = bisect.bisect_left(walls, start)
    return walls[i] if i < len(walls) and walls[i] - start <= limit else None


def percentile(values, share):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(len(values) * share + 0.999) - 1))]


def main():
    client, gateway, probe = (read_trace(p) for p in sys.argv[1:4])
    link_path = sys.argv[5] if len(sys.argv) > 5 else ""
    link_out, link_in = read_link_tap(link_path, "udp-out"), read_link_tap(link_path, "udp-in")
    walls = {}
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 6 and parts[0] == "dev-out" and parts[1] == "8":
                walls[(int(parts[2]), int(parts[3]))] = int(parts[5])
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
        # The request's datagram: the first of its length to leave the client's link after
        # the request entered the client's device and before the gateway had it; the
        # reply's the first to arrive after the gateway sent it and before the client's
        # device had it. Without a match (sent in one run with others) the two legs of
        # that side are left out for this echo.
        client_prog = client_to_gw = gw_to_link = link_to_client = None
        if link_out and key in walls:
            stamp = walls[key] - req_cdev
            out = first_within(link_out, walls[key], arrived - req_cdev)
            # (A datagram a program sends reaches the other end's device inside its send call:
            # the window opens at the gateway's read.)
            back = first_within(link_in, stamp + read, rep_cdev - read)
            if out is not None:
                client_prog, client_to_gw = out - stamp - req_cdev, arrived - (out - stamp)
            if back is not None:
                gw_to_link, link_to_client = back - stamp - sent, rep_cdev - (back - stamp)
        else:
            client_prog, client_to_gw, gw_to_link, link_to_client = 0, arrived - req_cdev, 0, rep_cdev - sent
        values = [rtt, req_cdev, client_prog, client_to_gw, taken - arrived, req_gdev - taken, rep_gdev - req_gdev,
                  read - rep_gdev, sent - read, gw_to_link, link_to_client, rtt - rep_cdev]
        for name, v in zip(LEGS, values):
            if v is not None:
                legs[name].append(v)
    n = len(legs["rtt"])
    print("stat\techoes\t" + "\t".join(LEGS))
    for stat in ("mean", "median", "p90", "p99", "seen"):
        row = []
        for name in LEGS:
            v = legs[name]
            if stat == "seen":
                row.append(str(len(v)))
            elif not v:
                row.append("nan")
            elif stat == "mean":
                row.append(f"{sum(v) / len(v):.0f}")
            else:
                row.append(f"{percentile(v, {'median': 0.5, 'p90': 0.9, 'p99': 0.99}[stat]):.0f}")
        print(f"{stat}\t{n}\t" + "\t".join(row))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Bench-only tap of ping's packets on one network device (run inside its namespace).

  icmp_tap.py DEVICE FILE
  icmp_tap.py --udp-length N DEVICE FILE

For every IPv4 ICMP echo request or reply the device sends or receives, one line
"EVENT TYPE ID SEQUENCE AGE-us WALL-us" in FILE, as testgw's --trace-icmp writes them
(with the wall-clock time of the event added): EVENT
"dev-out" where the kernel hands the packet to the device (on a TUN device: where it
enters the queue its reader drains), "dev-in" where a packet written to the device enters
the kernel; AGE the time since ping stamped the packet (the struct timeval at the start of
its payload), taken from the kernel's stamp of the packet, not from when this script
reads it. With --udp-length, on a link device (Ethernet header) instead: every IPv4 UDP
datagram of exactly N bytes (IP header included) the device sends or receives, as
"udp-out 0 0 0 0 WALL-us" or "udp-in ...": a tunnel's encrypted echo request or reply has a
length of its own among the records of a stream and its acknowledgements (a datagram sent
in one run with others is not seen). Runs until SIGTERM or SIGINT.
"""
import ctypes
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4

# Classic BPF on a device without a link header (TUN): IPv4 protocol byte 1 (ICMP), first
# 64 bytes; everything else stays in the kernel.
FILTER = [
    (0x30, 0, 0, 0),  # ldb [0]
    (0x54, 0, 0, 0xF0),  # and #0xf0
    (0x15, 0, 3, 0x40),  # jeq #0x40, else drop
    (0x30, 0, 0, 9),  # ldb [9]
    (0x15, 0, 1, 1),  # jeq #1, else drop
    (0x06, 0, 0, 64),  # ret #64
    (0x06, 0, 0, 0),  # ret #0
]


# The same on an Ethernet device for IPv4 UDP of one total length (patched in).
UDP_FILTER = [
    (0x28, 0, 0, 12),  # ldh [12]
    (0x15, 0, 5, 0x0800),  # jeq #IPv4, else drop
    (0x30, 0, 0, 23),  # ldb [23]
    (0x15, 0, 3, 17),  # jeq #UDP, else drop
    (0x28, 0, 0, 16),  # ldh [16]
    (0x15, 0, 1, 0),  # jeq #length, else drop
    (0x06, 0, 0, 64),  # ret #64
    (0x06, 0, 0, 0),  # ret #0
]


def attach_filter(sock, program_ops):
    program = b"".join(struct.pack("HBBI", *op) for op in program_ops)
    buf = ctypes.create_string_buffer(program)
    fprog = struct.pack("HL", len(program_ops), ctypes.addressof(buf))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    return buf  # kept alive until the filter is attached (the kernel copies it)


def main():
    args = sys.argv[1:]
    udp_length = None
    if args[0] == "--udp-length":
        udp_length, args = int(args[1]), args[2:]
    device, path = args[0], args[1]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    program_ops = FILTER
    if udp_length is not None:
        program_ops = list(UDP_FILTER)
        program_ops[5] = (0x15, 0, 1, udp_length)
    attach_filter(sock, program_ops)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind((device, ETH_P_ALL))
    with open(path, "w", buffering=1) as out:
        try:
            while True:
                data, anc, _, addr = sock.recvmsg(64, socket.CMSG_SPACE(16))
                stamp = next((d for level, kind, d in anc if kind == SO_TIMESTAMPNS), None)
                if stamp is None or len(data) < 20:
                    continue
                sec, nsec = struct.unpack("qq", stamp[:16])
                wall = sec * 1000000 + nsec // 1000
                if udp_length is not None:
                    event = "udp-out" if addr[2] == PACKET_OUTGOING else "udp-in"
                    out.write(f"{event} 0 0 0 0 {wall}\n")
                    continue
                ihl = (data[0] & 0x0F) * 4
                icmp = data[ihl:]
                if len(icmp) < 24 or icmp[0] not in (0, 8):
                    continue
                sent_sec, sent_usec = struct.unpack("qq", icmp[8:24])
                age = wall - (sent_sec * 1000000 + sent_usec)
                event = "dev-out" if addr[2] == PACKET_OUTGOING else "dev-in"
                ident, seq = struct.unpack("!HH", icmp[4:8])
                out.write(f"{event} {icmp[0]} {ident} {seq} {age} {wall}\n")
        except (KeyboardInterrupt, SystemExit):
            pass


if __name__ == "__main__":
    main()

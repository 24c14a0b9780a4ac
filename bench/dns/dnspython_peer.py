#!/usr/bin/python3
# The benchmark's peer: dnspython asking the same server and reading the same message.
#   dnspython_peer.py udp|tcp PORT NAME COUNT   COUNT TXT queries; prints the seconds they took
#   dnspython_peer.py parse HEX COUNT           COUNT decodings of the message; prints the seconds
#   dnspython_peer.py make                      prints the large answer both sides decode (hex)
import sys
import time

import dns.message
import dns.query
import dns.rrset


def ask(proto, port, name, count):
    q = dns.message.make_query(name, "TXT")
    f = dns.query.udp if proto == "udp" else dns.query.tcp
    start = time.perf_counter()
    for _ in range(count):
        r = f(q, "127.0.0.1", port=port, timeout=5)
        assert r.answer
    return time.perf_counter() - start


def parse(wire, count):
    start = time.perf_counter()
    for _ in range(count):
        dns.message.from_wire(wire)
    return time.perf_counter() - start


def make():
    # A reply of about 4 KB: 40 TXT records (a key split in strings) and 40 A records, names
    # compressed as a server writes them.
    q = dns.message.make_query("big.bench.qv", "TXT")
    r = dns.message.make_response(q)
    for i in range(40):
        r.answer.append(dns.rrset.from_text("k%d.big.bench.qv." % i, 300, "IN", "TXT",
                                            '"v=DKIM1; k=rsa; " "p=%s"' % ("A" * 40)))
        r.additional.append(dns.rrset.from_text("h%d.big.bench.qv." % i, 300, "IN", "A", "127.0.0.%d" % (i + 1)))
    return r.to_wire(max_size=65535)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode in ("udp", "tcp"):
        print("%.9f" % ask(mode, int(sys.argv[2]), sys.argv[3], int(sys.argv[4])))
    elif mode == "parse":
        print("%.9f" % parse(bytes.fromhex(sys.argv[2]), int(sys.argv[3])))
    else:
        print(make().hex())

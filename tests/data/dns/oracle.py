#!/usr/bin/python3
# Oracle of the DNS message tests: dnspython builds and reads the same messages as the library.
#   oracle.py make COUNT SEED   prints COUNT random messages, one a line: hex TAB dump
#   oracle.py read              reads hex messages (one a line) and prints the dump of each
# The dump is the form the test writes from the library's message objects.
import random
import sys

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import ipaddress

TYPES = ["A", "AAAA", "MX", "NS", "CNAME", "PTR", "SOA", "TXT", "TYPE65280"]


def name_text(n):
    return n.to_text(omit_final_dot=True)


def rdata_text(rd):
    t = rd.rdtype
    if t == dns.rdatatype.A:
        return rd.address
    if t == dns.rdatatype.AAAA:
        return ipaddress.IPv6Address(rd.address).packed.hex()
    if t == dns.rdatatype.MX:
        return "%d %s" % (rd.preference, name_text(rd.exchange))
    if t in (dns.rdatatype.NS, dns.rdatatype.CNAME, dns.rdatatype.PTR):
        return name_text(rd.target)
    if t == dns.rdatatype.SOA:
        return "%s %s %d %d %d %d %d" % (name_text(rd.mname), name_text(rd.rname), rd.serial, rd.refresh,
                                         rd.retry, rd.expire, rd.minimum)
    if t == dns.rdatatype.TXT:
        return "|".join(s.hex() for s in rd.strings)
    return rd.to_wire().hex()


def dump(m):
    f = m.flags
    parts = ["id=%d qr=%d op=%d aa=%d tc=%d rd=%d ra=%d rcode=%d" % (
        m.id, 1 if f & dns.flags.QR else 0, dns.opcode.from_flags(f) if dns.opcode.from_flags(f) in (1, 2) else 0,
        1 if f & dns.flags.AA else 0, 1 if f & dns.flags.TC else 0, 1 if f & dns.flags.RD else 0,
        1 if f & dns.flags.RA else 0, m.rcode())]
    for rr in m.question:
        parts.append("Q %s %d %d" % (name_text(rr.name), rr.rdtype, rr.rdclass))
    for tag, section in (("AN", m.answer), ("NS", m.authority), ("AR", m.additional)):
        for rr in section:
            for rd in rr:
                parts.append("%s %s %d %d %d %s" % (tag, name_text(rr.name), rr.rdtype, rr.rdclass, rr.ttl,
                                                    rdata_text(rd)))
    return " ; ".join(parts)


def random_label(rnd):
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789-_"
    if rnd.random() < 0.1:
        alphabet = bytes(range(256))
    return bytes(rnd.choice(alphabet) for _ in range(rnd.randint(1, 20)))


def random_name(rnd, pool):
    if pool and rnd.random() < 0.5:
        base = rnd.choice(pool)
        return dns.name.Name((random_label(rnd),) + base.labels) if rnd.random() < 0.5 else base
    n = dns.name.Name(tuple(random_label(rnd) for _ in range(rnd.randint(1, 4))) + (b"",))
    pool.append(n)
    return n


def random_rdata(rnd, t, pool):
    n = lambda: random_name(rnd, pool).to_text()
    if t == "A":
        text = ".".join(str(rnd.randint(0, 255)) for _ in range(4))
    elif t == "AAAA":
        text = str(ipaddress.IPv6Address(bytes(rnd.choice([0, 0, rnd.randint(0, 255)]) for _ in range(16))))
    elif t == "MX":
        text = "%d %s" % (rnd.randint(0, 65535), n())
    elif t in ("NS", "CNAME", "PTR"):
        text = n()
    elif t == "SOA":
        text = "%s %s %d %d %d %d %d" % (n(), n(), *(rnd.randint(0, 2**32 - 1) for _ in range(5)))
    elif t == "TXT":
        strings = [bytes(rnd.randint(0, 255) for _ in range(rnd.choice([0, 1, 5, 60, 255])))
                   for _ in range(rnd.randint(1, 4))]
        return dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.TXT,
                                   b"".join(bytes([len(s)]) + s for s in strings), 0,
                                   sum(len(s) + 1 for s in strings))
    else:
        data = bytes(rnd.randint(0, 255) for _ in range(rnd.randint(0, 30)))
        return dns.rdata.from_wire(dns.rdataclass.IN, 65280, data, 0, len(data))
    return dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(t), text)


def make(count, seed):
    rnd = random.Random(seed)
    for _ in range(count):
        pool = []
        m = dns.message.Message(id=rnd.randint(0, 65535))
        m.flags = dns.flags.QR | (dns.flags.AA if rnd.random() < .5 else 0) | (
            dns.flags.RD if rnd.random() < .5 else 0) | (dns.flags.RA if rnd.random() < .5 else 0)
        m.set_rcode(rnd.choice([0, 0, 0, 3]))
        qt = rnd.choice(TYPES)
        qname = random_name(rnd, pool)
        m.question.append(dns.rrset.RRset(qname, dns.rdataclass.IN, dns.rdatatype.from_text(qt)))
        for section in (m.answer, m.authority, m.additional):
            used = set()  # one record per name and type: a reader merges the rest into sets
            for _ in range(rnd.randint(0, 4)):
                t = rnd.choice(TYPES)
                owner = random_name(rnd, pool)
                if (owner, t) in used:
                    continue
                used.add((owner, t))
                rs = dns.rrset.RRset(owner, dns.rdataclass.IN, dns.rdatatype.from_text(t))
                rs.update_ttl(rnd.randint(0, 2**31 - 1))
                rs.add(random_rdata(rnd, t, pool))
                section.append(rs)
        wire = m.to_wire(max_size=65535)  # compressed
        print("%s\t%s" % (wire.hex(), dump(dns.message.from_wire(wire))))


def read():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(dump(dns.message.from_wire(bytes.fromhex(line))))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(int(sys.argv[2]), int(sys.argv[3]))
    else:
        read()

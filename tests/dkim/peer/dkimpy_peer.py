#!/usr/bin/python3
"""dkimpy as a peer of the DKIM integration tests.

  dkimpy_peer.py sign KEYFILE SELECTOR DOMAIN HDRCANON BODYCANON ALG [LENGTH] < message
      prints the DKIM-Signature field dkimpy makes.
  dkimpy_peer.py verify (--keys FILE | --dns PORT) < message
      checks every signature; keys from FILE ("name record" lines) or from the DNS server on
      127.0.0.1:PORT (TCP after a truncated UDP answer). Prints one line per signature
      ("pass" or "fail"); exit 0 when all pass and there is one at least.
"""
import sys

import dkim


def key_source(args):
    if args[0] == "--keys":
        records = {}
        with open(args[1], "rb") as f:
            for line in f:
                name, _, record = line.strip().partition(b" ")
                records.setdefault(name.rstrip(b".") + b".", []).append(record)

        def dnsfunc(name, timeout=5):
            found = records.get(name.rstrip(b".") + b".")
            return found[0] if found else None

        return dnsfunc
    import dns.message
    import dns.query
    import dns.rdatatype

    port = int(args[1])

    def dnsfunc(name, timeout=5):
        q = dns.message.make_query(name.decode("ascii"), dns.rdatatype.TXT)
        r = dns.query.udp(q, "127.0.0.1", port=port, timeout=timeout)
        if r.flags & dns.flags.TC:
            r = dns.query.tcp(q, "127.0.0.1", port=port, timeout=timeout)
        for rrset in r.answer:
            for rr in rrset:
                if rr.rdtype == dns.rdatatype.TXT:
                    return b"".join(rr.strings)
        return None

    return dnsfunc


def main():
    mode = sys.argv[1]
    message = sys.stdin.buffer.read()
    if mode == "sign":
        keyfile, selector, domain, hc, bc, alg = sys.argv[2:8]
        length = len(sys.argv) > 8 and sys.argv[8] == "length"
        with open(keyfile, "rb") as f:
            key = f.read()
        if alg == "ed25519-sha256" and key.startswith(b"-----BEGIN"):
            # dkimpy takes an Ed25519 key as the Base64 of its 32 private bytes.
            import base64

            from cryptography.hazmat.primitives import serialization
            raw = serialization.load_pem_private_key(key, None).private_bytes(
                serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
            key = base64.b64encode(raw)
        sig = dkim.sign(message, selector.encode(), domain.encode(), key,
                        canonicalize=(hc.encode(), bc.encode()), signature_algorithm=alg.encode(),
                        include_headers=[b"from", b"to", b"subject", b"date"], length=length)
        sys.stdout.buffer.write(sig)
        return 0
    dnsfunc = key_source(sys.argv[2:])
    d = dkim.DKIM(message)
    n = len([h for h in d.headers if h[0].lower() == b"dkim-signature"])
    passed = 0
    for i in range(n):
        try:
            ok = d.verify(idx=i, dnsfunc=dnsfunc)
        except dkim.DKIMException as e:
            ok = False
            print("error", e)
        passed += bool(ok)
        print("pass" if ok else "fail")
    return 0 if n > 0 and passed == n else 1


sys.exit(main())

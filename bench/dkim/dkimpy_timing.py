#!/usr/bin/python3
"""Times dkimpy signing or verifying one message: prints seconds per operation.

  dkimpy_timing.py sign|verify KEYFILE PUBLICRECORD MESSAGEFILE ITERATIONS
"""
import sys
import time

import dkim

mode, keyfile, record, msgfile, n = sys.argv[1], sys.argv[2], sys.argv[3].encode(), sys.argv[4], int(sys.argv[5])
with open(keyfile, "rb") as f:
    key = f.read()
with open(msgfile, "rb") as f:
    message = f.read()


def dnsfunc(name, timeout=5):
    return record


if mode == "sign":
    op = lambda: dkim.sign(message, b"bench", b"bench.test", key, canonicalize=(b"relaxed", b"relaxed"),
                           include_headers=[b"from", b"to", b"subject", b"date"])
else:
    signed = dkim.sign(message, b"bench", b"bench.test", key, canonicalize=(b"relaxed", b"relaxed"),
                       include_headers=[b"from", b"to", b"subject", b"date"]) + message
    op = lambda: dkim.verify(signed, dnsfunc=dnsfunc) or sys.exit("dkimpy did not verify")
op()
start = time.perf_counter()
for _ in range(n):
    op()
print((time.perf_counter() - start) / n)

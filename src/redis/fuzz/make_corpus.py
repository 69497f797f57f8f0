#!/usr/bin/env python3
"""Writes the seed corpus of decoder_fuzzer.cpp (see its header for the input
layout) into the directory given as the only argument."""
import os
import sys


def op(kind, payload=b"", n=None):
    """One operation: its opcode, length byte and payload."""
    if n is None:
        n = len(payload) // 64
    assert len(payload) - n * 64 in range(256), "payload does not fit n"
    return bytes([(n << 3) | kind, len(payload) - n * 64]) + payload


REQ, RSP, GAP, RETRANSMIT, OTHER_ACK, SYN = 0, 3, 4, 5, 6, 7


def bulk(*words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    return out


SEEDS = {
    "set_get": bytes([0x0C]) + op(REQ, bulk(b"SET", b"user:1000", b"hello")) + op(RSP, b"+OK\r\n")
    + op(REQ, bulk(b"GET", b"user:1000")) + op(RSP, b"$5\r\nhello\r\n"),
    "pipelined_split": bytes([0x0B])
    + op(REQ, bulk(b"INCR", b"a")[:9]) + op(REQ, bulk(b"INCR", b"a")[9:] + b"PING\r\n\r\nLPUSH l x\r\n")
    + op(REQ, bulk(b"MSET", b"a", b"1", b"b", b"2")) + op(RSP, b":1\r\n+PONG\r\n"),
    "gap_retransmit": bytes([0x09]) + op(REQ, b"GET a\r\nGET") + op(RETRANSMIT)
    + op(GAP, b" b\r\n") + op(RSP, b"$-1\r\n") + op(OTHER_ACK, b"+OK\r\n"),
    "big_value": bytes([0x0A]) + op(REQ, b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$600\r\n" + b"v" * 40)
    + op(REQ, b"v" * 300) + op(REQ, b"v" * 260 + b"\r\n") + op(RSP, b"+OK\r\n"),
    "corrupt_then_syn": bytes([0x08]) + op(REQ, b"GET a\r\n$-1\r\nGET b\r\n") + op(SYN)
    + op(REQ, b"AUTH secret\r\n") + op(RSP, b"+OK\r\n"),
    "nested_debug": bytes([0x1C]) + op(REQ, b"*2\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n:5\r\n*1\r\n*1\r\n*0\r\n")
    + op(REQ, b"*3\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$11\r\nrequirepass\r\n") + op(RSP, b"+OK\r\n"),
}

if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

#!/usr/bin/python3
"""A small ZMODEM stream decoder, written from the published protocol
description, used to check what the engine sends.

Reads a byte stream from the file named as the first argument and prints one
JSON object per frame element:
  {"kind": "hex"|"bin16"|"bin32", "type": n, "hdr": [4 bytes], "crc_ok": bool,
   "tail": "hex digits of what follows a hex header up to the next frame"}
  {"kind": "data", "end": "h"|"i"|"j"|"k", "data": "hex", "crc_ok": bool,
   "crc32": bool, "escaped": [values sent escaped], "xon_after": bool}
A binary header is followed by data subpackets when its type is ZSINIT (2),
ZFILE (4), ZDATA (10) or ZCOMMAND (18); their checksum kind follows the
header's.
"""
import binascii
import json
import sys
import zlib

ZPAD, ZDLE = 0x2A, 0x18
WITH_DATA = {2, 4, 10, 18}
ENDS = {0x68: "h", 0x69: "i", 0x6A: "j", 0x6B: "k"}


class Stream:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def more(self):
        return self.i < len(self.d)

    def raw(self):
        b = self.d[self.i]
        self.i += 1
        return b

    def zdle(self, escaped):
        """One decoded byte: (value, end letter or None)."""
        b = self.raw()
        if b != ZDLE:
            return b, None
        c = self.raw()
        if c in ENDS:
            return None, ENDS[c]
        if c == 0x6C:
            return 0x7F, None
        if c == 0x6D:
            return 0xFF, None
        v = c ^ 0x40
        escaped.add(v)
        return v, None


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def read_subpacket(s, use32):
    data = bytearray()
    escaped = set()
    while True:
        v, end = s.zdle(escaped)
        if end is not None:
            break
        data.append(v)
    check = []
    for _ in range(4 if use32 else 2):
        v, e = s.zdle(set())
        check.append(v)
    covered = bytes(data) + end.encode()
    if use32:
        want = zlib.crc32(covered) & 0xFFFFFFFF
        got = check[0] | check[1] << 8 | check[2] << 16 | check[3] << 24
    else:
        want = crc16(covered)
        got = check[0] << 8 | check[1]
    xon = False
    if end == "k" and s.more() and s.d[s.i] == 0x11:
        s.i += 1
        xon = True
    return {"kind": "data", "end": end, "data": data.hex(), "crc_ok": want == got, "crc32": use32,
            "escaped": sorted(escaped), "xon_after": xon}


def main():
    s = Stream(open(sys.argv[1], "rb").read())
    out = []
    try:
        decode(s, out)
    except IndexError:
        out.append({"kind": "truncated"})
    for o in out:
        print(json.dumps(o, sort_keys=True))


def decode(s, out):
    while s.more():
        b = s.raw()
        if b != ZPAD:
            continue
        while s.more() and s.d[s.i] == ZPAD:
            s.i += 1
        if s.raw() != ZDLE:
            continue
        fmt = s.raw()
        if fmt == ord("B"):
            digits = bytes(s.d[s.i:s.i + 14]).decode("ascii")
            s.i += 14
            v = bytes.fromhex(digits[:10])
            c = int(digits[10:], 16)
            tail = bytearray()
            while s.more() and s.d[s.i] != ZPAD:
                tail.append(s.raw())
            out.append({"kind": "hex", "type": v[0], "hdr": list(v[1:5]), "crc_ok": crc16(v) == c,
                        "lower": digits == digits.lower(), "tail": tail.hex()})
            continue
        use32 = fmt == ord("C")
        v = []
        for _ in range(5):
            x, _ = s.zdle(set())
            v.append(x)
        check = [s.zdle(set())[0] for _ in range(4 if use32 else 2)]
        if use32:
            ok = (zlib.crc32(bytes(v)) & 0xFFFFFFFF) == (check[0] | check[1] << 8 | check[2] << 16 | check[3] << 24)
        else:
            ok = crc16(v) == (check[0] << 8 | check[1])
        out.append({"kind": "bin32" if use32 else "bin16", "type": v[0], "hdr": v[1:5], "crc_ok": ok})
        if v[0] in WITH_DATA:
            while True:
                sub = read_subpacket(s, use32)
                out.append(sub)
                if sub["end"] in ("h", "k"):
                    break


main()

#!/usr/bin/python3
"""Writes post-office configuration files ("mzeq.emi", "mzeq.emy") and the
service-account rights file ("mzeq.psc") for tests, from the file layout
alone, independently of the C++ code that reads them.

Input (JSON on standard input):
  {
    "masks": {"header": hex16, "key1": hex8, "key2": hex8, "perm": hex8},
    "emi": {                          # optional
      "path": "/tmp/x/mzeq.emi",
      "type": "NET",                  # 3 characters, written as given
      "stored_key": hex16,            # the 16 key bytes of the header
      "key": "ABCDEFGH" or 16 characters,
      "fields": [[offset, "lp", text], [offset, "u16", n], [offset, "u8", n],
                 [offset, "u32", n], [offset, "bytes", hex]],
      "rights": [[number, rights], ...],
      "length_delta": 0,              # added to the length field
      "append": hex,                  # bytes added after the entries
      "truncate": n                   # keep only the first n bytes
    },
    "psc": {"path": ..., "rights": [[number, rights], ...], "count_delta": 0}
  }
"""
import json
import struct
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lp_scramble import scramble, unscramble as scramble_inverse  # noqa: E402

RECORD_SIZE = 13887
RECORD_OFFSET = 68
KEY_FIELD = 1033
SECOND_HALF = 13643


def xor(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def key_field(key, masks):
    """The 9-byte key field at 1033 and the 9-byte second half at 13643."""
    k = key.encode("latin-1")
    if len(k) not in (8, 16):
        raise SystemExit("key must have 8 or 16 characters")
    m1, m2, perm = masks["key1"], masks["key2"], masks["perm"]
    stored = bytearray(8)
    # The reader takes old = stored ^ mask1, new[i] = old[perm[i]], then ^ mask2.
    for i in range(8):
        stored[perm[i]] = k[i] ^ m2[i] ^ m1[perm[i]]
    first = bytes([8]) + bytes(stored)
    if len(k) == 16:
        second = bytes([8]) + bytes(k[8 + i] ^ m2[i] for i in range(8))
    else:
        second = bytes(9)
    return first, second


def put(record, offset, kind, value):
    if kind == "lp":
        text = value.encode("cp852")
        record[offset] = len(text)
        record[offset + 1:offset + 1 + len(text)] = text
    elif kind == "u8":
        record[offset] = value
    elif kind == "u16":
        record[offset:offset + 2] = struct.pack("<H", value)
    elif kind == "u32":
        record[offset:offset + 4] = struct.pack("<I", value)
    elif kind == "bytes":
        b = bytes.fromhex(value)
        record[offset:offset + len(b)] = b
    else:
        raise SystemExit("unknown field kind " + kind)


def write_emi(spec, masks):
    record = bytearray(RECORD_SIZE)
    for offset, kind, value in spec.get("fields", []):
        put(record, offset, kind, value)
    first, second = key_field(spec.get("key", "KLIC0001"), masks)
    record[KEY_FIELD:KEY_FIELD + 9] = first
    record[SECOND_HALF:SECOND_HALF + 9] = second

    stored_key = bytes.fromhex(spec.get("stored_key", "00112233445566778899aabbccddeeff"))
    record_key = xor(stored_key, masks["header"])
    rights = spec.get("rights", [])
    entries = b"".join(struct.pack("<IH", n, r) for n, r in rights)

    length = 13957 + 6 * len(rights) + spec.get("length_delta", 0)
    header = bytes([15]) + b"MZEQ.EMI" + b"2.00" + spec.get("type", "NET").encode("ascii")[:3]
    header += struct.pack("<I", length) + bytes(32) + stored_key
    assert len(header) == RECORD_OFFSET
    data = header + xor(bytes(record), record_key) + struct.pack("<H", len(rights)) + xor(entries, record_key)
    data += bytes.fromhex(spec.get("append", ""))
    if "truncate" in spec:
        data = data[:spec["truncate"]]
    with open(spec["path"], "wb") as f:
        f.write(data)


def write_psc(spec):
    rights = spec.get("rights", [])
    count = len(rights) + spec.get("count_delta", 0)
    data = bytes([6]) + b"2.00" + struct.pack("<H", count)
    for n, r in rights:
        plain = struct.pack("<IH", n, r)
        stored = scramble_inverse(plain)
        assert scramble(stored) == plain
        data += stored
    with open(spec["path"], "wb") as f:
        f.write(data)


def main():
    spec = json.load(sys.stdin)
    m = spec.get("masks", {})
    masks = {
        "header": bytes.fromhex(m.get("header", "00" * 16)),
        "key1": bytes.fromhex(m.get("key1", "00" * 8)),
        "key2": bytes.fromhex(m.get("key2", "00" * 8)),
        "perm": list(bytes.fromhex(m.get("perm", "0001020304050607"))),
    }
    if "emi" in spec:
        write_emi(spec["emi"], masks)
    if "psc" in spec:
        write_psc(spec["psc"])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the user list "mzeq.usr", the account files "mzeq.acc" and
"mzeq.ses" and the three address caches (X.400 "mzeq.x4i"/"mzeq.x4a", MHS
"mzeq.xmi"/"mzeq.xma", Internet "mzeq.xii"/"mzeq.xia") of a post office's
home folder for tests, from the record layouts alone, independently of the
C++ code that reads them.

Input (JSON on standard input); every part is optional:
  {
    "folder": "/tmp/x/mailzeq",
    "usr": [{"name": "Jan Novak", "id": "0000001A"}, ...],
    "usr_append": hex,                    # bytes after the last record
    "acc": {"records": [{"name": "Novak", "id": "0000001A"}, ...],
            "count": n,                   # default: the number of records
            "signature": "(c) Quorbitanex", "version": "2.00", "first": 1,
            "append": hex},
    "ses": {...as acc...},
    "x400": [entry, ...], "mhs": [entry, ...], "internet": [entry, ...]
  }
An entry: {"key": "0000001A", "name": "jan.novak@firma.cz", "fill": 0,
           "key_length": n (default: len(key)), "record": hex (whole record)}.
The cache data file starts with 7 filler bytes and holds the records in the
reverse order of the index entries, so that a reader must follow the
offsets.  "<cache>_index_append" / "<cache>_data_truncate" damage a cache.

Record layouts (little-endian):
  user record, 256 bytes: 0 name (length byte + 48), 49 id (length byte +
    8), 58 198 bytes; both short strings are stored scrambled: the reader
    applies the keyless scramble (lp_scramble.py), so the writer stores its inverse.
  account file: 122-byte header (0: 1; 1: length 4; 2: "2.00"; 6: length 15;
    7: signature; 120: u16 count), then 72-byte records (0 name, length byte
    + 30; 31 id, length byte + 8; 40 32 bytes).
  cache index: 28-byte header (0: 4, 1: "2.00", 5: 21 zero bytes, 26: u16
    count), then 13-byte entries (0: key length, 1: 8-byte key, 9: u32 offset).
  cache records: X.400 2,821 bytes; MHS 138 bytes with the name as a short
    string at 0; Internet 138 bytes with the name as a short string at 9.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lp_scramble import scramble, unscramble  # noqa: E402

X400_SIZE = 2821
RECORD_SIZE = 138
SIGNATURE = "(c) Quorbitanex"


def text(value):
    return value.encode("cp852")


def short(value, width):
    data = text(value)[:width]
    return bytes([len(data)]) + data + bytes(width - len(data))


def user_record(entry):
    name = text(entry["name"])[:48]
    ident = text(entry["id"])[:8]
    stored_name = unscramble(name)
    stored_id = unscramble(ident)
    assert scramble(stored_name) == name and scramble(stored_id) == ident
    rec = bytes([len(name)]) + stored_name + bytes(48 - len(name))
    rec += bytes([len(ident)]) + stored_id + bytes(8 - len(ident))
    rec += bytes((i * 13 + 5) & 0xFF for i in range(198))
    assert len(rec) == 256
    return rec


def account_file(spec):
    records = spec.get("records", [])
    count = spec.get("count", len(records))
    sig = text(spec.get("signature", SIGNATURE))
    version = text(spec.get("version", "2.00"))
    head = bytes([spec.get("first", 1), 4]) + version[:4].ljust(4, b"\0")
    head += bytes([15]) + sig[:15].ljust(15, b"\0")
    head += bytes(98) + struct.pack("<H", count)
    assert len(head) == 122
    body = b""
    for r in records:
        rec = short(r["name"], 30) + short(r["id"], 8) + bytes(32)
        assert len(rec) == 72
        body += rec
    return head + body + bytes.fromhex(spec.get("append", ""))


def cache_record(kind, entry):
    if "record" in entry:
        return bytes.fromhex(entry["record"])
    size = X400_SIZE if kind == "x400" else RECORD_SIZE
    fill = entry.get("fill", 0)
    rec = bytearray([fill] * size)
    name = text(entry.get("name", ""))
    if kind == "mhs":
        rec[0:1 + len(name)] = bytes([len(name)]) + name
    elif kind == "internet":
        rec[9:10 + len(name)] = bytes([len(name)]) + name
    else:
        rec[0:len(name)] = name
    return bytes(rec)


def cache_files(kind, entries, spec):
    head = bytes([4]) + b"2.00" + bytes(21) + struct.pack("<H", len(entries))
    assert len(head) == 28
    data = bytearray(b"\xEE" * 7)
    offsets = [0] * len(entries)
    for i in reversed(range(len(entries))):
        offsets[i] = len(data)
        data += cache_record(kind, entries[i])
    index = bytearray(head)
    for i, e in enumerate(entries):
        key = text(e["key"])
        klen = e.get("key_length", len(key))
        entry = struct.pack("<b", klen) + key[:8].ljust(8, b"\0") + struct.pack("<I", offsets[i])
        assert len(entry) == 13
        index += entry
    index += bytes.fromhex(spec.get(kind + "_index_append", ""))
    cut = spec.get(kind + "_data_truncate")
    if cut is not None:
        data = data[:len(data) - cut]
    return bytes(index), bytes(data)


NAMES = {"x400": ("mzeq.x4i", "mzeq.x4a"), "mhs": ("mzeq.xmi", "mzeq.xma"),
         "internet": ("mzeq.xii", "mzeq.xia")}


def main():
    spec = json.load(sys.stdin)
    folder = spec["folder"]

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    if "usr" in spec:
        write("mzeq.usr", b"".join(user_record(u) for u in spec["usr"]) +
              bytes.fromhex(spec.get("usr_append", "")))
    if "acc" in spec:
        write("mzeq.acc", account_file(spec["acc"]))
    if "ses" in spec:
        write("mzeq.ses", account_file(spec["ses"]))
    for kind, (index_name, data_name) in NAMES.items():
        if kind in spec:
            index, data = cache_files(kind, spec[kind], spec)
            write(index_name, index)
            write(data_name, data)


if __name__ == "__main__":
    main()

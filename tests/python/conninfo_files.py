#!/usr/bin/python3
"""Writes and reads the connection-information files of a gateway folder
(".gin"/".gou", ".gid", ".gus") and a mailbox's "mzeq.lek", for tests, from
the record layouts alone, independently of the C++ code under test.

Usage:
  conninfo_files.py write   < JSON {"files": [FILE, ...]}
  conninfo_files.py read    < JSON {"path": ..., "type": "info"}
      -> one line per field, "name<TAB>value" (list entries as name[i]):
         numbers in decimal, texts as they are, schedules in hex

FILE: {"path": ..., "type": "info" | "gid" | "gus" | "lek",
       "fields": {...},             # see the tables below; missing fields are 0
       "truncate": n,               # optional: keep only the first n bytes
       "append": hex}               # optional: bytes added at the end

Texts are Latin-1.  "lp" fields are short strings (length byte + text),
"z" fields NUL-terminated texts, schedules hex strings of 336 bytes.  An
"lp" value given as [length, text] writes that length byte whatever the
text, so that readers can be shown a length byte beyond its field.
"""
import json
import struct
import sys

INFO_SIZE = 1639
GID_SIZE = 1191
LEK_SIZE = 306

# name: (offset, kind, size)
INFO = {
    "gid_only": (0, "u8", 1),
    "version": (1, "z", 5),
    "name": (6, "z", 9),
    "second_name": (15, "lp", 61),
    "kind": (76, "u16", 2),
    "answer": (734, "sched", 336),
    "call": (1070, "sched", 336),
    "flags": (1406, "u16", 2),
    "send_limit": (1408, "i32", 4),
    "receive_limit": (1412, "i32", 4),
    "transit": (1416, "lp", 9),
    "text2": (1425, "lp", 9),
    "min_pocet": (1434, "u16", 2),
    "normal_wait": (1436, "u16", 2),
    "low_wait": (1438, "u16", 2),
    "text3": (1440, "lp", 21),
    "word1461": (1461, "u16", 2),
}
INFO_LISTS = {"phones": (78, "z", 41), "addresses": (406, "z", 41)}

GID = {
    "kind": (270, "u16", 2),
    "list_name": (601, "lp", 9),
    "text": (610, "lp", 81),
    "lan": (691, "lp", 256),
    "retry": (947, "u16", 2),
    "reverse": (949, "u8", 1),
    "tcp_host": (1118, "lp", 49),
    "tcp_port": (1167, "lp", 24),
}
GID_LISTS = {"phones": (273, "lp", 41), "isdn": (950, "lp", 21)}

LEK = {
    "word0": (0, "u16", 2),
    "text2": (2, "lp", 21),
    "text23": (23, "lp", 21),
    "number44": (44, "u16", 2),
    "flags46": (46, "u16", 2),
    "word48": (48, "u16", 2),
    "word50": (50, "u16", 2),
    "text52": (52, "lp", 21),
    "text73": (73, "lp", 21),
    "selector94": (94, "u16", 2),
    "word96": (96, "u16", 2),
    "word240": (240, "u16", 2),
    "word242": (242, "u16", 2),
}


def put(buf, offset, kind, size, value):
    if kind == "u8":
        buf[offset] = value & 0xFF
    elif kind == "u16":
        struct.pack_into("<H", buf, offset, value & 0xFFFF)
    elif kind == "i32":
        struct.pack_into("<i", buf, offset, value)
    elif kind == "u32":
        struct.pack_into("<I", buf, offset, value)
    elif kind == "z":
        b = value.encode("latin-1")
        if len(b) > size - 1:
            raise SystemExit("text too long for its field: %r" % value)
        buf[offset:offset + len(b)] = b
    elif kind == "lp":
        b = value.encode("latin-1")
        if len(b) > size - 1:
            raise SystemExit("text too long for its field: %r" % value)
        buf[offset] = len(b)
        buf[offset + 1:offset + 1 + len(b)] = b
    elif kind == "lpraw":          # a length byte as given, to test capping
        length, text = value
        b = text.encode("latin-1")
        buf[offset] = length
        buf[offset + 1:offset + 1 + len(b)] = b
    elif kind == "sched":
        b = bytes.fromhex(value)
        if len(b) != size:
            raise SystemExit("a schedule holds 336 bytes")
        buf[offset:offset + size] = b


def get(buf, offset, kind, size):
    if kind == "u8":
        return buf[offset]
    if kind == "u16":
        return struct.unpack_from("<H", buf, offset)[0]
    if kind == "i32":
        return struct.unpack_from("<i", buf, offset)[0]
    if kind == "z":
        raw = bytes(buf[offset:offset + size])
        return raw.split(b"\0", 1)[0].decode("latin-1")
    if kind == "lp":
        n = min(buf[offset], size - 1)
        return bytes(buf[offset + 1:offset + 1 + n]).decode("latin-1")
    if kind == "sched":
        return bytes(buf[offset:offset + size]).hex()
    raise SystemExit("unknown kind " + kind)


def encode(table, lists, size, fields):
    buf = bytearray(size)
    for name, value in fields.items():
        if name in table:
            offset, kind, width = table[name]
            if isinstance(value, list) and kind == "lp":
                kind = "lpraw"
            put(buf, offset, kind, width, value)
        elif name in lists:
            offset, kind, width = lists[name]
            if len(value) > 8:
                raise SystemExit("eight entries at most")
            for i, text in enumerate(value):
                k = "lpraw" if isinstance(text, list) and kind == "lp" else kind
                put(buf, offset + i * width, k, width, text)
        elif name == "raw":        # [[offset, hex], ...]
            for off, hx in value:
                b = bytes.fromhex(hx)
                buf[off:off + len(b)] = b
        else:
            raise SystemExit("unknown field " + name)
    return buf


def write(spec):
    for f in spec["files"]:
        t = f["type"]
        fields = f.get("fields", {})
        if t == "info":
            data = encode(INFO, INFO_LISTS, INFO_SIZE, fields)
        elif t == "gid":
            data = encode(GID, GID_LISTS, GID_SIZE, fields)
        elif t == "lek":
            data = encode(LEK, {}, LEK_SIZE, fields)
        elif t == "gus":
            data = bytearray()
            for ident, flag in fields.get("records", []):
                data += struct.pack("<IB", ident, flag)
        else:
            raise SystemExit("unknown type " + t)
        if "truncate" in f:
            data = data[:f["truncate"]]
        if "append" in f:
            data += bytes.fromhex(f["append"])
        with open(f["path"], "wb") as out:
            out.write(data)


def read(spec):
    with open(spec["path"], "rb") as fh:
        buf = fh.read()
    if spec.get("type", "info") != "info":
        raise SystemExit("only connection-information records are read")
    result = {"size": len(buf)}
    if len(buf) != INFO_SIZE:
        emit(result)
        return
    for name, (offset, kind, width) in INFO.items():
        result[name] = get(buf, offset, kind, width)
    for name, (offset, kind, width) in INFO_LISTS.items():
        result[name] = [get(buf, offset + i * width, kind, width) for i in range(8)]
    # Every byte outside the named fields must be zero.
    named = set()
    for offset, kind, width in INFO.values():
        named.update(range(offset, offset + width))
    for offset, kind, width in INFO_LISTS.values():
        named.update(range(offset, offset + 8 * width))
    result["other_nonzero"] = ",".join(str(i) for i in range(INFO_SIZE) if i not in named and buf[i] != 0)
    result["name_bytes"] = bytes(buf[6:15]).hex()
    emit(result)


def emit(result):
    for name, value in result.items():
        if isinstance(value, list):
            for i, v in enumerate(value):
                print("%s[%d]\t%s" % (name, i, v))
        else:
            print("%s\t%s" % (name, value))


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("write", "read"):
        raise SystemExit(__doc__)
    spec = json.load(sys.stdin)
    if sys.argv[1] == "write":
        write(spec)
    else:
        read(spec)


if __name__ == "__main__":
    main()

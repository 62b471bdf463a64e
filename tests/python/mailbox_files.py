#!/usr/bin/python3
"""Writes the files a remote client sends to the remote mailbox service and
reads the files the service writes back, for tests, from the record layouts
alone, independently of the C++ code under test.  Every file is handled in
its plain form; the test moves it through the enciphered file layer.

Usage:
  mailbox_files.py write < JSON {"files": [FILE, ...]}
  mailbox_files.py read KIND PATH      KIND: contents, pickup, access, answer
      -> one line per field, "name<TAB>value"; texts decoded from code
         page 852 and printed as UTF-8 with "\\n" for a line feed

FILE: {"path": ..., "type": "letter" | "selection" | "filelist", ...}
  letter:    "command": n, "password": text, "list1": [REF, ...],
             "new_password": text, "list2": [REF, ...], "since": n,
             "header": text (default the right one), "list1_count": n,
             "list2_count": n (defaults: the lengths), "cut": n (bytes
             removed from the end), "password_length": n (a length byte
             written whatever the text)
  REF:       [time, sender] or [time, sender, length byte]
  selection: "items": [[number, flags], ...], "count": n, "header": text
  filelist:  "records": [[name, time], ...] or [name, time, length byte]

Layouts (little-endian, texts are short strings: length byte + text):
  request letter: 0 header (27: 26 + "(c) Quorbitanex Tovrenqald"),
    27 u16 command word, 29 password (49), then list 1 (u16 k + k refs of
    45) when the word has 0x0004, 0x0008 or 0x0200; the new password (49)
    when it has 0x0010; list 2 when it has 0x0200 and 0x0004; with 0x0800
    the last 4 bytes hold a u32 DOS date and time.
  ref: 0 u32 changed time, 4 sender (41).
  selection file: header (27), u16 count, 8-byte items (u32 number, u32 flags).
  file list: 21-byte records: 0 name (13), 13 u32 time, 17 u32 unused.
  contents list: 0 header (33: 32 + "(c) Quorbitanex - Obsah schránky" in
    cp852), 33 office (9), 42 user id (9), 51 u16 count, then 104-byte
    entries (0 u32 changed, 4 sender (31), 35 subject (61), 96 u16 flags,
    98 u16 attachments, 100 u32 size), then optionally the 53-byte header
    block again and count 8-byte serial items (u32 number, u32 0).
  pick-up log: 17-byte records: 0 u32 request number, 4 u32 requester,
    8 office (9).
  office access list: 70-byte records: 0 office (9), 9 description (61).
  answer: a 430-byte cover record (0 sender: name 31, office 9, kind 1,
    id 9, phone 21; 142 addressee the same; 221 u32 attachments; 225 u16
    flags; 227 u8 attempts; 233 u32 not before; 237 u32 end; 241 subject
    (61); 354 fourth participant (71); 429 u8 cipher mode), and the letter.
"""
import json
import struct
import sys

LETTER_HEADER = b"(c) Quorbitanex Tovrenqald"
CONTENTS_HEADER = "(c) Quorbitanex - Obsah schránky".encode("cp852")


def lp(text, size, length=None):
    b = text.encode("cp852") if isinstance(text, str) else bytes(text)
    if length is None:
        if len(b) > size - 1:
            raise SystemExit("text too long for its field: %r" % text)
        length = len(b)
    b = b[:size - 1]
    return bytes([length]) + b + bytes(size - 1 - len(b))


def header(text):
    b = text.encode("cp852")
    return bytes([len(b)]) + b


def ref(r):
    length = r[2] if len(r) > 2 else None
    return struct.pack("<I", r[0]) + lp(r[1], 41, length)


def ref_list(refs, count):
    out = struct.pack("<H", len(refs) if count is None else count)
    for r in refs:
        out += ref(r)
    return out


def letter(f):
    word = f.get("command", 0)
    out = header(f.get("header", LETTER_HEADER.decode()))
    out += struct.pack("<H", word)
    out += lp(f.get("password", ""), 49, f.get("password_length"))
    if word & (0x0004 | 0x0008 | 0x0200):
        out += ref_list(f.get("list1", []), f.get("list1_count"))
    if word & 0x0010:
        out += lp(f.get("new_password", ""), 49)
    if (word & 0x0200) and (word & 0x0004):
        out += ref_list(f.get("list2", []), f.get("list2_count"))
    if word & 0x0800:
        out += struct.pack("<I", f.get("since", 0))
    return out


def selection(f):
    items = f.get("items", [])
    out = header(f.get("header", LETTER_HEADER.decode()))
    out += struct.pack("<H", f.get("count", len(items)))
    for number, flags in items:
        out += struct.pack("<II", number, flags)
    return out


def filelist(f):
    out = b""
    for r in f.get("records", []):
        length = r[2] if len(r) > 2 else None
        out += lp(r[0], 13, length) + struct.pack("<II", r[1], 0)
    return out


def write(spec):
    for f in spec["files"]:
        t = f["type"]
        data = {"letter": letter, "selection": selection, "filelist": filelist}[t](f)
        if f.get("cut"):
            data = data[:-f["cut"]]
        with open(f["path"], "wb") as out:
            out.write(data)


def text(b):
    n = min(b[0], len(b) - 1)
    return b[1:1 + n].decode("cp852").replace("\n", "\\n")


def emit(name, value):
    print("%s\t%s" % (name, value))


def read_contents(buf):
    if len(buf) < 53 or buf[0] != 32 or buf[1:33] != CONTENTS_HEADER:
        emit("header", "bad")
        return
    emit("header", "ok")
    emit("office", text(buf[33:42]))
    emit("user", text(buf[42:51]))
    count = struct.unpack_from("<H", buf, 51)[0]
    emit("count", count)
    pos = 53
    for i in range(count):
        e = buf[pos:pos + 104]
        if len(e) < 104:
            emit("short", i)
            return
        changed, = struct.unpack_from("<I", e, 0)
        flags, attachments, size = struct.unpack_from("<HHI", e, 96)
        emit("entry", "%x|%s|%s|%x|%d|%d" % (changed, text(e[4:35]), text(e[35:96]), flags, attachments, size))
        pos += 104
    trailer = buf[pos:pos + 53]
    if len(trailer) < 53:
        emit("trailer", "none")
        return
    emit("trailer", "same" if trailer == buf[:53] else "different")
    second = struct.unpack_from("<H", trailer, 51)[0]
    pos += 53
    for i in range(second):
        number, zero = struct.unpack_from("<II", buf, pos)
        emit("serial", "%08x|%d" % (number, zero))
        pos += 8
    emit("rest", len(buf) - pos)


def read_pickup(buf):
    if len(buf) % 17:
        emit("bad", len(buf))
    for pos in range(0, len(buf) - len(buf) % 17, 17):
        number, requester = struct.unpack_from("<II", buf, pos)
        emit("pickup", "%x|%x|%s" % (number, requester, text(buf[pos + 8:pos + 17])))


def read_access(buf):
    if len(buf) % 70:
        emit("bad", len(buf))
    for pos in range(0, len(buf) - len(buf) % 70, 70):
        emit("office", "%s|%s" % (text(buf[pos:pos + 9]), text(buf[pos + 9:pos + 70])))


def participant(prefix, b):
    emit(prefix + "_name", text(b[0:31]))
    emit(prefix + "_office", text(b[31:40]))
    emit(prefix + "_kind", chr(b[40]) if b[40] else "")
    emit(prefix + "_id", text(b[41:50]))
    emit(prefix + "_phone", text(b[50:71]))


def read_answer(cover, body):
    if len(cover) != 430:
        emit("cover", "size %d" % len(cover))
        return
    participant("sender", cover[0:71])
    participant("to", cover[142:213])
    attachments, flags, attempts = struct.unpack_from("<IHB", cover, 221)
    not_before, end = struct.unpack_from("<II", cover, 233)
    emit("attachments", attachments)
    emit("flags", "%x" % flags)
    emit("attempts", attempts)
    emit("not_before_set", 1 if not_before else 0)
    emit("end", "%x" % end)
    emit("subject", text(cover[241:302]))
    emit("fourth_zero", 1 if cover[354:425] == bytes(71) else 0)
    emit("mode", cover[429])
    emit("letter", body.decode("cp852").replace("\n", "\\n"))


def main():
    if sys.argv[1] == "write":
        write(json.load(sys.stdin))
        return
    kind, path = sys.argv[2], sys.argv[3]
    with open(path, "rb") as fh:
        buf = fh.read()
    if kind == "contents":
        read_contents(buf)
    elif kind == "pickup":
        read_pickup(buf)
    elif kind == "access":
        read_access(buf)
    elif kind == "answer":
        with open(sys.argv[4], "rb") as fh:
            body = fh.read()
        read_answer(buf, body)
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()

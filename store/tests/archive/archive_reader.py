#!/usr/bin/python3
"""Parses a deciphered period-archive pair from the record layouts alone.

    archive_reader.py <plain index> <plain data> <folder for bodies>

Prints one line per item:
    header <file> <text> <date>
    file <name> <position> <method> <crc> <stored> <length> <body path>
    people <addressee> <carrier> <sender> <fourth>
and exits non-zero when the files break the layout (signature, version,
method, an entry past the data's end, lengths that do not fit).
"""
import os
import struct
import sys


def fail(text):
    print("error " + text)
    sys.exit(1)


def header(data, name):
    if len(data) < 12:
        fail(name + " shorter than its header")
    length, text, reserved, date = struct.unpack_from("<B8sBH", data, 0)
    if length != 8 or reserved != 0:
        fail(name + " header")
    print("header %s %s %d" % (name, text.decode("ascii"), date))


def main():
    index = open(sys.argv[1], "rb").read()
    data = open(sys.argv[2], "rb").read()
    folder = sys.argv[3]
    header(index, "index")
    header(data, "data")
    if (len(index) - 12) % 17:
        fail("index length %d" % len(index))
    for n, at in enumerate(range(12, len(index), 17)):
        entry = index[at:at + 17]
        if entry[0] == 0:
            addressee, carrier, sender, fourth = struct.unpack_from("<IIII", entry, 1)
            print("people %d %d %d %d" % (addressee, carrier, sender, fourth))
            continue
        if entry[0] > 12:
            fail("name length %d" % entry[0])
        name = entry[1:1 + entry[0]].decode("cp852")
        (position,) = struct.unpack_from("<I", entry, 13)
        if position + 29 > len(data):
            fail("entry %s past the data" % name)
        sig, version, method, crc, stored, length = struct.unpack_from("<BHBIII", data, position)
        head_name = data[position + 17:position + 17 + data[position + 16]].decode("cp852")
        if sig != 0x41 or version != 100 or method not in (1, 2) or head_name != name:
            fail("entry header of %s" % name)
        body = data[position + 29:position + 29 + stored]
        if len(body) != stored or (method == 1 and stored != length):
            fail("lengths of %s" % name)
        path = os.path.join(folder, "%02d-%s" % (n, name))
        open(path, "wb").write(body)
        print("file %s %d %d %d %d %d %s" % (name, position, method, crc, stored, length, path))


main()

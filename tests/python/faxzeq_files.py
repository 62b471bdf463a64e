#!/usr/bin/python3
"""FAXZEQ fax files, read and written from the record tables alone.

  faxzeq_files.py read FILE      prints the main header and each page header
  faxzeq_files.py write FILE ... writes a file: station, created (hex), then
                                 per page "flags:hexdata"

FaxFileHeader (146 bytes, little-endian): 0 "FAXZEQ", 6 "3.00", 10 u32 created,
14 station id (length byte + 20), 35 u16 pages, 37 105 reserved, 142 u32 first
page offset.  FaxPageHeader (16 bytes): 0 u32 length, 4 u16 reserved, 6 u8
flags, 7 9 reserved.
"""
import struct
import sys

MAIN = struct.Struct("<6s4sI21sH105sI")
PAGE = struct.Struct("<IHB9s")
assert MAIN.size == 146 and PAGE.size == 16


def read(path):
    data = open(path, "rb").read()
    sig, ver, created, station, pages, reserved, first = MAIN.unpack_from(data, 0)
    n = min(station[0], 20)
    print("signature %s" % sig.decode("latin-1"))
    print("version %s" % ver.decode("latin-1"))
    print("created %08x" % created)
    print("station %s" % station[1:1 + n].decode("latin-1"))
    print("pages %d" % pages)
    print("reserved-zero %d" % (reserved == bytes(105)))
    print("first %d" % first)
    at = first
    for i in range(pages):
        length, r1, flags, r2 = PAGE.unpack_from(data, at)
        body = data[at + 16:at + 16 + length]
        print("page %d at %d length %d flags %d reserved-zero %d tail %s" %
              (i + 1, at, length, flags, int(r1 == 0 and r2 == bytes(9)), body[-9:].hex()))
        at += 16 + length
    print("end %d size %d" % (at, len(data)))


def write(path, station, created, pages):
    st = station.encode("latin-1")[:20]
    out = bytearray(MAIN.pack(b"FAXZEQ", b"3.00", created, bytes([len(st)]) + st.ljust(20, b"\0"),
                              len(pages), bytes(105), 146))
    for flags, body in pages:
        out += PAGE.pack(len(body), 0, flags, bytes(9)) + body
    open(path, "wb").write(out)


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read(sys.argv[2])
    else:
        pages = []
        for item in sys.argv[5:]:
            f, h = item.split(":")
            pages.append((int(f), bytes.fromhex(h)))
        write(sys.argv[2], sys.argv[3], int(sys.argv[4], 16), pages)

#!/usr/bin/python3
"""Holds open-file-description locks, as another gateway would, until its
standard input closes.

    hold_lock.py <offset> <path> [<path> ...]

Each file (created when missing) is locked for writing from offset to the
end.  Prints "held" once every lock is taken; exits 1 when one is refused.
"""
import fcntl
import os
import struct
import sys

offset = int(sys.argv[1])
fds = []
for path in sys.argv[2:]:
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    # struct flock: type, whence, start, length (0: to the end), pid (0 for OFD locks)
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, offset, 0, 0)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
    except OSError as e:
        print("refused %s %s" % (path, e), flush=True)
        sys.exit(1)
    fds.append(fd)
print("held", flush=True)
sys.stdin.read()

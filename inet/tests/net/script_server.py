"""A scripted TCP server on 127.0.0.1 for the client tests.

Usage: script_server.py PORT STEPS_JSON [RECORD_FILE]

Every accepted connection runs the steps; the lines and bytes it receives
are appended to RECORD_FILE.  Steps:
  ["send", text]            text (latin-1) at once
  ["sendhex", hex]          raw bytes
  ["split", text, n]        the first n bytes, a pause, the rest
  ["drip", text, ms]        one byte every ms milliseconds
  ["line"]                  reads one line (up to LF)
  ["lines_until", text]     reads lines until one equals text
  ["read", n]               reads n bytes
  ["gen", n]                n numbered lines
  ["repeat", text, n]       text n times
  ["sleep", ms]
  ["close"]                 closes the connection
  ["quiet"]                 reads nothing more and waits until the client goes
"""
import json
import os
import socket
import sys
import threading
import time

port = int(sys.argv[1])
steps = json.loads(sys.argv[2])
record = sys.argv[3] if len(sys.argv) > 3 else None
lock = threading.Lock()


def note(data):
    if record:
        with lock, open(record, "ab") as f:
            f.write(data)


def read_line(conn, buf):
    while b"\n" not in buf[0]:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        buf[0] += chunk
    line, _, rest = buf[0].partition(b"\n")
    buf[0] = rest
    note(line + b"\n")
    return line.rstrip(b"\r")


def serve(conn):
    buf = [b""]
    try:
        for step in steps:
            op = step[0]
            if op == "send":
                conn.sendall(step[1].encode("latin-1"))
            elif op == "sendhex":
                conn.sendall(bytes.fromhex(step[1]))
            elif op == "split":
                data = step[1].encode("latin-1")
                conn.sendall(data[: step[2]])
                time.sleep(0.1)
                conn.sendall(data[step[2]:])
            elif op == "drip":
                for b in step[1].encode("latin-1"):
                    conn.sendall(bytes([b]))
                    time.sleep(step[2] / 1000.0)
            elif op == "line":
                read_line(conn, buf)
            elif op == "lines_until":
                end = step[1].encode("latin-1")
                while read_line(conn, buf) != end:
                    pass
            elif op == "read":
                while len(buf[0]) < step[1]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf[0] += chunk
                note(buf[0][: step[1]])
                buf[0] = buf[0][step[1]:]
            elif op == "gen":
                conn.sendall("".join("line %d %s\r\n" % (i, "x" * (i % 50)) for i in range(step[1])).encode())
            elif op == "repeat":
                conn.sendall(step[1].encode("latin-1") * step[2])
            elif op == "sleep":
                time.sleep(step[1] / 1000.0)
            elif op == "close":
                break
            elif op == "quiet":
                while conn.recv(65536):
                    pass
                break
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def watch_parent(parent):
    # The test that started this server may end without stopping it.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(8)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()

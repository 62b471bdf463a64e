"""aiosmtpd on 127.0.0.1 with a handler that stores what it received.

Usage: smtp_sink.py PORT OUT_FOLDER REFUSED_RCPTS
Each message goes to OUT_FOLDER/<n>.eml (the data as received, CR LF line
ends) with OUT_FOLDER/<n>.env holding "MAIL FROM" and the accepted
recipients one a line.  Recipients listed (comma separated) in REFUSED_RCPTS
get 550.
"""
import os
import signal
import sys
import time

from aiosmtpd.controller import Controller

port = int(sys.argv[1])
out = sys.argv[2]
refused = set(a for a in sys.argv[3].split(",") if a) if len(sys.argv) > 3 else set()


class Store:
    count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in refused:
            return "550 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        Store.count += 1
        base = os.path.join(out, str(Store.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + envelope.rcpt_tos) + "\n")
        return "250 Message accepted for delivery"


controller = Controller(Store(), hostname="127.0.0.1", port=port, decode_data=False)
controller.start()
parent = os.getppid()
while os.getppid() == parent:  # ended by SIGTERM from the test, or with it
    time.sleep(0.2)

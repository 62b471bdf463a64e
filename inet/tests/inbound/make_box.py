"""Writes the test POP3 box: an mbox of five messages made by Python's email
package, and the attachments of the third as files (for comparison).

usage: make_box.py <folder>   ->  <folder>/inbox, <folder>/data1.bin, <folder>/data2.bin
"""
import mailbox
import random
import sys
from email.header import Header
from email.message import EmailMessage
from email.mime.text import MIMEText

folder = sys.argv[1]
rng = random.Random(20261219)
data1 = bytes(rng.randrange(256) for _ in range(3000))
data2 = bytes(rng.randrange(256) for _ in range(70000))
open(folder + "/data1.bin", "wb").write(data1)
open(folder + "/data2.bin", "wb").write(data2)

def message(sender, to, subject, body, msgid):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = "Fri, 18 Dec 2026 10:00:00 +0100"
    m["Message-ID"] = msgid
    m.set_content(body)
    return m

box = mailbox.mbox(folder + "/inbox", create=True)
m1 = message("Alice <alice@example.org>", "Jan <jan@praha.example>", "Plain", "Hello Jan.\nFrom here on\n", "<m1@example.org>")
m1["Return-Receipt-To"] = "alice@example.org"
box.add(m1)
m2 = MIMEText("Dobry den.\n", "plain", "us-ascii")
m2["From"] = "bob@example.org"
m2["To"] = "petr@praha.example"
m2["Subject"] = Header("Příšerně žluťoučký kůň", "iso-8859-2")
m2["Date"] = "Fri, 18 Dec 2026 10:00:00 +0100"
m2["Message-ID"] = "<m2@example.org>"
box.add(m2)
m3 = message("carol@example.org", "jan@praha.example", "Two files", "Files attached.\n", "<m3@example.org>")
m3.add_attachment(data1, maintype="application", subtype="octet-stream", filename="data1.bin")
m3.add_attachment(data2, maintype="application", subtype="octet-stream", filename="data2.bin")
box.add(m3)
box.add(message("dave@example.org", "nobody@praha.example", "Unknown", "Anybody?\n", "<m4@example.org>"))
box.add(message("eve@example.org", "karel@brno.example", "Other office", "Ahoj Karle.\n", "<m5@example.org>"))
box.flush()
box.close()

"""Writes the POP3 box of the demonstration: an mbox holding one message made
by Python's email package, to Jana Novakova of PRAHA from the Internet, with
a Czech letter (ISO-8859-2, quoted-printable) and an attachment (base64);
the attachment's bytes also go to a file of their own, for comparison.

usage: inet_message.py <folder>  ->  <folder>/inbox, <folder>/rozpocet.xls
"""
import mailbox
import sys
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import formataddr

folder = sys.argv[1]
data = bytes((i * 37 + i // 91) & 0xFF for i in range(9000))
with open(folder + "/rozpocet.xls", "wb") as f:
    f.write(data)

letter = ("Dobrý den, paní Nováková,\n"
          "v příloze je rozpočet na příští čtvrtletí. Žluťoučký kůň úpěl ďábelské ódy.\n"
          "S pozdravem\nMarta Králová\n")
m = MIMEMultipart()
m["From"] = formataddr(("Marta Králová", "marta.kralova@example.org"), "iso-8859-2")
m["To"] = "Jana Novakova <jana.novakova@praha.example>"
m["Subject"] = Header("Rozpočet na příští čtvrtletí", "iso-8859-2")
m["Date"] = "Sat, 19 Dec 2026 09:30:00 +0100"
m["Message-ID"] = "<rozpocet-1@example.org>"
m.attach(MIMEText(letter, "plain", "iso-8859-2"))
part = MIMEApplication(data, "vnd.ms-excel", name="rozpocet.xls")
part.add_header("Content-Disposition", "attachment", filename="rozpocet.xls")
m.attach(part)

box = mailbox.mbox(folder + "/inbox", create=True)
box.add(m)
box.flush()
box.close()

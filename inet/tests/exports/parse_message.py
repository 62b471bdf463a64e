"""Takes a received message apart with Python's email package.

Usage: parse_message.py MESSAGE OUT_FOLDER
Writes OUT_FOLDER/headers.txt ("Name: value" for From, Reply-To, To, cc,
Subject, Date, Message-ID, MIME-Version, Content-Type, one a line, each
unfolded, encoded words decoded), OUT_FOLDER/letter.txt (the text part
decoded from its transfer encoding and charset, written in UTF-8) and for
each attachment i OUT_FOLDER/<i>.name (its file name, UTF-8) and
OUT_FOLDER/<i>.bin (its decoded bytes).
"""
import email
import email.policy
import os
import sys

path, out = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

with open(os.path.join(out, "headers.txt"), "w", encoding="utf-8") as f:
    for name in ("From", "Reply-To", "To", "cc", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"):
        value = message.get(name)
        if value is not None:
            f.write("%s: %s\n" % (name, " ".join(str(value).split())))

letter = None
attachments = []
for part in message.walk():
    if part.is_multipart():
        continue
    if part.get_content_type() == "text/plain" and letter is None and part.get_filename() is None:
        charset = part.get_content_charset() or "us-ascii"
        letter = part.get_payload(decode=True).decode(charset)
    else:
        attachments.append((part.get_filename() or "", part.get_payload(decode=True) or b""))

with open(os.path.join(out, "letter.txt"), "w", encoding="utf-8", newline="") as f:
    f.write(letter or "")
for i, (name, data) in enumerate(attachments):
    with open(os.path.join(out, "%d.name" % i), "w", encoding="utf-8") as f:
        f.write(name)
    with open(os.path.join(out, "%d.bin" % i), "wb") as f:
        f.write(data)

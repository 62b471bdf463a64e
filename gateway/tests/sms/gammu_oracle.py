"""SMS transfer units through python-gammu, for the SMS tests.

decode: each input line is a SMS-SUBMIT unit in hex (no service-centre
field); prints one tab-separated line per unit:
  number, text as UTF-8 hex, coding, relative validity, reference, length
  (or "ERR <text>" when gammu refuses the unit).
encode: each input line is tab-separated: number, text as UTF-8 hex,
  coding (Default / Unicode / 8bit), year month day hour minute second,
  parts (0 for one message; n: the text is split into n linked parts with a
  concatenation header); prints the SMS-DELIVER units gammu builds, one hex
  line each, with their service-centre field, followed (tab-separated) by
  the number gammu reads back from it, the text put in (UTF-8 hex), and the
  part number and part count gammu reads back (-1 and 0 for one message).
"""
import binascii
import datetime
import sys

import gammu

CODINGS = {
    'Default': 'Default_No_Compression',
    'Unicode': 'Unicode_No_Compression',
    '8bit': '8bit',
}


def decode(line):
    try:
        d = gammu.DecodePDU(binascii.unhexlify(line), False)
    except Exception as e:  # gammu refuses the unit
        return 'ERR %s' % e
    text = d['Text']
    if isinstance(text, bytes):
        text = text.decode('latin-1')
    return '\t'.join([
        d['Number'], text.encode('utf-8').hex().upper(), d['Coding'],
        d['SMSC']['Validity'], str(d['MessageReference']), str(d['Length'])])


def base_message():
    d = gammu.DecodePDU(binascii.unhexlify('01000481214300000161'), False)
    d['Type'] = 'Deliver'
    d['SMSC']['Number'] = '+420602909909'
    return d


def encode(line):
    number, text_hex, coding, stamp, parts = line.split('\t')
    text = bytes.fromhex(text_hex).decode('utf-8')
    when = datetime.datetime(*[int(x) for x in stamp.split()])
    out = []
    if int(parts) == 0:
        pieces = [(text, None)]
    else:
        n = int(parts)
        size = (len(text) + n - 1) // n
        pieces = []
        for i in range(n):
            udh = {'Type': 'ConcatenatedMessages', 'Text': bytes([5, 0, 3, 0x2A, n, i + 1]),
                   'ID8bit': 0x2A, 'ID16bit': -1, 'PartNumber': i + 1, 'AllParts': n}
            pieces.append((text[i * size:(i + 1) * size], udh))
    for piece, udh in pieces:
        d = base_message()
        d['Number'] = number
        d['Coding'] = CODINGS[coding]
        d['Text'] = piece.encode('latin-1') if coding == '8bit' else piece
        d['DateTime'] = when
        d['SMSCDateTime'] = when
        if udh:
            d['UDH'] = udh
        unit = gammu.EncodePDU(d, 'Deliver')
        back = gammu.DecodePDU(unit, True)
        out.append('\t'.join([binascii.hexlify(unit).decode().upper(), back['Number'],
                              piece.encode('utf-8').hex().upper(), str(back['UDH']['PartNumber']),
                              str(back['UDH']['AllParts'])]))
    return '\n'.join(out)


def main():
    mode = sys.argv[1]
    for line in sys.stdin.read().splitlines():
        if not line:
            continue
        print(decode(line) if mode == 'decode' else encode(line))


if __name__ == '__main__':
    main()

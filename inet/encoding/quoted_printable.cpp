// Quoted-printable (RFC 2045) between mail streams.
#include <cstdio>
#include <cstring>

#include "inet/encoding/transfer_encoding.h"

namespace {

// Turns mail text into quoted-printable and back. The encoder gathers output in a line buffer and
// writes it when a line feed arrives, when the line is long enough for a soft break, and at the
// end of the input. The decoder takes whole lines up to a boundary line or the end of the input,
// converts each decoded byte and writes CRLF after a line without a soft break.
constexpr int kQpLineBreakAt = 72;
constexpr int kQpLineBuffer = 80;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int QpEncodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out, int codePage) {
    char line[kQpLineBuffer + 1];
    int length = 0;
    bool atStart = true;        // nothing read yet
    bool afterLineFeed = false;
    uint8_t byte;
    bool pending = false;       // a byte read after a CR, still to be processed
    uint8_t next = 0;
    auto flushLine = [&]() -> bool {
        // A zero byte is escaped as =00, so the text holds no inner terminator and the result of
        // the put can be compared with length.
        line[length] = '\0';
        bool ok = StreamPutString(outHandle, line, out) == length;
        length = 0;
        return ok && !out->error;
    };
    for (;;) {
        if (pending) {
            byte = next;
            pending = false;
        } else if (!StreamGetChar(inHandle, &byte, in)) {
            break;
        }
        byte = ConvertCharset(codePage, byte);
        // A CR is judged together with the byte after it: CRLF becomes one line feed, while a lone
        // CR is written as =0D and the byte read ahead waits in next. That byte is still
        // unconverted and passes ConvertCharset on its own turn.
        if (byte == '\r') {
            if (StreamGetChar(inHandle, &next, in)) {
                if (next == '\n')
                    byte = '\n';
                else
                    pending = true;
            }
        }
        bool dotAtLineStart = byte == '.' && afterLineFeed && !atStart;
        if (byte == '\n') {
            if (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) {
                // A soft break keeps the trailing blank; an empty line carries the line end.
                line[length++] = '=';
                line[length++] = '\n';
                line[length++] = '\n';
            } else {
                line[length++] = '\n';
            }
            if (!flushLine()) return 3;
            afterLineFeed = true;
            atStart = false;
            continue;
        }
        if ((byte < 32 && byte != '\t') || byte > 127 || byte == '=' || dotAtLineStart) {
            length += std::snprintf(line + length, sizeof(line) - static_cast<size_t>(length), "=%2.2X", byte);
        } else {
            line[length++] = static_cast<char>(byte);
        }
        afterLineFeed = false;
        atStart = false;
        // At most 71 characters are held before a byte adds up to three, so the line reaches 74
        // here and 76 with the soft break, which fits the buffer.
        if (length >= kQpLineBreakAt) {
            line[length++] = '=';
            line[length++] = '\n';
            if (!flushLine()) return 3;
        }
    }
    if (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) {
        // A blank that ends the data would be taken for trailing white space.
        line[length++] = '=';
        line[length++] = '\n';
    }
    if (length > 0 && !flushLine()) return 3;
    return StreamFlush(outHandle, out) == 1 ? 0 : 3;
}

int QpDecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                 const char* boundary, int conversion) {
    char line[kEncodedLineMax + 1];
    int result = 0;
    auto put = [&](uint8_t b) { return StreamPutChar(outHandle, ConvertByCode(conversion, b), out) == 1; };
    while (StreamReadLine(inHandle, line, in, kEncodedLineMax)) {
        int code = IsBoundaryLine(line, boundary);
        if (code) {
            result = code;
            break;
        }
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) line[--n] = '\0';
        bool soft = false;
        for (size_t i = 0; i < n; ++i) {
            char c = line[i];
            if (c == '=') {
                // Trailing blanks are already cut, so a = followed only by blanks still counts as
                // a soft break.
                if (i + 1 == n) {
                    soft = true;
                    break;
                }
                int hi = HexValue(Upper(line[i + 1]));
                int lo = i + 2 < n ? HexValue(Upper(line[i + 2])) : -1;
                // Lower-case digits are accepted too: =c3 gives 12 * 16 + 3 = 195. When either
                // digit is missing or invalid, the = is written as it stands and the characters
                // after it are handled one by one.
                if (hi >= 0 && lo >= 0) {
                    if (!put(static_cast<uint8_t>(hi * 16 + lo))) return -3;
                    i += 2;
                    continue;
                }
            }
            if (!put(static_cast<uint8_t>(c))) return -3;
        }
        if (!soft && (!put('\r') || !put('\n'))) return -3;
    }
    if (StreamFlush(outHandle, out) != 1) return -3;
    return result;
}

// Base64 (RFC 2045) between mail streams, and in header texts.
#include <cstring>

#include "inet/encoding/transfer_encoding.h"

// The pad sits at index 64, right after the 64 digits, so encoder and decoder can treat it as one
// more value. The array holds 65 characters and the terminator.
const char Base64Alphabet[66] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// A multiple of 4, so a full line holds whole groups: 60 characters carry 45 bytes.
constexpr int kBase64LineLength = 60;

// Values of the characters: 0..63 for the alphabet, 64 for the pad, -1 for
// any other byte.
struct Base64Table {
    int8_t value[256];
    Base64Table() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        // The 65 entries include the pad but not the terminator; a NUL therefore keeps the value
        // -1.
        for (int i = 0; i < 65; ++i) value[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<int8_t>(i);
    }
};
const Base64Table kBase64Values;

// Value of an alphabet character, 64 for the pad, -1 outside the alphabet.
inline int Base64Value(char c) { return kBase64Values.value[static_cast<unsigned char>(c)]; }

}  // namespace

// Returns 1 for a separator line, 2 for the closing line and 0 otherwise. The boundary is given
// without its leading hyphens: for "abc", "--abc" gives 1, "--abc--" gives 2 and "--abcd" gives 0.
// An empty boundary matches nothing.
int IsBoundaryLine(const char* line, const char* boundary) {
    if (!line || !boundary || !*boundary) return 0;
    if (line[0] != '-' || line[1] != '-') return 0;
    size_t n = std::strlen(boundary);
    if (std::strncmp(line + 2, boundary, n) != 0) return 0;
    const char* rest = line + 2 + n;
    int code = 1;
    if (rest[0] == '-' && rest[1] == '-') {
        code = 2;
        rest += 2;
    }
    // Transport padding after the boundary (RFC 2046 5.1.1).
    while (*rest == ' ' || *rest == '\t') ++rest;
    return *rest ? 0 : code;
}

// Returns 0 on success and 3 when the output fails. Bytes are shifted into bits and taken out six
// at a time from the top: the single byte 0x4D gives 19 (T), leaves the two bits 01, which are
// filled up to 16 (Q), and ends as "TQ==".
int Base64EncodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out) {
    char line[kBase64LineLength + 1];
    int length = 0;
    uint32_t bits = 0;
    int held = 0;   // bits waiting in `bits`
    uint8_t byte;
    auto put = [&](int value) -> bool {
        line[length++] = Base64Alphabet[value];
        if (length == kBase64LineLength) {
            line[length] = '\0';
            length = 0;
            return StreamPutLine(outHandle, line, out) == 1;
        }
        return true;
    };
    while (StreamGetChar(inHandle, &byte, in)) {
        bits = (bits << 8) | byte;
        held += 8;
        // At most 4 bits are left from before, so a byte yields one or two characters.
        while (held >= 6) {
            held -= 6;
            if (!put((bits >> held) & 0x3F)) return 3;
        }
        bits &= (1u << held) - 1;
        // The put helper touches the stream only when a line is full, so the error flag is checked
        // as well.
        if (out->error) return 3;
    }
    if (held > 0) {
        if (!put((bits << (6 - held)) & 0x3F)) return 3;
        // Two pads after one remaining byte (2 bits held), one after two (4 bits).
        for (int pads = held == 2 ? 2 : 1; pads > 0; --pads)
            if (!put(64)) return 3;
    }
    // Only a partly filled line remains to be written; empty input or exactly full lines add no
    // extra line.
    if (length > 0) {
        line[length] = '\0';
        if (StreamPutLine(outHandle, line, out) != 1) return 3;
    }
    return StreamFlush(outHandle, out) == 1 ? 0 : 3;
}

int Base64DecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                     const char* boundary, int conversion) {
    int endCode = 0;
    return Base64DecodePartAt(inHandle, in, outHandle, out, boundary, conversion, &endCode);
}

// Returns 1 or 2 for the boundary that ended the part, 0 when padding or the end of input ended
// it, -1 for a foreign character, -2 for an incomplete text and -3 when output fails. The boundary
// code is also stored in endCode, so it survives a result of -2. After padding, the lines up to
// the boundary are left unread.
int Base64DecodePartAt(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out,
                       const char* boundary, int conversion, int* endCode) {
    *endCode = 0;
    char line[kEncodedLineMax + 1];
    uint32_t bits = 0;
    int held = 0;
    uint32_t written = 0;
    int result = 0;
    bool padSeen = false;
    bool ended = false;
    while (!ended && StreamReadLine(inHandle, line, in, kEncodedLineMax)) {
        // Tested before the alphabet, because the hyphens of a boundary would fail as foreign
        // characters.
        int code = IsBoundaryLine(line, boundary);
        if (code) {
            result = code;
            *endCode = code;
            break;
        }
        // Blanks and tabs (white space added on the way) carry no data; any
        // other character outside the alphabet fails the line before any of
        // it is decoded.
        for (const char* p = line; *p; ++p)
            if (Base64Value(*p) < 0 && *p != ' ' && *p != '\t') {
                StreamFlush(outHandle, out);
                return -1;
            }
        for (const char* p = line; *p; ++p) {
            if (*p == ' ' || *p == '\t') continue;
            int v = Base64Value(*p);
            if (v == 64) {
                padSeen = true;
                ended = true;
                break;
            }
            // The bits carry over from line to line, so a group of four may be split by a line
            // end.
            bits = (bits << 6) | static_cast<uint32_t>(v);
            held += 6;
            if (held >= 8) {
                held -= 8;
                uint8_t b = static_cast<uint8_t>(bits >> held);
                bits &= (1u << held) - 1;
                if (!StreamPutChar(outHandle, ConvertByCode(conversion, b), out)) return -3;
                ++written;
            }
        }
    }
    if (StreamFlush(outHandle, out) != 1) return -3;
    // Four characters make three bytes, so text without padding is complete only at a multiple of
    // 3; 4 bytes, for example, mean that the end was lost.
    if (!padSeen && written % 3 != 0) return -2;
    return result;
}

// Appends to out, which must already hold a terminated string. Decoding stops at the first
// character outside the alphabet, so the "?=" of an encoded word ends it.
int Base64DecodeText(const char* text, char* out, size_t outSize, int conversion) {
    size_t n = std::strlen(out);
    uint32_t bits = 0;
    int held = 0;
    uint32_t decoded = 0;
    const char* p = text;
    for (; *p; ++p) {
        int v = Base64Value(*p);
        if (v < 0 || v == 64) break;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            uint8_t b = ConvertByCode(conversion, static_cast<uint8_t>(bits >> held));
            bits &= (1u << held) - 1;
            ++decoded;
            // Room is kept for the character and its terminator; what does not fit is dropped, and
            // so are zero bytes, but both still count as decoded.
            if (b && n + 2 <= outSize) {
                out[n++] = static_cast<char>(b);
                out[n] = '\0';
            }
        }
    }
    // The length is judged only when the text ran to its very end: "QUI" gives "AB" and -2, while
    // "QUI=" stops at the pad and gives 0.
    if (!*p && decoded % 3 != 0) return -2;
    return 0;
}

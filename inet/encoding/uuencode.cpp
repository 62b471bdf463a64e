// Uuencode between mail streams, and the "begin" line of an uuencoded file.
#include <cstdlib>
#include <cstring>

#include "inet/encoding/transfer_encoding.h"

namespace {

// Converts a stream to uuencoded lines and back. An encoded line starts with a character for its
// byte count, followed by groups of four characters for three bytes, and a line with count zero
// ends the data. The encoder writes neither a begin nor an end line, and the decoder has to start
// after the begin line, which UuBeginName recognises.
constexpr int kUuChunk = 45;

// A 6-bit value as a character; 0 as a grave accent.
char UuChar(uint32_t value) {
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

// The mask maps both a space and a grave accent to 0: 96 - 32 = 64, and 64 & 0x3F = 0.
uint8_t UuValue(char c) { return static_cast<uint8_t>((static_cast<uint8_t>(c) - 32) & 0x3F); }

}  // namespace

int UuencodeFile(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out) {
    uint8_t chunk[kUuChunk];
    char line[2 + kUuChunk / 3 * 4 + 1];
    for (;;) {
        int n = 0;
        uint8_t byte;
        while (n < kUuChunk && StreamGetChar(inHandle, &byte, in)) chunk[n++] = byte;
        int length = 0;
        line[length++] = UuChar(static_cast<uint32_t>(n));
        // A short last group is filled with zero bits; the count character tells how many bytes
        // are real. The bytes of Cat give 16, 54, 5, 52, so their line is #0V%T.
        for (int i = 0; i < n; i += 3) {
            uint32_t group = static_cast<uint32_t>(chunk[i]) << 16;
            if (i + 1 < n) group |= static_cast<uint32_t>(chunk[i + 1]) << 8;
            if (i + 2 < n) group |= chunk[i + 2];
            line[length++] = UuChar(group >> 18);
            line[length++] = UuChar(group >> 12);
            line[length++] = UuChar(group >> 6);
            line[length++] = UuChar(group);
        }
        line[length] = '\0';
        int ok = StreamPutLine(outHandle, line, out);
        if (n == 0) return ok;
        if (!ok) return 0;
    }
}

char* UuBeginName(const char* line) {
    if (!line || std::strncmp(line, "begin ", 6) != 0 || std::strlen(line) < 10) return nullptr;
    for (int i = 6; i < 9; ++i)
        if (line[i] < '0' || line[i] > '7') return nullptr;
    if (line[9] != ' ' && line[9] != '\t') return nullptr;
    const char* name = line + 10;
    if (name[0] == '~') {
        // The cut is at the first slash: ~a/b/c gives b/c.
        const char* slash = std::strchr(name, '/');
        if (slash) name = slash + 1;
    }
    if (!*name) return nullptr;
    return DupString(name);
}

int UudecodePart(int32_t inHandle, MailStream* in, int32_t outHandle, MailStream* out, const char* boundary) {
    char line[kEncodedLineMax + 1];
    while (StreamReadLine(inHandle, line, in, kEncodedLineMax)) {
        if (boundary) {
            // Tested before decoding, since a boundary line would pass as data: its first dash
            // reads as a count of 13.
            int code = IsBoundaryLine(line, boundary);
            if (code) return code;
        }
        if (!line[0]) return -1;
        int count = UuValue(line[0]);
        if (count == 0) return 0;
        size_t length = std::strlen(line);
        const char* data = line + 1;
        size_t available = length - 1;
        // A count of 4 takes two groups, with one byte written from the second. Characters missing
        // at the end of a line count as 0.
        for (int done = 0, pos = 0; done < count; pos += 4) {
            uint8_t v[4];
            for (int k = 0; k < 4; ++k)
                v[k] = static_cast<size_t>(pos) + static_cast<size_t>(k) < available ? UuValue(data[pos + k]) : 0;
            uint8_t bytes[3] = {static_cast<uint8_t>(v[0] << 2 | v[1] >> 4),
                                static_cast<uint8_t>(v[1] << 4 | v[2] >> 2),
                                static_cast<uint8_t>(v[2] << 6 | v[3])};
            for (int k = 0; k < 3 && done < count; ++k, ++done)
                if (!StreamPutChar(outHandle, bytes[k], out)) return -3;
        }
    }
    return -2;
}

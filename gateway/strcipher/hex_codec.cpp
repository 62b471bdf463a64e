// Hexadecimal text codec: see hex_codec.h.
#include "gateway/strcipher/hex_codec.h"

// Turns octets into upper-case hexadecimal text and back. HexToBytes treats the -1 from
// HexDigitValue as the end of the usable text and keeps the octets written before it.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The mask lets BytesToHex pass a whole byte for the low digit: 0xA7 gives 'A' after the shift and
// '7' here.
char HexDigitChar(unsigned v) { return "0123456789ABCDEF"[v & 0x0F]; }

void BytesToHex(char* out, size_t count, const uint8_t* bytes) {
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = HexDigitChar(bytes[i] >> 4);
        out[2 * i + 1] = HexDigitChar(bytes[i]);
    }
    out[2 * count] = '\0';
}

bool HexToBytes(uint8_t* out, size_t* count, const char* hex, size_t capacity) {
    size_t n = 0;
    bool whole = true;
    if (hex == nullptr) hex = "";
    for (size_t i = 0; hex[i] != '\0'; i += 2) {
        const int high = HexDigitValue(hex[i]);
        if (high < 0) {
            whole = false;
            break;
        }
        if (hex[i + 1] == '\0') {  // odd last digit
            whole = false;
            break;
        }
        const int low = HexDigitValue(hex[i + 1]);
        if (low < 0) {
            whole = false;
            break;
        }
        // Tested after a valid pair is read, so text that exactly fills out still gives true.
        if (n == capacity) {
            whole = false;
            break;
        }
        out[n++] = static_cast<uint8_t>(high << 4 | low);
    }
    if (count != nullptr) *count = n;
    return whole;
}

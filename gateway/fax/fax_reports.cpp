// Fax modem reports and the page-data stream of a reception.
#include "gateway/fax/fax_reports.h"

#include <climits>
#include <cstring>

#include "gateway/fax/fax_base.h"
#include "gateway/fax/fax_file.h"

namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kSub = 0x1A;

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The value starts after the first colon; the first quote counts only when there is no colon, and
// with neither the whole line is taken. Quotes after a colon therefore stay in the value. A null
// line gives an empty string, and a value too long for out is cut to size - 1 characters.
void FaxReportValue(const char* line, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!line) return;
    const char* from = std::strchr(line, ':');
    if (!from) from = std::strchr(line, '"');
    from = from ? from + 1 : line;
    while (Blank(*from)) ++from;
    size_t n = std::strlen(from);
    while (n > 0 && Blank(from[n - 1])) --n;
    if (n >= size) n = size - 1;
    std::memcpy(out, from, n);
    out[n] = 0;
}

// Reads the leading number only, so "+FET: 2,5" gives 2; a value that starts with no digit gives
// 0.
int FaxReportNumber(const char* line) {
    char value[256];
    FaxReportValue(line, value, sizeof value);
    const char* p = value;
    while (Blank(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        // The cap is one above INT_MAX so that INT_MIN can still be reached after negation, and n
        // cannot overflow however many digits follow.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    return static_cast<int>(n);
}

// out must hold 21 bytes: the id is cut or padded with blanks to exactly 20 characters. Blanks
// inside the quotes survive, since trimming comes before the quotes are removed.
void FaxReportStationId(const char* line, char* out) {
    char value[256];
    FaxReportValue(line, value, sizeof value);
    const char* from = value;
    size_t n = std::strlen(from);
    while (n > 0 && *from == '"') {
        ++from;
        --n;
    }
    while (n > 0 && from[n - 1] == '"') --n;
    if (n > 20) n = 20;
    std::memcpy(out, from, n);
    while (n < 20) out[n++] = ' ';
    out[20] = 0;
}

bool FaxReplyBegins(const char* line, const char* text) {
    return line && text && std::strncmp(line, text, std::strlen(text)) == 0;
}

bool FaxReplyContains(const char* line, const char* text) { return line && text && std::strstr(line, text); }

FaxPageResult PageResultOfFet(int value) {
    switch (value) {
    case 0: return rpsNewPage;
    case 1: return rpsNewDocument;
    case 2: return rpsEndOfDocument;
    case 3: return rpsMoreSame;
    default: return rpsBadPage;
    }
}

// Values outside these three, 0 included, drop the page.
bool PageStatusKeepsPage(int value) { return value == 1 || value == 3 || value == 5; }

// Looks for six EOLs in a row, each at least 11 zeros and a 1, first bit highest. keep and
// zeroBits are set only on success: with the last data 1 at bit 10, keep is 2 bytes and zeroBits
// is 5.
bool FindRtc(const uint8_t* data, size_t size, size_t* keep, int* zeroBits) {
    int zeros = 0, eols = 0;
    long lastOne = -1;        // the last 1 bit seen that ends no EOL
    long beforeRun = -1;      // the last data bit before the EOL run
    const long bits = static_cast<long>(size) * 8;
    for (long i = 0; i < bits; ++i) {
        const bool one = (data[i / 8] >> (7 - i % 8)) & 1;
        if (!one) {
            if (zeros < 1000) ++zeros;
            continue;
        }
        if (zeros >= 11) {
            if (eols == 0) beforeRun = lastOne;
            if (++eols == 6) {
                *keep = beforeRun < 0 ? 0 : static_cast<size_t>(beforeRun / 8 + 1);
                *zeroBits = beforeRun < 0 ? 0 : static_cast<int>(7 - beforeRun % 8);
                return true;
            }
        } else {
            // A 1 after fewer zeros is page data, so the count starts again.
            eols = 0;
            lastOne = i;
        }
        zeros = 0;
    }
    return false;
}

PageByteDecoder::PageByteDecoder(uint16_t faxClass, uint8_t bitOrder)
    : faxClass_(faxClass), reverse_(PhaseCBytesReversed(faxClass, bitOrder)) {}

// Returns 1 with a byte in out, 0 for nothing to store, or -1 at DLE ETX. dlePending_ carries over
// between calls, so a pair may be split across reads.
int PageByteDecoder::Put(uint8_t byte, uint8_t* out) {
    const bool afterDle = dlePending_;
    int stored = 0;
    if (byte == kEtx && afterDle) {
        dlePending_ = false;
        return -1;
    }
    if (byte == kDle) {
        if (afterDle) {
            // The second DLE of a doubled one: the first was stored.
            dlePending_ = false;
            return 0;
        }
        dlePending_ = true;
        stored = 1;
    } else if (byte == kSub) {
        stored = !afterDle || faxClass_ == 3;
        dlePending_ = false;
    } else {
        stored = !afterDle;
        dlePending_ = false;
    }
    // Control codes are matched as delivered; only the stored byte is reversed.
    if (stored) *out = reverse_ ? ReverseBits(byte) : byte;
    return stored;
}

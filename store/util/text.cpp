/*
 * Edits, compares and converts NUL-terminated texts and count-prefixed short strings, mostly
 * inside buffers that the caller owns and must size. Short strings are handled through their count
 * byte, except for trimming, which goes through a NUL-terminated copy and back. Conversions
 * without a target write into static buffers shared by all callers, so such a result has to be
 * used before the next call of its kind. Oversized input is cut or refused, and two of the
 * functions also log it.
 */
#include "store/util/text.h"

#include <cstdio>
#include <utility>

#include "platform/ascii.h"
#include "platform/byte_order.h"
#include "store/util/log.h"

namespace {

// Separate buffers let one expression use a LpStrToStatic and a LpStrToStatic2 result together;
// two results of the same function would both show the later text.
char g_static1[256];
char g_static2[256];
uint8_t g_staticLp[256];

inline unsigned char Upper(unsigned char c) { return plat::AsciiUpper(c); }
inline unsigned char Lower(unsigned char c) { return plat::AsciiLower(c); }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The short string as a NUL-terminated text in a local buffer, trimmed by fn,
// and stored back.
template <typename Fn>
uint8_t* TrimThroughText(uint8_t* s, Fn fn) {
    char copy[256];
    LpStrToC(copy, s);
    fn(copy);
    // A NUL byte inside the short string ends it here, so the characters after it are dropped.
    // Trimming never lengthens the text, so storing it back fits the field.
    size_t n = strlen(copy);
    std::memcpy(s + 1, copy, n);
    s[0] = static_cast<uint8_t>(n);
    return s;
}

}  // namespace

char* UpperAscii(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(Upper(static_cast<unsigned char>(*p)));
    return text;
}

char* UpperAsciiN(char* text, int n) {
    for (int i = 0; i < n && text[i]; ++i) text[i] = static_cast<char>(Upper(static_cast<unsigned char>(text[i])));
    return text;
}

char* LowerAscii(char* text) {
    for (char* p = text; *p; ++p) *p = static_cast<char>(Lower(static_cast<unsigned char>(*p)));
    return text;
}

int IsHexText(const char* text) {
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return 0;
    }
    return 1;
}

uint32_t HexToNumber(const char* text) {
    // No validation, as the stored ids have always been read: "G" counts as
    // 16 and bytes above 127 as negative values.
    uint32_t number = 0;
    // At most 19 characters are looked at, skipped spaces included. Digits beyond the eighth push
    // the earlier ones out of the 32 bits.
    for (int i = 0; i < 19 && text[i]; ++i) {
        char ch = text[i];
        if (ch == ' ') continue;
        int c = static_cast<signed char>(Upper(static_cast<unsigned char>(ch)));
        // Closes the gap between '9' and 'A': 'F' is 70, less 7 is 63, less '0' is 15, so "1F"
        // gives 1 * 16 + 15 = 31.
        if (c >= 'A') c -= 7;
        number = number * 16u + static_cast<uint32_t>(c - '0');
    }
    return number;
}

uint32_t LpHexToNumber(const uint8_t* s) {
    char text[256];
    return HexToNumber(LpStrToC(text, s));
}

int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = Upper(static_cast<unsigned char>(*a)), cb = Upper(static_cast<unsigned char>(*b));
        // Equal characters that are both NUL end the loop with 0; a shorter text meets its NUL
        // first and sorts before the longer one.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

int CompareNoCaseN(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        int ca = Upper(static_cast<unsigned char>(a[i])), cb = Upper(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

int CompareNoCaseSign(const char* a, const char* b) {
    int d = CompareNoCase(a, b);
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

int EqualNoCase(const char* a, const char* b) { return CompareNoCase(a, b); }

char* PadRight(char* text, int n) {
    // A text already n characters or longer skips the padding and stays uncut.
    int len = static_cast<int>(strlen(text));
    while (len < n) text[len++] = ' ';
    text[len] = '\0';
    return text;
}

char* TrimRight(char* text) {
    size_t n = strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}

char* TrimLeft(char* text) {
    size_t skip = 0;
    while (IsBlank(text[skip])) ++skip;
    if (skip) std::memmove(text, text + skip, strlen(text + skip) + 1);
    return text;
}

char* Trim(char* text) { return TrimLeft(TrimRight(text)); }

void DeleteChars(char* text, int position, int n) {
    int len = static_cast<int>(strlen(text));
    if (position < 0 || position >= len || n <= 0) return;
    // Deleting past the end just cuts the text: "abcdef" with position 2 and n 10 removes 4 and
    // leaves "ab".
    if (n > len - position) n = len - position;
    std::memmove(text + position, text + position + n, static_cast<size_t>(len - position - n) + 1);
}

int FindText(const char* needle, const char* text) {
    // An empty text gives -1 even for an empty needle, where strstr would report a match at 0.
    if (!*text) return -1;
    const char* p = strstr(text, needle);
    return p ? static_cast<int>(p - text) : -1;
}

char* InsertStr(char* text, const char* insert, int size) {
    size_t lt = strlen(text), li = strlen(insert);
    // The strict comparison leaves room for the NUL: 3 + 4 characters fit a size of 8 but not of
    // 7.
    if (size > 0 && lt + li < static_cast<size_t>(size)) {
        std::memmove(text + li, text, lt + 1);
        std::memcpy(text, insert, li);
        return text;
    }
    // The text may be the log's own line buffer: the message is formatted
    // into a buffer of its own, never into the one that holds its argument.
    char message[kLogLineSize];
    snprintf(message, sizeof message, "InsertStr preteka: %d\n%s\n%s\n", size, text, insert);
    WriteLogLine(message);
    return text;
}

char* ShortenText(char* text, int n) {
    if (n < 0) return text;
    size_t len = strlen(text);
    if (len <= static_cast<size_t>(n)) return text;
    text[n] = '\0';
    // The dots replace the last three kept characters, so the result is still n long: "abcdefghij"
    // cut to 8 becomes "abcde...". With n of 3 or less the text is cut without dots.
    if (n > 3) std::memcpy(text + n - 3, "...", 3);
    return text;
}

uint8_t* LpStrCopy(uint8_t* target, const uint8_t* source) {
    std::memmove(target, source, static_cast<size_t>(source[0]) + 1);
    return target;
}

void AppendLpStr(uint8_t* target, const uint8_t* source) {
    size_t have = target[0], add = source[0];
    // The count byte cannot exceed 255: with 250 characters present and 10 to add, only 5 are
    // taken.
    if (have + add > kLpStrMax) add = kLpStrMax - have;
    std::memmove(target + 1 + have, source + 1, add);
    target[0] = static_cast<uint8_t>(have + add);
}

int LpStrDiffers(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0 ? 0 : 1;
}

int LpStrDiffersNoCase(const uint8_t* a, const uint8_t* b) {
    if (a[0] != b[0]) return 1;
    // The index must be wider than a byte: at length 255 a uint8_t would wrap to 0 and the loop
    // would never end.
    for (size_t i = 1; i <= a[0]; ++i)
        if (Upper(a[i]) != Upper(b[i])) return 1;
    return 0;
}

uint8_t* UpperLpStr(uint8_t* s) {
    for (size_t i = 1; i <= s[0]; ++i) s[i] = Upper(s[i]);
    return s;
}

uint8_t* LowerLpStr(uint8_t* s) {
    for (size_t i = 1; i <= s[0]; ++i) s[i] = Lower(s[i]);
    return s;
}

char* AppendLpStrToC(char* text, const uint8_t* s) {
    size_t len = strlen(text);
    std::memmove(text + len, s + 1, s[0]);
    text[len + s[0]] = '\0';
    return text;
}

char* AppendLpStrToC(char* text, size_t size, const uint8_t* s) {
    if (size == 0) return text;
    // The search for the NUL stops at size - 1, so a buffer without one is cut there. With size 8
    // and 5 characters present, 2 more fit before the NUL.
    size_t len = strnlen(text, size - 1);
    size_t add = s[0];
    if (len + add > size - 1) add = size - 1 - len;
    std::memmove(text + len, s + 1, add);
    text[len + add] = '\0';
    return text;
}

char* LpStrToC(char* target, const uint8_t* s) {
    // The count is read before the move, because with target equal to s the move overwrites the
    // count byte.
    size_t n = s[0];
    std::memmove(target, s + 1, n);
    target[n] = '\0';
    return target;
}

const char* LpStrToStatic(const uint8_t* s) { return LpStrToC(g_static1, s); }
const char* LpStrToStatic2(const uint8_t* s) { return LpStrToC(g_static2, s); }

uint8_t* strC2Pascal(uint8_t* target, const char* text) {
    size_t n = strlen(text);
    if (n > kLpStrMax) {
        LogAlways("strC2Pascal - delka %d: %s\n", static_cast<int>(n), text);
        n = kLpStrMax;
    }
    std::memmove(target + 1, text, n);
    target[0] = static_cast<uint8_t>(n);
    return target;
}

void CutToLpStr(uint8_t* field, size_t cap, std::string_view text) {
    // cap must not exceed 255, or the count byte would lose its high bits. Bytes of the field
    // after the stored characters keep their old values.
    const size_t n = text.size() < cap ? text.size() : cap;
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

void CutToLpStr(uint8_t* field, size_t cap, const char* text) { CutToLpStr(field, cap, std::string_view(text)); }

std::string FolderWithBackslash(const std::string& folder) {
    return !folder.empty() && folder.back() != '\\' ? folder + '\\' : folder;
}

std::string FolderWithBackslash(const char* folder) { return FolderWithBackslash(std::string(folder ? folder : "")); }

const uint8_t* CToLpStatic(const char* text) { return strC2Pascal(g_staticLp, text); }

uint8_t* TrimRightLpStr(uint8_t* s) { return TrimThroughText(s, TrimRight); }
uint8_t* TrimLeftLpStr(uint8_t* s) { return TrimThroughText(s, TrimLeft); }
uint8_t* TrimLpStr(uint8_t* s) { return TrimThroughText(s, Trim); }

void PadLpStr(uint8_t* s, int n) {
    if (n > static_cast<int>(kLpStrMax)) n = kLpStrMax;
    // A string already longer than n stays as it is, which also covers a negative n. The field
    // must hold n + 1 bytes.
    if (s[0] > n) return;
    for (int i = s[0] + 1; i <= n; ++i) s[i] = ' ';
    s[0] = static_cast<uint8_t>(n);
}

// Each round, for block sizes g from n down to 2, XORs every character with its already changed
// right neighbour, swaps the first and last character of each whole block, and XORs each position
// with its index. "AB" (41 42 hex) becomes 03 42, then 42 03, then 43 01.
void ScrambleLpStr(uint8_t* s) {
    int n = s[0];
    if (n < 2) return;
    uint8_t* c = s;   // characters are c[1..n]
    for (int g = n; g >= 2; --g) {
        for (int i = n - 1; i >= 1; --i) c[i] ^= c[i + 1];
        int q = n / g;
        // With n = 5 and g = 2 this swaps characters 3 and 4, then 1 and 2; character 5 belongs to
        // no whole block and stays.
        for (int k = q - 1; k >= 0; --k) std::swap(c[k * g + 1], c[(k + 1) * g]);
        for (int i = 1; i <= n; ++i) c[i] ^= static_cast<uint8_t>(i);
    }
}

void UnscrambleLpStr(uint8_t* s) {
    int n = s[0];
    if (n < 2) return;
    uint8_t* c = s;
    // Undoes the rounds last to first, hence g rising from 2, and the steps within each round in
    // reverse order as well.
    for (int g = 2; g <= n; ++g) {
        for (int i = 1; i <= n; ++i) c[i] ^= static_cast<uint8_t>(i);
        int q = n / g;
        for (int k = 0; k < q; ++k) std::swap(c[k * g + 1], c[(k + 1) * g]);
        // Runs upward so that c[i + 1] still holds the value it was mixed in with; the downward
        // loop of ScrambleLpStr would not undo itself.
        for (int i = 1; i <= n - 1; ++i) c[i] ^= c[i + 1];
    }
}

// Reads the value's own memory bytes as little-endian: unchanged on a little-endian machine,
// swapped on a big-endian one, so the same call serves reading and writing.
uint16_t FileWord(uint16_t value) { return plat::LoadLe16(reinterpret_cast<const uint8_t*>(&value)); }

uint32_t FileDword(uint32_t value) { return plat::LoadLe32(reinterpret_cast<const uint8_t*>(&value)); }

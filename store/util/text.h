// Text helpers: NUL-terminated texts and short strings.
//
// A short string is a length byte followed by at most 255 characters and no
// terminator; the form of nearly every text field in stored records.  A field
// of "a length byte and at most k characters" is an LpStr<k> (k + 1 bytes).
// The C-style helpers below take the short string as `const uint8_t*` and
// assume a full 256-byte field; when the string sits in a smaller field of a
// record read from outside, use LpLength/LpStr<k>::size(), which cap the
// length byte at the field.
//
// Case rules are ASCII only: bytes above 127 (national characters of the DOS
// code page) are never changed.  Static results (LpStrToStatic, LpStrToStatic2,
// CToLpStatic) stay valid until the next call of the same operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

constexpr size_t kLpStrMax = 255;

// A short-string field of at most N characters (N + 1 bytes, no padding).
template <size_t N>
struct LpStr {
    static_assert(N >= 1 && N <= kLpStrMax);
    uint8_t length;
    char text[N];

    // The length byte capped at the field, for strings read from a file or a peer.
    size_t size() const { return length < N ? length : N; }
    std::string_view view() const { return std::string_view(text, size()); }
    std::string str() const { return std::string(view()); }
    // Stores text, cut to N characters; returns false when it was cut.
    bool assign(std::string_view s) {
        size_t n = s.size() < N ? s.size() : N;
        std::memcpy(text, s.data(), n);
        length = static_cast<uint8_t>(n);
        return n == s.size();
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
};
static_assert(sizeof(LpStr<8>) == 9 && sizeof(LpStr<255>) == 256);

// The length byte of s capped at a field of `field` characters.
inline size_t LpLength(const uint8_t* s, size_t field = kLpStrMax) {
    return s[0] < field ? s[0] : field;
}

// The characters of a length-prefixed field of `field` characters.
inline std::string LpText(const uint8_t* s, size_t field = kLpStrMax) {
    return std::string(reinterpret_cast<const char*>(s + 1), LpLength(s, field));
}

// --- NUL-terminated texts ---------------------------------------------------
char* UpperAscii(char* text);
char* UpperAsciiN(char* text, int n);
char* LowerAscii(char* text);
int IsHexText(const char* text);              // 1 when all hex digits ("" gives 1)
uint32_t HexToNumber(const char* text);
uint32_t LpHexToNumber(const uint8_t* s);
int CompareNoCase(const char* a, const char* b);
int CompareNoCaseN(const char* a, const char* b, int n);
int CompareNoCaseSign(const char* a, const char* b);  // -1, 0, 1
// 0 when equal without regard to ASCII case, else CompareNoCase's value.
int EqualNoCase(const char* a, const char* b);
char* PadRight(char* text, int n);            // the buffer holds n + 1 bytes
char* TrimRight(char* text);
char* TrimLeft(char* text);
char* Trim(char* text);
void DeleteChars(char* text, int position, int n);
int FindText(const char* needle, const char* text);   // index or -1
// Puts insert in front of text when strlen(text) + strlen(insert) < size;
// otherwise leaves text as it is and logs "InsertStr preteka: ...".
char* InsertStr(char* text, const char* insert, int size);
char* ShortenText(char* text, int n);         // the buffer holds n + 1 bytes

// --- short strings ----------------------------------------------------------
uint8_t* LpStrCopy(uint8_t* target, const uint8_t* source);
// Appends source's characters; the sum is cut at 255 characters.
void AppendLpStr(uint8_t* target, const uint8_t* source);
int LpStrDiffers(const uint8_t* a, const uint8_t* b);         // 0 equal, 1 different
int LpStrDiffersNoCase(const uint8_t* a, const uint8_t* b);   // 0 equal, 1 different
uint8_t* UpperLpStr(uint8_t* s);
uint8_t* LowerLpStr(uint8_t* s);
// Appends the characters to a NUL-terminated text; the text's buffer must
// hold strlen(text) + 256 bytes.  The sized form never writes past size bytes.
char* AppendLpStrToC(char* text, const uint8_t* s);
char* AppendLpStrToC(char* text, size_t size, const uint8_t* s);
// NUL-terminated copy (target holds 256 bytes; target may be s itself).
char* LpStrToC(char* target, const uint8_t* s);
const char* LpStrToStatic(const uint8_t* s);
const char* LpStrToStatic2(const uint8_t* s);
// Short string (256-byte target) from a text; longer than 255 characters is
// cut and logged "strC2Pascal - delka %d: %s".
uint8_t* strC2Pascal(uint8_t* target, const char* text);
// Short string of at most cap characters (a field of cap + 1 bytes) from a
// text; a longer text is cut to cap characters.
void CutToLpStr(uint8_t* field, size_t cap, const char* text);
void CutToLpStr(uint8_t* field, size_t cap, std::string_view text);
const uint8_t* CToLpStatic(const char* text);
uint8_t* TrimRightLpStr(uint8_t* s);
uint8_t* TrimLeftLpStr(uint8_t* s);
uint8_t* TrimLpStr(uint8_t* s);
void PadLpStr(uint8_t* s, int n);
// The keyless scramble of stored name fields, in place; UnscrambleLpStr is
// its inverse (for writing such fields).
void ScrambleLpStr(uint8_t* s);
void UnscrambleLpStr(uint8_t* s);

// A folder with its trailing backslash; an empty (or no) folder stays empty.
std::string FolderWithBackslash(const char* folder);
std::string FolderWithBackslash(const std::string& folder);

// Byte order of stored integers (little-endian in files).
uint16_t FileWord(uint16_t value);
uint32_t FileDword(uint32_t value);

// Short-string forms of the text helpers for typed fields.
template <size_t N>
char* LpStrToC(char* target, const LpStr<N>& s) {
    size_t n = s.size();
    std::memmove(target, s.text, n);
    target[n] = '\0';
    return target;
}

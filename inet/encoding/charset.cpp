// Character conversions of Internet text: ISO-8859-2 and Windows-1250 into
// the mail code page (Latin-2 852) and the code pages of outgoing text, the
// charset names, and RFC 1522 encoded words in header texts.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "inet/encoding/transfer_encoding.h"
#include "store/codepage/codepage.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// ISO-8859-2 0x80..0xFF to the mail code page: each character to its byte in
// 852; the C1 controls, the no-break space and the degree sign to a blank.
const uint8_t kLatin2ToMail[128] = {
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0xA4, 0xF4, 0x9D, 0xCF, 0x95, 0x97, 0xF5, 0xF9, 0xE6, 0xB8, 0x9B, 0x8D, 0xF0, 0xA6, 0xBD,
    0x20, 0xA5, 0xF2, 0x88, 0xEF, 0x96, 0x98, 0xF3, 0xF7, 0xE7, 0xAD, 0x9C, 0xAB, 0xF1, 0xA7, 0xBE,
    0xE8, 0xB5, 0xB6, 0xC6, 0x8E, 0x91, 0x8F, 0x80, 0xAC, 0x90, 0xA8, 0xD3, 0xB7, 0xD6, 0xD7, 0xD2,
    0xD1, 0xE3, 0xD5, 0xE0, 0xE2, 0x8A, 0x99, 0x9E, 0xFC, 0xDE, 0xE9, 0xEB, 0x9A, 0xED, 0xDD, 0xE1,
    0xEA, 0xA0, 0x83, 0xC7, 0x84, 0x92, 0x86, 0x87, 0x9F, 0x82, 0xA9, 0x89, 0xD8, 0xA1, 0x8C, 0xD4,
    0xD0, 0xE4, 0xE5, 0xA2, 0x93, 0x8B, 0x94, 0xF6, 0xFD, 0x85, 0xA3, 0xFB, 0x81, 0xEC, 0xEE, 0xFA,
};

// Mail code page 0x80..0xFF to ISO-8859-2: each character that ISO-8859-2
// has to its byte there, except the degree sign and the no-break space; the
// medium shade to 0x7F and the light vertical line to '|'; the rest (box
// drawing and the like) to a blank.
const uint8_t kMailToLatin2[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xF9, 0xE6, 0xE7, 0xB3, 0xEB, 0xD5, 0xF5, 0xEE, 0xAC, 0xC4, 0xC6,
    0xC9, 0xC5, 0xE5, 0xF4, 0xF6, 0xA5, 0xB5, 0xA6, 0xB6, 0xD6, 0xDC, 0xAB, 0xBB, 0xA3, 0xD7, 0xE8,
    0xE1, 0xED, 0xF3, 0xFA, 0xA1, 0xB1, 0xAE, 0xBE, 0xCA, 0xEA, 0x20, 0xBC, 0xC8, 0xBA, 0x20, 0x20,
    0x20, 0x7F, 0x20, 0x7C, 0x20, 0xC1, 0xC2, 0xCC, 0xAA, 0x20, 0x20, 0x20, 0x20, 0xAF, 0xBF, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xC3, 0xE3, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xA4,
    0xF0, 0xD0, 0xCF, 0xCB, 0xEF, 0xD2, 0xCD, 0xCE, 0xEC, 0x20, 0x20, 0x20, 0x20, 0xDE, 0xD9, 0x20,
    0xD3, 0xDF, 0xD4, 0xD1, 0xF1, 0xF2, 0xA9, 0xB9, 0xC0, 0xDA, 0xE0, 0xDB, 0xFD, 0xDD, 0xFE, 0xB4,
    0xAD, 0xBD, 0xB2, 0xB7, 0xA2, 0xA7, 0xF7, 0xB8, 0x20, 0xA8, 0xFF, 0xFB, 0xD8, 0xF8, 0x20, 0x20,
};

bool IsFoldingBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// strchr also finds the terminator of its string, so a NUL counts as a separator; the loops below
// test for the end of the text first.
bool IsWordSeparator(char c) { return IsFoldingBlank(c) || std::strchr("\"(),;:.", c) != nullptr; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// ASCII is the same in both pages; the table covers the upper half only. For example 0xE1 (a with
// acute) is entry 97 and becomes 0xA0.
uint8_t Latin2ToMailChar(uint8_t byte) { return byte < 128 ? byte : kLatin2ToMail[byte - 128]; }

// Converts in place and passes a null pointer through. No table entry is zero, so the text keeps
// its length.
char* Latin2ToMailStr(char* text) {
    for (char* p = text; p && *p; ++p) *p = static_cast<char>(Latin2ToMailChar(static_cast<uint8_t>(*p)));
    return text;
}

uint8_t MailToLatin2Char(uint8_t byte) { return byte < 128 ? byte : kMailToLatin2[byte - 128]; }

uint8_t WinToMailChar(uint8_t byte) { return CodePageChar2(CODE_PAGE_WIN1250, byte); }

// Uses the first group of tables, from the mail code page to the given page. An unknown page
// leaves the byte unchanged.
uint8_t CodePageChar(int codePage, uint8_t byte) {
    if (byte < 128 || codePage < CODE_PAGE_ROM || codePage > CODE_PAGE_WIN1250) return byte;
    return CodePageTables[codePage][byte - 128];
}

// Uses the second group of tables, four places further on, for the opposite direction into the
// mail code page. Unlike CodePageChar it also leaves the byte unchanged for CODE_PAGE_ROM.
uint8_t CodePageChar2(int codePage, uint8_t byte) {
    if (byte < 128 || codePage <= CODE_PAGE_ROM || codePage > CODE_PAGE_WIN1250) return byte;
    return CodePageTables[codePage + 4][byte - 128];
}

uint8_t ConvertCharset(int codePage, uint8_t byte) {
    if (codePage == QP_PAGE_ISO88592) return MailToLatin2Char(byte);
    // The code is handed on as a table number, so the QP_PAGE values in this range must agree with
    // the CODE_PAGE values.
    if (codePage >= QP_PAGE_ROM && codePage <= QP_PAGE_KOI8) return CodePageChar(codePage, byte);
    return byte;
}

uint8_t ConvertByCode(int conversion, uint8_t byte) {
    if (conversion == CONVERT_LATIN2) return Latin2ToMailChar(byte);
    if (conversion == CONVERT_WIN1250) return WinToMailChar(byte);
    return byte;
}

// Skips an opening quote and compares just the 10 characters of the name. DecodeHeaderWords relies
// on this: it passes a pointer into the header, where the name is followed by "?Q?" and not by a
// terminator.
bool IsIso88592(const char* name) {
    if (!name) return false;
    if (*name == '"') ++name;
    return CompareNoCaseN(name, "ISO-8859-2", 10) == 0;
}

bool IsWindows1250(const char* name) {
    if (!name) return false;
    if (*name == '"') ++name;
    return CompareNoCaseN(name, "Windows-1250", 12) == 0;
}

// Any other charset, and a null name, gives CONVERT_NONE, which passes bytes through unchanged.
int CharsetCode(const char* name) {
    if (IsIso88592(name)) return CONVERT_LATIN2;
    if (IsWindows1250(name)) return CONVERT_WIN1250;
    return CONVERT_NONE;
}

// Recognizes "=?charset?Q?text?=" (or B) only right at the start of text. On success it returns 1
// and pointers into the caller's text, with end just behind the closing "?="; on failure the
// outputs stay untouched.
int FindEncodedWord(const char* text, const char** charsetStart, char* letter, const char** encodedStart,
                    const char** end) {
    if (!text || std::strlen(text) < 8 || text[0] != '=' || text[1] != '?') return 0;
    const char* charset = text + 2;
    const char* q = charset;
    while (*q && *q != '?' && !IsFoldingBlank(*q)) ++q;
    if (*q != '?' || q == charset) return 0;
    char l = q[1];
    if (!(l == 'Q' || l == 'q' || l == 'B' || l == 'b') || q[2] != '?') return 0;
    const char* encoded = q + 3;
    const char* p = encoded;
    while (*p && !(p[0] == '?' && p[1] == '=')) {
        // An encoded word may not contain white space; one that does is treated as ordinary text.
        if (IsFoldingBlank(*p)) return 0;
        ++p;
    }
    if (!*p) return 0;
    *charsetStart = charset;
    *letter = l;
    *encodedStart = encoded;
    *end = p + 2;
    return 1;
}

// Returns a malloc'ed string that the caller frees, or null when memory runs out. The letter must
// be a capital; any other value gives an empty string.
char* DecodeEncodedWord(const char* encodedStart, char letter, int conversion) {
    // Decoding never lengthens the text, so the length of the whole remaining header is room
    // enough.
    size_t room = std::strlen(encodedStart) + 1;
    char* out = static_cast<char*>(std::malloc(room));
    if (!out) return nullptr;
    out[0] = '\0';
    if (letter == 'Q') {
        size_t n = 0;
        for (const char* p = encodedStart; *p && !(p[0] == '?' && p[1] == '='); ++p) {
            uint8_t byte;
            // The second digit is looked at only if the first is valid, so an escape cut off by
            // the end of the text is not read past. A broken escape falls through and keeps its
            // "=" as an ordinary character. With ISO-8859-2, "=E1" becomes 0xE1 and then 0xA0.
            if (*p == '=' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
                byte = static_cast<uint8_t>(HexValue(p[1]) * 16 + HexValue(p[2]));
                p += 2;
            } else if (*p == '_') {
                byte = ' ';
            } else {
                byte = static_cast<uint8_t>(*p);
            }
            byte = ConvertByCode(conversion, byte);
            if (byte) out[n++] = static_cast<char>(byte);   // a NUL would end the text
        }
        out[n] = '\0';
    } else if (letter == 'B') {
        // The result is not used: a damaged word yields as much as could be decoded.
        Base64DecodeText(encodedStart, out, room, conversion);
    }
    return out;
}

// Copies separators and plain words as they are and replaces encoded words by their decoded text.
// White space between two encoded words disappears, so two words holding "a" and "b" with a blank
// between them give "ab", while a blank next to plain text stays. Returns a new string, empty for
// a null text, or null when memory runs out.
char* DecodeHeaderWords(const char* text) try {
    if (!text) text = "";
    std::string result;
    bool afterWord = false;
    size_t blanksFrom = 0;   // where the white space after the last encoded word begins
    const char* p = text;
    while (*p) {
        if (IsWordSeparator(*p)) {
            // Punctuation after an encoded word makes the white space around it real text, which
            // must be kept.
            if (!IsFoldingBlank(*p)) afterWord = false;
            result += *p++;
            continue;
        }
        LogMasked(LOG_DELIVERY, "    *x1:p='%s'\n", p);
        const char *charset, *encoded, *end;
        char letter;
        if (!FindEncodedWord(p, &charset, &letter, &encoded, &end)) {
            while (*p && !IsWordSeparator(*p)) result += *p++;
            afterWord = false;
            continue;
        }
        // FindEncodedWord accepts small letters, DecodeEncodedWord only capitals.
        char upper = letter == 'q' ? 'Q' : letter == 'b' ? 'B' : letter;
        char* decoded = DecodeEncodedWord(encoded, upper, CharsetCode(charset));
        if (!decoded) return nullptr;
        LogMasked(LOG_DELIVERY, "    *x2:decodedword='%s'\n", decoded);
        // Nothing but white space can lie behind blanksFrom here, since everything else clears
        // afterWord.
        if (afterWord) result.resize(blanksFrom);
        result += decoded;
        std::free(decoded);
        afterWord = true;
        blanksFrom = result.size();
        p = end;
    }
    return DupString(result.c_str());
} catch (const std::bad_alloc&) {
    return nullptr;
}

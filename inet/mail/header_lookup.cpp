// Lookups that take MIME header values apart: quoted strings, main type,
// subtype and named parameters.
#include <cstdlib>
#include <cstring>

#include "inet/mail/mail_stream.h"
#include "store/util/text.h"

namespace {

constexpr unsigned char kMasked = 255;

// Heap copy of the first n characters of text.
char* CopyPart(const char* text, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (!out) return nullptr;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return out;
}

// Position of character in text outside quoted strings, from `from` on.
long FindUnquotedFrom(const char* text, char character, size_t from) {
    // Quotes are followed from the start of text even when from is larger, so a position inside a
    // quoted string is still known to be quoted.
    bool quoted = false;
    for (size_t i = 0; text[i]; ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && text[i + 1]) {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c == character && i >= from) return static_cast<long>(i);
    }
    return -1;
}

// The Content-Type value without comments and quoted strings; null without
// memory, *absent set when there is no such header.
char* BareContentType(HeaderList* list, bool* absent) {
    char* value = nullptr;
    *absent = false;
    if (!ContentTypeValue(&value, list)) return nullptr;
    if (!value) {
        *absent = true;
        return nullptr;
    }
    // A '/' or ';' inside a quoted parameter would otherwise mislead the strcspn searches of the
    // callers.
    StripQuotedStrings(value);
    return value;
}

}  // namespace

// Compacts the text in place, dropping the quotes too: text/plain; name="a;b" becomes text/plain;
// name=. The write position never passes the read position, so nothing unread is overwritten.
int StripQuotedStrings(char* text) {
    if (!text || !text[0]) return 1;
    size_t out = 1;
    bool quoted = false;
    for (size_t i = 1; text[i]; ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && text[i + 1])
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        text[out++] = c;
    }
    text[out] = '\0';
    return quoted ? 0 : 1;
}

// Searches a copy in which quoted strings, their quotes and escaped pairs are overwritten with
// kMasked. Nothing is moved, so a position in the copy holds for text too: in a";"; the ';' is
// found at 4.
int FindUnquotedChar(const char* text, char character) {
    if (!text) return -1;
    char* copy = CopyPart(text, std::strlen(text));
    if (!copy) return -2;
    bool quoted = false;
    for (size_t i = 0; copy[i]; ++i) {
        char c = copy[i];
        if (quoted) {
            if (c == '\\' && copy[i + 1]) {
                copy[i] = static_cast<char>(kMasked);
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
            copy[i] = static_cast<char>(kMasked);
        } else if (c == '"') {
            quoted = true;
            copy[i] = static_cast<char>(kMasked);
        }
    }
    const char* hit = std::strchr(copy, character);
    // strchr finds the terminator when asked for character 0; that is turned into -1.
    int result = hit && character ? static_cast<int>(hit - copy) : -1;
    std::free(copy);
    return result;
}

int MimeVersionValue(char** out, HeaderList* list) { return HeaderValueClean(out, "MIME-Version", list); }

int ContentTypeValue(char** out, HeaderList* list) { return HeaderValueClean(out, "Content-Type", list); }

int TransferEncodingValue(char** out, HeaderList* list) {
    return HeaderValueClean(out, "Content-transfer-encoding", list);
}

int ContentMainType(char** out, HeaderList* list) {
    *out = nullptr;
    bool absent;
    char* value = BareContentType(list, &absent);
    if (!value) return absent ? 1 : 0;
    // In "text/plain; charset=x" the '/' stops the count at 4, giving "text"; a value without '/'
    // ends at its ';' or at its end.
    size_t n = std::strcspn(value, "/;");
    *out = CopyPart(value, n);
    std::free(value);
    return *out ? 1 : 0;
}

int ContentSubtype(char** out, HeaderList* list) {
    *out = nullptr;
    bool absent;
    char* value = BareContentType(list, &absent);
    if (!value) return absent ? 1 : 0;
    size_t slash = std::strcspn(value, "/;");
    // Only a '/' of the type itself counts, not one inside a parameter.
    if (value[slash] == '/') {
        const char* start = value + slash + 1;
        *out = CopyPart(start, std::strcspn(start, ";"));
        if (!*out) {
            std::free(value);
            return 0;
        }
        Trim(*out);
    }
    // Without a '/' *out is still null here and the result is 1, the same answer as for a missing
    // header.
    std::free(value);
    return 1;
}

// Walks the parameters behind the first ';', cutting the cleaned copy in place while rest moves
// from one to the next. The first name that matches, in upper or lower case, has its value copied
// out.
int GetHeaderParameter(char** out, const char* header, const char* parameter, HeaderList* list) {
    *out = nullptr;
    char* value = nullptr;
    if (!HeaderValueClean(&value, header, list)) return 0;
    if (!value) return 1;
    long semi = FindUnquotedFrom(value, ';', 1);
    char* rest = semi < 0 ? nullptr : value + semi + 1;
    while (rest) {
        Trim(rest);
        long eq = FindUnquotedFrom(rest, '=', 0);
        // No '=' or an empty name ends the search, as after a closing ';', and the parameter
        // counts as absent.
        if (eq <= 0) break;
        // With the '=' replaced by a terminator the second Trim sees the name alone, so the value
        // still starts at rest + eq + 1.
        rest[eq] = '\0';
        Trim(rest);
        bool wanted = CompareNoCase(rest, parameter) == 0;
        char* start = rest + eq + 1;
        // A quoted ';' belongs to the value: in "a;b"; x=1 the end is found behind the closing
        // quote, at 5.
        long end = FindUnquotedFrom(start, ';', 0);
        if (wanted) {
            size_t n = end < 0 ? std::strlen(start) : static_cast<size_t>(end);
            *out = CopyPart(start, n);
            std::free(value);
            return *out ? 1 : 0;
        }
        rest = end < 0 ? nullptr : start + end + 1;
    }
    std::free(value);
    return 1;
}

int BoundaryParameter(char** out, HeaderList* list) {
    if (!GetHeaderParameter(out, "Content-Type", "boundary", list)) return 0;
    if (!*out) return 1;
    // Blanks around a quoted boundary are not part of it.
    Trim(*out);
    size_t n = std::strlen(*out);
    if ((*out)[0] == '"') {
        // For a quoted abc, n is 5 and 3 characters are kept. A lone quote keeps 0 and becomes an
        // empty text, where n - 2 would wrap around.
        size_t keep = n >= 2 ? n - 2 : 0;
        std::memmove(*out, *out + 1, keep);
        (*out)[keep] = '\0';
    }
    return 1;
}

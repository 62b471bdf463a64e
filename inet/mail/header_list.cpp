// The parsed RFC 822 header: reading, unfolding, lookups and writing.
#include <cstdlib>
#include <cstring>

#include "inet/mail/mail_stream.h"
#include "store/util/text.h"

namespace {

constexpr int kNoHeaderError = 28;
constexpr int kBadLineError = 2;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameChar(unsigned char c) { return c >= 33 && c <= 126 && c != ':'; }

// Gives null for a null list and for the -1 of a failed search, so the lookups below can pass a
// FindHeader result straight in.
HeaderField* FieldAt(HeaderList* list, int index) {
    if (!list || index < 0 || index >= list->count) return nullptr;
    return static_cast<HeaderField*>(list->items[index]);
}

}  // namespace

HeaderField* NewHeaderField(const char* name, const char* value) { return NewHeaderPair(name, value); }

void FreeHeaderField(void* field) { FreeHeaderPair(field); }

HeaderList* NewHeaderFieldList() { return NewHeaderList(); }

int AddHeaderField(HeaderList* list, const char* name, const char* value) {
    if (!list) return -1;
    HeaderField* field = NewHeaderField(name, value);
    if (!field) return -1;
    int result = list->insert ? list->insert(list, field) : CollAppend(list, field);
    // On a negative result the list has not taken the field, which is still owned here and must be
    // freed.
    if (result < 0) {
        FreeHeaderField(field);
        return -1;
    }
    return 0;
}

int AppendHeaderValue(HeaderField* field, const char* text) {
    if (!field || !text || !*text) return 1;
    size_t old = field->value ? std::strlen(field->value) : 0;
    size_t add = std::strlen(text);
    // Grown in place where the allocator can: a value folded over many
    // lines is not copied again for every line.
    char* grown = static_cast<char*>(std::realloc(field->value, old + add + 1));
    // When realloc fails the old block is still valid and still owned by the field, so value and
    // length stay untouched.
    if (!grown) return 0;
    std::memcpy(grown + old, text, add + 1);
    field->value = grown;
    size_t total = old + add;
    // length has 16 bits and is held at 65535 while the text goes on: 65000 + 1000 characters are
    // all kept, but length says 65535.
    field->length = static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total);
    return 1;
}

int AppendToHeaderAt(HeaderList* list, int index, const char* text) {
    HeaderField* field = FieldAt(list, index);
    if (!field) return 0;
    return AppendHeaderValue(field, text);
}

int AddHeaderLine(const char* line, HeaderList** list) {
    if (!line[0]) return 1;
    // A leading blank marks a folded line. It joins the last field with that blank kept, which
    // separates it from the text before; without a field to continue it is a bad line.
    if (IsBlank(line[0])) {
        if (!*list || (*list)->count == 0) return 2;
        AppendToHeaderAt(*list, (*list)->count - 1, line);
        return 0;
    }
    size_t length = std::strlen(line);
    char name[kHeaderNameMax + 1];
    size_t n = 0, i = 0;
    while (i + 1 < length && n < kHeaderNameMax && IsNameChar(static_cast<unsigned char>(line[i])))
        name[n++] = line[i++];
    while (i < length && n < kHeaderNameMax && IsBlank(line[i])) name[n++] = line[i++];
    name[n] = '\0';
    if (line[i] != ':') {
        // Blanks after the name were taken into it, so the mailbox line "From joe ..." has left
        // "From " here and is passed over. So is a dashed line such as "----", whose name is
        // "---".
        if (CompareNoCaseN(name, "FROM ", 5) == 0 || std::strncmp(name, "---", 3) == 0) return 0;
        return 2;
    }
    const char* value = line + i + 1;
    while (IsBlank(*value)) ++value;
    char cut[kHeaderValueLineMax + 1];
    std::strncpy(cut, value, kHeaderValueLineMax);
    cut[kHeaderValueLineMax] = '\0';
    if (n == 0 || cut[0] == '\0') return 0;
    if (!*list) {
        *list = NewHeaderFieldList();
        if (!*list) return 0;
    }
    AddHeaderField(*list, name, cut);
    return 0;
}

int ReadHeaders(int32_t handle, MailStream* stream, HeaderList** list, int* error) {
    *list = nullptr;
    *error = 0;
    char line[kHeaderLineMax + 1];
    // Stops at the empty line, which is consumed too, so the next byte of the stream is the first
    // of the body.
    while (StreamReadLine(handle, line, stream, kHeaderLineMax)) {
        int r = AddHeaderLine(line, list);
        if (r == 1) return 1;
        if (r == 2) {
            *error = kBadLineError;
            return 2;
        }
    }
    *error = kNoHeaderError;
    return 0;
}

int FindHeader(const char* name, HeaderList* list) { return FindHeaderPair(name, list); }

// The result is the field's own text: the caller does not free it, and it goes stale when
// AppendHeaderValue regrows the value or the field is freed.
const char* HeaderValue(const char* name, HeaderList* list) {
    HeaderField* field = FieldAt(list, FindHeader(name, list));
    return field ? field->value : nullptr;
}

int HeaderValueCopy(char** out, const char* name, HeaderList* list) {
    *out = nullptr;
    const char* value = HeaderValue(name, list);
    if (!value) return 1;
    *out = DupString(value);
    return *out ? 1 : 0;
}

// Copies what stands outside comments, with depth counting nested parentheses: "a (b (c)) d"
// reaches depth 2, falls back to 0 and leaves both blanks between a and d. Parentheses inside a
// quoted string are kept.
char* CleanHeaderText(const char* value) {
    size_t n = value ? std::strlen(value) : 0;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return nullptr;
    size_t out = 0;
    bool quoted = false;
    long depth = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = value[i];
        if (c == '"' && depth == 0) {
            quoted = !quoted;
            copy[out++] = c;
        } else if (c == '(' && !quoted) {
            ++depth;
        } else if (c == ')' && !quoted) {
            // A ')' without its '(' is dropped and must not take depth below 0, or the text after
            // it would be lost.
            if (depth > 0) --depth;
        } else if (depth == 0) {
            copy[out++] = c;
        }
    }
    copy[out] = '\0';
    Trim(copy);
    return copy;
}

// Unlike HeaderValueCopy, a field whose value is null yields an empty text here, so a null *out
// with result 1 means the field is absent.
int HeaderValueClean(char** out, const char* name, HeaderList* list) {
    *out = nullptr;
    HeaderField* field = FieldAt(list, FindHeader(name, list));
    if (!field) return 1;
    *out = CleanHeaderText(field->value ? field->value : "");
    return *out ? 1 : 0;
}

int WriteHeaderField(const HeaderField* field, int32_t handle, MailStream* stream) {
    if (!field) return 1;
    const char* name = field->name ? field->name : "";
    if (static_cast<size_t>(StreamPutString(handle, name, stream)) != std::strlen(name)) return 0;
    if (StreamPutString(handle, ": ", stream) != 2) return 0;
    return StreamPutLine(handle, field->value ? field->value : "", stream);
}

/*
 * Turns mail header lines, held as name and value pairs, into address records of user, domain and
 * display text. CollectRecipients picks the headers to read, and ParseAddressHeader scans each
 * value one character at a time into an AddressWalk. At each separator EndAddress turns the
 * collected parts into a record, which goes either to the recipient list or to the single sender
 * slot. Pairs and records are heap objects that belong to their collection once appended.
 * OwnHostName is shared state that SplitBangPath reads, so it has to be set before headers are
 * parsed.
 */
#include "store/rfc822/mail_address.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "store/util/collection.h"
#include "store/util/log.h"
#include "store/util/text.h"

// The positions matter: CollectRecipients reads 2 to 5 as recipients and 1, then 0, for the
// sender, and HeaderKind maps the same indexes to kinds.
const char HeaderNames[7][16] = {"Sender", "From", "To", "Apparently-To", "cc", "bcc", "Reply-to"};
const char ResentPrefix[] = "Resent-";
char OwnHostName[256] = "";

namespace {

constexpr int kPartSize = 256;    // user part and domain: 255 characters
constexpr int kTextSize = 1025;   // full text: 1,024 characters

// Null is copied as an empty string, so a null result means only that memory ran out.
char* CopyText(const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

// The parser's working state for one header value.
struct AddressWalk {
    char user[kPartSize] = "";
    char domain[kPartSize] = "";
    char text[kTextSize] = "";
    bool inDomain = false;

    // The text is kept, so a display name survives: "Jan <jan@post>" drops the word "Jan" as a
    // user part but still gives the text "Jan <jan@post>".
    void DiscardParts() {
        user[0] = domain[0] = '\0';
        inDomain = false;
    }
    void Restart() {
        DiscardParts();
        text[0] = '\0';
    }
    void Collect(char c) {
        if (inDomain)
            AppendChar(domain, c, kPartSize);
        else
            AppendChar(user, c, kPartSize);
    }
};

// Ends the address collected so far: stores it when it is complete, then
// starts afresh.
void EndAddress(AddressWalk& w, Collection** list, int requireDomain, uint16_t kind,
                MailAddressRec** single, int singleMode) {
    // The domain is checked before the bang path is split, so "host!jan" without "@" is not stored
    // when requireDomain is set.
    if (w.user[0] && (!requireDomain || w.domain[0])) {
        SplitBangPath(w.user, w.domain);
        CleanAddressText(w.text);
        if (singleMode) {
            if (single) {
                MailAddressRec* rec = NewMailAddress(w.user, w.domain, 0, ADDRESS_SENDER, w.text);
                if (rec) {
                    // The old record goes only once the new one exists. A header with several
                    // addresses therefore leaves the last complete one here.
                    FreeMailAddress(*single);
                    *single = rec;
                }
            }
        } else if (list) {
            if (!*list) *list = NewAddressList();
            if (*list) {
                MailAddressRec* rec = NewMailAddress(w.user, w.domain, 0, kind, w.text);
                // The list owns the record only after a successful append; until then it has to be
                // freed here.
                if (rec && CollAppend(*list, rec) != 0) FreeMailAddress(rec);
            }
        }
    }
    // An incomplete address is dropped with its text too, or that text would run into the next
    // address.
    w.Restart();
}

}  // namespace

char* AppendChar(char* text, char character, int size) {
    size_t n = std::strlen(text);
    // Room is needed for the character and the terminator: with size 256 the last one accepted
    // arrives at length 254. Later characters are dropped silently.
    if (static_cast<long>(n) + 2 <= size) {
        text[n] = character;
        text[n + 1] = '\0';
    }
    return text;
}

// An empty or null value leaves pair->value null, which ParseAddressHeader treats as nothing to
// parse.
HeaderPair* NewHeaderPair(const char* name, const char* value) {
    HeaderPair* pair = static_cast<HeaderPair*>(std::calloc(1, sizeof(HeaderPair)));
    if (!pair) return nullptr;
    pair->name = CopyText(name);
    size_t n = value ? std::strlen(value) : 0;
    if (n > 0) {
        pair->value = static_cast<char*>(std::malloc(n + 1));
        if (pair->value) {
            std::memcpy(pair->value, value, n);
            pair->value[n] = '\0';
        }
    }
    // Testing n tells a failed allocation from a value that is simply empty. The zeroed record
    // lets FreeHeaderPair release a half-built pair.
    if (!pair->name || (n > 0 && !pair->value)) {
        FreeHeaderPair(pair);
        return nullptr;
    }
    // The whole value is kept; its length field holds at most 65,535.
    pair->length = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
    return pair;
}

void FreeHeaderPair(void* item) {
    HeaderPair* pair = static_cast<HeaderPair*>(item);
    if (!pair) return;
    std::free(pair->name);
    std::free(pair->value);
    std::free(pair);
}

Collection* NewHeaderList() {
    Collection* c = NewColl(16, 16);
    if (c) c->freeItem = FreeHeaderPair;
    return c;
}

// Only the first header of a name is found, so a repeated "To" further down is not read.
int FindHeaderPair(const char* name, Collection* headers) {
    if (!headers || !name) return -1;
    for (int i = 0; i < headers->count; ++i) {
        const HeaderPair* pair = static_cast<const HeaderPair*>(headers->items[i]);
        if (pair && pair->name && CompareNoCase(pair->name, name) == 0) return i;
    }
    return -1;
}

MailAddressRec* NewMailAddress(const char* user, const char* domain, uint16_t flags, uint16_t kind,
                               const char* text) {
    MailAddressRec* rec = static_cast<MailAddressRec*>(std::calloc(1, sizeof(MailAddressRec)));
    if (!rec) return nullptr;
    rec->user = TraceStrDup(user ? user : "");
    rec->domain = TraceStrDup(domain ? domain : "");
    rec->text = TraceStrDup(text ? text : "");
    rec->flags = flags;
    rec->kind = kind;
    // A returned record has all three strings non-null, so readers need no check.
    if (!rec->user || !rec->domain || !rec->text) {
        FreeMailAddress(rec);
        return nullptr;
    }
    return rec;
}

void FreeMailAddress(void* item) {
    MailAddressRec* rec = static_cast<MailAddressRec*>(item);
    if (!rec) return;
    std::free(rec->user);
    std::free(rec->domain);
    std::free(rec->text);
    std::free(rec);
}

Collection* NewAddressList() {
    Collection* c = NewColl(16, 16);
    if (c) c->freeItem = FreeMailAddress;
    return c;
}

int HeaderKind(int index) {
    switch (index) {
    case 2:
    case 3: return ADDRESS_TO;
    case 4: return ADDRESS_CC;
    case 5: return ADDRESS_BCC;
    case 6: return ADDRESS_REPLY_TO;
    default: return -1;
    }
}

char* CleanAddressText(char* text) {
    size_t n = std::strlen(text);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (n > 0 && blank(text[n - 1])) --n;
    if (n > 0 && (text[n - 1] == ',' || text[n - 1] == ';')) --n;
    while (n > 0 && blank(text[n - 1])) --n;
    text[n] = '\0';
    size_t start = 0;
    while (text[start] && blank(text[start])) ++start;
    // The length includes the terminator, and memmove is needed because the ranges overlap.
    if (start) std::memmove(text, text + start, n - start + 1);
    return text;
}

// A local part of the form host "!" user: without a domain, the host becomes
// the domain unless this host's name begins with it, and "host!" goes; then
// the first "!" that is left goes with everything before it.  So "a!b!jan"
// without a domain gives "jan" at "a", and with one it gives "b!jan".
void SplitBangPath(char* user, char* domain) {
    char* bang = std::strchr(user, '!');
    if (!bang) return;
    if (!domain[0]) {
        size_t hostLength = static_cast<size_t>(bang - user);
        // When the host is this one the domain stays empty, and the second search below removes
        // the "host!" part.
        if (hostLength > 0 && CompareNoCaseN(OwnHostName, user, static_cast<int>(hostLength)) != 0) {
            if (hostLength > static_cast<size_t>(kPartSize - 1)) hostLength = kPartSize - 1;
            std::memcpy(domain, user, hostLength);
            domain[hostLength] = '\0';
            std::memmove(user, bang + 1, std::strlen(bang + 1) + 1);
        }
    }
    bang = std::strchr(user, '!');
    if (bang) std::memmove(user, bang + 1, std::strlen(bang + 1) + 1);
}

void ParseAddressHeader(const char* name, Collection* headers, Collection** list, int requireDomain,
                        uint16_t kind, MailAddressRec** single, int singleMode, int blankSeparates) {
    int index = FindHeaderPair(name, headers);
    if (index < 0) return;
    const HeaderPair* pair = static_cast<const HeaderPair*>(headers->items[index]);
    if (!pair->value) return;

    // The buffers take over 1,500 bytes, so they live on the heap; without memory the header
    // yields no addresses.
    AddressWalk* walk = new (std::nothrow) AddressWalk;
    if (!walk) return;
    AddressWalk& w = *walk;
    bool inComment = false, inQuote = false;
    const char* p = pair->value;
    for (; *p; ++p) {
        char c = *p;
        // A header folded onto the next line: the line break goes (unfolding),
        // the space or tab after it stays as folding white space.
        if (c == '\r' || c == '\n') {
            const char* next = p + 1;
            if (c == '\r' && *next == '\n') ++next;
            if (*next == ' ' || *next == '\t') {
                // The loop's own increment then lands on the blank, which is handled as usual.
                p = next - 1;
                continue;
            }
        }
        // Text is collected before the state is looked at, so comments, quotes and the closing
        // separator are in it; CleanAddressText takes a final comma off again.
        AppendChar(w.text, c == '\t' ? ' ' : c, kTextSize);
        // Commas and "@" inside a comment do not affect the parts. Comments do not nest: the first
        // ")" ends one.
        if (inComment) {
            if (c == ')') inComment = false;
            continue;
        }
        // The quotes stay in the part, and blanks or commas between them do not split it.
        if (inQuote) {
            w.Collect(c);
            if (c == '"') inQuote = false;
            continue;
        }
        bool stop = false;
        switch (c) {
        case ' ':
        case '\t':   // folding white space is white space between the parts
            // Without blankSeparates a blank drops the word before it, which is how the words of a
            // display name disappear ahead of "<".
            if (blankSeparates)
                EndAddress(w, list, requireDomain, kind, single, singleMode);
            else
                w.DiscardParts();
            break;
        case '"':
            inQuote = true;
            w.Collect(c);
            break;
        case '(': inComment = true; break;
        case ')': break;
        case ',':
        case '>': EndAddress(w, list, requireDomain, kind, single, singleMode); break;
        case ':':
        // What stood before was a group or display name, not an address.
        case '<': w.DiscardParts(); break;
        case ';': stop = true; break;
        case '@':
            // Only the first "@" divides: "a@b@c" gives user "a" and domain "b@c".
            if (w.inDomain)
                w.Collect(c);
            else
                w.inDomain = true;
            break;
        default: w.Collect(c); break;
        }
        if (stop) break;
    }
    // The last address has no separator after it, and one ended by ";" is stored here as well.
    EndAddress(w, list, requireDomain, kind, single, singleMode);
    delete walk;
}

void CollectRecipients(Collection* headers, Collection** list, MailAddressRec** single,
                       int requireDomain, int blankSeparates) {
    if (list && !*list) *list = NewAddressList();
    char resent[32];
    for (int index = 2; index <= 5; ++index) {
        std::strcpy(resent, ResentPrefix);
        std::strcat(resent, HeaderNames[index]);
        // The choice is made per header: a "Resent-To" replaces "To", while "cc" is still read if
        // there is no "Resent-cc".
        const char* name = FindHeaderPair(resent, headers) >= 0 ? resent : HeaderNames[index];
        ParseAddressHeader(name, headers, list, requireDomain, static_cast<uint16_t>(HeaderKind(index)),
                           single, 0, blankSeparates);
    }
    if (!single) return;
    // "Sender" is tried only when "From" gave no usable address, and a sender the caller already
    // passed in is kept. The final "?" record leaves the slot empty only if memory runs out.
    if (!*single) ParseAddressHeader(HeaderNames[1], headers, list, requireDomain, ADDRESS_SENDER, single, 1,
                                     blankSeparates);
    if (!*single) ParseAddressHeader(HeaderNames[0], headers, list, requireDomain, ADDRESS_SENDER, single, 1,
                                     blankSeparates);
    if (!*single) *single = NewMailAddress("?", "?", 0, ADDRESS_DEFAULT_SENDER, "?@?");
}

// The out buffer must hold 256 bytes, since strncpy pads the rest with zeros. Only the user part
// is returned: "Jan <jan@post>, eva@post" gives "jan". It stays empty when no address with a
// domain is found.
char* FirstToAddress(char* out, const char* toText) {
    out[0] = '\0';
    Collection* headers = NewHeaderList();
    if (!headers) return out;
    HeaderPair* to = NewHeaderPair("To", toText);
    if (!to || CollAppend(headers, to) != 0) {
        // The pair was not taken over by the list, so it is freed separately; null is accepted.
        FreeHeaderPair(to);
        CollFree(headers);
        return out;
    }
    Collection* list = nullptr;
    MailAddressRec* sender = nullptr;
    CollectRecipients(headers, &list, &sender, 1, 0);
    if (list && list->count > 0) {
        const MailAddressRec* first = static_cast<const MailAddressRec*>(list->items[0]);
        std::strncpy(out, first->user, kPartSize - 1);
        out[kPartSize - 1] = '\0';
    }
    CollFree(headers);
    // With only a "To" header present this is the "?" placeholder, which still has to be freed.
    FreeMailAddress(sender);
    if (list) CollFree(list);
    return out;
}

/*
 * Reads the command file of a pair, once for the name of the data file and once for the
 * recipients, the sender and the mailbox. Whether the first line is "XFILE" decides in both
 * readings which line letters count. The addresses found are joined into "To" and "From" fields,
 * so that CollectRecipients can parse them like the header of a message. Nothing is kept between
 * calls.
 */
#include "inet/inbound/command_file.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/inbound/address_mapping.h"
#include "inet/mail/mail_stream.h"
#include "inet/settings/gateway_settings.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// With the leading digit this makes eight characters before ".d", the length of a DOS file name.
constexpr int kUucpNameMax = 7;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes off blanks and tabs only, not line ends; RawLine's caller turns those into blanks first.
// The text must not be null.
std::string Trimmed(const char* text) {
    const char* b = text;
    while (IsBlank(*b)) ++b;
    const char* e = b + std::strlen(b);
    while (e > b && IsBlank(e[-1])) --e;
    return std::string(b, e);
}

// None means that the last line began no address field, so continuation lines after it are
// ignored.
enum class LineKind { None, To, From };

// The "To" and "From" fields gathered from the lines, as a header list.
class FieldGatherer {
public:
    // The gatherer owns the list; the pointer from headers() is good only as long as the gatherer
    // lives.
    ~FieldGatherer() {
        if (headers_) CollFree(headers_);
    }
    // Repeated lines grow one field: "R a@x" and "R b@y" give the To value "a@x,b@y". The list is
    // made at the first call, so null headers() tells that nothing was gathered.
    void Add(LineKind kind, const std::string& value) {
        const char* name = kind == LineKind::To ? "To" : "From";
        if (!headers_) headers_ = NewHeaderFieldList();
        if (!headers_) return;
        int index = FindHeader(name, headers_);
        if (index < 0) {
            AddHeaderField(headers_, name, value.c_str());
            return;
        }
        AppendToHeaderAt(headers_, index, ",");
        AppendToHeaderAt(headers_, index, value.c_str());
    }
    HeaderList* headers() const { return headers_; }
private:
    HeaderList* headers_ = nullptr;
};

// The raw bytes of a line from start (at most kCommandRawLineMax + 2 read);
// ok false when it is longer than kCommandRawLineMax.
std::string RawLine(int handle, uint32_t start, uint32_t end, bool* ok) {
    *ok = false;
    if (end <= start) return std::string();
    uint32_t n = end - start;
    // The two extra bytes allow for CR and LF, which are taken off before the length is tested
    // again.
    if (n > kCommandRawLineMax + 2) return std::string();
    std::string bytes(n, '\0');
    // This moves the file position behind the MailStream's back; the caller must StreamSeek before
    // it reads the next line.
    if (plat::SeekFile(handle, start, SEEK_SET) < 0) return std::string();
    long got = plat::ReadFully(handle, bytes.data(), n);
    if (got < 0) return std::string();
    bytes.resize(static_cast<size_t>(got));
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.pop_back();
    if (bytes.size() > kCommandRawLineMax) return std::string();
    *ok = true;
    return bytes;
}

}  // namespace

bool IsMailboxIdText(const char* text) {
    if (!text || std::strlen(text) != 8) return false;
    if (CompareNoCase(text, "NEZARAZE") == 0) return true;
    for (int i = 0; i < 8; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the first place may hold the S: "S000012a" is accepted, "0S00012a" is not.
        if (i == 0 && (c == 'S' || c == 's')) continue;
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// Drops the leading characters shared with prefix in any case, keeps seven of the rest and puts a
// digit in front that records which of the last four are lower-case letters. Names that differ
// only in the case of those letters so get different files. With prefix "brno", "brnoB01x" leaves
// "B01x"; only the x is lower case, the value is 2 and the result "2B01x.d".
char* UucpDataFileName(char* out, const char* text, const char* prefix) {
    std::string name = Trimmed(text ? text : "");
    const char* p = prefix ? prefix : "";
    size_t common = 0;
    while (common < name.size() && p[common] &&
           std::toupper(static_cast<unsigned char>(name[common])) == std::toupper(static_cast<unsigned char>(p[common])))
        ++common;
    name.erase(0, common);
    if (name.size() > static_cast<size_t>(kUucpNameMax)) name.resize(kUucpNameMax);
    // Signed on purpose: for names shorter than four characters the loop starts below zero.
    const int length = static_cast<int>(name.size());
    int value = 0;
    // Five steps for four characters: the last step, at position == length, only doubles. "abcd"
    // gives 1, 3, 7, 15 and then 30, which is written as 'u'.
    for (int position = length - 4; position <= length; ++position) {
        value *= 2;
        if (position >= 0 && position < length && name[position] >= 'a' && name[position] <= 'z') value += 1;
    }
    char digit = static_cast<char>(value <= 9 ? '0' + value : 'a' + value - 10);
    std::snprintf(out, kDataNameSize, "%c%s.d", digit, name.c_str());
    return out;
}

// The result tells only whether the file could be opened; an empty file, or one without an F line,
// gives 1 and an empty name.
int ReadCommandFile(char* dataName, const char* path) {
    dataName[0] = '\0';
    plat::ScopedFile file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return 0;
    MailStream stream;
    StreamInit(&stream, STREAM_PLAIN);
    char line[256];
    if (!StreamReadLine(file.get(), line, &stream, 255)) return 1;
    if (std::strcmp(line, "XFILE") == 0) {
        char name[kDosPathSize];
        FileNamePart(name, path);
        size_t n = std::strlen(name);
        if (n) {
            // The pair differs in its last letter: "0000012a.x" names "0000012a.d".
            name[n - 1] = 'd';
            std::snprintf(dataName, kDataNameSize, "%s", name);
        }
    } else {
        // The first line has already been read and may itself be the F line, so the test comes
        // before the next read. The first F line wins.
        do {
            if (line[0] != 'F' && line[0] != 'f') continue;
            // Skips the four characters "F D."; a shorter line counts as having no text.
            const char* text = std::strlen(line) >= 4 ? line + 4 : "";
            UucpDataFileName(dataName, text, InetConfig ? InetConfig->LinePrefix() : "");
            break;
        } while (StreamReadLine(file.get(), line, &stream, 255));
    }
    // Applied to both forms, before the name can be joined to a folder.
    if (dataName[0] && !plat::IsSafeName(dataName)) {
        LogAlways("Příkazový soubor '%s' neobsahuje platné jméno datového souboru.\n", path);
        dataName[0] = '\0';
    }
    return 1;
}

// The first character of each line selects its meaning, and a line that begins with a blank
// continues the address field before it. *sender may be set even when the result is 0.
int ReadCommandRecipients(const char* path, Collection** recipients, MailAddressRec** sender, char* mailbox,
                          char* user) {
    *recipients = nullptr;
    *sender = nullptr;
    mailbox[0] = '\0';
    user[0] = '\0';
    plat::ScopedFile file(plat::OpenFile(path, O_RDONLY | plat::kOpenBinary));
    if (!file.ok()) return 0;
    MailStream stream;
    StreamInit(&stream, STREAM_PLAIN);
    std::vector<char> buffer(kCommandLineMax + 1);
    char* line = buffer.data();
    FieldGatherer fields;
    LineKind kind = LineKind::None;
    bool xfile = false, first = true;
    // The offset of every line is kept, so that a C line too long for the buffer can be found
    // again in the file.
    uint32_t start = StreamReadPosition(file.get(), &stream);
    while (StreamReadLine(file.get(), line, &stream, kCommandLineMax)) {
        const uint32_t next = StreamReadPosition(file.get(), &stream);
        const uint32_t lineStart = start;
        start = next;
        // The first line goes on into the switch as well, because in the UUCP form it may already
        // be a C line.
        if (first) {
            xfile = std::strcmp(line, "XFILE") == 0;
            first = false;
        }
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        if (IsBlank(line[0])) {
            if (kind != LineKind::None) fields.Add(kind, Trimmed(line));
            continue;
        }
        switch (c) {
        case 'C': {
            const char* word = std::strstr(line, "RMAIL");
            if (!word) word = std::strstr(line, "rmail");
            if (!word) break;
            std::string value = Trimmed(word + 5);
            // A line longer than the copy kept is taken whole from the file.
            if (std::strlen(line) >= static_cast<size_t>(kCommandLineMax)) {
                bool ok = false;
                std::string raw = RawLine(file.get(), lineStart, next, &ok);
                // Brings the stream back to the line after this one, since RawLine moved the file
                // position.
                StreamSeek(file.get(), &stream, next);
                size_t at = raw.find("RMAIL");
                if (at == std::string::npos) at = raw.find("rmail");
                // A list that cannot be read whole is not used in part, as its last address might
                // be cut. The empty value still makes a To field, and without other recipients the
                // function returns 0.
                if (!ok || at == std::string::npos) {
                    value.clear();
                } else {
                    value = raw.substr(at + 5);
                    for (char& ch : value)
                        if (ch == '\r' || ch == '\n') ch = ' ';
                    value = Trimmed(value.c_str());
                }
            }
            kind = LineKind::To;
            fields.Add(kind, value);
            break;
        }
        case 'P': {
            kind = LineKind::None;
            if (!xfile) break;
            std::string rest = Trimmed(line + 1);
            // "P 0000012a jan" gives the mailbox "0000012a" and the user "jan"; without a second
            // word the user is empty. A later P line replaces an earlier one.
            size_t blank = rest.find_first_of(" \t");
            std::string box = blank == std::string::npos ? rest : rest.substr(0, blank);
            std::string who = blank == std::string::npos ? std::string() : Trimmed(rest.c_str() + blank);
            std::snprintf(mailbox, kCommandTextSize, "%s", box.c_str());
            std::snprintf(user, kCommandTextSize, "%s", who.c_str());
            break;
        }
        case 'R':
        case 'S':
            if (!xfile) {
                kind = LineKind::None;
                break;
            }
            kind = c == 'R' ? LineKind::To : LineKind::From;
            fields.Add(kind, Trimmed(line + 1));
            break;
        default: kind = LineKind::None; break;
        }
    }
    file.close();
    // A file with a mailbox but no address lines is enough, because the message then goes to that
    // mailbox.
    if (!fields.headers()) return mailbox[0] ? 1 : 0;
    Collection* list = nullptr;
    MailAddressRec* from = nullptr;
    CollectRecipients(fields.headers(), &list, &from, 0, 1);
    // A default sender is not one the file named. Dropping it leaves *sender null, and
    // ProcessIncomingMessage then takes the sender of the message's header.
    if (from && from->kind == ADDRESS_DEFAULT_SENDER) {
        FreeMailAddress(from);
        from = nullptr;
    }
    *sender = from;
    int count = list ? list->count : 0;
    LogMasked(LOG_DELIVERY, "    *From X file:\n");
    LogMasked(LOG_DELIVERY, "    *P1: ParseUsers: %d recipients found\n", count);
    // Address lines without a usable address give 0 even when a P line named a mailbox.
    if (count == 0) {
        if (list) CollFree(list);
        return 0;
    }
    for (int32_t i = 0; i < count; ++i) {
        char* text = nullptr;
        AddressText(&text, static_cast<MailAddressRec*>(list->items[i]));
        LogMasked(LOG_DELIVERY, "    *recipient: %s\n", text ? text : "");
        std::free(text);
    }
    *recipients = list;
    return 1;
}

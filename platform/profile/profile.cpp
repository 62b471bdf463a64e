// Private profile files with Windows semantics.
#include "platform/profile/profile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/file.h"

namespace plat {
namespace {

// Guards profileFolder. It is held only while the string is copied in or out, so no file access
// happens under it.
std::mutex folderLock;
std::string profileFolder;

// The line feed is absent because LoadLines has already split on it. The carriage return is
// present so that a line ending in two of them, of which LoadLines takes off one, still gives the
// bare name or value.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

using plat::SameNoCase;

enum class Kind { Blank, Comment, Section, Entry };

// name and value are views into the text given to Classify, so they hold only while that string
// lives unchanged; callers that keep them copy them first. value is unset for a line without "="
// but set and empty for "key=", and ProfileGetString treats the two differently.
struct Parsed {
    Kind kind = Kind::Blank;
    std::string_view name;               // section name or key
    std::optional<std::string_view> value;
};

// The first non-blank character decides the kind, so a ";" further along is ordinary text: "n=1;x"
// has the value "1;x".
Parsed Classify(std::string_view text) {
    Parsed p;
    std::string_view t = TrimView(text);
    if (t.empty()) return p;
    if (t[0] == ';') {
        p.kind = Kind::Comment;
        return p;
    }
    if (t[0] == '[') {
        p.kind = Kind::Section;
        std::string_view inner = t.substr(1);
        size_t close = inner.find(']');
        // Text after the bracket is dropped: "[ A ] x" gives "A".
        if (close != std::string_view::npos) inner = inner.substr(0, close);
        p.name = TrimView(inner);
        return p;
    }
    p.kind = Kind::Entry;
    // The first "=" splits the line, so "a=b=c" is the key "a" with the value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        p.name = t;
        return p;
    }
    p.name = TrimView(t.substr(0, eq));
    std::string_view v = TrimView(t.substr(eq + 1));
    // The size test keeps a lone quotation mark from counting as its own partner. Blanks were
    // trimmed before the marks come off, so blanks inside them survive, and only one pair is
    // removed.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    p.value = v;
    return p;
}

// A name with a separator or a colon is used as it stands; a bare name gets the folder in front,
// so with the folder C:\WIN "a.ini" becomes C:\WIN\a.ini. The folder is read on each call, so a
// change takes effect at the next load or save.
std::string ResolveName(std::string_view file) {
    if (file.find_first_of("\\/:") != std::string_view::npos) return std::string(file);
    std::string folder = ProfileFolder();
    if (folder.empty()) return std::string(file);
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + std::string(file);
}

// The file as lines without their ends; false when it cannot be read (a
// missing file reads as no lines, with exists false).
bool LoadLines(std::string_view file, std::vector<std::string>& lines, bool& exists) {
    lines.clear();
    exists = false;
    int h = OpenFile(ResolveName(file), O_RDONLY);
    // A missing file or folder counts as success with no lines, which lets the write functions
    // create the file. Any other error gives false, and they stop rather than replace contents
    // they could not read.
    if (h < 0) return errno == ENOENT || errno == ENOTDIR;
    exists = true;
    std::string data;
    char chunk[4096];
    for (;;) {
        long n = ReadFile(h, chunk, sizeof chunk);
        if (n < 0) {
            CloseFile(h);
            return false;
        }
        if (n == 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    CloseFile(h);
    // A line feed closes a line and does not open another: "a\r\n\r\nb" gives "a", "" and "b",
    // while "a\r\n" gives "a" alone. Loading and saving therefore adds no empty line at the end.
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return true;
}

bool SaveLines(std::string_view file, const std::vector<std::string>& lines) {
    std::string target;
    if (!MapPath(ResolveName(file), target)) return false;
    std::string data;
    for (const auto& l : lines) {
        data += l;
        data += "\r\n";
    }
    // Written beside the file and moved over it, so that a failed write
    // leaves the old file whole.
    std::string temp = target + ".~pr";
    int h = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (h < 0) return false;
    size_t done = 0;
    // WriteFile may take less than it was given, so the loop moves on by what it took. A result of
    // 0 counts as failure, which keeps the loop from spinning.
    while (done < data.size()) {
        long n = WriteFile(h, data.data() + done, data.size() - done);
        if (n <= 0) {
            CloseFile(h);
            RemoveFile(temp);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The close comes before the rename because it can still report a write error, and the old
    // file must not be replaced then. The temporary file lies in the same folder because rename
    // cannot move a file across file systems.
    if (CloseFile(h) != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
        RemoveFile(temp);
        return false;
    }
    return true;
}

// [begin, end) of the lines of the first section named name (begin is the
// header line); false when there is none.
bool FindSection(const std::vector<std::string>& lines, std::string_view name, size_t& begin, size_t& end) {
    name = TrimView(name);
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed p = Classify(lines[i]);
        if (p.kind == Kind::Section && SameNoCase(p.name, name)) {
            begin = i;
            // The section runs to the next header of any name or to the end of the file, so blank
            // lines and comments just above the next header belong to this one.
            end = i + 1;
            while (end < lines.size() && Classify(lines[end]).kind != Kind::Section) ++end;
            return true;
        }
    }
    return false;
}

// Index of the first entry of key in [begin + 1, end), or end.
size_t FindKey(const std::vector<std::string>& lines, size_t begin, size_t end, std::string_view key) {
    key = TrimView(key);
    // Starts below the header line. A commented-out entry such as ";key=1" does not match, since
    // its kind is Comment.
    for (size_t i = begin + 1; i < end; ++i) {
        Parsed p = Classify(lines[i]);
        if (p.kind == Kind::Entry && SameNoCase(p.name, key)) return i;
    }
    return end;
}

// Cuts the text to size - 1 and terminates it: "hello" into 4 bytes gives "hel" and returns 3.
// With a null buffer or size 0 nothing is written.
uint32_t CopyValue(std::string_view text, char* out, uint32_t size) {
    if (out == nullptr || size == 0) return 0;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n) std::memmove(out, text.data(), n);
    out[n] = '\0';
    return static_cast<uint32_t>(n);
}

// Copies a list of texts, each NUL-terminated, and the closing NUL.
uint32_t CopyList(const std::vector<std::string>& items, char* out, uint32_t size) {
    if (out == nullptr || size == 0) return 0;
    // One byte has no room for the two closing NULs, and size - 2 below would wrap around.
    if (size == 1) {
        out[0] = '\0';
        return 0;
    }
    size_t pos = 0;
    for (const auto& item : items) {
        // An item needs its text and a NUL, with one byte left for the closing NUL. With size 8,
        // "ab" and "cde" just fit (3 + 4 = 7). "ab" and "cdef" need 8, so "cde" goes to offset 3,
        // NULs to 6 and 7, and the result is 6.
        if (pos + item.size() + 1 > size - 1) {
            // Cut short: fill what fits and end with two NULs.
            size_t room = size - 2 > pos ? size - 2 - pos : 0;
            std::memcpy(out + pos, item.data(), room);
            out[size - 2] = '\0';
            out[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(out + pos, item.data(), item.size());
        pos += item.size();
        out[pos++] = '\0';
    }
    out[pos] = '\0';
    // An empty list is written as two NULs, yet the count stays 0.
    if (pos == 0 && size >= 2) out[1] = '\0';
    return static_cast<uint32_t>(pos);
}

// Steps back over blank lines only; a comment stops it. For "[a]", "k=1", "", "[b]" with begin 0
// and end 3 the result is 2, so a new key lands under k=1 and the blank line stays above [b].
size_t InsertPoint(const std::vector<std::string>& lines, size_t begin, size_t end) {
    // After the last non-blank line of the section.
    size_t at = end;
    while (at > begin + 1 && Classify(lines[at - 1]).kind == Kind::Blank) --at;
    return at;
}

}  // namespace

void SetProfileFolder(const std::string& dosFolder) {
    std::lock_guard<std::mutex> g(folderLock);
    profileFolder = dosFolder;
}

// Returns a copy, because a reference could change under a SetProfileFolder call on another
// thread.
std::string ProfileFolder() {
    std::lock_guard<std::mutex> g(folderLock);
    return profileFolder;
}

uint32_t ProfileGetString(const char* section, const char* key, const char* defaultValue,
                          char* out, uint32_t size, std::string_view file) {
    std::vector<std::string> lines;
    bool exists = false;
    // The result is not used: a file that cannot be read leaves no lines and so leads to the
    // default or an empty list.
    LoadLines(file, lines, exists);
    if (section == nullptr) {
        std::vector<std::string> names;
        for (const auto& l : lines) {
            Parsed p = Classify(l);
            // A name that occurs twice is listed twice, though FindSection reaches only the first
            // of them.
            if (p.kind == Kind::Section) names.emplace_back(p.name);
        }
        return CopyList(names, out, size);
    }
    size_t begin = 0, end = 0;
    bool haveSection = FindSection(lines, section, begin, end);
    if (key == nullptr) {
        std::vector<std::string> keys;
        if (haveSection)
            for (size_t i = begin + 1; i < end; ++i) {
                Parsed p = Classify(lines[i]);
                if (p.kind == Kind::Entry) keys.emplace_back(p.name);
            }
        return CopyList(keys, out, size);
    }
    if (haveSection) {
        size_t at = FindKey(lines, begin, end, key);
        if (at < end) {
            Parsed p = Classify(lines[at]);
            // "key=" returns the empty string, while a key without "=" has no value and falls
            // through to the default.
            if (p.value) return CopyValue(*p.value, out, size);
        }
    }
    std::string_view def = defaultValue ? std::string_view(defaultValue) : std::string_view();
    while (!def.empty() && def.back() == ' ') def.remove_suffix(1);
    return CopyValue(def, out, size);
}

int32_t ProfileGetInt(const char* section, const char* key, int32_t defaultValue, std::string_view file) {
    char buffer[64];
    // With "" as the default, a missing key and an empty value both come back with length 0 and so
    // give defaultValue. Text such as "abc" has a length and gives 0 instead.
    uint32_t n = ProfileGetString(section, key, "", buffer, sizeof buffer, file);
    if (n == 0 || section == nullptr || key == nullptr) return defaultValue;
    const char* p = buffer;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t value = 0;
    // Digits stop counting once value passes 2147483648, so the 64-bit sum cannot overflow:
    // "99999999999" stops at 9999999999 and is then held at INT32_MAX. The limits are applied
    // after the sign, which lets -2147483648 through.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (*p - '0');
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

bool ProfileWriteString(const char* section, const char* key, const char* value, std::string_view file) {
    if (section == nullptr) return false;
    std::vector<std::string> lines;
    bool exists = false;
    if (!LoadLines(file, lines, exists)) return false;
    size_t begin = 0, end = 0;
    bool haveSection = FindSection(lines, section, begin, end);
    if (key == nullptr) {
        if (!haveSection) return true;
        // Everything from the header to the next header goes, comments and blank lines included.
        lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
        return SaveLines(file, lines);
    }
    std::string_view k = TrimView(key);
    if (!haveSection) {
        // Deleting from a section that is not there succeeds without a save, so no file is created
        // for it.
        if (value == nullptr) return true;
        lines.push_back("[" + std::string(TrimView(section)) + "]");
        lines.push_back(std::string(k) + "=" + value);
        return SaveLines(file, lines);
    }
    size_t at = FindKey(lines, begin, end, k);
    if (value == nullptr) {
        if (at == end) return true;
        // Only the first entry of the key goes; a later duplicate in the section then becomes the
        // one that counts.
        lines.erase(lines.begin() + static_cast<long>(at));
        return SaveLines(file, lines);
    }
    if (at < end) {
        std::string name(Classify(lines[at]).name);   // keep the spelling in the file
        // The whole line is rebuilt, so blanks and quotation marks around the old value go: Port =
        // "1" set to 2 becomes Port=2.
        lines[at] = name + "=" + value;
    } else {
        lines.insert(lines.begin() + static_cast<long>(InsertPoint(lines, begin, end)), std::string(k) + "=" + value);
    }
    return SaveLines(file, lines);
}

// Entries are put together again from their parsed parts, so a = "1" comes out as a=1, and a key
// without "=" as the bare key. A null or missing section gives an empty list.
uint32_t ProfileGetSection(const char* section, char* out, uint32_t size, std::string_view file) {
    std::vector<std::string> lines;
    bool exists = false;
    LoadLines(file, lines, exists);
    std::vector<std::string> entries;
    size_t begin = 0, end = 0;
    if (section != nullptr && FindSection(lines, section, begin, end))
        for (size_t i = begin + 1; i < end; ++i) {
            Parsed p = Classify(lines[i]);
            if (p.kind != Kind::Entry) continue;
            std::string e(p.name);
            if (p.value) {
                e += '=';
                e += *p.value;
            }
            entries.push_back(std::move(e));
        }
    return CopyList(entries, out, size);
}

bool ProfileWriteSection(const char* section, const char* data, std::string_view file) {
    if (section == nullptr) return false;
    std::vector<std::string> lines;
    bool exists = false;
    if (!LoadLines(file, lines, exists)) return false;
    // The list ends at its first empty string, so data must close with two NULs or the walk runs
    // past its end. An empty list clears the section but keeps its header, unlike null.
    std::vector<std::string> body;
    if (data != nullptr)
        for (const char* p = data; *p != '\0'; p += std::strlen(p) + 1) body.emplace_back(p);
    size_t begin = 0, end = 0;
    bool haveSection = FindSection(lines, section, begin, end);
    if (data == nullptr) {
        if (!haveSection) return true;
        lines.erase(lines.begin() + static_cast<long>(begin), lines.begin() + static_cast<long>(end));
        return SaveLines(file, lines);
    }
    if (!haveSection) {
        lines.push_back("[" + std::string(TrimView(section)) + "]");
        lines.insert(lines.end(), body.begin(), body.end());
        return SaveLines(file, lines);
    }
    // Keep the blank lines that separate this section from the next one.
    size_t keepFrom = InsertPoint(lines, begin, end);
    // The header line is copied as it stands in the file. The old lines below it, up to keepFrom,
    // are left out, comments among them.
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(begin + 1));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), lines.begin() + static_cast<long>(keepFrom), lines.end());
    return SaveLines(file, out);
}

uint32_t ProfileGetSectionNames(char* out, uint32_t size, std::string_view file) {
    return ProfileGetString(nullptr, nullptr, nullptr, out, size, file);
}

}  // namespace plat

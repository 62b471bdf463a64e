// The store's INI reader.
#include "store/ini/ini_reader.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/file.h"
#include "store/util/log.h"

// The file that IniGetString and IniGetInt read, set through IniSetFile; IniReadValue itself takes
// its file as an argument.
char IniFileName[128] = "";

namespace {

using plat::AsciiLower;

// An empty file is a success with no data. After a failed read data may hold the part read so far,
// so the caller has to heed the result.
bool ReadWholeFile(const char* file, std::vector<char>& data) {
    int h = plat::OpenFile(file, O_RDONLY | plat::kOpenText);
    if (h < 0) return false;
    char chunk[4096];
    for (;;) {
        long n = plat::ReadFile(h, chunk, sizeof chunk);
        if (n < 0) {
            plat::CloseFile(h);
            return false;
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    plat::CloseFile(h);
    return true;
}

// Calls f(line) for each line of the file as the 128-byte line buffer sees
// it: a line ends at "\n" (a "\r\n" pair counts as one end, as in text mode),
// only its first 127 characters are kept, and the kept text is cut at its
// first carriage return (and at a NUL, which ends a C text).  f returns false
// to stop.
template <typename F>
void ForEachLine(const std::vector<char>& data, F&& f) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = pos;
        while (end < data.size() && data[end] != '\n') ++end;
        size_t contentEnd = end;
        if (contentEnd > pos && data[contentEnd - 1] == '\r') --contentEnd;
        size_t len = contentEnd - pos;
        // Characters past the 127th are dropped, not taken as a new line, because pos moves on
        // from the real line end.
        if (len > static_cast<size_t>(kIniLineBuffer - 1)) len = kIniLineBuffer - 1;
        std::string_view line(data.data() + pos, len);
        // The length 2 is given explicitly, as a view made from the bare literal would end before
        // the NUL.
        size_t cut = line.find_first_of(std::string_view("\r\0", 2));
        if (cut != std::string_view::npos) line = line.substr(0, cut);
        if (!f(line)) return;
        pos = end + 1;
    }
}

bool PrefixMatch(std::string_view prefix, std::string_view line) {
    if (prefix.size() > line.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(prefix[i]) != AsciiLower(line[i])) return false;
    return true;
}

// The result is cut to fit and terminated: "abcdefg" with size 5 gives "abcd". An empty view may
// have a null data pointer, so nothing is moved for it.
void CopyCut(char* out, int size, std::string_view text) {
    if (out == nullptr || size <= 0) return;
    size_t n = text.size();
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    if (n > 0) std::memmove(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

void IniSetFile(const char* name) {
    CopyCut(IniFileName, sizeof IniFileName, name ? std::string_view(name) : std::string_view());
}

int IniPrefixMatch(const char* prefix, const char* line) {
    // Tested before line, so an empty prefix matches even a null line.
    if (prefix == nullptr || *prefix == '\0') return 1;
    if (line == nullptr) return 0;
    return PrefixMatch(prefix, line) ? 1 : 0;
}

int IniReadValue(const char* file, const char* section, const char* key, char* out, int size) {
    // Emptied first, so that both failure results leave an empty string and not the caller's old
    // text.
    if (out != nullptr && size > 0) out[0] = '\0';
    const char* fileName = file ? file : "";
    std::vector<char> data;
    if (!ReadWholeFile(fileName, data)) {
        LogMasked(LOG_FILES, "Nelze otevrit pro cteni %s.\n", fileName);
        return INI_NOT_OPENED;
    }
    std::string header = section ? section : "";
    // The section may come with or without brackets. "Mail" becomes "[Mail]", while "[Mail" is
    // kept and, compared as a prefix, also enters "[Mailbox]".
    if (header.empty() || header[0] != '[') header = "[" + header + "]";
    // With the "=" included, "Port" does not match "PortNumber=5"; nor does it match "Port =5", as
    // blanks are not skipped.
    std::string prefix = std::string(key ? key : "") + "=";

    bool inside = false;
    bool found = false;
    ForEachLine(data, [&](std::string_view line) {
        if (!line.empty() && line[0] == '[') {
            // Outside, a matching header enters the section; inside, any other
            // header leaves it.
            inside = PrefixMatch(header, line);
            return true;
        }
        if (inside && PrefixMatch(prefix, line)) {
            // The value is taken as it stands, blanks and quotes included: "Port= 25" yields "
            // 25".
            std::string_view value = line.substr(line.find('=') + 1);
            CopyCut(out, size, value);
            found = true;
            return false;   // the first one wins; nothing later changes it
        }
        return true;
    });
    if (!found) {
        LogMasked(LOG_GENERAL, "\"%s\" nenalezen %s sekce %s.\n", prefix.c_str(), header.c_str(), fileName);
        return INI_KEY_NOT_FOUND;
    }
    return INI_FOUND;
}

int IniGetString(const char* section, const char* key, const char* defaultValue, char* out, int size) {
    // A key with an empty value counts as found and gives an empty string, not the default.
    if (IniReadValue(IniFileName, section, key, out, size) == INI_FOUND) return 1;
    CopyCut(out, size, defaultValue ? std::string_view(defaultValue) : std::string_view());
    return 0;
}

int32_t IniParseInt(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits stop counting once the value is past 2147483648, so the 64-bit sum cannot
        // overflow however long the text is. "99999999999" stops at 9999999999 and is then limited
        // to 2147483647.
        if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (*p - '0');
        ++p;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t IniGetInt(const char* section, const char* key, int32_t defaultValue) {
    char value[kIniLineBuffer];
    // The default covers only a missing file or key. A value without leading digits, such as
    // "Count=" or "Count=abc", gives 0.
    if (IniReadValue(IniFileName, section, key, value, sizeof value) != INI_FOUND) return defaultValue;
    return IniParseInt(value);
}

// Names of attachments: the short 8.3 form recorded in the attachment list,
// the long form kept beside it, and the extension of numbered names.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inet/encoding/transfer_encoding.h"
#include "inet/mime/mime_body.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Turns a name received with mail into names fit for the attachment list. DosFileName and
// LongFileName both pass the raw text through CleanName, then rebuild it one backslash-separated
// component at a time. PartFileNames takes the name from a Content-Type header, strips quotes and
// decodes it before running both, and turns empty results into null. The other functions supply an
// extension when there is no name, cut the folder from a path and put a prefix before a name.
// Names come back as heap text that the caller frees.
constexpr size_t kDosNameMax = 259;

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

// Steps shared by both forms: outer blanks, a drive or scheme up to the
// first ':', a "\\server\" start; then '/' to '\', characters removed,
// doubled backslashes made single and leading backslashes (and, for the
// short form, dots) removed.
std::string CleanName(const char* name, const char* removed, bool shortForm) {
    std::string s = name ? name : "";
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
    size_t colon = s.find(':');
    // Only the first ':' cuts the text; later ones go with the removed characters, as both callers
    // list ':'. "C:\docs\a b.txt" becomes "docs\a_b.txt" in the short form.
    if (colon != std::string::npos) s.erase(0, colon + 1);
    if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
        size_t next = s.find('\\', 2);
        // "\\srv\docs\a.txt" leaves "docs\a.txt"; a server name with nothing behind it leaves an
        // empty name.
        s.erase(0, next == std::string::npos ? s.size() : next + 1);
    }
    std::string out;
    for (char c : s) {
        if (c == '/') c = '\\';
        // Must come before the control test: a tab is a control character and would be dropped
        // instead of becoming '_'.
        if (shortForm && (c == ' ' || c == '\t')) c = '_';
        if (IsControl(static_cast<unsigned char>(c)) || std::strchr(removed, c)) continue;
        // The comparison is with what was kept, so backslashes parted only by removed characters
        // also merge: "a\?\b" gives "a\b".
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out += c;
    }
    size_t start = out.find_first_not_of(shortForm ? ".\\" : "\\");
    return start == std::string::npos ? "" : out.substr(start);
}

char* HeapCopy(const std::string& s) { return DupString(s.c_str()); }

}  // namespace

char* DosFileName(const char* name) try {
    std::string s = CleanName(name, "\"*+,:;<=>?[]|", true);
    std::string result;
    size_t pos = 0;
    // The last round sets pos to size + 1, which ends the loop; an empty name makes one round with
    // an empty part.
    while (pos <= s.size()) {
        size_t end = s.find('\\', pos);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(pos, end - pos);
        pos = end + 1;
        size_t lead = part.find_first_not_of('.');
        part = lead == std::string::npos ? "" : part.substr(lead);
        if (part.empty()) continue;
        // The last dot starts the extension, which keeps three characters. "archive.tar.gz" splits
        // into "archive.tar" and ".gz"; the base is cut to "archive." and its dot replaced, giving
        // "ARCHIVE_.GZ".
        size_t dot = part.rfind('.');
        std::string base = dot == std::string::npos ? part : part.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : part.substr(dot, 4);
        base = base.substr(0, 8);
        for (char& c : base)
            if (c == '.') c = '_';
        if (ext == ".") ext.clear();
        std::string component = base + ext;
        // A component that would pass the limit, separator counted, ends the name; the whole
        // components before it stay.
        if (result.size() + (result.empty() ? 0 : 1) + component.size() > kDosNameMax) break;
        if (!result.empty()) result += '\\';
        result += component;
    }
    std::vector<char> buf(result.begin(), result.end());
    buf.push_back('\0');
    UpperAscii(buf.data());
    return DupString(buf.data());
} catch (const std::exception&) {
    return nullptr;
}

char* LongFileName(const char* name) try {
    std::string s = CleanName(name, "\"*:<>?|", false);
    // "." and ".." components would lead a reader of the long name out of
    // the folder it saves into.
    std::string result;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find('\\', pos);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(pos, end - pos);
        pos = end + 1;
        if (part == "." || part == ".." || part.empty()) continue;
        if (!result.empty()) result += '\\';
        result += part;
    }
    return HeapCopy(result);
} catch (const std::exception&) {
    // Running out of memory becomes null, so callers must test the result before reading it.
    return nullptr;
}

void PartFileNames(char** shortName, char** longName, HeaderList* headers) {
    *shortName = nullptr;
    *longName = nullptr;
    char* value = nullptr;
    if (!GetHeaderParameter(&value, "Content-Type", "name", headers) || !value) return;
    Trim(value);
    size_t n = std::strlen(value);
    if (n >= 2 && value[0] == '"' && value[n - 1] == '"') {
        // Moves the n - 2 characters between the quotes: for "ab" in quotes n is 4, two bytes move
        // and the terminator goes to index 2.
        std::memmove(value, value + 1, n - 2);
        value[n - 2] = '\0';
    } else if (n >= 1 && value[0] == '"') {
        // Only an opening quote: n bytes from value + 1 take the terminator along.
        std::memmove(value, value + 1, n);
    }
    // Decoding comes before cleaning, so that characters hidden in encoded words are filtered too.
    char* decoded = DecodeHeaderWords(value);
    std::free(value);
    if (!decoded) return;
    *shortName = DosFileName(decoded);
    *longName = LongFileName(decoded);
    std::free(decoded);
    // A name of removed characters only is no name.
    if (*shortName && !**shortName) {
        std::free(*shortName);
        *shortName = nullptr;
    }
    if (*longName && !**longName) {
        std::free(*longName);
        *longName = nullptr;
    }
}

// The comparison is exact, so both types must arrive in upper case, as ParseLeaf passes them. The
// result is static text and must not be freed.
const char* TypeExtension(const char* mainType, const char* subType) {
    static const struct {
        const char* main;
        const char* sub;
        const char* ext;
    } table[] = {
        {"TEXT", "PLAIN", ".TXT"},        {"TEXT", "RICHTEXT", ".RTF"},   {"TEXT", "ENRICHED", ".ETF"},
        {"TEXT", "HTML", ".HTM"},         {"TEXT", "SGML", ".SGM"},       {"AUDIO", "BASIC", ".AU"},
        {"AUDIO", "AIFF", ".AIF"},        {"AUDIO", "WAV", ".WAV"},       {"AUDIO", "X_PU_WAV", ".WAV"},
        {"APPLICATION", "POSTSCRIPT", ".PS"}, {"IMAGE", "JPEG", ".JPG"},  {"IMAGE", "GIF", ".GIF"},
        {"IMAGE", "TIFF", ".TIF"},        {"VIDEO", "MPEG", ".MPG"},      {"VIDEO", "AVI", ".AVI"},
    };
    if (!mainType || !subType) return "";
    for (const auto& row : table)
        if (std::strcmp(row.main, mainType) == 0 && std::strcmp(row.sub, subType) == 0) return row.ext;
    return "";
}

char* FolderPart(char* out, const char* path) {
    // out holds strlen(path) + 3 bytes.
    const char* slash = std::strrchr(path, '\\');
    if (!slash) {
        std::strcpy(out, "./");
        return out;
    }
    // The count includes the backslash: "mail\12" has it at index 4, so five bytes are copied.
    size_t n = static_cast<size_t>(slash - path) + 1;
    std::memmove(out, path, n);
    out[n] = '\0';
    return out;
}

char* InsertStrn(char* text, const char* source, int n, int size) {
    size_t have = std::strlen(text);
    size_t take = std::strlen(source);
    // A negative n takes the whole source.
    if (n >= 0 && static_cast<size_t>(n) < take) take = static_cast<size_t>(n);
    // size counts the terminator: 5 characters with 3 put in front need a size of 9.
    if (have + take + 1 > static_cast<size_t>(size)) {
        LogAlways("InsertStrn preteka: %d\n%s\n%s\n%d\n", size, text, source, n);
        return text;
    }
    // Moves the old text with its terminator first; the areas may overlap, hence memmove.
    std::memmove(text + take, text, have + 1);
    std::memcpy(text, source, take);
    return text;
}

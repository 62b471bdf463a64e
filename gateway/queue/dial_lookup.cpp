// The number normalisation of outgoing calls, this office's own numbers, the
// dial-string check and the look-up of a destination's dial script.
#include "gateway/queue/dial_lookup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/main/fax_glob.h"
#include "platform/dos_path.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/win_text.h"
#include "store/util/text.h"

namespace {

// Log texts in the gateway's Windows code page.
constexpr WinText kText1("čísla nejsou zadána");
constexpr WinText kText2("číslo chybné");
constexpr WinText kText3("Neplatné jméno popisného souboru :");

// The text starts after the length byte; chars is the width of the field without that byte.
std::string Lp(const uint8_t* field, size_t chars) {
    return std::string(reinterpret_cast<const char*>(field + 1), LpLength(field, chars));
}

// The one buffer behind both SpravneCislo functions: a caller copies the result before asking for
// the next number.
char g_number[256];

const char* Result(const std::string& s) {
    std::snprintf(g_number, sizeof g_number, "%s", s.c_str());
    return g_number;
}

// Changes only the letters A to Z; accented letters of the code page stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An empty prefix matches nothing, so a configuration field left blank cannot pass for a match.
// The X.25 branch relies on this when it subtracts 1 from the prefix length.
bool StartsWith(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

// This line's entry of the own-number tables.
unsigned OwnEntry() {
    const unsigned own = FaxGlobPtr ? FaxGlobPtr->MyPhoneNumOffset : 0;
    return own < 8 ? own : 0;
}

const ConfigRecord* Config() { return PostOfficeCfg ? &PostOfficeCfg->Record : nullptr; }

}  // namespace

// The move takes the terminating zero along, and memmove is needed because source and target
// overlap.
void StripLeadingPlus(char* text) {
    size_t n = 0;
    while (text[n] == '+') ++n;
    if (n) std::memmove(text, text + n, std::strlen(text + n) + 1);
}

void RemoveChar(char* text, char c) {
    bool other = false;
    for (const char* p = text; *p; ++p)
        if (*p != c) other = true;
    if (!other) return;
    char* w = text;
    for (const char* p = text; *p; ++p)
        if (*p != c) *w++ = *p;
    *w = 0;
}

const char* SpravneCislo(const uint8_t* number, int type) {
    std::string b = number ? Lp(number, 255) : std::string();
    return SpravneCisloText(b.c_str(), type);
}

// Works on a copy of at most 255 characters. The number is compared with this office's country
// code, area code and own number, and the longest match is tried first, since a shorter one would
// also fit and cut too little.
const char* SpravneCisloText(const char* number, int type) {
    std::string b = number ? number : "";
    if (b.size() > 255) b.resize(255);
    LogMasked(LOG_GENERAL, "SpravneCislo in %s\n", b.c_str());
    if (!b.empty() && b[0] == '@') return Result(b.substr(1));
    const ConfigRecord* r = Config();
    const unsigned own = OwnEntry();
    const std::string country = r ? Lp(r->CountryCode, 8) : "", area = r ? Lp(r->AreaCode, 8) : "";
    const std::string mine = r ? Lp(r->OwnNumbers[own], 32) : "";
    // Example with country 420, area 2, outside prefix 9 and international prefix 00: "420-2-555"
    // gives "9555", "420-5-777" gives "905-777", and "49-30-1" gives "90049-30-1". A number
    // without '-' only gets the outside prefix.
    if (type == 0 || type == 4) {
        while (!b.empty() && b[0] == '+') b.erase(0, 1);
        if (country.empty() || area.empty() || mine.empty()) {
            LogAlways("%s\n", kText1.c_str());
            LogAlways("%s\n", kText2.c_str());
        }
        // The own number and the own area are matched at the start of the
        // number: the rest after them is what is dialled.
        const std::string full = country + "-" + area + "-" + mine;
        // The match must end at the end of the number or at a '-', so own number 123 does not
        // match 1234. What is left is the extension, returned without the outside prefix; the bare
        // own number gives an empty text.
        if (StartsWith(b, full) && (b.size() == full.size() || b[full.size()] == '-')) {
            std::string rest = b.substr(full.size());
            if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
            return Result(rest);
        }
        const std::string local = country + "-" + area + "-";
        std::string t;
        if (StartsWith(b, local)) t = b.substr(local.size());
        else if (!country.empty() && StartsWith(b, country + "-")) t = "0" + b.substr(country.size() + 1);
        else if (b.find('-') != std::string::npos) t = (r ? Lp(r->InternationalPrefix, 8) : "") + b;
        else t = b;
        return Result((r ? Lp(r->OutsideLinePrefix, 8) : "") + t);
    }
    if (type == 2) {
        // The last character of the DNIC is kept: with DNIC 2301, "23011234" becomes "11234". A
        // number of another network gets a leading 0.
        const std::string dnic = r ? Lp(r->X25Dnics[own], 4) : "";
        if (StartsWith(b, dnic)) return Result(b.substr(dnic.size() - 1));
        return Result("0" + b);
    }
    if (type == 0x100) {
        char c[256];
        // The separators go first because the codes are compared joined together. With country 420
        // and area 2, "+420-777-1" becomes "4207771" and then "07771", while "49301" becomes
        // "+49301".
        std::snprintf(c, sizeof c, "%s", b.c_str());
        RemoveChar(c, '-');
        StripLeadingPlus(c);
        const std::string s = c;
        const std::string f = country + area + mine;
        LogMasked(LOG_GENERAL, "Uplne cislo  %s ze ZASu : %s\n", f.c_str(), s.c_str());
        if (!mine.empty() && StartsWith(s, f)) return Result(mine);
        if (StartsWith(s, country + area)) return Result(s.substr((country + area).size()));
        if (StartsWith(s, country)) return Result("0" + s.substr(country.size()));
        // A national number (trunk prefix 0) is not made international.
        if (!s.empty() && s[0] == '0') return Result(s);
        return Result("+" + s);
    }
    return Result(b);
}

void ComposeOwnNumber(char* out, int i) {
    out[0] = 0;
    const ConfigRecord* r = Config();
    if (!r) return;
    if (i < 0 || i > 7) i = 0;
    const std::string country = Lp(r->CountryCode, 8), area = Lp(r->AreaCode, 8);
    const std::string number = Lp(r->OwnNumbers[i], 32);
    // Trailing blanks and tabs are cut below, so an extension field holding only blanks adds no
    // '-'.
    std::string ext = Lp(r->OwnExtensions[i], 16);
    while (!ext.empty() && (ext.back() == ' ' || ext.back() == '\t')) ext.pop_back();
    std::string s;
    if (!country.empty()) s = country + "-";
    if (area.empty()) s.clear();
    else s += area + "-";
    if (number.empty()) s.clear();
    else s += number;
    if (!ext.empty()) s += "-" + ext;
    std::snprintf(out, 128, "%s", s.c_str());
}

void ComposeOwnX25Address(char* out, int i) {
    out[0] = 0;
    const ConfigRecord* r = Config();
    if (!r) return;
    if (i < 0 || i > 7) i = 0;
    // At most 4 and 10 characters and the terminating zero, which fits the 16 bytes.
    std::snprintf(out, 16, "%s%s", Lp(r->X25Dnics[i], 4).c_str(), Lp(r->X25Subscribers[i], 10).c_str());
}

int DestinationNumberValid(const char*) { return 1; }

bool DialStringSafe(const char* number) {
    if (!number) return true;
    for (const char* p = number; *p; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') continue;
        // The loop ends before the zero byte, so strchr is never asked for 0, which it would find
        // at the end of its own list.
        if (std::strchr("*#,WwPpTt! -().", c)) continue;
        return false;
    }
    return true;
}

bool LineAddressSafe(const char* address) {
    if (!address) return true;
    // The patterns are looked for in an upper-case copy, so "at" and "At" count too. They are
    // refused anywhere in the address: "station" fails because of its "AT".
    std::string up;
    for (const char* p = address; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F || c == ';') return false;
        up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return up.find("+++") == std::string::npos && up.find("AT") == std::string::npos &&
           up.find("A/") == std::string::npos;
}

void PrintableCopy(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t n = 0;
    // Stops at 80 characters or one short of size, whichever comes first, which leaves room for
    // the terminating zero.
    for (const char* p = text ? text : ""; *p && n + 1 < size && n < 80; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out[n++] = c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
    }
    out[n] = 0;
}

int DialScriptPath(char* out, const char* name) {
    std::string gate = PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "";
    if (!gate.empty() && gate.back() != '\\') gate += '\\';
    const std::string n = Lower(name ? name : "");
    // The remainder keeps the number to three digits at most; more would not fit into the
    // three-letter extension replaced below.
    const unsigned line = FaxGlobPtr ? FaxGlobPtr->LineNumber % 1000 : 0;
    std::string ext = "pop";
    const std::string digits = std::to_string(line);
    ext.replace(ext.size() - digits.size(), digits.size(), digits);
    const std::string office = PostOfficeCfg ? Lower(Lp(PostOfficeCfg->Record.PostOfficeName, 8)) : "";
    // The destination's name comes from a cover record for fax and ZMODEM
    // destinations: only a plain file name may select a script.
    const bool nameUsable = !n.empty() && plat::IsSafeName(n + ".pop");
    if (!n.empty() && !nameUsable) {
        char shown[96];
        PrintableCopy(shown, sizeof shown, n.c_str());
        LogAlways("%s %s\n", kText3.c_str(), shown);
    }
    // From the most specific to the most general: the destination's script for this line, its
    // script for all lines, then the post office's own. An unusable name starts at the third.
    const std::string candidates[3] = {gate + n + "." + ext, gate + n + ".pop", gate + office + ".pop"};
    for (int k = nameUsable ? 0 : 2; k < 3; ++k) {
        const std::string& c = candidates[k];
        if (k == 2 && office.empty()) break;
        std::snprintf(out, kDosPathSize, "%s", c.c_str());
        // A path too long for out was cut by the copy above, so it is never accepted, even if the
        // full path exists.
        if (c.size() < kDosPathSize && FileExists(c.c_str())) return 1;
    }
    // With result 0, out still holds the path of the post office's own script, whether or not
    // there is an office name.
    std::snprintf(out, kDosPathSize, "%s", candidates[2].c_str());
    return 0;
}

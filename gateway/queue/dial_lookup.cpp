// The number normalisation of the connection set-up and the look-up of a
// destination's dial script, as far as the output queue uses them.
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/main/fax_glob.h"
#include "gateway/queue/output_queue.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

std::string Lp(const uint8_t* field, size_t chars) { return std::string(reinterpret_cast<const char*>(field + 1), LpLength(field, chars)); }

char g_number[256];

const char* Result(const std::string& s) {
    std::snprintf(g_number, sizeof g_number, "%s", s.c_str());
    return g_number;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

const char* SpravneCislo(const uint8_t* number, int type) {
    std::string b = number ? Lp(number, 255) : std::string();
    LogMasked(LOG_GENERAL, "SpravneCislo in %s\n", b.c_str());
    if (!b.empty() && b[0] == '@') return Result(b.substr(1));
    const ConfigRecord* r = PostOfficeCfg ? &PostOfficeCfg->Record : nullptr;
    const unsigned own = FaxGlobPtr ? FaxGlobPtr->MyPhoneNumOffset % 8 : 0;
    std::string country = r ? Lp(r->CountryCode, 8) : "", area = r ? Lp(r->AreaCode, 8) : "";
    if (type == 0 || type == 4) {
        while (!b.empty() && b[0] == '+') b.erase(0, 1);
        std::string mine = r ? Lp(r->OwnNumbers[own], 32) : "";
        if (country.empty() || area.empty() || mine.empty()) {
            LogAlways("%s\n", "čísla nejsou zadána");
            LogAlways("%s\n", "číslo chybné");
        }
        std::string full = country + "-" + area + "-" + mine;
        std::string t;
        if (b.find(full) != std::string::npos) {
            std::string rest = b.size() > full.size() ? b.substr(full.size()) : "";
            if (!rest.empty() && rest[0] == '-') rest.erase(0, 1);
            return Result(rest);
        }
        std::string local = country + "-" + area + "-";
        if (b.find(local) != std::string::npos) t = b.size() > local.size() ? b.substr(local.size()) : "";
        else if (b.compare(0, country.size() + 1, country + "-") == 0) t = "0" + b.substr(country.size() + 1);
        else if (b.find('-') != std::string::npos) t = (r ? Lp(r->InternationalPrefix, 8) : "") + b;
        else t = b;
        return Result((r ? Lp(r->OutsideLinePrefix, 8) : "") + t);
    }
    if (type == 2) {
        std::string dnic = r ? Lp(r->X25Dnics[own], 4) : "";
        size_t at = dnic.empty() ? std::string::npos : b.find(dnic);
        if (at != std::string::npos) return Result(b.substr(at + dnic.size() - 1));
        return Result("0" + b);
    }
    if (type == 0x100) {
        std::string c;
        for (char ch : b)
            if (ch != '-') c += ch;
        while (!c.empty() && c[0] == '+') c.erase(0, 1);
        std::string mine = r ? Lp(r->OwnNumbers[own], 32) : "";
        std::string f = country + area + mine;
        LogMasked(LOG_GENERAL, "Uplne cislo  %s ze ZASu : %s\n", f.c_str(), c.c_str());
        if (!f.empty() && c.find(f) != std::string::npos) return Result(mine);
        if (!(country + area).empty() && c.find(country + area) != std::string::npos)
            return Result(c.size() > (country + area).size() ? c.substr((country + area).size()) : "");
        if (!country.empty() && c.compare(0, country.size(), country) == 0) return Result("0" + c.substr(country.size()));
        return Result("+" + c);
    }
    return Result(b);
}

int DialScriptPath(char* out, const char* name) {
    std::string gate = PostOfficeCfg ? PostOfficeCfg->AdresarSGate : "";
    if (!gate.empty() && gate.back() != '\\') gate += '\\';
    const std::string n = Lower(name ? name : "");
    const unsigned line = FaxGlobPtr ? FaxGlobPtr->LineNumber % 1000 : 0;
    std::string ext = "pop";
    std::string digits = std::to_string(line);
    ext.replace(ext.size() - digits.size(), digits.size(), digits);
    std::string office = PostOfficeCfg ? Lower(Lp(PostOfficeCfg->Record.PostOfficeName, 8)) : "";
    const std::string candidates[3] = {gate + n + "." + ext, gate + n + ".pop", gate + office + ".pop"};
    for (const std::string& c : candidates) {
        std::snprintf(out, kDosPathSize, "%s", c.c_str());
        if (c.size() < kDosPathSize && FileExists(c.c_str())) return 1;
    }
    return 0;
}

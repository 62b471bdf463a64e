// The gateway's argument vector.
#include "gateway/main/gateway_options.h"

#include <cstring>
#include <string>

#include "gateway/main/win_text.h"
#include "platform/dos_path.h"
#include "store/config/post_office.h"
#include "store/ini/ini_reader.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

// Turns the program's arguments into this module's globals and the store's folder settings. Each
// pass walks argv from index 1, skips what Counts refuses and tries option names through
// MatchOption, so the order of the tests decides how a text is read. Numbers pass through
// DecimalValue; folders go whole through FolderValue into SetFolder, which changes its target only
// when the result fits. The late pass reads some options again and overwrites what the first pass
// stored.
int GatewayLineNumber = 1;
uint16_t LinkPacketSize = 1024;
int RestoreCoversFlag = 0;
int SingleRunFlag = 0;
int TelnetSocket = 0;
int NoMsTimesValue = 0;
int HousekeepingDue = 1;
int CoverRepairDue = 1;
char CestaKMater[128] = "";
int NoClassSwitchFlag = 0;
int PhoneNumberOption = 0;

namespace {

constexpr WinText kPacketSize("Velikost paketu : ");
constexpr WinText kRestore("Bude provedena obnova zásilek.");
constexpr WinText kSingleRun("Po odeslání zásilek bude program ukončen.");
constexpr WinText kHandle("Použito handle: ");
constexpr WinText kTimeZone("Č1sová zóna: ");
constexpr WinText kNoMs("Nepoužívat ms časy:");
constexpr WinText kNoHousekeeping("Nevolat uklízečku.");
constexpr WinText kNoRepair("Nevolat inicializaci.");
constexpr WinText kMasks("Oblasti výpisu: ");
constexpr WinText kPhone("Číslo telefonu :");
constexpr WinText kTooLong("Příliš dlouhá cesta v parametru: ");

int DecimalValue(const char* value) { return IniParseInt(value); }

int ClampLineNumber(int n) { return n < 1 ? 1 : n > 255 ? 255 : n; }

// The value of a folder option whole, trimmed, however long it is (the
// option value MatchOption gives is cut to 127 characters).
std::string FolderValue(const char* name, const char* text) {
    // The caller must have matched name already: its length is skipped here unchecked.
    std::string v = text + std::strlen(name);
    size_t start = v.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t end = v.find_last_not_of(" \t");
    return v.substr(start, end - start + 1);
}

// Normalises a folder option and adds the trailing backslash.  A value or a
// folder that would not fit 127 characters leaves the setting as it was: a
// value cut short could name another folder.
bool SetFolder(char* target, const std::string& whole) {
    const char* value = whole.c_str();
    if (whole.size() > static_cast<size_t>(kOptionValueSize - 1)) {
        LogAlways("%s%s\n", kTooLong.c_str(), value);
        return false;
    }
    const char* normal = NormalizePath(value);
    size_t n = std::strlen(normal);
    // The test for n == 0 comes first because normal[n - 1] would otherwise read before the
    // string.
    bool needSlash = n == 0 || normal[n - 1] != '\\';
    // With the terminator the result must fit 128 bytes: 127 characters ending in a backslash
    // pass, 127 without one would need 129 bytes and are refused.
    if (n == 0 || n + (needSlash ? 1 : 0) > 127) {
        LogAlways("%s%s\n", kTooLong.c_str(), value);
        return false;
    }
    // The target is first touched here, after both refusals; n + 1 also copies the terminator,
    // which strcat needs.
    std::memcpy(target, normal, n + 1);
    if (needSlash) std::strcat(target, "\\");
    return true;
}

void SetMotherFolder(const std::string& value) {
    if (SetFolder(CestaKMater, value)) LogAlways("%s%s\n", "CestaKMater=", CestaKMater);
}

bool Counts(const char* arg) { return arg != nullptr && (arg[0] == '-' || arg[0] == '/'); }

}  // namespace

// Folders, log mask and time zone belong to the store and keep their values here.
void ResetGatewayOptions() {
    GatewayLineNumber = 1;
    LinkPacketSize = 1024;
    RestoreCoversFlag = 0;
    SingleRunFlag = 0;
    TelnetSocket = 0;
    NoMsTimesValue = 0;
    HousekeepingDue = 1;
    CoverRepairDue = 1;
    CestaKMater[0] = '\0';
    NoClassSwitchFlag = 0;
    PhoneNumberOption = 0;
}

int MatchOption(char* value, const char* name, const char* text) {
    value[0] = '\0';
    int n = static_cast<int>(std::strlen(name));
    // A text shorter than the name fails before the comparison; value was emptied above, so a
    // failed match leaves no old text in it.
    if (static_cast<int>(strnlen(text, n)) < n || CompareNoCaseN(text, name, n) != 0) return 0;
    std::strncpy(value, text + n, kOptionValueSize - 1);
    // strncpy writes no terminator when the rest has 127 characters or more.
    value[kOptionValueSize - 1] = '\0';
    Trim(value);
    return 1;
}

int ParseGatewayArgs(int argc, const char* const* argv) {
    char v[kOptionValueSize];
    for (int i = 1; i < argc; ++i) {
        if (!Counts(argv[i])) continue;
        const char* t = argv[i] + 1;
        // Must be tested before "s", which as a prefix would also take "start:" and switch on the
        // single run.
        if (MatchOption(v, "start:", t)) {
            if (SetFolder(StartFolder, FolderValue("start:", t))) {
                plat::SetCurrentFolder(StartFolder);
                std::strcpy(LogFolder, StartFolder);
            }
        } else if (MatchOption(v, "emi:", t)) {
            // Sets all three folders, while start: leaves HomeFolder alone; when both are given,
            // the later argument decides StartFolder and LogFolder.
            if (SetFolder(HomeFolder, FolderValue("emi:", t))) {
                std::strcpy(StartFolder, HomeFolder);
                std::strcpy(LogFolder, StartFolder);
            }
        } else if (MatchOption(v, "cg:", t)) {
            GatewayLineNumber = ClampLineNumber(DecimalValue(v));
        } else if (MatchOption(v, "ps:", t)) {
            int ps = DecimalValue(v);
            // Clamped before the cast, which would otherwise wrap: 70000 is stored as 65535, not
            // 4464.
            LinkPacketSize = static_cast<uint16_t>(ps < 0 ? 0 : ps > 0xFFFF ? 0xFFFF : ps);
            LogAlways("%s%d\n", kPacketSize.c_str(), static_cast<int16_t>(LinkPacketSize));
        } else if (MatchOption(v, "m", t)) {
            RestoreCoversFlag = 1;
            LogAlways("%s\n", kRestore.c_str());
        } else if (MatchOption(v, "s", t)) {
            SingleRunFlag = 1;
            LogAlways("%s\n", kSingleRun.c_str());
        } else if (MatchOption(v, "telnet:", t)) {
            TelnetSocket = DecimalValue(v);
            // 0 means no telnet socket, so an option given with 0 or no number is stored as 1 to
            // stay visible.
            if (TelnetSocket == 0) TelnetSocket = 1;
            LogAlways("%s%d\n", kHandle.c_str(), TelnetSocket);
        } else if (MatchOption(v, "dbg", t)) {
            // The name has no colon, so the digits follow directly: "-dbg1F" hands "1F" to
            // HexToNumber.
            DebugMask = HexToNumber(v);
        } else if (MatchOption(v, "tmz:", t)) {
            TimeZoneHours = DecimalValue(v);
            LogAlways("%s%ld\n", kTimeZone.c_str(), static_cast<long>(TimeZoneHours));
        } else if (MatchOption(v, "noms:", t)) {
            NoMsTimesValue = DecimalValue(v);
            LogAlways("%s %d\n", kNoMs.c_str(), NoMsTimesValue);
        } else if (MatchOption(v, "nu", t)) {
            HousekeepingDue = 0;
            LogAlways("%s\n", kNoHousekeeping.c_str());
        }
        // A second chain, tried even after a match above; no name of the first chain is a prefix
        // of "ni" or "l:", so one argument cannot be taken twice.
        if (MatchOption(v, "ni", t)) {
            CoverRepairDue = 0;
            LogAlways("%s\n", kNoRepair.c_str());
        } else if (MatchOption(v, "l:", t)) {
            SetMotherFolder(FolderValue("l:", t));
        }
    }
    return 1;
}

int ParseGatewayArgsLate(int argc, const char* const* argv) {
    char v[kOptionValueSize];
    for (int i = 1; i < argc; ++i) {
        if (!Counts(argv[i])) continue;
        const char* t = argv[i] + 1;
        if (MatchOption(v, "cg:", t)) {
            GatewayLineNumber = ClampLineNumber(DecimalValue(v));
        } else if (MatchOption(v, "dbg", t)) {
            DebugMask = HexToNumber(v);
            LogAlways("%s%08lx\n", kMasks.c_str(), static_cast<unsigned long>(DebugMask));
        } else if (MatchOption(v, "l:", t)) {
            SetMotherFolder(FolderValue("l:", t));
        } else if (MatchOption(v, "cs", t)) {
            // As with dbg, the number follows the name directly: "-cs2" gives 2.
            PhoneNumberOption = DecimalValue(v);
            LogAlways("%s %d\n", kPhone.c_str(), PhoneNumberOption);
        }
        if (MatchOption(v, "c0", t)) NoClassSwitchFlag = 1;
    }
    return 1;
}

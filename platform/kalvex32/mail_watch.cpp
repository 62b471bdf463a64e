// The new-mail counts, the user's local configuration, rights, handed-over
// message lists and the mailbox-id check: see kalvex32.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/kalvex32/library_files.h"

namespace {

// Reports new-mail counts from the state folder's newmail file and subtracts them once the caller
// confirms the scan. A scan stores what it reported under a handle, and NewMailScanOk takes
// exactly those numbers off the file, so mail counted in between survives. The mutex covers that
// remembered scan and the file access of both calls. The configuration and rights calls share a
// reader of the signed-in directory's MZEQ.EMI lines and work on key=value pairs.
std::mutex gWatchMutex;
// The last scan: its handle and what it reported.
uint32_t gLastHandle = 0;
uint32_t gHandleSerial = 0;
uint32_t gReported[5] = {};

std::string ReadAll(const std::string& path) {
    std::string out;
    kalvex32::ReadWholeFile(path, out, true);
    return out;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    return kalvex32::ReplaceFile(path, text.data(), text.size(), 0600);
}

// The five counts of "newmail"; a missing or malformed file counts nothing.
void ReadCounts(const std::string& folder, uint32_t counts[5]) {
    // Cleared first, so a file that is missing or reads as empty leaves five zeros.
    for (int i = 0; i < 5; ++i) counts[i] = 0;
    std::string text = ReadAll(folder + "/newmail");
    const char* p = text.c_str();
    for (int i = 0; i < 5; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        // The digit test comes before strtoul because strtoul would also accept a sign or skip a
        // line break. One bad field voids all five: "3 1 x 0 0" gives five zeros, not 3 and 1.
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            for (int j = 0; j < 5; ++j) counts[j] = 0;
            return;
        }
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        // Capped to what the 16-bit results can carry: 70000 becomes 65535.
        counts[i] = v > 0xFFFFu ? 0xFFFFu : static_cast<uint32_t>(v);
        p = end;
    }
}

uint16_t U16(uint32_t v) { return static_cast<uint16_t>(v > 0xFFFFu ? 0xFFFFu : v); }

// The signed-in directory's MZEQ.EMI lines; empty while nobody is signed in.
std::vector<std::string> SignedInEmiLines() {
    std::vector<std::string> lines;
    if (!MailZeqIsReady()) return lines;
    uint8_t dir[80] = {};
    GetMailZeqDir(dir);
    std::string path = kalvex32::FileInFolder(dir, "MZEQ.EMI");
    if (path.empty()) return lines;
    std::string text = ReadAll(path);
    std::string line;
    // The added line break pushes out a last line that has none. Text that already ends in one
    // yields an extra empty line, which KeyIs refuses for lack of an equals sign.
    for (char c : text + "\n") {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// Splits at the first equals sign, so the value may contain more of them. The key is compared
// without regard to case but not trimmed, and value is left untouched when the key differs.
bool KeyIs(const std::string& line, const char* key, std::string& value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || !plat::SameNoCase(line.substr(0, eq), key)) return false;
    value = line.substr(eq + 1);
    return true;
}

}  // namespace

extern "C" {

uint16_t NewMailAfterLastScan(uint16_t* receipts, uint16_t* faxes, uint16_t* zmodem, uint16_t* unsortable,
                              uint32_t* scanHandle, uint8_t countExtra) {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    uint16_t* outs[4] = {receipts, faxes, zmodem, unsortable};
    // Outputs are optional and are zeroed before any early return, so the caller never reads stale
    // counts.
    for (uint16_t* o : outs)
        if (o) *o = 0;
    if (scanHandle) *scanHandle = 0;
    std::string folder = kalvex32::StateFolder(false);
    if (folder.empty() || !MailZeqIsReady()) return 0;
    uint32_t counts[5];
    ReadCounts(folder, counts);
    // Counts left out here are also stored as zero in gReported, so confirming the scan does not
    // remove them from the file.
    if (!countExtra) counts[2] = counts[3] = counts[4] = 0;
    bool any = false;
    for (uint32_t c : counts) any = any || c != 0;
    // Nothing to report gives no handle and leaves the previous scan's handle and numbers as they
    // were.
    if (!any) return 0;
    // Zero means no scan, so the serial steps over it on wrap: 0xFFFFFFFF is followed by 1.
    gLastHandle = ++gHandleSerial == 0 ? ++gHandleSerial : gHandleSerial;
    for (int i = 0; i < 5; ++i) gReported[i] = counts[i];
    if (scanHandle) *scanHandle = gLastHandle;
    for (int i = 0; i < 4; ++i)
        if (outs[i]) *outs[i] = U16(counts[i + 1]);
    return U16(counts[0]);
}

void NewMailScanOk(uint32_t scanHandle) {
    std::lock_guard<std::mutex> lock(gWatchMutex);
    // Only the latest unconfirmed handle counts. It is cleared next, so confirming twice cannot
    // subtract twice.
    if (scanHandle == 0 || scanHandle != gLastHandle) return;
    gLastHandle = 0;
    std::string folder = kalvex32::StateFolder(false);
    if (folder.empty()) return;
    uint32_t counts[5];
    ReadCounts(folder, counts);
    char line[80];
    uint32_t left[5];
    // The file is read again because it may have grown since the scan. With 5 1 0 0 0 reported and
    // 7 1 2 0 0 now in the file, 2 0 2 0 0 is left. A count that has shrunk stops at zero instead
    // of wrapping.
    for (int i = 0; i < 5; ++i) left[i] = counts[i] > gReported[i] ? counts[i] - gReported[i] : 0;
    std::snprintf(line, sizeof line, "%u %u %u %u %u\n", left[0], left[1], left[2], left[3], left[4]);
    WriteWhole(folder + "/newmail", line);
}

uint8_t GetUserLocalConfiguration(uint8_t** record) {
    if (!record) return 0;
    *record = nullptr;
    if (!MailZeqIsReady()) return 0;
    uint32_t minutes = 0;
    bool extra = false;
    // There is no early exit, so the last line of a repeated key wins. CountExtra is on only for
    // the exact value 1.
    for (const std::string& line : SignedInEmiLines()) {
        std::string value;
        if (KeyIs(line, "ScanMinutes", value)) minutes = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        if (KeyIs(line, "CountExtra", value)) extra = value == "1";
    }
    auto* block = static_cast<uint8_t*>(GetMemX(KALVEX32_USER_LOCAL_CONFIG_SIZE));
    if (!block) return 0;
    // The minutes take the low 15 bits and the flag bit 15, hence the cap at 0x7FFF. 20 minutes
    // with the flag set gives 0x8014, stored low byte first as 14 80.
    uint16_t word = static_cast<uint16_t>((minutes > 0x7FFF ? 0x7FFF : minutes) | (extra ? 0x8000 : 0));
    block[KALVEX32_USER_LOCAL_SCAN_WORD] = static_cast<uint8_t>(word & 0xFF);
    block[KALVEX32_USER_LOCAL_SCAN_WORD + 1] = static_cast<uint8_t>(word >> 8);
    *record = block;
    return 1;
}

// Looks for a line of the form Rights=user,hexmask for the current user. The first line naming the
// user decides, and every failure means no rights.
uint32_t GetMailRights(void) {
    uint8_t name[31] = {};
    if (GetMyUserInfo(name, nullptr, nullptr, nullptr, nullptr) != 0) return 0;
    std::string user(reinterpret_cast<const char*>(name + 1), name[0]);
    for (const std::string& line : SignedInEmiLines()) {
        std::string value;
        if (!KeyIs(line, "Rights", value)) continue;
        size_t comma = value.find(',');
        if (comma == std::string::npos || !plat::SameNoCase(value.substr(0, comma), user)) continue;
        char* end = nullptr;
        std::string hex = value.substr(comma + 1);
        unsigned long mask = std::strtoul(hex.c_str(), &end, 16);
        // An empty mask needs its own test, since strtoul would stop at the terminator there too.
        // Trailing characters void the mask: "1F" gives 31, "1F x" gives 0.
        if (hex.empty() || *end != '\0') return 0;
        return static_cast<uint32_t>(mask);
    }
    return 0;
}

void DisposeM3List(uint32_t handle) {
    if (handle == 0) return;
    std::string folder = kalvex32::StateFolder(false);
    if (folder.empty()) return;
    char name[32];
    // The handle is part of the file name as eight hex digits, so 0x1A names m3list-0000001A.
    std::snprintf(name, sizeof name, "/m3list-%08X", handle);
    unlink((folder + name).c_str());
}

uint8_t IsValidUserId(const uint8_t* id) {
    // The id is length-prefixed: byte 0 must be 1 to 8, and that many ASCII letters or digits
    // follow. The explicit ranges keep the result independent of the locale.
    if (!id || id[0] == 0 || id[0] > 8) return 0;
    for (int i = 1; i <= id[0]; ++i) {
        unsigned char c = id[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return 0;
    }
    return 1;
}

}  // extern "C"

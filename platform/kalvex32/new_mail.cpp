// New-mail counts, the user's local configuration and lists handed over by
// other programs: see kalvex32.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"

namespace {

// Keeps new-mail counts in a text file of name=number lines and hands them out in two steps, scan
// and confirm. The scan remembers the reported numbers in gPending, and NewMailScanOk subtracts
// them from a fresh reading of the file. The order of these names is the index order of every
// count array here, so reading, writing and the scan's outputs depend on it. The local
// configuration is read separately from MZEQ.EMI in the signed-in directory.
const char* const kCountNames[5] = {"incoming", "receipts", "faxes", "zmodem", "unsortable"};

std::mutex gMutex;
uint32_t gLastHandle = 0;
uint32_t gPending[5] = {};  // what the last scan reported, until it is confirmed

std::string NewMailPath() {
    std::string folder;
    // An environment variable that is set but empty counts as unset. The fallback folder carries
    // the effective user id, so users get separate counts.
    if (const char* e = std::getenv("ZEQ_KALVEX32_STATE"); e && *e)
        folder = e;
    else {
        char name[48];
        std::snprintf(name, sizeof name, "/tmp/kalvex32-%u", static_cast<unsigned>(geteuid()));
        folder = name;
    }
    return folder + "/newmail";
}

void ReadCounts(uint32_t counts[5]) {
    for (int i = 0; i < 5; ++i) counts[i] = 0;
    FILE* f = std::fopen(NewMailPath().c_str(), "rb");
    if (!f) return;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        char* eq = std::strchr(line, '=');
        // Lines without an equals sign are skipped, as are names not in kCountNames. The names
        // must match exactly, including case, and a repeated name takes its last value.
        if (!eq) continue;
        *eq = 0;
        for (int i = 0; i < 5; ++i)
            if (std::strcmp(line, kCountNames[i]) == 0) {
                unsigned long v = std::strtoul(eq + 1, nullptr, 10);
                // The full 32-bit range is kept here, and the 16-bit limit is applied only when
                // reporting.
                counts[i] = v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
            }
    }
    std::fclose(f);
}

// Writes a temporary file next to the target and renames it over, so a reader sees either the old
// counts or the new ones. Any failure removes the temporary file and leaves the old counts.
bool WriteCounts(const uint32_t counts[5]) {
    std::string path = NewMailPath(), tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text;
    for (int i = 0; i < 5; ++i) text += std::string(kCountNames[i]) + "=" + std::to_string(counts[i]) + "\n";
    // A short write counts as failure, otherwise a cut-off file would replace the good one.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands on the left so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

uint16_t Cap16(uint32_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

}  // namespace

extern "C" {

uint16_t NewMailAfterLastScan(uint16_t* receipts, uint16_t* faxes, uint16_t* zmodem, uint16_t* unsortable,
                              uint32_t* scanHandle, uint8_t countExtra) {
    std::lock_guard<std::mutex> lock(gMutex);
    uint16_t* outs[4] = {receipts, faxes, zmodem, unsortable};
    for (uint16_t* o : outs)
        if (o) *o = 0;
    if (scanHandle) *scanHandle = 0;
    if (!MailZeqIsReady()) return 0;
    uint32_t counts[5];
    ReadCounts(counts);
    // Suppressed counts also enter gPending as zero, so a confirmation leaves them in the file for
    // a later scan.
    if (!countExtra) counts[2] = counts[3] = counts[4] = 0;
    bool any = false;
    for (int i = 0; i < 5; ++i) {
        // Capped before being remembered, so only what the caller was told is subtracted later.
        // With 70000 in the file, 65535 is reported and 4465 remains after confirmation.
        counts[i] = Cap16(counts[i]);
        gPending[i] = counts[i];
        any = any || counts[i] != 0;
    }
    // The outputs start at index 1, since incoming, index 0, is the return value.
    for (int i = 0; i < 4; ++i)
        if (outs[i]) *outs[i] = static_cast<uint16_t>(counts[i + 1]);
    if (any) {
        // Zero stands for no scan, so the counter skips it on overflow.
        if (++gLastHandle == 0) gLastHandle = 1;
        if (scanHandle) *scanHandle = gLastHandle;
    }
    return static_cast<uint16_t>(counts[0]);
}

void NewMailScanOk(uint32_t scanHandle) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (scanHandle == 0 || scanHandle != gLastHandle) return;
    uint32_t counts[5];
    ReadCounts(counts);
    for (int i = 0; i < 5; ++i) {
        // Mail that arrived after the scan stays: 7 now against 5 reported leaves 2. The
        // comparison prevents wrap-around when the file holds less than was reported.
        counts[i] = counts[i] > gPending[i] ? counts[i] - gPending[i] : 0;
        gPending[i] = 0;
    }
    WriteCounts(counts);
    gLastHandle = 0;
}

uint8_t GetUserLocalConfiguration(uint8_t** record) {
    if (!record) return 0;
    *record = nullptr;
    if (!MailZeqIsReady()) return 0;
    uint8_t dir[80] = {};
    GetMailZeqDir(dir);
    // The directory is length-prefixed: byte 0 is the length and the text follows.
    std::string d(reinterpret_cast<const char*>(dir + 1), dir[0]);
    if (d.empty()) return 0;
    // A backslash or a drive letter marks a DOS path, and the separator added must suit it.
    // "C:\MAIL" gets a backslash, "/srv/mail" a slash. MapPath then turns the joined path into the
    // one opened here.
    bool dos = d.find('\\') != std::string::npos || (d.size() >= 2 && d[1] == ':');
    if (d.back() != '\\' && d.back() != '/') d += dos ? '\\' : '/';
    uint32_t word = 0;
    std::string path = plat::MapPath(d + "MZEQ.EMI");
    if (FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (strncasecmp(line, "LocalScan=", 10) == 0) word = static_cast<uint32_t>(std::strtoul(line + 10, nullptr, 0));
        std::fclose(f);
    }
    auto* block = static_cast<uint8_t*>(GetMemX(KALVEX32_LOCAL_CONFIG_SIZE));
    if (!block) return 0;
    // The word's low 16 bits, low byte first: 0x800A is stored as 0A 80. Without a readable file
    // or LocalScan line both bytes are zero.
    block[44] = static_cast<uint8_t>(word & 0xFF);
    block[45] = static_cast<uint8_t>((word >> 8) & 0xFF);
    *record = block;
    return 1;
}

void DisposeM3List(uint32_t) {
    // Lists handed over by other programs are never held by this client:
    // there is nothing to free, and a foreign handle is never followed.
}

}  // extern "C"

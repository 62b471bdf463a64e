/*
 * Supplies the relays with name comparison, file facts, whole-file copies, a guard for
 * process-wide state and immediate booking of a sent package. OfficeScope takes its snapshot when
 * built and puts it back when destroyed, so it must exist before a call that switches the office.
 */
#include "gateway/relay/relay_common.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "platform/file.h"

namespace relay {

std::string Lp(const uint8_t* field, size_t max) {
    // A length byte above max is cut to max: 200 in a field of 8 gives 8 characters. The field
    // must have max + 1 readable bytes.
    size_t n = field[0] < max ? field[0] : max;
    return std::string(reinterpret_cast<const char*>(field + 1), n);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

std::string OfficeName(const PostOfficeConfig* config) {
    return config ? Lp(config->Record.PostOfficeName, 8) : std::string();
}

FileFacts Facts(const std::string& dosPath) {
    FileFacts f;
    plat::FileStat st;
    // A folder counts as missing, just as a failed stat does.
    if (plat::StatPath(dosPath, st) == 0 && !st.isFolder) {
        f.exists = true;
        f.size = st.size;
        f.mtime = st.mtime;
    }
    return f;
}

bool CopyWhole(const std::string& from, const std::string& to) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".~%d", static_cast<int>(getpid()));
    // The process id keeps two processes on one machine from sharing a temporary file.
    const std::string temp = to + suffix;
    if (plat::CopyFileKeepTime(from, temp) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    if (plat::RenameFile(temp, to) != 0) {
        plat::RemoveFile(temp);
        return false;
    }
    return true;
}

OfficeScope::OfficeScope() : config_(PostOfficeCfg), home_(GetHomeDir()) {}

OfficeScope::~OfficeScope() {
    PostOfficeCfg = config_;
    SetHomeDir(home_.c_str());
}

}  // namespace relay

#include "store/outgoing/outgoing.h"

namespace relay {

void BookSentNow(PackageEntry* package, const char* number) {
    if (!package || !package->Files) return;
    SeznamSoub* one = NewSeznamSoub();
    if (!one) return;
    for (int32_t f = 0; f < package->Files->count; ++f) {
        const char* path = static_cast<const char*>(CollAt(package->Files, f));
        if (path) Addpth(one, path, f == 0, package->Size, package->Priority, package->Flags, 1);
    }
    if (one->List->Entries && one->List->Entries->count > 0) {
        auto* e = static_cast<PackageEntry*>(CollAt(one->List->Entries, 0));
        e->Sent = 1;
        // Cleared on the copy so that this booking goes through; the original gets the flag
        // afterwards.
        e->Flags = static_cast<uint16_t>(e->Flags & ~PACKAGE_NO_BOOKING);
        MarkPackageSent(one, number);
        package->Flags |= PACKAGE_NO_BOOKING;
    }
    FreeSeznamSoub(one);
}

}  // namespace relay

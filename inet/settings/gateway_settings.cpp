/*
 * Starts and ends the Internet gateway session and answers whether a domain is local. A start
 * reads the settings record into InetConfig, picks and creates the incoming folder, loads the
 * alias groups into DomainTable and sets GatewayConfigured as its last step. An RM installation
 * takes a shorter path that uses neither record nor aliases. IsLocalDomain afterwards compares
 * names directly and then through the loaded groups. The state is process-wide and unlocked, so a
 * start must finish before other code relies on the folder or the table.
 */
#include "inet/settings/gateway_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inet/mail/mail_stream.h"
#include "platform/file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

InetConfigRecord* InetConfig = nullptr;
Collection* DomainTable = nullptr;
bool GatewayConfigured = false;

namespace {

// Must end with a path separator once set: InetGatewayStart appends the set-aside folder name
// directly to it.
char IncomingDir[kIncomingDirSize] = {};

constexpr const char* kInternetFolder = "internet";
constexpr const char* kSetAsideFolder = "odlozeno";

// No separator is put between the two parts, so the home folder has to end with one.
std::string HomeFile(const char* name) { return std::string(GetHomeDir()) + name; }

// A length-prefixed field of the record becomes a NUL-terminated text in
// place: the characters move one byte to the front.  width is the field's
// size; the length byte is capped at it.
void FieldToText(uint8_t* field, size_t width) {
    size_t n = field[0];
    // With a width of 64 and a length byte of 200, n becomes 63 and the terminator lands on
    // field[63], the field's last byte.
    if (n > width - 1) n = width - 1;
    // Source and target overlap by all but one byte, hence memmove. A second run over the same
    // field would take its first character for a length.
    std::memmove(field, field + 1, n);
    field[n] = 0;
}

// Copies a short string or a text into out (at most kDomainNameMax characters).
void TakeText(char* out, const char* text, int lengthPrefixed) {
    if (!text) {
        out[0] = '\0';
        return;
    }
    if (lengthPrefixed) {
        const auto* s = reinterpret_cast<const uint8_t*>(text);
        // A length byte is at most 255, which equals kDomainNameMax, so text and terminator fit
        // the 256-byte buffers the callers pass.
        size_t n = s[0];
        std::memcpy(out, s + 1, n);
        out[n] = '\0';
    } else {
        std::strncpy(out, text, kDomainNameMax);
        // strncpy writes no terminator when the text has 255 characters or more.
        out[kDomainNameMax] = '\0';
    }
}

int MakeIncomingDir() {
    // A failed MakeDirs counts as an error only if the folder is not there afterwards.
    if (MakeDirs(IncomingDir) != 0 && !FolderExists(IncomingDir)) {
        LogAlways("Chyba: Adresář s frontou Internet zásilek\n");
        LogAlways("       '%s' neexistuje a nelze založit.\n", IncomingDir);
        return INET_START_NO_FOLDER;
    }
    return INET_START_OK;
}

// IncomingDir := the gateway folder + "internet\"; 0, or 1 when it does not fit.
int DefaultIncomingDir() {
    char folder[kDosPathSize];
    if (!PostOfficeCfg || !CopyDirPath(folder, PostOfficeCfg->AdresarSGate)[0]) return 1;
    int n = std::snprintf(IncomingDir, sizeof IncomingDir, "%s%s\\", folder, kInternetFolder);
    // snprintf returns the length it wanted, so 128 or more means the path was cut. "internet\"
    // takes 9 characters, which leaves 118 for the gateway folder. The buffer is emptied so that
    // no shortened path stays behind.
    if (n < 0 || static_cast<size_t>(n) >= sizeof IncomingDir) {
        IncomingDir[0] = '\0';
        return 1;
    }
    return 0;
}

// The names in a group come from DupString and belong to the group, so freeItem releases them with
// free.
Collection* NewGroup() {
    Collection* group = NewColl(4, 4);
    if (group) group->freeItem = std::free;
    return group;
}

}  // namespace

// Null gives an empty path; a longer text is kept to its first 127 characters.
void SetIncomingDir(const char* folder) {
    std::strncpy(IncomingDir, folder ? folder : "", sizeof IncomingDir - 1);
    IncomingDir[sizeof IncomingDir - 1] = '\0';
}

const char* GetIncomingDir() { return IncomingDir; }

bool IsRmInstallation() {
    return PostOfficeCfg && (PostOfficeCfg->Record.InstallType == 3 || PostOfficeCfg->Record.InstallType == 4);
}

// Matches the calloc in ReadInetConfig. Null is accepted, which the first start of a process
// depends on.
void FreeInetConfig(InetConfigRecord* config) { std::free(config); }

int ReadInetConfig(InetConfigRecord** out) {
    *out = nullptr;
    // Zeroed, so with no file the record has empty texts; InetGatewayStart then ends with
    // INET_START_NO_DOMAIN rather than INET_START_UNREADABLE.
    auto* record = static_cast<InetConfigRecord*>(std::calloc(1, sizeof(InetConfigRecord)));
    if (!record) return 2;
    std::string path = HomeFile("mzeq.int");
    if (!FileExists(path.c_str())) {
        *out = record;
        return 0;
    }
    int handle = plat::OpenFile(path, O_RDONLY | plat::kOpenBinary);
    if (handle < 0) {
        std::free(record);
        return 1;
    }
    bool whole = plat::ReadExactly(handle, record->bytes, kInetConfigSize);
    plat::CloseFile(handle);
    if (!whole) {
        std::free(record);
        return 1;
    }
    // The widths come from neighbouring offsets: 256 bytes for the domain, 64 for the prefix. The
    // exchange folder is left alone because InetGatewayStart hands it to TakeText as
    // length-prefixed.
    FieldToText(record->bytes + kInetDomainOffset, kInetExchangeOffset - kInetDomainOffset);
    FieldToText(record->bytes + kInetPrefixOffset, kInetUucpOffset - kInetPrefixOffset);
    FieldToText(record->bytes + kInetUucpOffset, kInetConfigSize + 1 - kInetUucpOffset);
    *out = record;
    return 0;
}

int InetGatewayStartRm() {
    if (DefaultIncomingDir() != 0) {
        LogAlways("Chyba: Adresář s frontou Internet zásilek\n");
        LogAlways("       '%s' neexistuje a nelze založit.\n", IncomingDir);
        return INET_START_NO_FOLDER;
    }
    int r = MakeIncomingDir();
    if (r != INET_START_OK) return r;
    GatewayConfigured = true;
    return INET_START_OK;
}

int InetGatewayStart() {
    // Cleared first, so each early return below leaves the gateway marked as not configured.
    GatewayConfigured = false;
    if (IsRmInstallation()) return InetGatewayStartRm();
    FreeInetConfig(InetConfig);
    InetConfig = nullptr;
    if (ReadInetConfig(&InetConfig) != 0) {
        LogAlways("%s\n", "MailZeq<->Internet brána není konfigurována.");
        return INET_START_UNREADABLE;
    }
    if (!InetConfig->Domain()[0]) {
        LogAlways("Chyba: Internet doména není definována.\n");
        return INET_START_NO_DOMAIN;
    }
    char exchange[kDomainNameMax + 1];
    TakeText(exchange, reinterpret_cast<const char*>(InetConfig->ExchangeFolder()), 1);
    // Copied before the empty test, so an empty exchange folder also clears the value in
    // PostOfficeCfg.
    if (PostOfficeCfg) {
        std::strncpy(PostOfficeCfg->InternetExchangeAdresar, exchange, kFolderFieldSize - 1);
        PostOfficeCfg->InternetExchangeAdresar[kFolderFieldSize - 1] = '\0';
    }
    if (!exchange[0]) {
        if (DefaultIncomingDir() != 0) {
            LogAlways("Chyba: Adresář s frontou Internet zásilek\n");
            LogAlways("       '%s' neexistuje a nelze založit.\n", exchange);
            return INET_START_NO_FOLDER;
        }
    } else {
        char folder[kDosPathSize];
        // The length test has to come first: CopyDirPath is not told the size of folder.
        if (std::strlen(exchange) >= kDosPathSize || !CopyDirPath(folder, exchange)[0]) {
            LogAlways("Chyba: Adresář s frontou Internet zásilek\n");
            LogAlways("       '%s' neexistuje a nelze založit.\n", exchange);
            return INET_START_NO_FOLDER;
        }
        SetIncomingDir(folder);
    }
    int r = MakeIncomingDir();
    if (r != INET_START_OK) return r;
    // Returns no result, so a missing or partly read alias file does not stop the start.
    LoadDomainTable();
    std::string setAside = std::string(IncomingDir) + kSetAsideFolder;
    MakeDirs(setAside.c_str());
    GatewayConfigured = true;
    return INET_START_OK;
}

void InetGatewayEnd() {
    FreeInetConfig(InetConfig);
    InetConfig = nullptr;
}

// Has the signature freeItem needs; freeing the table thus frees each group, and the group its
// names.
void FreeDomainGroup(void* group) { CollFree(static_cast<Collection*>(group)); }

// Each line of the file is one group of equivalent domains, split at blanks and tabs: "a.cz b.cz"
// followed by "c.cz" gives the groups {a.cz, b.cz} and {c.cz}.
void LoadDomainTable() {
    if (DomainTable) CollFree(DomainTable);
    DomainTable = nullptr;
    std::string path = HomeFile("mzeq.dma");
    int handle = plat::OpenFile(path, O_RDONLY | plat::kOpenBinary);
    if (handle < 0) return;
    MailStream stream;
    StreamInit(&stream, STREAM_PLAIN);
    char name[kDomainNameMax + 1];
    size_t length = 0;
    Collection* group = nullptr;   // the group of the current line, null until its first name
    bool failed = false;
    auto finishName = [&] {
        name[length] = '\0';
        length = 0;
        Trim(name);
        // Repeated blanks and empty lines give empty names, which are dropped here. After a
        // failure the rest of the file is still read but adds nothing, and the groups stored so
        // far stay.
        if (!name[0] || failed) return;
        if (!DomainTable) {
            DomainTable = NewColl(8, 8);
            if (!DomainTable) {
                failed = true;
                return;
            }
            DomainTable->freeItem = FreeDomainGroup;
        }
        if (!group) {
            group = NewGroup();
            // The group joins the table before it has names, so the table owns it from then on; if
            // the append fails, nobody does and it is freed here.
            if (!group || CollAppend(DomainTable, group) != 0) {
                if (group) CollFree(group);
                group = nullptr;
                failed = true;
                return;
            }
        }
        char* copy = DupString(name);
        if (!copy || CollAppend(group, copy) != 0) {
            std::free(copy);
            failed = true;
        }
    };
    uint8_t byte = 0;
    bool pendingLf = false;
    while (StreamGetChar(handle, &byte, &stream)) {
        // Treats CR LF as one line end, while a byte other than LF after a CR is handled normally.
        if (pendingLf) {
            pendingLf = false;
            if (byte == '\n') continue;
        }
        if (byte == ' ' || byte == '\t') {
            finishName();
        } else if (byte == '\r' || byte == '\n') {
            finishName();
            group = nullptr;
            pendingLf = byte == '\r';
        } else if (length < kDomainNameMax) {
            name[length++] = static_cast<char>(byte);
        }
    }
    // Stores the last name of a file that has no final line end.
    finishName();
    plat::CloseFile(handle);
}

// With a group {a.cz, b.cz}, own "a.cz" and domain "B.CZ " give 1 with *alias 1. A direct match
// gives 1 but leaves *alias at 0.
int IsLocalDomain(const char* ownDomain, const char* domain, uint32_t* alias, int lengthPrefixed) {
    char own[kDomainNameMax + 1];
    char other[kDomainNameMax + 1];
    TakeText(own, ownDomain, lengthPrefixed);
    TakeText(other, domain, lengthPrefixed);
    UpperAscii(own);
    UpperAscii(other);
    Trim(other);
    if (alias) *alias = 0;
    if (std::strcmp(own, other) == 0) return 1;
    if (!DomainTable) return 0;
    for (int32_t g = 0; g < DomainTable->count; ++g) {
        auto* group = static_cast<Collection*>(DomainTable->items[g]);
        // The flags start anew for each group: two names match only within one group, not through
        // a name that two groups share.
        bool hasOwn = false, hasOther = false;
        for (int32_t i = 0; i < group->count; ++i) {
            const char* n = static_cast<const char*>(group->items[i]);
            if (CompareNoCase(n, own) == 0) hasOwn = true;
            if (CompareNoCase(n, other) == 0) hasOther = true;
        }
        if (hasOwn && hasOther) {
            if (alias) *alias = 1;
            return 1;
        }
    }
    return 0;
}

// The Internet gateway session of a post office: the settings record
// "mzeq.int" of the mail folder (the post office's Internet domain, the
// exchange folder that received messages go into, the prefix of command-file
// lines, the UUCP name), the incoming folder with its set-aside folder
// "odlozeno", and the domain aliases of "mzeq.dma".
//
// InetGatewayStart needs PostOfficeCfg loaded; one session runs from a start
// to InetGatewayEnd.  The incoming folder and the alias table keep their last
// values between sessions.  One thread at a time (the library's exports).
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/util/collection.h"

constexpr size_t kInetConfigSize = 3005;
constexpr size_t kInetDomainOffset = 956;
constexpr size_t kInetExchangeOffset = 1212;
constexpr size_t kInetPrefixOffset = 1468;
constexpr size_t kInetUucpOffset = 1532;
constexpr size_t kDomainNameMax = 255;
constexpr size_t kIncomingDirSize = 128;

// The record as read; the fields at 956, 1468 and 1532 are NUL-terminated
// texts in place, the exchange folder at 1212 stays length-prefixed.
struct InetConfigRecord {
    uint8_t bytes[kInetConfigSize + 1];   // one byte more, so that the last text always ends
    const char* Domain() const { return reinterpret_cast<const char*>(bytes + kInetDomainOffset); }
    const uint8_t* ExchangeFolder() const { return bytes + kInetExchangeOffset; }
    const char* LinePrefix() const { return reinterpret_cast<const char*>(bytes + kInetPrefixOffset); }
    const char* UucpName() const { return reinterpret_cast<const char*>(bytes + kInetUucpOffset); }
};

enum : int {
    INET_START_OK = 0,
    INET_START_UNREADABLE = 1,
    INET_START_NO_DOMAIN = 2,
    INET_START_NO_FOLDER = 3,
};

extern InetConfigRecord* InetConfig;   // null outside a session
extern Collection* DomainTable;        // groups (Collections of texts); null without "mzeq.dma"
extern bool GatewayConfigured;

int InetGatewayStart();
int InetGatewayStartRm();
void InetGatewayEnd();
// 0 read (or defaulted when the file is missing); 1 not openable or shorter
// than the record; 2 no memory.  *out is a new record (free with FreeInetConfig).
int ReadInetConfig(InetConfigRecord** out);
void FreeInetConfig(InetConfigRecord* config);
bool IsRmInstallation();
void LoadDomainTable();
void FreeDomainGroup(void* group);
// 1 when domain is ownDomain or an alias of it (*alias 1 then), else 0.
// lengthPrefixed: both texts are short strings.
int IsLocalDomain(const char* ownDomain, const char* domain, uint32_t* alias, int lengthPrefixed);
void SetIncomingDir(const char* folder);
const char* GetIncomingDir();

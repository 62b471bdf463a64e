// The TCP link record "mzeq.tcp" of the mail home folder: the settings for
// reaching remote offices over TCP/IP (written by the administration), or
// the built-in defaults when the file is missing or short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/config/post_office.h"

constexpr size_t kTcpLinkRecordSize = 3071;
constexpr size_t kTcpServiceNameSize = 2066;
constexpr const char* kDefaultTcpServiceName = "mailzeq";

#pragma pack(push, 1)
// The whole content of "mzeq.tcp".  Its first 956 bytes have the layout of a
// service block of the configuration; the connection summary uses only those.
struct TcpLinkRecord {
    ServiceBlock Service;
    uint8_t Unused956[49];
    char ServiceName[kTcpServiceNameSize];   // NUL-terminated TCP service name
};
#pragma pack(pop)
static_assert(sizeof(TcpLinkRecord) == kTcpLinkRecordSize);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, SendWindow) == 336);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, Flags) == 690);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, TransferLimit) == 692);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, SecondLimit) == 696);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, MinPocet) == 700);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, WaitNormal) == 702);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, ListName) == 704);
static_assert(offsetof(TcpLinkRecord, Service) + offsetof(ServiceBlock, WaitLow) == 714);
static_assert(offsetof(TcpLinkRecord, Unused956) == 956);
static_assert(offsetof(TcpLinkRecord, ServiceName) == 1005);

// Both return a heap record (free it with free()), or null: memory ran out,
// or (LoadTcpLinkRecord) the home folder's "mzeq.tcp" is missing, cannot be
// opened or holds fewer than 3,071 bytes.  A longer file gives its first
// 3,071 bytes.
TcpLinkRecord* DefaultTcpLinkRecord();
TcpLinkRecord* LoadTcpLinkRecord();

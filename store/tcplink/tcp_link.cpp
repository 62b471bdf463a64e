/*
 * Supplies the settings record for TCP links, either built from fixed defaults or read whole from
 * the home folder. The loader checks that the file exists, allocates the record, opens the file
 * and gathers its bytes in a loop; a failure at any step releases the record and gives null. It
 * does not fall back on the defaults by itself, so the choice between the two functions is left to
 * the caller.
 */
#include "store/tcplink/tcp_link.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// An empty home folder gives the bare name, which is then relative to the current folder.
std::string HomeFile(const char* name) {
    std::string path = GetHomeDir();
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + name;
}

// Reads up to count bytes, retrying short reads; the number read, or -1.
long ReadUpTo(int handle, void* buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        long got = plat::ReadFile(handle, static_cast<uint8_t*>(buffer) + total, count - total);
        if (got < 0) return -1;
        // A read of 0 bytes is the end of the file; without the break a short file would keep the
        // loop running for ever.
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<long>(total);
}

}  // namespace

TcpLinkRecord* DefaultTcpLinkRecord() {
    auto* r = static_cast<TcpLinkRecord*>(std::calloc(1, sizeof(TcpLinkRecord)));
    if (!r) return nullptr;
    std::memset(r->Service.WeekTable, 1, sizeof r->Service.WeekTable);
    std::memset(r->Service.SendWindow, 1, sizeof r->Service.SendWindow);
    r->Service.Flags = 8;
    r->Service.TransferLimit = 0xFFFFFFFF;
    r->Service.SecondLimit = 0xFFFFFFFF;
    r->Service.MinPocet = 1;
    r->Service.WaitNormal = 0;
    r->Service.WaitLow = 0;
    std::memcpy(r->ServiceName, kDefaultTcpServiceName, std::strlen(kDefaultTcpServiceName) + 1);
    return r;
}

TcpLinkRecord* LoadTcpLinkRecord() {
    std::string path = HomeFile("mzeq.tcp");
    if (!FileExists(path.c_str())) return nullptr;
    auto* r = static_cast<TcpLinkRecord*>(std::malloc(sizeof(TcpLinkRecord)));
    if (!r) return nullptr;
    int handle = TraceOpen(path.c_str(), O_RDONLY | plat::kOpenBinary);
    if (handle < 0) {
        std::free(r);
        return nullptr;
    }
    long got = ReadUpTo(handle, r, sizeof *r);
    TraceClose(handle);
    // Catches both a read error (-1) and a short file, so a half-filled record is not returned.
    if (got != static_cast<long>(sizeof *r)) {
        std::free(r);
        return nullptr;
    }
    // The service name is used as a NUL-terminated text: a file that holds
    // none in the field gets the default name rather than an unterminated one.
    if (!std::memchr(r->ServiceName, '\0', sizeof r->ServiceName))
        std::memcpy(r->ServiceName, kDefaultTcpServiceName, std::strlen(kDefaultTcpServiceName) + 1);
    return r;
}

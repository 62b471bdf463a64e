// Fuzz target of the Internet gateway's settings readers: the bytes as
// "mzeq.dma" (domain aliases) and as "mzeq.int" (the settings record), then
// the local-domain test with the record's domain and with names of the input.
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

#include <cstring>
#include <string>

#include "inet/settings/gateway_settings.h"
#include "store/config/post_office.h"
#include "store/util/log.h"

namespace zeqfuzz {
namespace {

const ScratchFolder& Folder() {
    static ScratchFolder scratch;
    return scratch;
}

int GatewaySettingsInput(const uint8_t* data, size_t size) {
    const ScratchFolder& folder = Folder();
    std::string savedHome = GetHomeDir();
    ZobrazFunction savedSink = LogSink;
    LogSink = NullLogSink;
    SetHomeDir(folder.dos().c_str());
    folder.Write("mzeq.dma", data, size);
    folder.Write("mzeq.int", data, size);
    LoadDomainTable();
    InetConfigRecord* config = nullptr;
    std::string own = "praha.example";
    if (ReadInetConfig(&config) == 0 && config) own = config->Domain();
    FreeInetConfig(config);
    std::string text(reinterpret_cast<const char*>(data), size);
    uint32_t alias = 0;
    for (size_t at = 0; at < text.size() && at < 4096; at += 97) {
        std::string name = text.substr(at, 40);
        name = name.substr(0, std::strlen(name.c_str()));
        IsLocalDomain(own.c_str(), name.c_str(), &alias, 0);
    }
    IsLocalDomain(own.c_str(), own.c_str(), &alias, 0);
    uint8_t lp[256] = {};
    size_t n = size < 255 ? size : 255;
    lp[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(lp + 1, data, n);
    IsLocalDomain(reinterpret_cast<const char*>(lp), reinterpret_cast<const char*>(lp), &alias, 1);
    folder.Clear();
    SetHomeDir(savedHome.c_str());
    LogSink = savedSink;
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(gateway_settings, GatewaySettingsInput);

}  // namespace zeqfuzz

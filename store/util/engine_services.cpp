/*
 * Keeps the live service table and a constant set of defaults made of stubs that do nothing. Store
 * code calls through EngineServices; ResetEngineServices copies the constant set over it, which
 * drops every entry installed since.
 */
#include "store/util/engine_services.h"

char SupportPath[kSupportPathSize] = "";

namespace {

ConnectionInfo* NoConnectionInfo(const char*, int) { return nullptr; }
int NoOfficeInfoFiles(const char*, const char*, const char*) { return 0; }
ConnectionSummary* NoConnectionSummary(const char*, int) { return nullptr; }
LokalEMKonfig* NoLokalEMKonfig(int) { return nullptr; }
int NobodyAdmitted(const char*, const char*) { return 0; }
int NoRestamp(const char*, uint8_t*, const char*, int, const uint8_t*) { return 0; }
int NoFax(PostOfficeConfig*, PostOfficeConfig*, const char*, const char*, uint8_t*, const uint8_t*) { return 0; }
StatusRecord* NoStatusRecord() { return nullptr; }
void NoStatusUpdate(StatusRecord*, uint8_t, uint32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                    const char*, int32_t, int32_t, uint32_t) {}

// The entries are positional and must keep the member order of EngineServiceTable. A service added
// at its end needs a stub here too: a left-out entry would be a null pointer.
constexpr EngineServiceTable kDefaults = {
    NoConnectionInfo, NoOfficeInfoFiles, NoConnectionSummary, NoLokalEMKonfig, NobodyAdmitted,
    NoRestamp,        NoFax,             NoStatusRecord,      NoStatusUpdate,
};

}  // namespace

EngineServiceTable EngineServices = kDefaults;

const EngineServiceTable& DefaultEngineServices() { return kDefaults; }

void ResetEngineServices() { EngineServices = kDefaults; }

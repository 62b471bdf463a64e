// Fuzz target of the connection-information readers: the ".gin", ".gou",
// ".gid" and ".gus" files of a remote office and a mailbox's "mzeq.lek", all
// of which come from other offices or from the administration, read one by
// one and merged into a connection summary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/gateway_services.h"
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using zeqfuzz::OfficeFolder;

// A fixed-size record read from a file whose text fields must come back as
// NUL-terminated texts within their fields.
void ExpectTerminated(const char* field, size_t size) {
    if (std::memchr(field, '\0', size) == nullptr) std::abort();
}

int ConnInfoInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zeqfuzz::ScratchOffice state;
    const auto& folder = OfficeFolder();
    folder.Clear();
    const uint8_t present = data[0];   // bit n: part n is written as its file
    auto parts = zeqfuzz::SplitParts(data + 1, size - 1, 5);
    static const char* const kNames[] = {"remote.gin", "remote.gou", "remote.gid", "remote.gus", "mzeq.lek"};
    for (size_t i = 0; i < 5; ++i)
        if (present & (1u << i)) folder.Write(kNames[i], parts[i].data(), parts[i].size());

    for (const char* name : {"remote.gin", "REMOTE.GOU", "remote.gid", "..\\remote.gin", ""}) {
        ConnectionInfo* info = CtiGINOUFile(name, present & 0x80);
        std::free(info);
    }
    std::free(CtiGIDFile("remote", 1));
    std::free(CtiGIDFile("re/mote", 1));

    uint16_t count = 0xFFFF;
    GusRecord* gus = ReadGusFile("remote", &count);
    if (gus) {
        // The count never runs past what was read.
        if (count * kGusRecordSize != parts[3].size()) std::abort();
        volatile uint32_t sum = 0;
        for (uint16_t i = 0; i < count; ++i) sum = sum + gus[i].Id + gus[i].Flag;
        std::free(gus);
    } else if (count != 0) {
        std::abort();
    }
    char id[9] = "";
    if (parts[3].size() >= 4) std::snprintf(id, sizeof id, "%02X%02X%02X%02X", parts[3][3], parts[3][2], parts[3][1], parts[3][0]);
    const int flag = GetGusUserFlag("remote", id);
    (void)flag;

    char saved[sizeof SupportPath];
    std::memcpy(saved, SupportPath, sizeof saved);
    std::snprintf(SupportPath, sizeof SupportPath, "%s", folder.dos().c_str());
    LokalEMKonfig* lek = GetLokalEMKonfig(1);
    std::memcpy(SupportPath, saved, sizeof saved);
    if (!lek) std::abort();
    if ((lek->Number44 & 0x7FFF) > 9999 || lek->Selector94 > 2) std::abort();
    std::free(lek);

    for (int keep : {0, 1}) {
        ConnectionSummary* s = BuildConnectionSummary("remote", keep);
        if (!s) continue;
        ExpectTerminated(s->ListName, sizeof s->ListName);
        ExpectTerminated(s->Text, sizeof s->Text);
        for (const auto& isdn : s->IsdnEntries) ExpectTerminated(isdn, sizeof isdn);
        std::free(s);
    }
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(conninfo, ConnInfoInput);

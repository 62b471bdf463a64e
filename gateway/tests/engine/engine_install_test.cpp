// The gateway puts its own services into the store's table at start-up.
#include "gateway/engine/engine_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/status_record.h"
#include "gateway/restamp/restamp.h"
#include "store/util/engine_services.h"
#include "tests/fixtures/testfix.h"

namespace {

TEST(EngineInstall, EveryEntryReachesTheGatewayService) {
    ResetEngineServices();
    InstallEngineServices();
    const EngineServiceTable& t = EngineServices;
    EXPECT_EQ(t.CtiGINOUFile, &CtiGINOUFile);
    EXPECT_EQ(t.CreateOfficeInfoFiles, &CreateOfficeInfoFiles);
    EXPECT_EQ(t.BuildConnectionSummary, &BuildConnectionSummary);
    EXPECT_EQ(t.GetLokalEMKonfig, &GetLokalEMKonfig);
    EXPECT_EQ(t.GetGusUserFlag, &GetGusUserFlag);
    EXPECT_EQ(t.RestampCover, &RestampCover);
    EXPECT_EQ(t.CreateFaxFromConsignment, &CreateFaxFromConsignment);
    EXPECT_EQ(t.UpdateStatusRecord, &UpdateStatusRecord);

    // The mailbox configuration read through the table follows SupportPath,
    // which the store owns: a folder without "mzeq.lek" gives the defaults.
    zeqtest::TempDir dir("zeq-engine");
    char saved[kSupportPathSize];
    std::memcpy(saved, SupportPath, sizeof saved);
    std::snprintf(SupportPath, sizeof SupportPath, "%s", dir.dos().c_str());
    LokalEMKonfig* lek = t.GetLokalEMKonfig(0);
    std::memcpy(SupportPath, saved, sizeof saved);
    ASSERT_NE(lek, nullptr);
    EXPECT_EQ(lek->Flags46, 0x0026);
    std::free(lek);

    StatusRecord record{};
    StatusRecord* before = StatusRecordPtr;
    StatusRecordPtr = &record;
    EXPECT_EQ(t.CurrentStatusRecord(), &record);
    StatusRecordPtr = before;
    ResetEngineServices();
}

}  // namespace

// The store's table of gateway services: before the gateway installs its
// own, every entry answers "nothing there" and the store goes on.
#include "store/util/engine_services.h"

#include <gtest/gtest.h>

namespace {

int AdmitEveryone(const char*, const char*) { return 1; }

TEST(EngineServices, DefaultsAnswerNothingThere) {
    ResetEngineServices();
    const EngineServiceTable& t = EngineServices;
    EXPECT_EQ(t.CtiGINOUFile("brno.gin", 1), nullptr);
    EXPECT_EQ(t.CreateOfficeInfoFiles("BRNO", "PRAHA", "popis"), 0);
    EXPECT_EQ(t.BuildConnectionSummary("BRNO", 1), nullptr);
    EXPECT_EQ(t.GetLokalEMKonfig(1), nullptr);
    EXPECT_EQ(t.GetGusUserFlag("BRNO", ""), 0);   // fails closed
    uint8_t cover[430] = {};
    EXPECT_EQ(t.RestampCover("x.zas", cover, "1", 1, nullptr), 0);
    EXPECT_EQ(t.CreateFaxFromConsignment(nullptr, nullptr, "x.zas", "1", cover, nullptr), 0);
    EXPECT_EQ(t.CurrentStatusRecord(), nullptr);
    t.UpdateStatusRecord(nullptr, 1, 2, 3, 4, 5, 6, "m", "o", "f", 7, 8, 9);   // does nothing
    for (uint8_t b : cover) EXPECT_EQ(b, 0);
}

TEST(EngineServices, ResetPutsTheDefaultsBack) {
    EngineServices.GetGusUserFlag = AdmitEveryone;
    EXPECT_EQ(EngineServices.GetGusUserFlag("BRNO", ""), 1);
    ResetEngineServices();
    EXPECT_EQ(EngineServices.GetGusUserFlag, DefaultEngineServices().GetGusUserFlag);
    EXPECT_EQ(EngineServices.GetGusUserFlag("BRNO", ""), 0);
}

}  // namespace

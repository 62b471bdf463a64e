/*
 * Fills the store's service table with the gateway's functions, so that store code reaches the
 * gateway through these pointers.
 */
#include "gateway/engine/engine_install.h"

#include "gateway/conninfo/conn_info.h"
#include "gateway/main/gateway_services.h"
#include "gateway/main/status_record.h"
#include "gateway/restamp/restamp.h"
#include "store/util/engine_services.h"

namespace {

// Reads the pointer at each call, so the store gets the record current at that moment, not the one
// present at installation.
StatusRecord* LiveStatusRecord() { return StatusRecordPtr; }

}  // namespace

void InstallEngineServices() {
    EngineServiceTable& t = EngineServices;
    t.CtiGINOUFile = CtiGINOUFile;
    t.CreateOfficeInfoFiles = CreateOfficeInfoFiles;
    t.BuildConnectionSummary = BuildConnectionSummary;
    t.GetLokalEMKonfig = GetLokalEMKonfig;
    t.GetGusUserFlag = GetGusUserFlag;
    t.RestampCover = RestampCover;
    t.CreateFaxFromConsignment = CreateFaxFromConsignment;
    t.CurrentStatusRecord = LiveStatusRecord;
    t.UpdateStatusRecord = UpdateStatusRecord;
}

/*
 * Hands the store's mailbox service a table of four reader calls. The three readers defined here
 * fetch a record through the gateway's own functions, copy out the one or two fields asked for and
 * free the record. When no record comes back, the two office readers return 0 and leave their
 * outputs untouched.
 */
#include "gateway/conninfo/mailbox_service_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/conninfo/conn_info.h"
#include "store/mailbox_service/mailbox_service.h"

uint16_t MailboxFlagsFromLek(const char* folder) {
    char saved[sizeof SupportPath];
    // The folder reaches GetLokalEMKonfig through the global SupportPath, so the old value must be
    // put back right after the call, before any return.
    std::memcpy(saved, SupportPath, sizeof saved);
    std::snprintf(SupportPath, sizeof SupportPath, "%s", folder);
    LokalEMKonfig* r = GetLokalEMKonfig(0);
    std::memcpy(SupportPath, saved, sizeof saved);
    if (!r) r = DefaultLokalEMKonfig();
    if (!r) return kDefaultMailboxFlags;
    const uint16_t flags = r->Flags46;
    std::free(r);
    return flags;
}

int OfficeDescriptionFromGin(const char* office, uint8_t* description) {
    ConnectionInfo* r = CtiGINOUFile((std::string(office) + ".gin").c_str(), 0);
    if (!r) return 0;
    std::memcpy(description, r->SecondName, sizeof r->SecondName);
    std::free(r);
    return 1;
}

int ConnectionKindFromGou(const char* office, uint16_t* kind, uint8_t* transit) {
    ConnectionInfo* r = CtiGINOUFile((std::string(office) + ".gou").c_str(), 0);
    if (!r) return 0;
    *kind = r->Kind;
    std::memcpy(transit, r->TransitOffice, sizeof r->TransitOffice);
    std::free(r);
    return 1;
}

void InstallMailboxServiceCalls() {
    MailboxServiceCalls calls{};
    calls.MailboxFlags = MailboxFlagsFromLek;
    calls.ReadOfficeDescription = OfficeDescriptionFromGin;
    calls.ReadConnectionKind = ConnectionKindFromGou;
    calls.GetGusUserFlag = GetGusUserFlag;
    SetMailboxServiceCalls(&calls);
}

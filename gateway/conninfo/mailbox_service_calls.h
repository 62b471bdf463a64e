// The gateway's readers behind the remote mailbox service of the store
// (store/mailbox_service): the mailbox configuration "mzeq.lek", the ".gin"
// and ".gou" records and the ".gus" user lists.  The gateway start installs
// them once.
#pragma once

#include <cstdint>

// Installs the calls (SetMailboxServiceCalls).
void InstallMailboxServiceCalls();

// The single calls, for tests.
uint16_t MailboxFlagsFromLek(const char* folder);
int OfficeDescriptionFromGin(const char* office, uint8_t* description);
int ConnectionKindFromGou(const char* office, uint16_t* kind, uint8_t* transit);

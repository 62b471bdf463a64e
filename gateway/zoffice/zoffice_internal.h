// Shared by the two ZMODEM batches of the post office.
#pragma once

#include <cstdint>
#include <string>

#include "store/util/text.h"
#include "store/util/timer.h"

struct PortRecord;

namespace zoffice {

extern Timer ZmodemTimer;
extern uint32_t HangUpSeconds;
extern uint32_t SettleMs;

// DOS folders ending in a backslash.
std::string TempFolder();      // <gateway folder>vstupni\ne_mail\.
std::string MailboxFolder();   // <post-office folder>00000001\.
const uint8_t* OfficeKey();
bool UseCarrier();
void SendText(PortRecord* line, const char* text);
std::string NumberText(uint32_t n);   // "%08lx"

}  // namespace zoffice

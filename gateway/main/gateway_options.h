// The gateway's argument vector, read in two passes: ParseGatewayArgs at the
// very start (folders, line number, packet size, run modes, log mask, time
// zone, telnet socket) and ParseGatewayArgsLate after the post-office
// configuration is loaded (line number and log mask again, the mother-office
// folder, the line-configuration switches).
//
// Only arguments that begin with "-" or "/" count.  Option names match the
// text after that character as a prefix, without regard to case; within a
// group the first name that matches wins.  Options are never rejected: an
// unknown argument is ignored, a decimal value that is no number gives 0.
//
// The folders (StartFolder, HomeFolder, LogFolder) are the store's; the other
// settings live here.
#pragma once

#include <cstdint>

constexpr int kOptionValueSize = 128;     // values of at most 127 characters

extern int GatewayLineNumber;             // cg:, 1..255 (section gzeqpc<n>)
extern uint16_t LinkPacketSize;           // ps:, packet size of new links
extern int RestoreCoversFlag;             // m
extern int SingleRunFlag;                 // s: end when the output queue is empty
extern int TelnetSocket;                  // telnet:, 0 none
extern int NoMsTimesValue;                // noms:
extern int HousekeepingDue;               // cleared by nu
extern int CoverRepairDue;                // cleared by ni
extern char CestaKMater[128];             // l:, the mother-office folder
extern int NoClassSwitchFlag;             // c0
extern int PhoneNumberOption;             // cs: own-telephone entry, 0 none (see ReadFaxGlob)

// Puts every setting of this module back to its value at load.
void ResetGatewayOptions();

// 1 when text begins with name (without regard to ASCII case): value gets the
// rest of text, at most 127 characters, trimmed of blanks and tabs; 0
// otherwise, with value empty.  value holds kOptionValueSize bytes.
int MatchOption(char* value, const char* name, const char* text);

int ParseGatewayArgs(int argc, const char* const* argv);
int ParseGatewayArgsLate(int argc, const char* const* argv);

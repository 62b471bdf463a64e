// Command files of received messages ("*.x" in the Internet incoming
// folder): which data file holds the message and for whom it is.  Two forms:
// the POP3 receiver's own ("XFILE" first, then "P <mailbox> <POP3 user>",
// "R <recipient>" and "S <sender>" lines; the data file is the command
// file's name with a last "d"), and the execute files of an outside UUCP
// transport ("F D.<name>" names the data file, "C ... rmail <recipients>").
//
// The files come from outside: a data-file name that could name another
// folder or a wildcard (plat::IsSafeName) is not taken (it comes back
// empty); the mailbox text is given as written, and the inbound processing
// checks it (IsMailboxIdText) before it names a folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"

constexpr int kCommandLineMax = 1024;          // characters of a command line kept
constexpr size_t kCommandRawLineMax = 65535;   // bytes of a C line read again whole
constexpr size_t kCommandTextSize = 64;        // mailbox and user texts (63 characters)
constexpr size_t kDataNameSize = 128;

// The data-file name of a UUCP command file from the text after "F D."
// (out holds kDataNameSize bytes).
char* UucpDataFileName(char* out, const char* text, const char* prefix);

// 1 (dataName empty when no F line or an unusable name), 0 not opened.
int ReadCommandFile(char* dataName, const char* path);
// mailbox and user hold kCommandTextSize bytes.  1 when recipients were
// found, or no C, R or S line exists and the mailbox text is not empty;
// 0 otherwise.  The caller frees *recipients (CollFree) and *sender
// (FreeMailAddress) in every case.
int ReadCommandRecipients(const char* path, Collection** recipients, MailAddressRec** sender, char* mailbox,
                          char* user);

// A mailbox text that may name a folder: eight hexadecimal digits, "S" or "s"
// and seven of them, or "NEZARAZE" (any case).
bool IsMailboxIdText(const char* text);

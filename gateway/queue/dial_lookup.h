// Number look-ups of outgoing calls: the normalisation of telephone, X.25
// and SMS numbers against this office's own numbers, this office's own
// number and X.25 address, the check that keeps a number from carrying modem
// commands, and the look-up of a destination's dial script.
//
// Own telephone data come from PostOfficeCfg, the line's own-number entry
// from FaxGlobPtr->MyPhoneNumOffset (an entry beyond the 8 of the tables
// counts as entry 0).
#pragma once

#include <cstddef>
#include <cstdint>

// The normalised number of a length-prefixed number for a type (0 and 4
// telephone, 2 X.25, 0x100 SMS; others unchanged), in a static buffer that
// each call overwrites.  A number beginning with '@' is used as it stands.
const char* SpravneCislo(const uint8_t* number, int type);
// The same for a zero-terminated number.
const char* SpravneCisloText(const char* number, int type);

// Removes every leading '+' in place.
void StripLeadingPlus(char* text);
// Removes every occurrence of c in place; a text made only of c stays.
void RemoveChar(char* text, char c);
// out (at least 128 bytes): country-area-number[-extension] of own-number
// entry i (0-7); empty when the area code or the number is missing.
void ComposeOwnNumber(char* out, int i);
// out (at least 16 bytes): DNIC and subscriber number of entry i.
void ComposeOwnX25Address(char* out, int i);
// Every number is accepted: 1.
int DestinationNumberValid(const char* number);

// Dial-string check.  A number that goes into a dial command holds only the
// characters of a dial string: digits, '*', '#', ',', the dial modifiers
// 'W', 'P', 'T', '!', and the separators ' ', '-', '(', ')', '.'.  Anything
// else (';', "A/", '+', control characters, a second AT command) is refused.
bool DialStringSafe(const char* number);
// An address sent to a PAD or a TCP host: printable characters only, none of
// ';', and no "+++" or "AT" command.
bool LineAddressSafe(const char* address);
// A copy of text for a log line: control characters and bytes from 0x7F up
// shown as '?', at most 80 characters.
void PrintableCopy(char* out, size_t size, const char* text);

// 1 when a dial script for the destination exists (out, kDosPathSize bytes,
// holds its path); 0 otherwise.  A destination name that the platform's name
// check refuses is looked up only as the post office's own script.
int DialScriptPath(char* out, const char* name);

// The phone book of the GSM phone of the SMS exports' session: read into a
// list of nodes handed to the caller, written back from such a list, and
// the list freed.
//
// Entries go to the phone as they are (the command is not upper-cased, so
// names keep their case).  A number may hold only the characters of a
// dialled number ('+', digits, '*', '#'); a text loses its double quotes
// (they become apostrophes) and control characters (blanks), so that
// neither can end the command and start another one.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// One node of the list.  On this 64-bit build the next pointer is native.
struct PhoneBookEntry {
    char number[60];   // NUL-terminated, at most 59 characters
    char text[60];     // NUL-terminated, at most 59 characters; "?" when the phone gave none
    uint8_t index;     // the entry's place in the phone book (above 255: 255)
    PhoneBookEntry* next;
};
#pragma pack(pop)
static_assert(offsetof(PhoneBookEntry, text) == 60);
static_assert(offsetof(PhoneBookEntry, index) == 120);
static_assert(offsetof(PhoneBookEntry, next) == 121);

extern "C" {
// Reads the entries first..last ("AT+CPBR") and appends a node for each one
// with a number to *list, which must be null on entry.  Returns the nodes
// made (0 without a session, or when *list was not null).
__attribute__((visibility("default"))) int ReadPhoneBookSMS(PhoneBookEntry** list, int first, int last);
// Writes the nodes at places 1, 2, 3... ("AT+CPBW"); the first refusal (or
// a node whose number cannot be dialled) ends the writing.  Returns the
// place after the last entry written; 1 without a session.
__attribute__((visibility("default"))) int16_t WritePhoneBookSMS(PhoneBookEntry* list);
// Frees every node and sets *list to null.
__attribute__((visibility("default"))) void DisposeSMSPhoneBook(PhoneBookEntry** list);
}

// One "+CPBR:" answer line into out (zero-filled first): index, number and
// text.  false when the line is not an entry or its number is empty.
bool ParsePhoneBookLine(const char* line, PhoneBookEntry* out);
// The command that writes entry at place (out: kPhoneBookCommandSize
// bytes); false when its number cannot be dialled.
constexpr size_t kPhoneBookCommandSize = 192;
bool PhoneBookWriteCommand(char* out, int place, const PhoneBookEntry* entry);

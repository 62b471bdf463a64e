// Fuzz target of the remote mailbox service's readers: the request letter,
// the selection file, the client's file list and the contents list, all from
// the same bytes.  Each reader must stay within the data and its fields.
#include "tests/fuzz/fuzz_target.h"

#include <cstring>

#include "store/mailbox_service/mailbox_files.h"
#include "store/mailbox_service/mailbox_service.h"

namespace zeqfuzz {
namespace {

int MailboxFilesInput(const uint8_t* data, size_t size) {
    RequestLetter letter;
    ParseRequestLetter(data, size, &letter);
    if (letter.list1.size() > letter.list1Count || letter.list2.size() > letter.list2Count) __builtin_trap();
    for (const ConsignmentRefItem& r : letter.list1)
        if (std::strlen(r.Sender) > 40) __builtin_trap();
    if (letter.password[0] > 48 || letter.newPassword[0] > 48) __builtin_trap();

    SelectionFile selection;
    ParseSelectionFile(data, size, &selection);
    if (selection.items.size() > selection.count) __builtin_trap();

    for (size_t pos = 0; pos + sizeof(ClientFileRecord) <= size; pos += sizeof(ClientFileRecord)) {
        char name[13];
        uint32_t time;
        DecodeClientFileRecord(data + pos, name, &time);
        if (std::strlen(name) > 12) __builtin_trap();
        ServiceFileNameAllowed(name);
    }

    ContentsList list;
    ParseContentsList(data, size, &list);
    if (list.entries.size() > list.count) __builtin_trap();
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(mailbox_files, MailboxFilesInput);

}  // namespace zeqfuzz

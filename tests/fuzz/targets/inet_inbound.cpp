// Fuzz targets of the inbound readers of outside input: the command file of
// a received message, read for its data-file name and for its recipients,
// sender and mailbox (command_file), and the header of a part of a split
// message, read for its id, number and total (split_part_header).
#include "tests/fuzz/fuzz_office.h"
#include "tests/fuzz/fuzz_target.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "inet/inbound/command_file.h"
#include "inet/inbound/split_messages.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/rfc822/mail_address.h"
#include "store/util/collection.h"
#include "store/util/log.h"

namespace zeqfuzz {
namespace {

// One folder serves the whole process: it is made on the first call and kept between inputs, so
// each target removes its own file before it returns.
const ScratchFolder& Folder() {
    static ScratchFolder scratch;
    return scratch;
}

// Swaps the global log sink for the null one and puts the saved sink back on destruction. Each
// target declares it first, so it is destroyed last and covers the reader calls in between.
class QuietLog {
public:
    QuietLog() : saved_(LogSink) { LogSink = NullLogSink; }
    ~QuietLog() { LogSink = saved_; }
private:
    ZobrazFunction saved_;
};

int CommandFileInput(const uint8_t* data, size_t size) {
    QuietLog quiet;
    const ScratchFolder& folder = Folder();
    folder.Write("0000002a.x", data, size);
    const std::string path = folder.Dos("0000002a.x");
    char dataName[kDataNameSize];
    // Reading must return 1 whatever the bytes are. An empty dataName is accepted as a result, but
    // a name that is present has to pass as a safe file name.
    if (ReadCommandFile(dataName, path.c_str()) != 1) std::abort();
    if (std::strlen(dataName) >= kDataNameSize) std::abort();
    if (dataName[0] && !plat::IsSafeName(dataName)) std::abort();
    Collection* recipients = nullptr;
    MailAddressRec* sender = nullptr;
    char mailbox[kCommandTextSize], user[kCommandTextSize];
    ReadCommandRecipients(path.c_str(), &recipients, &sender, mailbox, user);
    if (std::strlen(mailbox) >= kCommandTextSize || std::strlen(user) >= kCommandTextSize) std::abort();
    // The result is dropped; the call only has to cope with any mailbox text.
    IsMailboxIdText(mailbox);
    for (int32_t i = 0; recipients && i < recipients->count; ++i) {
        auto* r = static_cast<MailAddressRec*>(recipients->items[i]);
        if (!r || !r->user) std::abort();
    }
    if (recipients) CollFree(recipients);
    FreeMailAddress(sender);
    char uucp[kDataNameSize];
    std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
    // Cuts the text at its first NUL, so the bytes "ab", NUL, "cd" leave "ab".
    text = text.c_str();
    UucpDataFileName(uucp, text.c_str(), "uunode");
    folder.Remove("0000002a.x");
    return 0;
}

int SplitPartHeaderInput(const uint8_t* data, size_t size) {
    QuietLog quiet;
    const ScratchFolder& folder = Folder();
    folder.Write("0000002b.d", data, size);
    int handle = plat::OpenFile(folder.Dos("0000002b.d"), O_RDONLY);
    if (handle < 0) std::abort();
    std::string id;
    uint32_t number = 0, total = 0;
    int named = ReadSplitPartInfo(handle, &id, &number, &total);
    plat::CloseFile(handle);
    // A part reported as named must carry an id; number and total may hold any value.
    if (named && id.empty()) std::abort();
    char code[4];
    // Runs even when no id was found. The code must be exactly three characters, which with the
    // NUL fill the buffer, and must keep "split." plus the code a safe name.
    SplitFolderCode(code, id.c_str());
    if (std::strlen(code) != 3) std::abort();
    if (!plat::IsSafeName(std::string("split.") + code)) std::abort();
    folder.Remove("0000002b.d");
    return 0;
}

}  // namespace

ZEQ_FUZZ_TARGET(command_file, CommandFileInput);
ZEQ_FUZZ_TARGET(split_part_header, SplitPartHeaderInput);

}  // namespace zeqfuzz

// Filing a received fax into the owner's mailbox.
#include "gateway/fax/received_fax.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/notices/local_notice.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"

namespace {

// Key number of the files of the owner's mailbox.
constexpr int32_t kMailboxKeyNumber = 1;

// Turns a finished plain fax file into a mailbox consignment. The cover record is completed first,
// then the shared cipher modes and keys are set, the letter is copied in, and the cover is written
// and renamed as the final step. Both files share a base name built here from the consignment
// number in eight hexadecimal digits, so number 26 gives 0000001a.
std::string MailboxBase(uint32_t number) {
    const std::string box = FolderWithBackslash(PostOfficeCfg ? PostOfficeCfg->PostovniAdresar : "");
    char name[16];
    std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(number));
    return box + kFaxMailboxId + "\\" + name;
}

}  // namespace

void SetFaxSender(ParticipantRecord* sender, const char* stationId) {
    // The identifier comes from the far end: only printable characters
    // become the sender's name.
    char id[21] = {};
    size_t n = 0;
    // Stopping at 20 characters leaves the last byte of id as its terminator.
    for (const char* p = stationId ? stationId : ""; *p && n < 20; ++p) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and would be dropped as
        // control characters.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7F) id[n++] = static_cast<char>(c);
    }
    while (n > 0 && id[n - 1] == ' ') id[--n] = 0;
    // Trailing blanks are gone by now, so an identifier of blanks is already empty and this scan
    // stops at the terminator.
    size_t lead = 0;
    while (id[lead] == ' ') ++lead;
    std::memset(sender, 0, sizeof *sender);
    CutToLpStr(sender->JmenoUcastnika, 30, id + lead);
    CutToLpStr(sender->JmenoPosty, 8, "FAX");
    sender->Kind = 'F';
    CutToLpStr(sender->TelefonniCislo, 20, id + lead);
}

int FileReceivedFax(const char* tempFile, CoverRecord* cover, const char* stationId, int32_t seconds) {
    if (!PostOfficeCfg || !tempFile || !cover) return 0;
    // The modes and keys set below are shared by the whole cipher layer; the scope puts them back
    // on every return.
    CipherStateScope keep;

    SetFaxSender(&cover->Odesilatel, stationId);
    cover->Changed = NowStamp();
    cover->AttachmentCount = 1;
    cover->Flags |= COVER_LETTER | COVER_FORWARD_CIPHER;
    // The call length is clamped to 16 bits: -5 becomes 0 and 70000 becomes 65535 instead of
    // wrapping to 4464.
    cover->Counter = static_cast<uint16_t>(seconds < 0 ? 0 : seconds > 0xFFFF ? 0xFFFF : seconds);
    cover->CipherMode = static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode);
    CipherWriteMode = cover->CipherMode;
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    SetCipherKeySet1(key, kMailboxKeyNumber);
    SetCipherKeySet0(key, kMailboxKeyNumber);

    const std::string base = MailboxBase(cover->Number);
    const std::string letter = base + ".dop";
    const std::string partial = base + ".~za";
    auto fail = [&](const char* what) {
        LogMasked(LOG_FAX, "Fax %s : %s\n", what, base.c_str());
        // The mask removes everything under this number, the letter and the half-written cover
        // alike.
        DeleteByMask((base + ".*").c_str());
        return 0;
    };

    // The letter first: the plain temporary file enciphered into the mailbox.
    CipherReadMode = kCipherPlain;
    if (CopyToMailbox(tempFile, letter.c_str(), nullptr, nullptr, 1) != 0) return fail("letter not copied");

    // The cover last, under a name no reader takes for a cover.
    {
        // The cover has its own fixed cipher mode, whatever mode the letter was given.
        CipherFileHandle h(OpenCipherFile(1, kCipherStream, partial.c_str(), kCipherOpenCreateTruncWrite));
        if (!h.ok()) return fail("cover not created");
        if (WriteCipherFile(h.get(), cover, sizeof *cover) != static_cast<int32_t>(sizeof *cover)) {
            // Closed before fail deletes the files by mask.
            h.close();
            return fail("cover not written");
        }
        // A write error may only show when the file is closed, so the cover is not renamed until
        // that has succeeded.
        if (h.close() != 0) return fail("cover not written");
    }
    // The time is set before the rename, so the cover already carries it when it appears under its
    // final name.
    SetFileDosTime(partial.c_str(), cover->Created);
    if (plat::RenameFile(partial, base + ".zas") != 0) return fail("cover not renamed");
    return 1;
}

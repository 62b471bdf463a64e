// Cover re-stamping for forwarding.
#include "gateway/restamp/restamp.h"

#include <cstring>

#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/util/date_time.h"
#include "store/util/text.h"

namespace {

// sizeof counts the closing zero, so sizeof kOwnerId - 1 is 8, which serves as both the length
// byte and the copy count below.
constexpr char kOwnerId[] = "00000001";

}  // namespace

// Restamps the caller's record in place and, when write is non-zero, also stores it enciphered at
// path. coverBytes must hold a whole CoverRecord. It is updated before any file work, so a 0 from
// the file part leaves the new stamp in it.
int RestampCover(const char* path, uint8_t* coverBytes, const char* numberText, int write, const uint8_t* keyBase) {
    if (!coverBytes) return 0;
    CipherStateScope saved;

    CoverRecord cover;
    std::memcpy(&cover, coverBytes, sizeof cover);
    cover.Byte311 = 0;
    cover.Byte332 = 0;
    cover.Created = NowStamp();
    cover.Number = HexToNumber(numberText ? numberText : "");
    cover.Flags &= static_cast<uint16_t>(~COVER_ON_LINE);
    cover.Attempts = 0;
    uint8_t* senderId = cover.Odesilatel.IDUcastnika;
    // The id is length-prefixed: a zero first byte means no sender, and only then is the owner's
    // id put in.
    if (senderId[0] == 0) {
        senderId[0] = static_cast<uint8_t>(sizeof kOwnerId - 1);
        std::memcpy(senderId + 1, kOwnerId, sizeof kOwnerId - 1);
    }
    std::memcpy(coverBytes, &cover, sizeof cover);

    if (!write) return 1;
    if (!path || !keyBase) return 0;

    SetCipherKeySet1(keyBase, 0);
    CipherWriteMode = 0;
    // The first open neither creates nor truncates; creating is the fallback.
    int32_t h = OpenCipherFile(1, CipherWriteMode, path, O_WRONLY);
    if (h < 0) h = OpenCipherFile(1, CipherWriteMode, path, kCipherOpenCreateTruncWrite);
    CipherFileHandle file(h);
    if (file.get() < 0) return 0;
    if (WriteCipherFile(file.get(), &cover, sizeof cover) != static_cast<int32_t>(sizeof cover)) return 0;
    // An older, longer file of the same name would keep its tail behind the
    // record: a cover file is the record and nothing else.
    if (CipherFileLength(file.get()) > sizeof cover && TruncateCipherFile(file.get(), sizeof cover) != 0) return 0;
    return file.close() == 0 ? 1 : 0;
}

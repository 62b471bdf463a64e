// The start-up repair of cover records marked as on their way over a line.
#include <cerrno>
#include <cstring>
#include <string>

#include "gateway/service/gateway_service.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// Clears flag 0x2000 and the line byte of the cover record at path in place,
// under a lock of the whole file, as the queue's cover-bit update does for
// the same bits (read first, write back, level 0x2 log lines).  1 done.
int ClearOnLineMark(const char* path, const uint8_t* keyBase) {
    SetCipherKeySet1(keyBase, 0);
    SetCipherKeySet0(keyBase, 0);
    CipherWriteMode = 0;
    CipherReadMode = 0;
    int32_t file = OpenCipherFile(0, 0, path, O_RDWR);
    if (file < 0) {
        LogMasked(LOG_QUEUE, "Nastav bit - reset2 %s  %d\n", path, errno);
        return 0;
    }
    if (!LockRange(path, file, 0, 0x7FFFFFFF)) {
        CloseCipherFile(file);
        LogMasked(LOG_QUEUE, "Nastav bit - lock %s\n", path);
        return 0;
    }
    CoverRecord cover;
    if (ReadCipherFile(file, &cover, sizeof cover) != static_cast<int32_t>(sizeof cover)) {
        UnlockRange(path, file, 0, 0x7FFFFFFF);
        CloseCipherFile(file);
        return 0;
    }
    SeekCipherFile(file, 0);
    cover.Flags = static_cast<uint16_t>(cover.Flags & ~COVER_ON_LINE);
    cover.Line = 0;
    int32_t written = WriteCipherFile(file, &cover, sizeof cover);
    if (written != static_cast<int32_t>(sizeof cover))
        LogMasked(LOG_QUEUE, "Nastav bit - write %s %d %d\n", path, errno, static_cast<int>(written));
    UnlockRange(path, file, 0, 0x7FFFFFFF);
    if (CloseCipherFile(file) != 0) LogMasked(LOG_QUEUE, "Nastav bit - close %s %d\n", path, errno);
    if (written != static_cast<int32_t>(sizeof cover)) {
        LogMasked(LOG_QUEUE, "Nastav bit - zapis %s %d %d\n", path, errno, static_cast<int>(written));
        return 0;
    }
    return 1;
}

}  // namespace

void RepairCoverRecords(int restoreAll, int lineNumber) {
    LogMasked(LOG_GENERAL, "Inicializace ZAS(u) - start\n");
    if (PostOfficeCfg) {
        std::string folder = PostOfficeCfg->AdresarSGate;
        if (!folder.empty() && folder.back() != '\\') folder += '\\';
        folder += "vystupni\\";
        const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
        FindRecord found{};
        if (FindFirst((folder + "*.zas").c_str(), &found) == 0) {
            do {
                std::string path = folder + found.name;
                CoverRecord cover;
                if (!DejPruvodku(&cover, path.c_str(), 0, key)) continue;   // unreadable: left alone
                if (!(cover.Flags & COVER_ON_LINE)) continue;
                if (cover.Line != lineNumber && !restoreAll) continue;
                if (ClearOnLineMark(path.c_str(), key)) LogMasked(LOG_GENERAL, "Opraven (ZAS) : %s\n", path.c_str());
            } while (FindNext(&found) == 0);
        }
    }
    LogMasked(LOG_GENERAL, "Inicializace ZAS(u) - konec\n");
}

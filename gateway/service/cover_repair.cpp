// The start-up repair of cover records marked as on their way over a line.
#include <cstring>
#include <string>

#include "gateway/queue/cover_bits/cover_bits.h"
#include "gateway/service/gateway_service.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

void RepairCoverRecords(int restoreAll, int lineNumber) {
    LogMasked(LOG_GENERAL, "Inicializace ZAS(u) - start\n");
    if (PostOfficeCfg) {
        // The configured folder may lack its closing backslash, so one is added before the
        // subfolder; an empty setting leaves a relative path.
        std::string folder = PostOfficeCfg->AdresarSGate;
        if (!folder.empty() && folder.back() != '\\') folder += '\\';
        folder += "vystupni\\";
        const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
        FindRecord found{};
        if (FindFirst((folder + "*.zas").c_str(), &found) == 0) {
            do {
                std::string path = folder + found.name;
                CoverRecord cover;
                // Inside do-while, continue jumps to the FindNext test, so a skipped record still
                // moves the search on.
                if (!DejPruvodku(&cover, path.c_str(), 0, key)) continue;   // unreadable: left alone
                if (!(cover.Flags & COVER_ON_LINE)) continue;
                if (cover.Line != lineNumber && !restoreAll) continue;
                if (NastavBit(&cover, path.c_str(), COVER_ON_LINE, 0, 0, 1, 0, key)) LogMasked(LOG_GENERAL, "Opraven (ZAS) : %s\n", path.c_str());
            } while (FindNext(&found) == 0);
        }
    }
    LogMasked(LOG_GENERAL, "Inicializace ZAS(u) - konec\n");
}

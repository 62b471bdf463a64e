// Variant names and the data-path file.
#include "gateway/main/line_config.h"

#include <cstring>
#include <string>

#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

// Chooses the two variant names from the loaded configuration and sets the data root from a path
// file. SetVariantNames needs PostOfficeCfg and InstallationType filled beforehand, as it reads
// both at the moment of the call. ReadDataPathFile does not depend on it and writes its result
// through DataRootField.
char VariantStem[16] = "";
char VariantPeerId[9] = "";

void SetVariantNames() {
    VariantStem[0] = '\0';
    VariantPeerId[0] = '\0';
    if (PostOfficeCfg == nullptr) return;
    const char* stem = nullptr;
    const char* peer = nullptr;
    switch (InstallationType) {
        case 0:
        case 1:
        case 2: {
            const uint8_t* name = PostOfficeCfg->Record.PostOfficeName;   // length byte + text
            // Keeps the comparison within the eight text bytes, whatever the length byte says.
            size_t len = name[0] > 8 ? 8 : name[0];
            // Only the first six characters count, in upper case: "VANZEQ01" matches, "VANZE" does
            // not.
            bool van = len >= 6 && std::memcmp(name + 1, "VANZEQ", 6) == 0;
            stem = van ? "gzeqvan." : "gzeqdos.";
            peer = van ? "GV999999" : "GD999999";
            break;
        }
        case 3: stem = "gzeqrm."; peer = "GR999999"; break;
        case 4: stem = "gzeqrmv."; peer = "GR999999"; break;
        default: return;
    }
    std::strcpy(VariantStem, stem);
    std::strcpy(VariantPeerId, peer);
}

int ReadDataPathFile(const char* folder) {
    char base[kDosPathSize];
    std::strncpy(base, folder ? folder : "", sizeof base - 1);
    base[sizeof base - 1] = '\0';
    AppendBackslash(base);
    uint8_t record[257] = {};
    int rc = ReadPathFile(record, (std::string(base) + "mzeq.e3i").c_str());
    if (rc != 0) rc = ReadPathFile(record, (std::string(base) + "mzeq.e3y").c_str());
    // With neither file read, the data root keeps its former value.
    if (rc != 0) return rc;
    char path[256];
    DosPath2Unix(path, reinterpret_cast<const char*>(record));
    char* root = DataRootField();
    size_t n = std::strlen(path);
    if (n == 0) {
        root[0] = '\0';
        return rc;
    }
    bool slash = path[n - 1] == '\\';
    // Counts the backslash still to be added: 126 characters without one fit, 127 do not.
    if (n + (slash ? 0 : 1) > kDosPathSize - 1) {
        LogMasked(LOG_GENERAL, "Cesta k datum je prilis dlouha: %s\n", path);
        root[0] = '\0';
        return rc;
    }
    std::memcpy(root, path, n + 1);
    AppendBackslash(root);
    return rc;
}

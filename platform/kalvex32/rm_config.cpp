// Writing the remote-mail configuration: see kalvex32.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/kalvex32/kalvex32.h"
#include "platform/kalvex32/library_files.h"

namespace {

using kalvex32::FileInFolder;

// Validates a remote-mail configuration block and stores it as MZEQRM.CFG, then records its kind
// in the Type line of MZEQ.EMI. Both public save calls go through Save and differ only in the kind
// they pass. Both files are replaced as a whole through this helper with mode 0600.
bool Replace(const std::string& path, const void* data, size_t size) {
    return kalvex32::ReplaceFile(path, data, size, 0600);
}

// The kind line of MZEQ.EMI set to type; the other lines kept.
bool SetKind(const uint8_t* dir, const char* type) {
    std::string path = FileInFolder(dir, "MZEQ.EMI");
    if (path.empty()) return false;
    std::string text, out;
    // A file that cannot be opened leaves text empty, and the result is then just the Type line.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The piece keeps its line break, so the other lines are copied with their original
        // endings.
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        // Drops every Type line in any case, so exactly one is left after the new one goes in
        // front. "A=1\ntype=RM" saved as RMV becomes "Type=RMV\r\nA=1\n".
        if (strncasecmp(line.c_str(), "Type=", 5) != 0) out += line;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out = std::string("Type=") + type + "\r\n" + out;
    return Replace(path, out.data(), out.size());
}

int16_t Save(const uint8_t* dir, const uint8_t* config, const char* type) {
    // Checked before any file is touched, so a rejected block changes nothing on disk.
    int16_t v = ValidateRMConfiguration(config);
    if (v != 0) return v;
    std::string path = FileInFolder(dir, "MZEQRM.CFG");
    if (path.empty()) return KALVEX32_BAD_ARGUMENT;
    // The order matters: the kind is changed only once the configuration itself has been stored.
    if (!Replace(path, config, KALVEX32_RM_CONFIG_SIZE) || !SetKind(dir, type)) return KALVEX32_STATE_FAILED;
    return KALVEX32_OK;
}

}  // namespace

extern "C" {

int16_t DefaultRMConfiguration(uint8_t** config) {
    if (!config) return KALVEX32_BAD_ARGUMENT;
    *config = static_cast<uint8_t*>(GetMemX(KALVEX32_RM_CONFIG_SIZE));
    return *config ? static_cast<int16_t>(KALVEX32_OK) : static_cast<int16_t>(KALVEX32_STATE_FAILED);
}

int16_t ValidateRMConfiguration(const uint8_t* config) {
    if (!config) return KALVEX32_BAD_ARGUMENT;
    struct Field {
        // Offsets of length bytes and the longest text each may announce. The first four fields
        // adjoin: 145 + 31 = 176, 176 + 9 = 185, 185 + 9 = 194. The check reads up to offset 3739,
        // so the block must be at least 3740 bytes long.
        size_t offset, limit;
    } fields[] = {{145, 30}, {176, 8}, {185, 8}, {194, 30}, {1732, 8}, {3739, 8}};
    for (const Field& f : fields)
        if (config[f.offset] > f.limit) return KALVEX32_BAD_CONFIG;
    // The text at 185 is the one field that may not be empty.
    if (config[185] == 0) return KALVEX32_BAD_CONFIG;
    return KALVEX32_OK;
}

int16_t SaveRMConfiguration(const uint8_t* mailDir, const uint8_t* config) { return Save(mailDir, config, "RM"); }

int16_t SaveRMVConfiguration(const uint8_t* mailDir, const uint8_t* config) { return Save(mailDir, config, "RMV"); }

}  // extern "C"

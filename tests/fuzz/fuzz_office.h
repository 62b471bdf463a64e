// A scratch folder and a minimal post-office state for the fuzz targets whose
// readers open real files: one folder per process (removed at exit) that is
// every folder of a zeroed configuration with a fixed post-office key; the
// log goes nowhere.  What a target changes is put back by the state's
// destructor.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/log.h"

namespace zeqfuzz {

class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeq-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) std::abort();
        linux_ = buffer.data();
        dos_ = linux_;
        std::replace(dos_.begin(), dos_.end(), '/', '\\');
        dos_ += '\\';
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(linux_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& dos() const { return dos_; }   // ends in a backslash
    std::string Dos(const std::string& name) const { return dos_ + name; }
    std::string Linux(const std::string& name) const { return linux_ + "/" + name; }

    void Write(const std::string& name, const uint8_t* data, size_t size) const {
        FILE* f = std::fopen(Linux(name).c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    void Remove(const std::string& name) const { ::unlink(Linux(name).c_str()); }
    void MakeFolder(const std::string& name) const {
        std::error_code ignored;
        std::filesystem::create_directories(Linux(name), ignored);
    }
    void Clear() const {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(linux_, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

private:
    std::string linux_, dos_;
};

// The post-office key of the scratch state.
inline constexpr char kScratchOfficeKey[] = "KLIC0001";

inline const ScratchFolder& OfficeFolder() {
    static ScratchFolder scratch;
    return scratch;
}

// The state in folder (every folder of the configuration); with installType
// the installation type is that meanwhile.
class ScratchOffice {
public:
    explicit ScratchOffice(const ScratchFolder& folder = OfficeFolder(),
                           std::optional<uint16_t> installType = std::nullopt) {
        savedConfig_ = PostOfficeCfg;
        savedType_ = InstallationType;
        savedRead_ = CipherReadMode;
        savedWrite_ = CipherWriteMode;
        savedSink_ = LogSink;
        std::memcpy(savedHome_, HomeFolder, sizeof savedHome_);
        LogSink = NullLogSink;
        std::memset(&config_, 0, sizeof config_);
        config_.Record.PostOfficeKey[0] = 8;
        std::memcpy(config_.Record.PostOfficeKey + 1, kScratchOfficeKey, 8);
        const std::string& dos = folder.dos();
        for (char* field : {config_.PostovniAdresar, config_.AdresarSeSchrankami, config_.AdresarSArchivem,
                            config_.AdresarSGate})
            std::snprintf(field, kFolderFieldSize, "%s", dos.c_str());
        PostOfficeCfg = &config_;
        if (installType) InstallationType = *installType;
        SetHomeDir(dos.c_str());
    }
    ~ScratchOffice() {
        PostOfficeCfg = savedConfig_;
        InstallationType = savedType_;
        CipherReadMode = savedRead_;
        CipherWriteMode = savedWrite_;
        LogSink = savedSink_;
        std::memcpy(HomeFolder, savedHome_, sizeof savedHome_);
    }
    ScratchOffice(const ScratchOffice&) = delete;
    ScratchOffice& operator=(const ScratchOffice&) = delete;
    PostOfficeConfig& config() { return config_; }

private:
    PostOfficeConfig config_;
    PostOfficeConfig* savedConfig_;
    uint16_t savedType_;
    uint8_t savedRead_, savedWrite_;
    ZobrazFunction savedSink_;
    char savedHome_[sizeof HomeFolder];
};

// Splits fuzz input into parts at the separator "|#|": the readers each get
// one file's bytes, and the fuzzer can grow each part on its own.
inline std::vector<std::vector<uint8_t>> SplitParts(const uint8_t* data, size_t size, size_t parts) {
    std::vector<std::vector<uint8_t>> out(parts);
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (part + 1 < parts && i + 3 <= size && data[i] == '|' && data[i + 1] == '#' && data[i + 2] == '|') {
            ++part;
            i += 2;
            continue;
        }
        out[part].push_back(data[i]);
    }
    return out;
}

}  // namespace zeqfuzz

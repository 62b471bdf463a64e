// The remote-mail configuration of a mail directory as the client library
// reads it (3748 bytes), freed with the library's FreeMemX.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "login/core/settings.h"
#include "login/core/text_codes.h"
#include "platform/kalvex32/kalvex32.h"

namespace zeqlogin {

struct RmConfig {
    uint8_t* data = nullptr;
    RmConfig() = default;
    RmConfig(const RmConfig&) = delete;
    RmConfig& operator=(const RmConfig&) = delete;
    ~RmConfig() {
        if (data) FreeMemX(data, KALVEX32_RM_CONFIG_SIZE);
    }
    bool Read(const QString& dir) {
        if (data) FreeMemX(data, KALVEX32_RM_CONFIG_SIZE);
        data = nullptr;
        std::string d = StringToShort(QStringToMail(CutTo(dir, 79)));
        return ReadRMConfiguration(reinterpret_cast<const uint8_t*>(d.data()), &data) == 0 && data != nullptr;
    }
    // A short string of at most limit characters at an offset.
    std::string Field(size_t offset, size_t limit) const {
        size_t n = data[offset] < limit ? data[offset] : limit;
        return std::string(reinterpret_cast<const char*>(data + offset + 1), n);
    }
    bool InternetOnly() const { return Field(185, 8) == "POP3POP3" && Field(176, 8) == "B0B3B0B3"; }
};

}  // namespace zeqlogin

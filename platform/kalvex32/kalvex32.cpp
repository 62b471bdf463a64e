// The client library without a file server: see kalvex32.h.
#include "platform/kalvex32/kalvex32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex logMutex;

// One broadcast as a printable line: the short string's characters, with
// control characters and the backslash written as \xNN so that a text can
// never break the line or forge another one.
void AppendShortString(std::string& line, const uint8_t* s) {
    if (s == nullptr) return;
    const unsigned n = s[0];
    for (unsigned i = 1; i <= n; ++i) {
        const uint8_t c = s[i];
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            line += esc;
        } else {
            line += static_cast<char>(c);
        }
    }
}

void WriteLogLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(logMutex);
    FILE* out = nullptr;
    const char* path = std::getenv("ZEQ_KALVEX32_LOG");
    if (path != nullptr && *path != '\0') out = std::fopen(path, "ab");
    FILE* target = out != nullptr ? out : stderr;
    std::fwrite(line.data(), 1, line.size(), target);
    std::fflush(target);
    if (out != nullptr) std::fclose(out);
}

}  // namespace

extern "C" {

uint16_t GetPreferredServerConnID(void) { return 0; }

uint8_t GetServerConnID(const uint8_t* /*serverName*/) { return 0; }

void SetPreferredServerConnID(uint8_t /*connId*/) {
    // No connection exists that could become the preferred one.
}

void GetBinderyObjectNameProc(uint32_t /*objectId*/, char* name) {
    if (name != nullptr) std::memset(name, 0, KALVEX32_BINDERY_NAME_SIZE);
}

uint16_t NetStartGetMyUserID(uint32_t* id) {
    if (id != nullptr) *id = 0;
    return KALVEX32_NO_CONNECTION;
}

int16_t SendBroadCastMessage(const uint8_t* userName, const uint8_t* text) {
    std::string line = "kalvex32: broadcast to '";
    AppendShortString(line, userName);
    line += "' not sent (no server connection): ";
    AppendShortString(line, text);
    line += '\n';
    WriteLogLine(line);
    return static_cast<int16_t>(KALVEX32_NO_CONNECTION);
}

uint8_t VerifyBinderyObjectPassword(const uint8_t* /*objectName*/, const uint8_t* /*password*/) {
    // Without a bindery nothing can confirm a password: refuse.
    return 0;
}

uint8_t ChangeBinderyObjectPassword(const uint8_t* /*objectName*/, const uint8_t* /*oldPassword*/,
                                    const uint8_t* /*newPassword*/) {
    return 0;
}

}  // extern "C"

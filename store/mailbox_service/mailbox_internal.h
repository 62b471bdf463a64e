// Helpers shared by the files of the mailbox service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/cipher/cipher_file.h"
#include "store/util/text.h"

namespace mailboxsvc {

// A cipher-layer handle closed on every return.
class CipherFile {
public:
    explicit CipherFile(int32_t handle = -1) : handle_(handle) {}
    ~CipherFile() { close(); }
    CipherFile(const CipherFile&) = delete;
    CipherFile& operator=(const CipherFile&) = delete;
    void reset(int32_t handle) {
        close();
        handle_ = handle;
    }
    // The close's result (0 ok); 0 when nothing was open.
    int close() {
        int r = 0;
        if (handle_ >= 0) r = CloseCipherFile(handle_);
        handle_ = -1;
        return r;
    }
    int32_t get() const { return handle_; }
    bool ok() const { return handle_ >= 0; }

private:
    int32_t handle_;
};

// The characters of a short string in a field of `field` characters.
inline std::string ShortText(const uint8_t* s, size_t field) {
    return std::string(reinterpret_cast<const char*>(s + 1), LpLength(s, field));
}

}  // namespace mailboxsvc

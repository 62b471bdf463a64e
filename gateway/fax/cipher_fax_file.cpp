// Fax file operations on the enciphered file layer.
#include "gateway/fax/cipher_fax_file.h"

#include "store/cipher/cipher_file.h"

void CloseCipherFaxFile(int* handle) {
    // The -1 set afterwards makes a repeated close do nothing.
    if (*handle != -1) CloseCipherFile(*handle);
    *handle = -1;
}

int32_t CipherFaxFileTell(int handle) { return handle == -1 ? -1 : static_cast<int32_t>(TellCipherFile(handle)); }

int32_t CipherFaxFileSize(int handle) { return handle == -1 ? -1 : static_cast<int32_t>(CipherFileLength(handle)); }

int32_t SeekCipherFaxFile(int handle, int32_t position) {
    if (handle == -1 || position < 0) return -1;
    SeekCipherFile(handle, static_cast<uint32_t>(position));
    // The position is asked from the file layer rather than taken from the argument.
    return static_cast<int32_t>(TellCipherFile(handle));
}

uint16_t ReadCipherFaxFile(int handle, void* buffer, uint16_t count) {
    if (handle == -1) return 0;
    const int32_t n = ReadCipherFile(handle, buffer, count);
    // An error becomes 0, so callers cannot tell it from a read that gave no bytes.
    return n < 0 ? 0 : static_cast<uint16_t>(n);
}

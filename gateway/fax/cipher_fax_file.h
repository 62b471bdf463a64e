// The fax file operations the gateway's sender and receiver both route to
// the enciphered file layer (store/cipher/cipher_file.h), on the handle of
// the open fax file (-1: none open).  Without a file: nothing is closed, the
// position and size are -1, a seek gives -1 and a read 0 bytes.
#pragma once

#include <cstdint>

// Closes the file and sets the handle to -1.
void CloseCipherFaxFile(int* handle);
int32_t CipherFaxFileTell(int handle);
int32_t CipherFaxFileSize(int handle);
// Moves to position (not below 0): the position reached.
int32_t SeekCipherFaxFile(int handle, int32_t position);
// The count of bytes read (0 on an error).
uint16_t ReadCipherFaxFile(int handle, void* buffer, uint16_t count);

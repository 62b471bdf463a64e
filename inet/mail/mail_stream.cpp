// The buffered byte stream over a plain file or a file of the enciphered
// file layer, and the plain file copy.
#include "inet/mail/mail_stream.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"

namespace {

// A size that cannot be had reads as 0, an empty file; one beyond 32 bits is held at the largest
// value count can take.
uint32_t FileLengthOf(int32_t handle, const MailStream* stream) {
    if (stream->mode == STREAM_CIPHER) return CipherFileLength(handle);
    int64_t n = plat::HandleSize(handle);
    return n < 0 ? 0 : static_cast<uint32_t>(n > 0xFFFFFFFFll ? 0xFFFFFFFFll : n);
}

long ReadRaw(int32_t handle, const MailStream* stream, void* buffer, uint32_t n) {
    long got = stream->mode == STREAM_CIPHER ? ReadCipherFile(handle, buffer, n) : plat::ReadFile(handle, buffer, n);
    return got < 0 ? 0 : got;
}

long WriteRaw(int32_t handle, MailStream* stream, uint32_t n) {
    if (stream->mode == STREAM_CIPHER) return WriteCipherFileInPlace(handle, stream->buffer, n);
    return plat::WriteFile(handle, stream->buffer, n);
}

// Writes the waiting bytes; 1 ok, 0 short (error set, the bytes dropped).
int WriteWaiting(int32_t handle, MailStream* stream) {
    uint32_t n = static_cast<uint32_t>(stream->index);
    if (n == 0) return 1;
    long written = WriteRaw(handle, stream, n);
    stream->index = 0;
    if (written < 0 || static_cast<uint32_t>(written) != n) {
        stream->error = 1;
        return 0;
    }
    stream->count += n;
    return 1;
}

// The next byte without taking it; 0 at the end.
int PeekChar(int32_t handle, uint8_t* out, MailStream* stream) {
    if (!StreamGetChar(handle, out, stream)) return 0;
    // Stepping back works because a successful StreamGetChar leaves index at 1 or more, even when
    // it has just refilled the buffer.
    --stream->index;
    return 1;
}

void* DefaultAlloc(size_t size) { return std::malloc(size); }

// Both paths exist and name one file (links and case variants included).
bool SameFile(const char* a, const char* b) {
    std::string pa, pb;
    if (!plat::MapPath(a, pa) || !plat::MapPath(b, pb)) return false;
    struct stat sa {}, sb {};
    if (::stat(pa.c_str(), &sa) != 0 || ::stat(pb.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void* (*CopyPlainFileAlloc)(size_t size) = DefaultAlloc;

void StreamInit(MailStream* stream, uint8_t mode) {
    // crlf is cleared with the rest, so a writer that wants CR LF sets it after this call.
    std::memset(stream, 0, sizeof(*stream));
    stream->mode = mode;
}

int StreamGetChar(int32_t handle, uint8_t* out, MailStream* stream) {
    if (!stream->sizeKnown) {
        // count takes the length of the whole file, so a first read expects the handle at its
        // start; StreamSeek sets count itself for any other place.
        stream->count = FileLengthOf(handle, stream);
        stream->sizeKnown = 1;
    }
    if (stream->index >= stream->fill) {
        stream->index = 0;
        stream->fill = 0;
        // Asks for no more than is left: a file of 2500 bytes comes in as 1024, 1024 and 452. A
        // shorter read lowers count only by what came, and the rest is asked for at the next
        // refill.
        uint32_t want = stream->count < kStreamBufferSize ? stream->count : kStreamBufferSize;
        if (want == 0) return 0;
        long got = ReadRaw(handle, stream, stream->buffer, want);
        if (got <= 0) {
            stream->count = 0;   // a read error ends the data
            return 0;
        }
        stream->fill = static_cast<int16_t>(got);
        stream->count -= static_cast<uint32_t>(got);
    }
    *out = stream->buffer[stream->index++];
    return 1;
}

int StreamReadLine(int32_t handle, char* text, MailStream* stream, int max) {
    int n = 0;
    uint8_t c = 0;
    // Tells an empty line from the end of the file, as both leave n at 0.
    bool any = false;
    text[0] = '\0';
    while (StreamGetChar(handle, &c, stream)) {
        any = true;
        if (c == '\r') {
            uint8_t next;
            if (PeekChar(handle, &next, stream) && next == '\n') StreamGetChar(handle, &next, stream);
            break;
        }
        if (c == '\n') break;
        // Characters past max are still read, so that the next call starts at the next line and
        // not in the rest of this one.
        if (n < max) text[n++] = static_cast<char>(c);
    }
    if (!any) return 0;
    text[n] = '\0';
    ApplyBackspaces(text);
    return 1;
}

char* ApplyBackspaces(char* line) {
    size_t out = 0;
    for (size_t i = 0; line[i]; ++i) {
        if (line[i] == '\b') {
            if (out > 0) --out;
        } else {
            line[out++] = line[i];
        }
    }
    line[out] = '\0';
    return line;
}

int StreamPutChar(int32_t handle, uint8_t byte, MailStream* stream) {
    if (stream->error) return 0;
    stream->buffer[stream->index++] = byte;
    // Written as soon as it is full, so index is below 1024 whenever a byte is stored.
    if (stream->index >= kStreamBufferSize) return WriteWaiting(handle, stream);
    return 1;
}

int StreamPutString(int32_t handle, const char* text, MailStream* stream) {
    int n = 0;
    // A character whose write fails is not counted, so callers notice the failure by comparing the
    // count with the text's length.
    for (; text && text[n]; ++n)
        if (!StreamPutChar(handle, static_cast<uint8_t>(text[n]), stream)) break;
    return n;
}

int StreamPutLine(int32_t handle, const char* text, MailStream* stream) {
    size_t len = text ? std::strlen(text) : 0;
    if (static_cast<size_t>(StreamPutString(handle, text, stream)) != len) return 0;
    if (stream->crlf && !StreamPutChar(handle, '\r', stream)) return 0;
    return StreamPutChar(handle, '\n', stream);
}

int StreamFlush(int32_t handle, MailStream* stream) {
    // WriteWaiting clears index after a short write, so a later call would find nothing waiting
    // and report 1; the flag keeps the failure visible.
    if (stream->error) return 0;
    return WriteWaiting(handle, stream);
}

void StreamSeek(int32_t handle, MailStream* stream, uint32_t offset) {
    uint32_t length;
    if (stream->mode == STREAM_CIPHER) {
        SeekCipherFile(handle, offset);
        length = CipherFileLength(handle);
    } else {
        plat::SeekFile(handle, offset, SEEK_SET);
        length = FileLengthOf(handle, stream);
    }
    // An offset at or past the end leaves 0 to read, so the next StreamGetChar reports the end.
    stream->count = length > offset ? length - offset : 0;
    stream->sizeKnown = 1;
    stream->index = 0;
    stream->fill = 0;
}

uint32_t StreamReadPosition(int32_t handle, MailStream* stream) {
    int64_t position;
    if (stream->mode == STREAM_CIPHER)
        position = TellCipherFile(handle);
    else
        position = plat::SeekFile(handle, 0, SEEK_CUR);
    if (position < 0) position = 0;
    // The handle stands behind the buffered bytes: at 2048 with fill 1024 and index 10 the reader
    // is at 1034.
    return static_cast<uint32_t>(position - stream->fill + stream->index);
}

uint32_t StreamWritePosition(const MailStream* stream) {
    return stream->count + static_cast<uint32_t>(stream->index);
}

int CopyPlainFile(const char* target, const char* source) {
    int in = plat::OpenFile(source, O_RDONLY | plat::kOpenBinary);
    if (in < 0) return 1;
    // Must come before the target is opened, since O_TRUNC would empty the source if both are one
    // file.
    if (SameFile(target, source)) {
        plat::CloseFile(in);
        return 2;
    }
    int out = plat::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    if (out < 0) {
        plat::CloseFile(in);
        return 2;
    }
    size_t size = 61440;
    void* buffer = nullptr;
    // Halves the request until one is granted: 61440, 30720 and so on down to 1920 and 960, the
    // last one tried.
    for (;;) {
        buffer = CopyPlainFileAlloc(size);
        if (buffer || size < 1024) break;
        size /= 2;
    }
    int result = 0;
    if (!buffer) {
        result = 3;
    } else {
        size_t piece = size < 2048 ? size : 2048;
        for (;;) {
            long got = plat::ReadFile(in, buffer, piece);
            if (got < 0) {
                result = 4;
                break;
            }
            if (got == 0) break;
            if (plat::WriteFile(out, buffer, static_cast<size_t>(got)) != got) {
                result = 4;
                break;
            }
        }
        // An allocator put in CopyPlainFileAlloc must hand out memory that free accepts.
        std::free(buffer);
    }
    plat::CloseFile(in);
    // Closing can report a write that failed late, so it counts too, but an earlier error keeps
    // its code. The target file stays in place even when the copy failed.
    if (plat::CloseFile(out) != 0 && result == 0) result = 4;
    return result;
}

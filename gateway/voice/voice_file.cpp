/*
 * Writes and reads the headers of voice files. For a new recording the header is filled by
 * BuildVoiceFileHeader and written by CreateVoiceFile. For playback OpenVoiceFile reads the first
 * 70 bytes, lets ParseVoiceFileHeader tell the two formats apart by their magic, and leaves the
 * file at the first sample.
 */
#include "gateway/voice/voice_file.h"

#include <cstring>

#include "platform/file.h"

namespace {

constexpr char kOwnMagic[6] = {'V', 'C', 'Z', 'E', 'Q', 0x08};
constexpr char kZyxelMagic[6] = {'Z', 'y', 'X', 'E', 'L', 0x02};

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

void BuildVoiceFileHeader(VoiceFileHeader* header, int compression, int option, uint16_t sampleRate,
                          const char* path, uint32_t dosTime) {
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->magic, kOwnMagic, sizeof kOwnMagic);
    header->version = 0x0100;
    // Code 5 with the option gives 0x105; playback splits the word again the same way.
    header->compression = static_cast<uint16_t>((compression & 0xFF) | (option ? kVoiceOptionBit : 0));
    header->sampleRate = sampleRate;
    // The base name: after the last folder separator, up to the extension.
    const char* base = path ? path : "";
    for (const char* p = base; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    // The dot is sought in the base name only, so one in a folder name does no harm:
    // "C:\Mail.1\0000001A.VC6" gives "0000001a".
    const char* dot = std::strrchr(base, '.');
    size_t len = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
    if (len > sizeof header->name - 1) len = sizeof header->name - 1;
    for (size_t i = 0; i < len; ++i) {
        char c = base[i];
        header->name[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    header->recorded = dosTime;
}

int CreateVoiceFile(int* file, const VoiceFileHeader* header, const char* path) {
    *file = -1;
    int h = plat::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | plat::kOpenBinary);
    if (h < 0) return -1;
    if (!plat::WriteFully(h, header, sizeof *header)) {
        plat::CloseFile(h);
        plat::RemoveFile(path);
        return -2;
    }
    *file = h;
    return 0;
}

uint16_t ConvertZyxelCompression(uint16_t word) {
    // Bit 2 marks the option in the foreign word and moves to bit 8: 5 becomes 0x101, then 0x102
    // after the step up by one. A plain 0 becomes 1, and 8 alone becomes 30.
    if (word & 0x04) word = static_cast<uint16_t>((word & 0x0B) | kVoiceOptionBit);
    if (word == 8) return 30;
    return static_cast<uint16_t>(word + 1);
}

int ParseVoiceFileHeader(const uint8_t* bytes, size_t n, VoiceFileHeader* header, uint16_t* compression,
                         uint32_t* dataOffset) {
    // The 70 bytes are required for the 16-byte format too, as the copy below takes the full size.
    if (!bytes || n < kVoiceHeaderBytes) return VOICE_FILE_SHORT;
    std::memcpy(header, bytes, kVoiceHeaderBytes);
    if (std::memcmp(bytes, kOwnMagic, sizeof kOwnMagic) == 0) {
        *compression = Word(bytes + 10);
        *dataOffset = kVoiceHeaderBytes;
        return VOICE_FILE_OWN;
    }
    if (std::memcmp(bytes, kZyxelMagic, sizeof kZyxelMagic) == 0) {
        *compression = ConvertZyxelCompression(Word(bytes + 10));
        *dataOffset = kZyxelHeaderBytes;
        return VOICE_FILE_ZYXEL;
    }
    return VOICE_FILE_BAD_MAGIC;
}

int OpenVoiceFile(int* file, VoiceFileHeader* header, uint16_t* compression, const char* path) {
    *file = -1;
    int h = plat::OpenFile(path, O_RDONLY | plat::kOpenBinary);
    if (h < 0) return VOICE_FILE_CANNOT_OPEN;
    uint8_t bytes[kVoiceHeaderBytes];
    long got = plat::ReadFully(h, bytes, sizeof bytes);
    uint32_t offset = 0;
    int kind = ParseVoiceFileHeader(bytes, got > 0 ? static_cast<size_t>(got) : 0, header, compression, &offset);
    // The read went 70 bytes in, so with a 16-byte header the file must go back, or the first 54
    // bytes of samples would be lost.
    if (kind < 0 || plat::SeekFile(h, offset, SEEK_SET) != static_cast<int64_t>(offset)) {
        plat::CloseFile(h);
        return kind < 0 ? kind : VOICE_FILE_CANNOT_OPEN;
    }
    *file = h;
    return kind;
}

// Identification and description records: packing, protection, readers.
#include "gateway/session/session_records.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos_path.h"
#include "store/cipher/cipher_file.h"
#include "store/keys/builtin_keys.h"

namespace {

constexpr size_t kIdentificationProtectedOffset = 43;
constexpr size_t kIdentificationProtectedLength = 20;
constexpr int32_t kIdentificationKeystreamPos = 2;
constexpr int32_t kDescriptionKeystreamPos = 6;
constexpr size_t kProtocol2Length = 41;    // longer: protocol 2 at least
constexpr size_t kVersionsLength = 61;     // longer: the versions are there

// field[0] is the length byte, so max must be the field's size less one, for example 8 for the
// 9-byte name.
void CapShort(uint8_t* field, size_t max) {
    if (field[0] > max) field[0] = static_cast<uint8_t>(max);
}

}  // namespace

bool FillRandom(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest. After a false return the buffer may be partly filled.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

void ProtectIdentification(IdentificationRecord* record) {
    // KeystreamPos is shared cipher state, so it is set before each call. Both directions must
    // start from the same position, or the deciphered bytes come out wrong.
    KeystreamPos = kIdentificationKeystreamPos;
    StreamEncrypt(reinterpret_cast<uint8_t*>(record) + kIdentificationProtectedOffset, kIdentificationProtectedLength,
                  IdentificationKey());
}

void UnprotectIdentification(IdentificationRecord* record) {
    KeystreamPos = kIdentificationKeystreamPos;
    StreamDecrypt(reinterpret_cast<uint8_t*>(record) + kIdentificationProtectedOffset, kIdentificationProtectedLength,
                  IdentificationKey());
}

void ProtectDescription(DescriptionRecord* record) {
    KeystreamPos = kDescriptionKeystreamPos;
    StreamEncrypt(reinterpret_cast<uint8_t*>(record), kDescriptionSize, DescriptionKey());
}

void UnprotectDescription(DescriptionRecord* record) {
    // Uses the same start position and key as ProtectDescription; change them together.
    KeystreamPos = kDescriptionKeystreamPos;
    StreamDecrypt(reinterpret_cast<uint8_t*>(record), kDescriptionSize, DescriptionKey());
}

// The records are packed little-endian structs and this build is
// little-endian (asserted in the header): nothing to swap.
void FixDescriptionByteOrder(DescriptionRecord*) {}

void ReadIdentificationPayload(const uint8_t* payload, size_t length, PeerIdentification* out) {
    std::memset(out, 0, sizeof *out);
    size_t n = length < kIdentificationSize ? length : kIdentificationSize;
    if (payload && n) std::memcpy(&out->record, payload, n);
    out->protocol = 1;
    out->version = 0;
    // The length alone decides here: 41 bytes give protocol 1, 42 to 61 give protocol 2 with
    // version 0, and from 62 on the deciphered fields replace both.
    if (length > kProtocol2Length) out->protocol = 2;
    if (length > kVersionsLength) {
        UnprotectIdentification(&out->record);
        out->protocol = out->record.protocol;
        out->version = out->record.version;
    }
    CapShort(out->record.name, 8);
    if (out->record.challengeLength > kChallengeSize) out->record.challengeLength = kChallengeSize;
}

void ReadDescriptionPayload(const uint8_t* payload, size_t length, uint16_t peerProtocol, DescriptionRecord* out) {
    std::memset(out, 0, sizeof *out);
    size_t n = length < kDescriptionSize ? length : kDescriptionSize;
    if (payload && n) std::memcpy(out, payload, n);
    // Deciphering must come before the caps below, because the length bytes and cipherWish are
    // themselves enciphered. Up to protocol 2 the record arrives in plain form.
    if (peerProtocol > 2) UnprotectDescription(out);
    FixDescriptionByteOrder(out);
    // Each cap is the field's size less its length byte, so later readers of these fields stay
    // inside them.
    CapShort(out->version, 4);
    CapShort(out->phone, 30);
    CapShort(out->response, kChallengeSize);
    CapShort(out->typeNumber, 3);
    if (out->cipherWish > kMaxCipherKind) out->cipherWish = kMaxCipherKind;
}

void ShortFieldText(const uint8_t* field, size_t max, char* out, size_t outSize) {
    size_t n = field[0] < max ? field[0] : max;
    // outSize must be at least 1, as one byte is kept for the terminator: a length of 8 with
    // outSize 5 copies 4 characters.
    if (n >= outSize) n = outSize - 1;
    std::memcpy(out, field + 1, n);
    out[n] = 0;
}

void SetShortField(uint8_t* field, size_t max, const char* text) {
    size_t n = std::strlen(text);
    if (n > max) n = max;
    // Bytes behind the new text keep their old content, so a caller that wants zero padding clears
    // the field first. The field needs max + 1 bytes.
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text, n);
}

bool IsSafeOfficeName(const char* name) {
    size_t n = std::strlen(name);
    if (n == 0 || n > 8) return false;
    std::string s(name);
    if (s == "." || s == "..") return false;
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control character
    // test.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    return plat::IsSafeName(s);
}

void CopyTextCut(char* out, size_t outSize, const char* text) {
    if (!outSize) return;
    size_t n = std::strlen(text);
    if (n >= outSize) n = outSize - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}

// The identification and description records: their protection, the
// generations told from the payload length, and the readers' hardening.
#include "gateway/session/session_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gateway/session/session.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/keys/builtin_keys.h"

namespace {

// Starts from a zeroed record, because the tests compare it whole with memcmp and a stray byte
// would fail them. The challenge bytes run from 1 to 218 (31 * 7 + 1), so none is zero and none
// repeats.
IdentificationRecord Sample() {
    IdentificationRecord r{};
    SetShortField(r.name, 8, "PRAHA");
    r.challengeLength = 32;
    for (size_t i = 0; i < 32; ++i) r.challenge[i] = static_cast<uint8_t>(i * 7 + 1);
    r.installType = 1;
    r.protocol = kOwnProtocolVersion;
    r.version = kOwnProgramVersion;
    return r;
}

}  // namespace

TEST(SessionRecords, IdentificationVersionsTravelEnciphered) {
    IdentificationRecord r = Sample();
    IdentificationRecord wire = r;
    ProtectIdentification(&wire);
    EXPECT_EQ(std::memcmp(&wire, &r, 43), 0) << "name, challenge and type travel as they are";
    // Only some difference within the last 20 bytes is asked for, not a change in each byte.
    EXPECT_NE(std::memcmp(reinterpret_cast<uint8_t*>(&wire) + 43, reinterpret_cast<uint8_t*>(&r) + 43, 20), 0);
    PeerIdentification got;
    ReadIdentificationPayload(reinterpret_cast<const uint8_t*>(&wire), sizeof wire, &got);
    // The literals pin kOwnProtocolVersion and kOwnProgramVersion as Sample() stores them, so
    // raising either constant means changing these lines and the table in the next test too.
    EXPECT_EQ(got.protocol, 3);
    EXPECT_EQ(got.version, 14);
    EXPECT_EQ(std::memcmp(&got.record, &r, sizeof r), 0);
}

TEST(SessionRecords, GenerationFromThePayloadLength) {
    IdentificationRecord wire = Sample();
    ProtectIdentification(&wire);
    struct Case { size_t length; uint16_t protocol; uint16_t version; };
    // The lengths sit on both sides of each boundary: 41 bytes still mean protocol 1, 42 to 61
    // mean protocol 2 with version 0, and from 62 the versions are read from the record itself.
    for (const Case& c : {Case{0, 1, 0}, Case{41, 1, 0}, Case{42, 2, 0}, Case{61, 2, 0}, Case{62, 3, 14}, Case{63, 3, 14}}) {
        PeerIdentification got;
        ReadIdentificationPayload(reinterpret_cast<const uint8_t*>(&wire), c.length, &got);
        EXPECT_EQ(got.protocol, c.protocol) << c.length;
        EXPECT_EQ(got.version, c.version) << c.length;
    }
}

TEST(SessionRecords, ShortPayloadsLeaveNoStaleBytes) {
    std::vector<uint8_t> payload(20, 0xAB);
    payload[0] = 3;
    PeerIdentification got;
    // The 0x5A fill makes any byte the reader fails to write show up: 20 bytes arrive, so
    // everything from offset 20 on must have been cleared.
    std::memset(&got, 0x5A, sizeof got);
    ReadIdentificationPayload(payload.data(), payload.size(), &got);
    for (size_t i = 20; i < kIdentificationSize; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&got.record)[i], 0) << i;
    DescriptionRecord d;
    std::memset(&d, 0x5A, sizeof d);
    // Protocol 2 descriptions travel in the clear, so the cleared tail can be checked for plain
    // zeros.
    ReadDescriptionPayload(payload.data(), payload.size(), 2, &d);
    for (size_t i = 20; i < kDescriptionSize; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&d)[i], 0) << i;
}

TEST(SessionRecords, DescriptionIsEncipheredFromProtocolThreeAndCapped) {
    DescriptionRecord own{};
    SetShortField(own.version, 4, "3.00");
    SetShortField(own.phone, 30, "420-2-5550000");
    own.cipherWish = 2;
    own.exportTime = 0x12345678;
    DescriptionRecord wire = own;
    ProtectDescription(&wire);
    EXPECT_NE(std::memcmp(&wire, &own, sizeof own), 0);
    DescriptionRecord got;
    ReadDescriptionPayload(reinterpret_cast<const uint8_t*>(&wire), sizeof wire, 3, &got);
    EXPECT_EQ(std::memcmp(&got, &own, sizeof own), 0);

    // Every length byte is 255 here, far above what its field holds. Reading as protocol 2 skips
    // deciphering, so the 0xFF bytes reach the limits unchanged.
    DescriptionRecord hostile;
    std::memset(&hostile, 0xFF, sizeof hostile);
    ReadDescriptionPayload(reinterpret_cast<const uint8_t*>(&hostile), sizeof hostile, 2, &got);
    EXPECT_EQ(got.cipherWish, kMaxCipherKind);
    EXPECT_LE(got.phone[0], 30);
    EXPECT_LE(got.response[0], 32);
    EXPECT_LE(got.version[0], 4);
}

TEST(SessionRecords, OfficeNamesThatCouldReachAnotherFolderAreRefused) {
    // NINECHARS is one character longer than the eight a name may have; vanzeq01 below is exactly
    // eight and passes.
    for (const char* bad : {"", "..", ".", "../x", "a/b", "a\\b", "c:", "ab\x01", "NINECHARS"})
        EXPECT_FALSE(IsSafeOfficeName(bad)) << bad;
    for (const char* good : {"PRAHA", "BRNO", "vanzeq01", "A-B_C"}) EXPECT_TRUE(IsSafeOfficeName(good)) << good;
}

// Both ends of a session compute the same key from what each holds.
namespace {

// After MakeEnd the session points at the link inside the same object, so an End must not be
// copied or moved from then on.
struct End {
    PostOfficeConfig config{};
    SessionContext session{};
    LinkContext link{};
};

void MakeEnd(End& e, const char* name, uint32_t role) {
    SetShortField(e.config.Record.PostOfficeName, 8, name);
    e.session.role = role;
    e.session.link = &e.link;
}

// Both ends live in one process but the configuration is a global, so each end's own is put in
// place for the call and the former one restored. The key starts with its length byte: a 16-byte
// key comes back as 17 bytes.
std::vector<uint8_t> KeyOf(End& e) {
    PostOfficeConfig* saved = PostOfficeCfg;
    PostOfficeCfg = &e.config;
    MakeSessionKey(&e.session);
    PostOfficeCfg = saved;
    return std::vector<uint8_t>(e.link.sessionKey, e.link.sessionKey + 1 + e.link.sessionKey[0]);
}

}  // namespace

TEST(SessionRecords, BothEndsMakeTheSameSessionKey) {
    struct Case { uint16_t protocol; uint16_t version; bool password; size_t length; };
    for (const Case& c : {Case{1, 0, false, 12}, Case{2, 12, false, 16}, Case{3, 14, false, 16}, Case{3, 14, true, 16},
                          Case{3, 12, true, 16}}) {
        End a, b;
        MakeEnd(a, "BRNO", kSessionAnswering);
        MakeEnd(b, "PRAHA", kSessionCalling);
        // The peer names are in lower case while the configured names are in upper case; the keys
        // must agree all the same.
        std::strcpy(a.session.peerName, "praha");
        std::strcpy(b.session.peerName, "brno");
        for (size_t i = 0; i < 32; ++i) {
            a.session.ownIdentification.challenge[i] = static_cast<uint8_t>(i);
            // One end's challenge runs 0 to 31 and the other's 200 down to 169, so the two cannot
            // be confused unnoticed.
            b.session.ownIdentification.challenge[i] = static_cast<uint8_t>(200 - i);
        }
        // Each end receives a copy of the other's record, so both own records must be complete
        // before this exchange; the descriptions below follow the same order.
        a.session.peerIdentification = b.session.ownIdentification;
        b.session.peerIdentification = a.session.ownIdentification;
        a.session.ownDescription.peerExportTime = 0x11;
        b.session.ownDescription.peerExportTime = 0x22;
        b.session.ownDescription.exportTime = 0x33;
        a.session.peerDescription = b.session.ownDescription;
        b.session.peerDescription = a.session.ownDescription;
        for (End* e : {&a, &b}) {
            e->link.peerProtocol = c.protocol;
            e->link.peerVersion = c.version;
            if (c.password) {
                // The password goes in as a length byte and eight characters, in the same field
                // where MakeSessionKey leaves its result, so it must be set before KeyOf runs.
                const uint8_t pw[9] = {8, 'K', 'L', 'I', 'C', 'H', 'E', 'S', 'L'};
                std::memcpy(e->link.sessionKey, pw, sizeof pw);
            }
        }
        std::vector<uint8_t> ka = KeyOf(a), kb = KeyOf(b);
        EXPECT_EQ(ka, kb) << c.protocol << " " << c.version << " " << c.password;
        EXPECT_EQ(ka[0], c.length);
        // The key is never the names in the clear.
        EXPECT_EQ(std::search(ka.begin(), ka.end(), std::begin("BRNOPRAHA"), std::end("BRNOPRAHA") - 1), ka.end());
    }
}

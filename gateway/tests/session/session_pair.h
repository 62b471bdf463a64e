// Two post offices that call each other over TCP loopback: PRAHA calls,
// BRNO answers, each end a zeqsession process of its own working on its own
// office tree.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/destination_files.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace sessiontest {

inline std::string Hex8(uint32_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(n));
    return b;
}

inline std::string Tool() { return std::string(ZEQ_BINARY_DIR) + "/tools/zeqsession/zeqsession"; }

// A listening loopback socket that a child process inherits.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

struct OfficeSide {
    std::unique_ptr<zeqtest::TempDir> dir;
    zeqtest::OfficeTree tree;
    std::string name;
    std::vector<zeqtest::BuiltConsignment> made;
    std::string home() const { return zeqtest::OfficeTree::Linux(tree.postOffice); }
};

struct OfficeSpec {
    std::string name;
    std::vector<zeqtest::OfficeUser> users;
    uint16_t blockFlags = 0x0006;            // service block 0: exchange when called, reports
    std::function<void(ConfigRecord&)> edit;
    // Consignments made in the office, with what is done to each afterwards.
    std::function<void(zeqtest::ConfiguredOffice&, OfficeSide&)> fill;
};

inline OfficeSide MakeOffice(const OfficeSpec& spec) {
    OfficeSide side;
    side.name = spec.name;
    side.dir = std::make_unique<zeqtest::TempDir>("zeq-session");
    zeqtest::OfficeConfigOptions o;
    o.name = spec.name;
    o.users = spec.users;
    o.edit = [spec](ConfigRecord& r) {
        r.ServiceBlocks[0].Flags = spec.blockFlags;
        r.ServiceBlocks[0].MinPocet = 0;
        std::memset(r.ServiceBlocks[0].SendWindow, 1, sizeof r.ServiceBlocks[0].SendWindow);
        std::memset(r.ServiceBlocks[0].WeekTable, 1, sizeof r.ServiceBlocks[0].WeekTable);
        if (spec.edit) spec.edit(r);
    };
    zeqtest::ConfiguredOffice office(*side.dir, o);
    side.tree = office.tree();
    // The users as the delivery looks them up.
    zeqtest::OfficeDirectory d;
    std::vector<zeqtest::DirectoryAccount> accounts;
    for (const auto& u : spec.users) {
        char id[16];
        std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(u.number));
        accounts.push_back({"Adresat", id});
    }
    d.users = accounts;
    d.accounts = zeqtest::AccountFileSpec{};
    d.accounts->records = accounts;
    zeqtest::WriteOfficeDirectory(side.tree, d);
    if (spec.fill) spec.fill(office, side);
    return side;
}

// What one office knows of another that it calls over TCP.
inline void KnowOffice(const OfficeSide& at, const std::string& other, int port, uint16_t flags) {
    zeqtest::DestinationFiles d;
    d.name = other;
    d.kind = 6;
    d.gid = true;
    d.tcpHost = "127.0.0.1";
    d.tcpPort = std::to_string(port);
    d.ginFlags = d.gouFlags = flags;
    d.minPocet = 0;
    zeqtest::WriteDestinationFiles(at.tree, d);
}

// A consignment from the office to a user of another.
inline zeqtest::BuiltConsignment Send(zeqtest::ConfiguredOffice& office, const std::string& from,
                                      const std::string& to, const std::string& toId,
                                      std::vector<zeqtest::AttachmentSpec> attachments = {}, char kind = 'G') {
    zeqtest::ConsignmentSpec s;
    s.sender = zeqtest::MakeParticipant("Odesilatel", from, 'G', "0000001a");
    s.addressee = zeqtest::MakeParticipant("Adresat", to, kind, toId);
    s.subject = "Zasilka z " + from;
    s.letter = "Dopis z " + from + " do " + to + ".\r\n";
    s.attachments = std::move(attachments);
    return office.AddConsignment(s);
}

// Makes c a split consignment whose part list names itself and part.
inline void MakeSplit(zeqtest::ConfiguredOffice& office, const zeqtest::BuiltConsignment& c,
                      const zeqtest::BuiltConsignment& part) {
    SetCipherKeySet1(PostOfficeKeyField(office.config()), 0);
    int32_t spl = OpenCipherFile(1, c.cover.CipherMode, (c.base + ".spl").c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(spl, 0);
    std::string names = Hex8(c.number) + Hex8(part.number);
    ASSERT_EQ(WriteCipherFile(spl, names.data(), static_cast<uint32_t>(names.size())), 16);
    ASSERT_EQ(CloseCipherFile(spl), 0);
}

struct PairResult {
    zeqtest::RunResult caller, answerer;
};

// Runs BRNO answering and PRAHA calling; extra arguments go to both.
inline PairResult RunPair(const OfficeSide& calling, const OfficeSide& answering, Listener& l,
                          const std::string& destination = "", const std::vector<std::string>& extra = {},
                          int connectPort = 0) {
    PairResult r;
    std::vector<std::string> a = {Tool(), answering.home(), "answer", "--listen-fd", std::to_string(l.fd)};
    std::vector<std::string> c = {Tool(), calling.home(), "call", destination.empty() ? answering.name : destination,
                                  "--connect", "127.0.0.1:" + std::to_string(connectPort ? connectPort : l.port)};
    if (const char* debug = std::getenv("ZEQ_SESSION_DEBUG")) {
        a.insert(a.end(), {"--debug", debug});
        c.insert(c.end(), {"--debug", debug});
    }
    a.insert(a.end(), extra.begin(), extra.end());
    c.insert(c.end(), extra.begin(), extra.end());
    std::thread t([&] { r.answerer = zeqtest::Run(a); });
    r.caller = zeqtest::Run(c);
    t.join();
    return r;
}

// The cover records of a mailbox folder (DOS path), read back through the
// store with the office's key.
inline std::vector<CoverRecord> MailboxCovers(const std::string& home, const std::string& folder, int32_t keyNumber) {
    std::vector<CoverRecord> out;
    PostOfficeConfig* saved = PostOfficeCfg;
    char savedHome[sizeof HomeFolder];
    std::memcpy(savedHome, HomeFolder, sizeof savedHome);
    SetHomeDir((home + "/").c_str());
    PostOfficeConfig* config = nullptr;
    if (LoadPostOfficeConfig(&config, 0, "") == 0) {
        std::vector<plat::DirEntry> found;
        plat::SearchFolder(folder + "*.zas", found);
        for (const auto& e : found) {
            CoverRecord c{};
            if (DejPruvodku(&c, (folder + e.name).c_str(), keyNumber, PostOfficeKeyField(config))) out.push_back(c);
        }
        FreePostOfficeConfig(config);
    }
    std::memcpy(HomeFolder, savedHome, sizeof savedHome);
    PostOfficeCfg = saved;
    return out;
}

inline std::vector<std::string> FilesIn(const std::string& dosFolder, const std::string& mask = "*.*") {
    std::vector<plat::DirEntry> found;
    plat::SearchFolder(dosFolder + mask, found);
    std::vector<std::string> names;
    for (const auto& e : found)
        if (!e.isFolder) names.push_back(e.name);
    return names;
}

inline std::string SubjectOf(const CoverRecord& c) {
    return std::string(reinterpret_cast<const char*>(c.Subject + 1), c.Subject[0] > 60 ? 60 : c.Subject[0]);
}

// The consignments in a user's mailbox, read back through the store.
inline std::vector<CoverRecord> InMailbox(const OfficeSide& at, uint32_t user) {
    return MailboxCovers(at.home(), at.tree.Mailbox(user), static_cast<int32_t>(user));
}

// The received cover records that still lie in an office's input folder.
inline std::vector<CoverRecord> Received(const OfficeSide& at, const std::string& peer) {
    return MailboxCovers(at.home(), at.tree.incoming + peer + "\\", 0);
}

// After one call that carried PRAHA's three consignments to BRNO's user
// 0x3b and BRNO's three back to PRAHA's user 0x1a: each mailbox holds what
// was sent to it, nothing stays in the input folders, and PRAHA's output
// folder is empty.  BRNO's mailbox may also hold a part forwarded on.
inline void ExpectBothWaysDelivered(const OfficeSide& praha, const OfficeSide& brno) {
    std::vector<CoverRecord> atBrno = InMailbox(brno, 0x3b), atPraha = InMailbox(praha, 0x1a);
    EXPECT_EQ(atPraha.size(), 3u);
    EXPECT_GE(atBrno.size(), 3u);
    std::set<std::string> subjects;
    for (const CoverRecord& c : atBrno) subjects.insert(SubjectOf(c));
    EXPECT_EQ(subjects, std::set<std::string>{"Zasilka z PRAHA"});
    std::set<std::string> replies;
    for (const CoverRecord& c : atPraha) replies.insert(SubjectOf(c));
    EXPECT_EQ(replies, std::set<std::string>{"Zasilka z BRNO"});
    EXPECT_TRUE(Received(brno, "praha").empty());
    EXPECT_TRUE(Received(praha, "brno").empty());
    EXPECT_TRUE(FilesIn(praha.tree.outgoing, "*.zas").empty());
}

}  // namespace sessiontest

namespace sessiontest {

// A password blob (".hen"/".heo") holding password, written from its
// format: the pad at 8, the index at 17, the data from 26, masked.
void WriteBlob(const std::string& linuxPath, const std::string& password);

}  // namespace sessiontest

#include "store/keys/builtin_keys.h"

inline void sessiontest::WriteBlob(const std::string& linuxPath, const std::string& password) {
    std::vector<uint8_t> blob(512);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 37 + 11);
    uint8_t index[9];
    for (int k = 0; k < 9; ++k) index[k] = static_cast<uint8_t>(5 + 23 * k);
    std::memcpy(blob.data() + 17, index, 9);
    blob[26 + index[0]] = static_cast<uint8_t>(blob[8] ^ password.size());
    for (size_t k = 1; k <= 8; ++k)
        blob[26 + index[k]] = static_cast<uint8_t>(blob[8 + k] ^ (k <= password.size() ? password[k - 1] : 0x20));
    const uint8_t* mask = PasswordBlobMask();
    for (size_t i = 0; i < blob.size(); ++i) blob[i] ^= mask[i % kPasswordBlobMaskSize];
    zeqtest::WriteBytes(linuxPath, blob);
}

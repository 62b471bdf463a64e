// Shared pieces of the inbound tests: an office with users, their Internet
// names, the Internet gateway settings and a neighbouring office in
// "mzeq.ire"; reading consignments, attachments and notices back through
// the store's readers; and the receive export run through zeqinet.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inet/tests/exports/send_support.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace inboundtest {

using namespace inettest;

constexpr uint32_t kJan = 0x1A;
constexpr uint32_t kPetr = 0x2B;

// "mzeq.ire" bytes: 11 bytes not read, the count, 265-byte records.
struct IreEntry {
    std::string office, replace, domain;
};
inline std::string IreBytes(const std::vector<IreEntry>& entries) {
    std::string b(11, 'x');
    b += static_cast<char>(entries.size() & 0xFF);
    b += static_cast<char>(entries.size() >> 8);
    for (auto& e : entries) {
        std::string r(265, '\0');
        r[0] = static_cast<char>(e.office.size());
        std::memcpy(&r[1], e.office.data(), e.office.size());
        r[9] = static_cast<char>(e.replace.size());
        std::memcpy(&r[10], e.replace.data(), e.replace.size());
        r[13] = static_cast<char>(e.domain.size());
        std::memcpy(&r[14], e.domain.data(), e.domain.size());
        b += r;
    }
    return b;
}

// PRAHA (praha.example) with jan (0000001a) and petr (0000002b); BRNO serves
// brno.example; the POP3 receiver's incoming folder "PODLEADR\" exists.
struct InboundOffice {
    zeqtest::TempDir dir{"inbound"};
    zeqtest::OfficeConfigOptions options;
    std::unique_ptr<zeqtest::ConfiguredOffice> office;
    explicit InboundOffice(std::function<void(zeqtest::OfficeConfigOptions&)> edit = nullptr) {
        options.users = {{kJan, 0x0105}, {kPetr, 0x0105}};
        if (edit) edit(options);
        office = std::make_unique<zeqtest::ConfiguredOffice>(dir, options);
        sendtest::WriteInetSettings(*office, "praha.example");
        zeqtest::OfficeDirectory d;
        d.users = std::vector<zeqtest::DirectoryAccount>{{"Jan Novak", "0000001A"}, {"Petr Svoboda", "0000002B"}};
        d.internet = std::vector<zeqtest::CacheEntrySpec>{{"0000001A", "jan"}, {"0000002B", "petr"}};
        zeqtest::WriteOfficeDirectory(office->tree(), d);
        WriteFile(home() + "mzeq.ire", IreBytes({{"BRNO", "", "brno.example"}}));
        zeqtest::Run({"/bin/mkdir", "-p", incoming()});
    }
    std::string home() const { return zeqtest::OfficeTree::Linux(office->home()); }
    std::string incomingDos() const { return office->home() + "PODLEADR\\"; }
    std::string incoming() const { return zeqtest::OfficeTree::Linux(incomingDos()); }
    const zeqtest::OfficeTree& tree() const { return office->tree(); }
    std::vector<zeqtest::ReadConsignment> Read(const std::string& folder, int32_t key) const {
        return zeqtest::ReadConsignments(*office, folder, key);
    }
    std::vector<zeqtest::ReadConsignment> Mailbox(uint32_t id) const {
        return Read(tree().Mailbox(id), static_cast<int32_t>(id));
    }
    // The plain bytes of a file of a consignment of folder.
    std::string File(const std::string& folder, const std::string& name, int32_t key) const {
        auto bytes = zeqtest::ReadEnciphered(folder + name, static_cast<uint8_t>(office->config()->Record.FileCipherMode),
                                             PostOfficeKeyField(office->config()), key);
        return std::string(bytes.begin(), bytes.end());
    }
    // Attachments of a consignment by their list names, read through the store.
    std::map<std::string, std::string> Attachments(const std::string& folder, const zeqtest::ReadConsignment& c,
                                                   int32_t key) const {
        std::map<std::string, std::string> out;
        std::string list = File(folder, c.name + ".sou", key);
        for (uint32_t i = 0; i < c.cover.AttachmentCount && (i + 1) * 89 <= list.size(); ++i) {
            const auto* record = reinterpret_cast<const AttachmentRecord*>(list.data() + i * 89);
            std::string name(reinterpret_cast<const char*>(record->Name + 1), record->Name[0]);
            char code[4] = "";
            NumberToCode(code, static_cast<int32_t>(i), UsesBase52Codes(office->config()));
            out[name] = File(folder, c.name + "." + code, key);
        }
        return out;
    }
};

inline std::string Subject(const CoverRecord& c) {
    return std::string(reinterpret_cast<const char*>(c.Subject + 1), c.Subject[0]);
}
inline std::string Lp(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// The notice pairs ("<n>.dat" and "<n>.xq") of a Linux folder, by number.
struct Notice {
    std::string message, companion;
};
inline std::vector<Notice> Notices(const std::string& folder) {   // DOS folder
    std::vector<Notice> out;
    for (auto& f : zeqtest::FilesIn(folder, "*.dat")) {
        Notice n;
        n.message = ReadFile(zeqtest::OfficeTree::Linux(folder) + f);
        n.companion = ReadFile(zeqtest::OfficeTree::Linux(folder) + f.substr(0, f.size() - 4) + ".xq");
        out.push_back(n);
    }
    return out;
}

const std::string kTool = std::string(ZEQ_BINARY_DIR) + "/tools/zeqinet/zeqinet";

// zeqinet receive into the office for POP3 user "tester" at port, with deletion.
inline zeqtest::RunResult Receive(const InboundOffice& o, int port, const std::string& socks = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "ZEQ_POP3_SERVICE=" + std::to_string(port), kTool};
    if (!socks.empty()) {
        argv.push_back("--socks");
        argv.push_back(socks);
    }
    for (const char* a : {"receive"}) argv.push_back(a);
    argv.push_back(o.office->home());
    for (const char* a : {"PODLEADR", "127.0.0.1", "tester", "s3cret", "--delete"}) argv.push_back(a);
    return zeqtest::Run(argv);
}

inline zeqtest::RunResult Count(int port) {
    return zeqtest::Run({"/usr/bin/env", "ZEQ_POP3_SERVICE=" + std::to_string(port), kTool, "count", "127.0.0.1",
                         "tester", "s3cret"});
}

}  // namespace inboundtest

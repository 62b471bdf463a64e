// Shared pieces of the send tests: an office with the Internet gateway set
// up, direct-Internet consignments in its queue, aiosmtpd storing what it
// receives, and Python's email taking each message apart.
#pragma once

#include <iconv.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inet/smtp/smtp.h"
#include "inet/tests/net/peers.h"
#include "inet/tests/net/smtp_sink.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"

namespace sendtest {

using namespace inettest;

// A text in another character set (iconv, independent of the code under test).
inline std::string Convert(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* o = out.data();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}
inline std::string Cp852(const std::string& utf8) { return Convert(utf8, "CP852", "UTF-8"); }

// "mzeq.int" in the office's mail folder with the given domain.
inline void WriteInetSettings(const zeqtest::ConfiguredOffice& office, const std::string& domain) {
    std::string bytes(3005, '\0');
    bytes[956] = static_cast<char>(domain.size());
    std::memcpy(&bytes[957], domain.data(), domain.size());
    WriteFile(zeqtest::OfficeTree::Linux(office.home()) + "mzeq.int", bytes);
}

// A file of a consignment written through the cipher layer as the mail
// client writes it (key set 1, the office key with number 0, the office's mode).
inline void WriteConsignmentFile(const zeqtest::ConfiguredOffice& office, const std::string& path,
                                 const std::string& bytes) {
    CipherState saved;
    SaveCipherState(&saved);
    SetCipherKeySet1(PostOfficeKeyField(office.config()), 0);
    uint8_t mode = static_cast<uint8_t>(office.config()->Record.FileCipherMode);
    int32_t h = OpenCipherFile(1, mode, path.c_str(), kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0) << path;
    EXPECT_EQ(WriteCipherFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(CloseCipherFile(h), 0);
    RestoreCipherState(&saved);
}

struct Address {
    std::string text;
    uint16_t flags = 0;   // 1 sender, 2 not in the envelope, 4 cc
};

struct DirectSpec {
    std::string folder;          // DOS folder; empty: "vystupni\"
    std::string senderId = "0000001a";
    std::string subject = "Zkouska";
    std::string letter = "Text dopisu.\r\n";   // mail code page
    std::vector<zeqtest::AttachmentSpec> attachments;
    std::vector<Address> addresses = {{"jan.novak@praha.example", 1}, {"petr@example.org", 0}};
    bool mime = true;
    uint16_t codePage = 4;
    uint32_t end = 0;            // 0: the builder's (never)
    std::string rawSubject;      // when set, stored as the Subject bytes as they are
};

// A direct-Internet consignment in the office's queue.
inline zeqtest::BuiltConsignment QueueDirect(zeqtest::ConfiguredOffice& office, const DirectSpec& d) {
    zeqtest::ConsignmentSpec c;
    c.folder = d.folder;
    c.sender = zeqtest::MakeParticipant("Jan Novak", "PRAHA", 'G', d.senderId);
    c.addressee = zeqtest::MakeParticipant("Internet", "INTERNET", 'D', "");
    c.subject = d.subject;
    c.letter = d.letter;
    c.attachments = d.attachments;
    zeqtest::BuiltConsignment b = office.AddConsignment(c);
    std::vector<zeqtest::AdrRecordSpec> records;
    for (auto& a : d.addresses) {
        zeqtest::AdrRecordSpec r;
        r.type = 3;
        r.extra = a.flags;
        r.body = zeqtest::AdrText(a.text);
        records.push_back(r);
    }
    zeqtest::WriteAdrFile(office, b.base, 0, records);
    if (d.mime) {
        std::string options(5, '\0');
        options[0] = 1;
        options[3] = static_cast<char>(d.codePage & 0xFF);
        options[4] = static_cast<char>(d.codePage >> 8);
        WriteConsignmentFile(office, b.base + ".mim", options);
    }
    bool rewrite = false;
    if (d.end) {
        b.cover.End = d.end;
        rewrite = true;
    }
    if (!d.rawSubject.empty()) {
        size_t n = std::min<size_t>(d.rawSubject.size(), 60);
        b.cover.Subject[0] = static_cast<uint8_t>(n);
        std::memcpy(b.cover.Subject + 1, d.rawSubject.data(), n);
        rewrite = true;
    }
    if (rewrite) {
        EXPECT_EQ(WriteCoverFile(&b.cover, (b.base + ".zas").c_str(), PostOfficeKeyField(office.config())), 1);
    }
    return b;
}

using Sink = inettest::SmtpSink;
using ServiceAt = inettest::SmtpServiceAt;

struct Parsed {
    std::map<std::string, std::string> headers;
    std::string letter;                       // UTF-8, line ends as LF
    std::vector<std::pair<std::string, std::string>> attachments;   // name (UTF-8), bytes
    bool ok = false;
};

inline Parsed ParseMessage(const std::string& path) {
    Parsed p;
    zeqtest::TempDir out("parsed");
    auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("inet/tests/exports/parse_message.py"), path,
                           out.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return p;
    std::istringstream headers(ReadFile(out.path() + "/headers.txt"));
    std::string line;
    while (std::getline(headers, line)) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) p.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    std::string letter = ReadFile(out.path() + "/letter.txt");
    for (char ch : letter)
        if (ch != '\r') p.letter.push_back(ch);
    for (int i = 0;; ++i) {
        std::string base = out.path() + "/" + std::to_string(i);
        if (::access((base + ".bin").c_str(), F_OK) != 0) break;
        p.attachments.emplace_back(ReadFile(base + ".name"), ReadFile(base + ".bin"));
    }
    p.ok = true;
    return p;
}

inline std::string WithoutCr(const std::string& s) {
    std::string out;
    for (char ch : s)
        if (ch != '\r') out.push_back(ch);
    return out;
}

}  // namespace sendtest

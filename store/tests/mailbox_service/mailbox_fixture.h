// A post office with mailboxes for the remote mailbox service's tests.
// Request files are written in plain form by the independent writer
// tests/python/mailbox_files.py and moved through the enciphered file layer
// here; what the service writes is deciphered here and read back by the same
// script.  Connection records and "mzeq.lek" come from
// tests/python/conninfo_files.py; the engine's services that read them are
// stood in by small readers of the plain records here (the store's tests
// include nothing of the gateway).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/util/engine_services.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/directory/users.h"
#include "store/mailbox_service/mailbox_service.h"
#include "store/network/password_files.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"

namespace mbtest {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

constexpr uint32_t kUser = 0x1A;
constexpr uint32_t kOther = 0x2B;

inline zeqtest::RunResult RunScript(const std::string& script, const std::vector<std::string>& args,
                                    const std::string& input = "") {
    std::vector<std::string> argv = {zeqtest::kPython, zeqtest::SourcePath("tests/python/" + script)};
    argv.insert(argv.end(), args.begin(), args.end());
    zeqtest::RunResult r = zeqtest::Run(argv, input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r;
}

// "name<TAB>value" lines; repeated names get "#1", "#2"... after the first.
inline Fields ParseFields(const std::string& out, std::vector<std::string>* repeated = nullptr,
                          const std::string& repeatedName = "") {
    Fields f;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string name = line.substr(0, tab), value = line.substr(tab + 1);
        if (repeated && name == repeatedName) repeated->push_back(value);
        else f[name] = value;
    }
    return f;
}

// Stand-ins of the engine's readers: whole plain records, or null.
inline void* ReadWholeRecord(const std::string& dosPath, size_t size) {
    const std::string path = zeqtest::OfficeTree::Linux(dosPath);
    if (!zeqtest::Exists(path)) return nullptr;
    Bytes b = zeqtest::ReadBytes(path);
    if (b.size() != size) return nullptr;
    void* p = std::malloc(size);
    std::memcpy(p, b.data(), size);
    return p;
}
inline ConnectionInfo* StandInInfo(const char* fileName, int) {
    std::string name = fileName;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string gate = GateDirField();
    if (!gate.empty() && gate.back() != '\\') gate += '\\';
    return static_cast<ConnectionInfo*>(ReadWholeRecord(gate + name, 1639));
}
inline LokalEMKonfig* StandInLek(int) {
    return static_cast<LokalEMKonfig*>(ReadWholeRecord(std::string(SupportPath) + "mzeq.lek", 306));
}
// No ".gus" list restricts nobody; the tests write none.
inline int StandInGus(const char*, const char*) { return 1; }

struct Entry {
    uint16_t flags = 0;
    std::vector<std::string> files;   // file names without their folders
};

struct RequestSpec {
    uint16_t command = 0;
    std::string password;
    std::string addresseeId = "0000001a";
    std::string senderId = "0000002b";
    std::string senderOffice = "PRAHA";
    std::string fourthId;                   // a remote client's own request
    std::string letterJson;                 // extra fields of the letter (JSON members, leading comma)
    std::string selectionJson;              // the selection file's fields ("" none)
    std::string fileListJson;               // the file list's fields ("" none)
    uint32_t number = 0x77;
    uint8_t mode = 2;
    bool writeLetter = true;
};

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        zeqtest::OfficeConfigOptions o;
        o.installType = "LAN";
        o.users = {{kUser, 0}, {kOther, 0}};
        office_ = std::make_unique<zeqtest::ConfiguredOffice>(dir_, o);
        std::memcpy(savedWork_, WorkFolder, sizeof savedWork_);
        work_ = dir_.dos() + "work\\";
        zeqtest::Run({"mkdir", "-p", dir_.file("work"), dir_.file("request"), dir_.file("plain")});
        SetWorkFolder(work_.c_str());
        requestFolder_ = dir_.dos() + "request\\";
        ResetEngineServices();
        EngineServices.CtiGINOUFile = StandInInfo;
        EngineServices.GetLokalEMKonfig = StandInLek;
        EngineServices.GetGusUserFlag = StandInGus;
        list_ = NewSeznamSoub();
        SetMailboxFlags(kUser, 0x001B);   // served, deletions and password changes allowed, no password
    }
    void TearDown() override {
        FreeSeznamSoub(list_);
        ResetEngineServices();
        std::memcpy(WorkFolder, savedWork_, sizeof savedWork_);
        office_.reset();
    }

    const zeqtest::OfficeTree& tree() const { return office_->tree(); }
    const uint8_t* Key() const { return PostOfficeKeyField(office_->config()); }
    uint8_t OfficeMode() const { return static_cast<uint8_t>(office_->config()->Record.FileCipherMode); }
    std::string MailboxDos(uint32_t id) const { return tree().Mailbox(id); }
    std::string Linux(const std::string& dos) const { return zeqtest::OfficeTree::Linux(dos); }

    void WritePython(const std::string& files) { RunScript("mailbox_files.py", {"write"}, "{\"files\": [" + files + "]}"); }
    void WriteConnInfo(const std::string& files) {
        RunScript("conninfo_files.py", {"write"}, "{\"files\": [" + files + "]}");
    }
    void SetMailboxFlags(uint32_t id, uint16_t flags) {
        WriteConnInfo("{\"path\": \"" + Linux(MailboxDos(id)) + "mzeq.lek\", \"type\": \"lek\", \"fields\": {\"flags46\": " +
                      std::to_string(flags) + "}}");
    }
    void RemoveMailboxFlags(uint32_t id) { zeqtest::Run({"rm", "-f", Linux(MailboxDos(id)) + "mzeq.lek"}); }

    // Copies a plain file into the enciphered file layer (key set 1).
    void Encipher(const std::string& plainLinux, const std::string& targetDos, uint8_t mode, const uint8_t* key,
                  int32_t number) {
        Bytes data = zeqtest::ReadBytes(plainLinux);
        SetCipherKeySet1(key, number);
        int32_t h = OpenCipherFile(1, mode, targetDos.c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_GE(h, 0) << targetDos;
        if (!data.empty()) {
            ASSERT_EQ(WriteCipherFile(h, data.data(), static_cast<uint32_t>(data.size())),
                      static_cast<int32_t>(data.size()));
        }
        ASSERT_EQ(CloseCipherFile(h), 0);
    }
    Bytes Decipher(const std::string& dosPath, uint8_t mode, const uint8_t* key, int32_t number) {
        return zeqtest::ReadEnciphered(dosPath, mode, key, number);
    }
    // Writes a mailbox cover record keyed with the mailbox's number.
    void WriteMailboxCover(const std::string& zasDos, const CoverRecord& cover, int32_t number) {
        SetCipherKeySet1(Key(), number);
        int32_t h = OpenCipherFile(1, 0, zasDos.c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_GE(h, 0);
        ASSERT_EQ(WriteCipherFile(h, &cover, sizeof cover), static_cast<int32_t>(sizeof cover));
        ASSERT_EQ(CloseCipherFile(h), 0);
    }

    // A consignment in mailbox id; returns its base (DOS, without extension).
    std::string AddMailboxConsignment(uint32_t id, uint32_t changed, const std::string& senderName = "Jan Novak",
                                      const std::string& addresseeId = "0000001A", uint16_t flags = COVER_LETTER,
                                      const std::string& phone = "", const std::string& senderOffice = "PRAHA",
                                      const std::string& ext = ".zas") {
        zeqtest::ConsignmentSpec s;
        s.folder = MailboxDos(id);
        s.keyNumber = static_cast<int32_t>(id);
        s.sender = zeqtest::MakeParticipant(senderName, senderOffice, 'G', "0000003c");
        s.addressee = zeqtest::MakeParticipant("Adresat", "PRAHA", 'G', addresseeId, phone);
        s.letter = "Dopis " + std::to_string(changed) + "\r\n";
        zeqtest::BuiltConsignment b = office_->AddConsignment(s);
        CoverRecord c = b.cover;
        c.Changed = changed;
        c.Flags = flags;
        zeqtest::Run({"rm", "-f", Linux(b.base) + ".zas"});
        WriteMailboxCover(b.base + ext, c, static_cast<int32_t>(id));
        return b.base;
    }

    CoverRecord MakeRequestCover(const RequestSpec& r) {
        CoverRecord c{};
        c.Odesilatel = zeqtest::MakeParticipant("Jan Novak", r.senderOffice, 'G', r.senderId);
        c.Adresat = zeqtest::MakeParticipant("Schranka", "PRAHA", 'G', r.addresseeId);
        if (!r.fourthId.empty()) c.Fourth = zeqtest::MakeParticipant("Klient", "PRAHA", 'G', r.fourthId);
        c.Number = r.number;
        c.CipherMode = r.mode;
        SetLpText(c.Subject, 60, "Pozadavek");
        return c;
    }
    static void SetLpText(uint8_t* field, size_t max, const std::string& text) {
        size_t n = text.size() < max ? text.size() : max;
        field[0] = static_cast<uint8_t>(n);
        std::memcpy(field + 1, text.data(), n);
    }

    // Writes the request's files; returns the request cover record's path.
    std::string WriteRequest(const RequestSpec& r) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lx", static_cast<unsigned long>(r.number));
        const std::string base = requestFolder_ + name;
        std::string files;
        auto add = [&](const std::string& type, const std::string& ext, const std::string& json) {
            if (!files.empty()) files += ", ";
            files += "{\"path\": \"" + dir_.file("plain/" + std::string(name) + ext) + "\", \"type\": \"" + type + "\"" +
                     json + "}";
        };
        if (r.writeLetter)
            add("letter", ".dop",
                ", \"command\": " + std::to_string(r.command) + ", \"password\": \"" + r.password + "\"" + r.letterJson);
        if (!r.selectionJson.empty()) add("selection", ".!!!", r.selectionJson);
        if (!r.fileListJson.empty()) add("filelist", ".prs", r.fileListJson);
        if (!files.empty()) WritePython(files);
        for (const char* ext : {".dop", ".!!!", ".prs"}) {
            const std::string plain = dir_.file("plain/" + std::string(name) + ext);
            if (zeqtest::Exists(plain)) {
                Encipher(plain, base + ext, r.mode, Key(), 0);
                zeqtest::Run({"rm", "-f", plain});
            }
        }
        return base + ".zas";
    }

    // Runs a request; returns the entries of the hand-out list.
    std::vector<Entry> Process(const RequestSpec& r, int noTarget = 0, int fromOwn = 1) {
        const std::string path = WriteRequest(r);
        return ProcessAgain(r, path, noTarget, fromOwn);
    }
    std::vector<Entry> ProcessAgain(const RequestSpec& r, const std::string& path, int noTarget = 0, int fromOwn = 1) {
        FreeSeznamSoub(list_);
        list_ = NewSeznamSoub();
        char userId[16] = "";
        uint32_t number = 0;
        uint8_t emptyKey[17] = {};
        EXPECT_EQ(ProcessMailboxRequest(office_->config(), list_, MakeRequestCover(r), path.c_str(), noTarget, userId,
                                        &number, emptyKey, fromOwn),
                  0);
        EXPECT_EQ(number, r.number);
        EXPECT_EQ(std::string(userId), r.addresseeId.substr(0, 8));
        return Entries();
    }
    std::vector<Entry> Entries() const {
        std::vector<Entry> out;
        Collection* entries = list_->List->Entries;
        for (int32_t i = 0; i < entries->count; ++i) {
            auto* e = static_cast<PackageEntry*>(entries->items[i]);
            Entry x;
            x.flags = e->Flags;
            for (int32_t j = 0; j < e->Files->count; ++j) {
                std::string f = static_cast<const char*>(e->Files->items[j]);
                size_t slash = f.find_last_of("\\/");
                x.files.push_back(slash == std::string::npos ? f : f.substr(slash + 1));
            }
            out.push_back(x);
        }
        return out;
    }
public:
    static const Entry* FindEntry(const std::vector<Entry>& entries, const std::string& file) {
        for (const Entry& e : entries)
            for (const std::string& f : e.files)
                if (f == file) return &e;
        return nullptr;
    }

protected:
    // The answer consignment (the last entry with flags 0x000B or 0x000F),
    // read back by the independent reader; empty when none was made.
    Fields Answer(const std::vector<Entry>& entries, uint32_t mailboxNumber = kUser) {
        std::string zas;
        for (const Entry& e : entries)
            if (e.flags == 0x000B || e.flags == 0x000F)
                for (const std::string& f : e.files)
                    if (f.size() > 4 && f.substr(f.size() - 4) == ".zas" && zeqtest::Exists(Linux(work_) + f)) zas = f;
        if (zas.empty()) return {};
        const std::string base = work_ + zas.substr(0, zas.size() - 4);
        zeqtest::WriteBytes(dir_.file("plain/answer.zas"), Decipher(base + ".zas", 0, Key(), mailboxNumber));
        zeqtest::WriteBytes(dir_.file("plain/answer.dop"), Decipher(base + ".dop", OfficeMode(), Key(), mailboxNumber));
        Fields f = ParseFields(
            RunScript("mailbox_files.py", {"read", "answer", dir_.file("plain/answer.zas"), dir_.file("plain/answer.dop")})
                .out);
        f["entry_flags"] = std::to_string(FindEntry(entries, zas)->flags);
        return f;
    }

    zeqtest::TempDir dir_{"mailbox"};
    std::unique_ptr<zeqtest::ConfiguredOffice> office_;
    std::string work_, requestFolder_;
    char savedWork_[sizeof WorkFolder];
    SeznamSoub* list_ = nullptr;
};

}  // namespace mbtest

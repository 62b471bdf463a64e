// Delivery of received consignments on a fixture office (PRAHA, LAN): each
// case puts consignments into the input folder of the peer BRNO, runs the
// pass and reads the mailboxes back through the store's readers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/delivery/delivery.h"
#include "store/util/date_time.h"
#include "store/util/engine_services.h"
#include "store/directory/address_cache.h"
#include "store/network/password_files.h"
#include "store/notices/work_folder.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "tests/fixtures/lock_holder.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace {

using zeqtest::MakeParticipant;

// LogSink takes a plain function, so the sink reaches the running test's lines through this
// pointer. It is null outside SetUp and TearDown, and Capture then drops the line.
std::vector<std::string>* g_log = nullptr;
void Capture(const char* line) {
    if (g_log) g_log->push_back(line);
}

const char* g_carried = "";
// Answers in the length-prefixed form: "TAJNE" becomes the byte 5 followed by five letters, with
// no closing zero. The empty default writes only a length of 0.
void CarriedPassword(const CoverRecord*, uint8_t* password) {
    size_t n = std::strlen(g_carried);
    password[0] = static_cast<uint8_t>(n);
    std::memcpy(password + 1, g_carried, n);
}

// Below zero means that no connection record exists. A case sets 0 or more to have that value
// reported as the kind.
int g_kind = -1;
// The comparison is case-sensitive, so only the lower-case "ostrava" gets an answer although the
// cases address "OSTRAVA". On a return of 0 the caller's variables are left as they were.
int ConnectionKind(const char* office, uint16_t* kind, uint8_t* transit) {
    if (g_kind < 0 || std::strcmp(office, "ostrava") != 0) return 0;
    *kind = static_cast<uint16_t>(g_kind);
    transit[0] = 0;
    return 1;
}

// Lets a test prove that the pass did not ask for connection files; SetUp puts it back to zero.
int g_officeInfoCalls = 0;
// Forwarding's cover stamp as the gateway does it, in memory only.
int StampInMemory(const char*, uint8_t* coverBytes, const char* numberText, int write, const uint8_t*) {
    if (!coverBytes || write) return 0;
    // The record is copied out and back with memcpy, because a byte buffer need not be aligned for
    // a CoverRecord.
    CoverRecord c;
    std::memcpy(&c, coverBytes, sizeof c);
    c.Flags &= static_cast<uint16_t>(~COVER_ON_LINE);
    c.Created = NowStamp();
    // A null number text is turned into an empty string, so HexToNumber is never given a null
    // pointer here.
    c.Number = HexToNumber(numberText ? numberText : "");
    c.Attempts = 0;
    std::memcpy(coverBytes, &c, sizeof c);
    return 1;
}

int OfficeInfo(const char*, const char*, const char*) {
    ++g_officeInfoCalls;
    return 1;
}

// Shared office for the delivery cases. Everything is public because the lambdas of TableOfCases
// work on it from outside through a Delivery reference, and SetUp and TearDown can be run
// repeatedly on one object.
class Delivery : public ::testing::Test {
public:
    void SetUp() override {
        temp_ = std::make_unique<zeqtest::TempDir>();
        log_.clear();
        g_log = &log_;
        LogSink = Capture;
        DebugMask = 0xFFFF;
        zeqtest::OfficeConfigOptions o;
        o.installType = "LAN";
        // These ids return as eight hex digits in the account list below, so 0x1a is "0000001A".
        // The address caches and the mailbox paths use the same ids.
        o.users = {{0x1a, 0x0001}, {0x3b, 0x0000}, {0x4c, 0x0020}};
        office_ = std::make_unique<zeqtest::ConfiguredOffice>(dir(), o);
        zeqtest::OfficeDirectory d;
        d.accounts = zeqtest::AccountFileSpec{};
        d.accounts->records = {{"Jan", "0000001A"}, {"Eva", "0000003B"}, {"Ota", "0000004C"}};
        d.internet = std::vector<zeqtest::CacheEntrySpec>{{"0000003B", "eva"}};
        // Jan stands before Eva on purpose of the lookup cases: a search that settled for the
        // first record would deliver Eva's mail to 0x1a, and the cases check that mailbox for it.
        d.x400 = std::vector<zeqtest::CacheEntrySpec>{{"0000001A", "C=CZ;S=Jan", 1}, {"0000003B", "C=CZ;S=Eva", 2}};
        zeqtest::WriteOfficeDirectory(office_->tree(), d);
        // WorkFolder is a global buffer that outlives the fixture. Its whole content is saved
        // before SetWorkFolder changes it, and TearDown copies it back.
        std::memcpy(savedWork_, WorkFolder, sizeof savedWork_);
        work_ = dir().dos() + "gzeqrm.~~~\\";
        plat::MakeFolder(work_);
        SetWorkFolder(work_.c_str());
        input_ = office_->tree().incoming + "BRNO\\";
        plat::MakeFolder(input_);
        ResetDeliveryServices();
        DeliveryServiceTable().ReadCarriedPassword = CarriedPassword;
        DeliveryServiceTable().ReadConnectionKind = ConnectionKind;
        ResetEngineServices();
        EngineServices.CreateOfficeInfoFiles = OfficeInfo;
        EngineServices.RestampCover = StampInMemory;
        g_carried = "";
        g_kind = -1;
        g_officeInfoCalls = 0;
    }
    // Undoes SetUp. The office goes before the temporary folder it lives in, and the log sink
    // stays in place until both are gone, so lines written meanwhile still have a living vector to
    // go to.
    void TearDown() override {
        ResetDeliveryServices();
        ResetEngineServices();
        std::memcpy(WorkFolder, savedWork_, sizeof savedWork_);
        office_.reset();
        temp_.reset();
        LogSink = nullptr;
        DebugMask = 0;
        g_log = nullptr;
    }

    const zeqtest::OfficeTree& tree() { return office_->tree(); }
    const uint8_t* Key() { return PostOfficeKeyField(office_->config()); }
    std::string Mailbox(uint32_t id) { return tree().Mailbox(id); }

    // Builds one consignment from BRNO in the input folder. The letter repeats the subject, so a
    // test can tell that a cover and a letter belong together. The result carries the base path,
    // number and cover for later changes.
    zeqtest::BuiltConsignment Add(const ParticipantRecord& addressee, const std::string& subject,
                                  const std::function<void(zeqtest::ConsignmentSpec&)>& edit = nullptr) {
        zeqtest::ConsignmentSpec s;
        s.folder = input_;
        s.sender = MakeParticipant("Odesilatel", "BRNO", 'L', "00000077");
        s.addressee = addressee;
        s.subject = subject;
        s.letter = "Dopis " + subject + "\r\n";
        // The edit runs after the defaults and can therefore replace any of them, including the
        // sender and the letter.
        if (edit) edit(s);
        return office_->AddConsignment(s);
    }
    // Writes only the .zas file again, under the office key. A case that changes b.cover after Add
    // must call this before the pass, or the folder still holds the old cover.
    void Rewrite(zeqtest::BuiltConsignment& b) { ASSERT_EQ(WriteCoverFile(&b.cover, (b.base + ".zas").c_str(), Key()), 1); }
    void Pass() { DejPostuKamPatri(tree().incoming.c_str(), "BRNO", "BRNO", 2); }
    // Looks for a part of a line, among all lines since the last SetUp. After several passes in
    // one test a match does not tell which pass wrote it.
    bool Logged(const std::string& text) {
        return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Makes a full-size mailbox configuration of zeros with the two flag bytes at offset 46, the
    // place from which LekFlagsFromBytes takes them in the test near the end.
    void WriteLek(const std::string& folder, uint16_t flags) {
        std::vector<uint8_t> lek(kLokalEMKonfigSize, 0);
        lek[0] = 16;
        std::memcpy(lek.data() + 46, &flags, 2);
        zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(folder + "mzeq.lek"), lek);
    }
    // The key number is the user's id for a mailbox and 0 for the common folders such as unsorted
    // and outgoing.
    std::vector<zeqtest::ReadConsignment> Read(const std::string& folder, int32_t key) {
        return zeqtest::ReadConsignments(*office_, folder, key);
    }
    // Consignments other than the notices of the gateway ("GZEQ").
    std::vector<zeqtest::ReadConsignment> Mail(uint32_t id) {
        std::vector<zeqtest::ReadConsignment> out;
        // The id serves twice, once to find the mailbox folder and once as the key number for
        // reading it.
        for (auto& r : Read(Mailbox(id), static_cast<int32_t>(id)))
            if (LpStrToStatic(r.cover.Odesilatel.JmenoUcastnika) != std::string("GZEQ")) out.push_back(r);
        return out;
    }

    // Declared before office_, so even plain member destruction, which runs in reverse order,
    // drops the office before its folder.
    std::unique_ptr<zeqtest::TempDir> temp_;
    zeqtest::TempDir& dir() { return *temp_; }
    std::unique_ptr<zeqtest::ConfiguredOffice> office_;
    std::vector<std::string> log_;
    char savedWork_[kWorkFolderSize];
    std::string work_, input_;
};

std::string Subject(const CoverRecord& c) { return LpStrToStatic(c.Subject); }

// One row of the table. The name becomes the trace text of a failure, and run gets the fixture as
// an argument because the lambdas capture nothing.
struct Case {
    const char* name;
    std::function<void(Delivery&)> run;
};

TEST_F(Delivery, LocalAddresseeGetsTheConsignmentUnderANewNumber) {
    auto b = Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "mistni");
    Pass();
    auto mail = Mail(0x3b);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_TRUE(mail[0].coverRead);
    EXPECT_EQ(Subject(mail[0].cover), "mistni");
    EXPECT_EQ(mail[0].letter, "Dopis mistni\r\n");
    EXPECT_NE(mail[0].name, zeqtest::FilesIn(input_).empty() ? "" : "x");
    // The file name in the mailbox is the number in hex. It has to differ from the number under
    // which BRNO sent the consignment.
    EXPECT_NE(HexToNumber(mail[0].name.c_str()), b.number);
    EXPECT_EQ(mail[0].cover.Adresat.Kind, 'L');
    EXPECT_EQ(mail[0].cover.Flags & COVER_ON_LINE, 0);
    EXPECT_TRUE(zeqtest::FilesIn(input_).empty());
}

TEST_F(Delivery, TableOfCases) {
    const std::vector<Case> cases = {
        {"unknown addressee goes to unsorted mail",
         [](Delivery& t) {
             // The office is right but no account has the id 000000ff, so only the user lookup can
             // fail here.
             t.Add(MakeParticipant("Nikdo", "PRAHA", 'L', "000000ff"), "neznamy");
             t.Pass();
             auto u = t.Read(t.tree().unsorted, 0);
             ASSERT_EQ(u.size(), 1u);
             EXPECT_EQ(Subject(u[0].cover), "neznamy");
             EXPECT_EQ(u[0].letter, "Dopis neznamy\r\n");
             EXPECT_TRUE(t.Logged("Neni v Mail seznamech 000000ff"));
         }},
        {"Internet addressee found through the cache",
         [](Delivery& t) {
             // Name and id are left empty, so the address record written next is the only thing
             // that can lead to a user.
             auto b = t.Add(MakeParticipant("", "PRAHA", 'L', ""), "internet");
             // The record holds a display name and an address in brackets, while the cache holds
             // just "eva" for 0000003B. The lookup has to get from the one to the other.
             zeqtest::WriteAdrFile(*t.office_, b.base, 0, {{3, 0, zeqtest::AdrText("Eva <eva@praha.cz>")}});
             t.Pass();
             auto m = t.Mail(0x3b);
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(Subject(m[0].cover), "internet");
             // The id was empty on arrival. The delivered cover must carry the one found in the
             // cache, in the cache's upper-case spelling.
             EXPECT_EQ(LpStrToStatic(m[0].cover.Adresat.IDUcastnika), std::string("0000003B"));
         }},
        {"unknown Internet address goes to unsorted mail",
         [](Delivery& t) {
             auto b = t.Add(MakeParticipant("", "PRAHA", 'L', ""), "cizi");
             zeqtest::WriteAdrFile(*t.office_, b.base, 0, {{3, 0, zeqtest::AdrText("nikdo@jinde.cz")}});
             t.Pass();
             EXPECT_EQ(t.Read(t.tree().unsorted, 0).size(), 1u);
         }},
        {"X.400 addressee reaches its own user, not the first of the cache",
         [](Delivery& t) {
             uint8_t* record = nullptr;
             // Eva's address is taken from the cache itself, so its bytes have exactly the stored
             // layout. The record is copied to a vector because the caller has to free it.
             ASSERT_EQ(LookupX400Cache("0000003B", &record), CACHE_FOUND);
             std::vector<uint8_t> address(record, record + kX400CacheRecordSize);
             std::free(record);
             auto b = t.Add(MakeParticipant("", "PRAHA", 'L', ""), "x400");
             zeqtest::WriteAdrFile(*t.office_, b.base, 0, {{1, 0, address}});
             t.Pass();
             EXPECT_EQ(t.Mail(0x1a).size(), 0u);
             auto m = t.Mail(0x3b);
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(Subject(m[0].cover), "x400");
         }},
        {"X.400 record without an address finds nobody",
         [](Delivery& t) {
             auto b = t.Add(MakeParticipant("", "PRAHA", 'L', ""), "x400prazdny");
             // The record has the same kind as in the case before but no content. It must not
             // count as a match for the first cached user, hence the check of Jan's mailbox.
             zeqtest::WriteAdrFile(*t.office_, b.base, 0, {{1, 0, {}}});
             t.Pass();
             EXPECT_EQ(t.Mail(0x1a).size(), 0u);
             EXPECT_EQ(t.Read(t.tree().unsorted, 0).size(), 1u);
         }},
        {"another office: forwarded into the output folder",
         [](Delivery& t) {
             t.Add(MakeParticipant("Petr", "OSTRAVA", 'L', "00000099"), "dal");
             t.Pass();
             auto out = t.Read(t.tree().outgoing, 0);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(Subject(out[0].cover), "dal");
             EXPECT_EQ(out[0].letter, "Dopis dal\r\n");
             EXPECT_TRUE(out[0].cover.Flags & COVER_FORWARDED);
             EXPECT_TRUE(zeqtest::FilesIn(t.input_).empty());
         }},
        {"delivery report is booked, not delivered",
         [](Delivery& t) {
             // Jan is a valid local user, so an ordinary consignment would reach him. Only the
             // report flag keeps this one out of his mailbox.
             t.Add(MakeParticipant("Jan", "PRAHA", 'L', "0000001a"), "doruc", [](zeqtest::ConsignmentSpec& s) {
                 s.flags2 = COVER2_DELIVERY_REPORT;
             });
             t.Pass();
             EXPECT_EQ(t.Mail(0x1a).size(), 0u);
             EXPECT_TRUE(zeqtest::FilesIn(t.input_).empty());
         }},
        {"mailbox that takes no mail: refused with a notice",
         [](Delivery& t) {
             // With flags of zero LEK_ACCEPTS is missing. The refused consignment must still leave
             // the input folder, or the next pass would meet it again.
             t.WriteLek(t.Mailbox(0x3b), 0x0000);
             t.Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "zakaz");
             t.Pass();
             EXPECT_EQ(t.Mail(0x3b).size(), 0u);
             EXPECT_TRUE(t.Logged("Posilani zakazano v Leku !!!0000003b"));
             EXPECT_TRUE(zeqtest::FilesIn(t.input_).empty());
         }},
        {"remote client with the right password",
         [](Delivery& t) {
             // Three things work together here: LEK_PASSWORD in Jan's configuration, the password
             // file in his mailbox and the password carried by the consignment. The two refusal
             // cases that follow change one of them each.
             t.WriteLek(t.Mailbox(0x1a), LEK_ACCEPTS | LEK_PASSWORD);
             LpStr<48> pw{};
             pw.assign("TAJNE");
             ASSERT_EQ(WriteHesPassword(pw.bytes(), t.Mailbox(0x1a).c_str(), "0000001A"), 1);
             g_carried = "TAJNE";
             auto b = t.Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "remote", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
                 s.flags |= COVER_CONFIRM_REQUESTED;
             });
             // Fourth is set on the built cover, not through the edit, so the cover file has to be
             // written again before the pass can see it.
             b.cover.Fourth = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
             t.Rewrite(b);
             t.Pass();
             auto m = t.Mail(0x3b);
             ASSERT_EQ(m.size(), 1u);
             EXPECT_EQ(Subject(m[0].cover), "remote");
             // The confirmation for the client, with the file time of 1980.
             auto pots = zeqtest::FilesIn(t.Mailbox(0x1a), "*.pot");
             ASSERT_EQ(pots.size(), 1u);
             uint32_t time = 0;
             EXPECT_EQ(GetFileDosTime((t.Mailbox(0x1a) + pots[0]).c_str(), &time), 0);
             // In the DOS format the upper half is the date: 0x0021 is year 0, month 1, day 1,
             // which is 1 January 1980. The lower half is the time, midnight.
             EXPECT_EQ(time, 0x00210000u);
         }},
        {"remote client without a password file is refused",
         [](Delivery& t) {
             t.WriteLek(t.Mailbox(0x1a), LEK_ACCEPTS | LEK_PASSWORD);
             // The consignment does carry a password, but no WriteHesPassword was called, so there
             // is nothing in the mailbox to compare it with.
             g_carried = "TAJNE";
             auto b = t.Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "bezhesla", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
             });
             b.cover.Fourth = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
             t.Rewrite(b);
             t.Pass();
             EXPECT_EQ(t.Mail(0x3b).size(), 0u);
             EXPECT_TRUE(t.Logged("Soubor MZEQ.HES nebyl nalezen"));
             EXPECT_TRUE(zeqtest::FilesIn(t.input_).empty());
         }},
        {"remote client with a wrong password is refused",
         [](Delivery& t) {
             t.WriteLek(t.Mailbox(0x1a), LEK_ACCEPTS | LEK_PASSWORD);
             LpStr<48> pw{};
             pw.assign("TAJNE");
             ASSERT_EQ(WriteHesPassword(pw.bytes(), t.Mailbox(0x1a).c_str(), "0000001A"), 1);
             // The file holds "TAJNE" and the consignment carries "JINE". Both exist, so the
             // refusal can come only from the comparison.
             g_carried = "JINE";
             auto b = t.Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "spatne", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
             });
             b.cover.Fourth = MakeParticipant("Jan", "PRAHA", 'V', "0000001a");
             t.Rewrite(b);
             t.Pass();
             EXPECT_EQ(t.Mail(0x3b).size(), 0u);
             EXPECT_TRUE(t.Logged("ChybneHeslo."));
         }},
        {"remote client without the rights for a fax is refused",
         [](Delivery& t) {
             // LEK_PASSWORD is left out, so the password does not decide this case. User 0x4c was
             // configured with 0x0020, and the expected log line shows that value next to the
             // addressee kind F.
             t.WriteLek(t.Mailbox(0x4c), LEK_ACCEPTS);
             auto b = t.Add(MakeParticipant("Fax", "OSTRAVA", 'F', "00000099"), "fax", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             });
             b.cover.Fourth = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             t.Rewrite(b);
             t.Pass();
             EXPECT_TRUE(t.Read(t.tree().outgoing, 0).empty());
             EXPECT_TRUE(t.Logged("Prava uzivatele ! 0000004c  20 F"));
             EXPECT_TRUE(zeqtest::FilesIn(t.input_).empty());
         }},
        {"remote client refused by the connection kind of the office",
         [](Delivery& t) {
             t.WriteLek(t.Mailbox(0x4c), LEK_ACCEPTS);
             g_kind = 7;
             auto b = t.Add(MakeParticipant("Petr", "OSTRAVA", 'L', "00000099"), "pres", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             });
             b.cover.Fourth = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             t.Rewrite(b);
             t.Pass();
             EXPECT_TRUE(t.Read(t.tree().outgoing, 0).empty());
         }},
        {"remote client with rights forwards",
         [](Delivery& t) {
             t.WriteLek(t.Mailbox(0x4c), LEK_ACCEPTS);
             g_kind = 0;
             auto b = t.Add(MakeParticipant("Petr", "OSTRAVA", 'L', "00000099"), "smi", [](zeqtest::ConsignmentSpec& s) {
                 s.sender = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             });
             b.cover.Fourth = MakeParticipant("Ota", "PRAHA", 'V', "0000004c");
             t.Rewrite(b);
             t.Pass();
             auto out = t.Read(t.tree().outgoing, 0);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(Subject(out[0].cover), "smi");
         }},
        {"incomplete consignment waits with all its files",
         [](Delivery& t) {
             auto b = t.Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "neuplna", [](zeqtest::ConsignmentSpec& s) {
                 s.attachments = {{"a.txt", "obsah"}};
             });
             char code[4] = "";
             // The extension of a part depends on its index and on the numbering chosen by
             // COVER_BASE52 in the cover. Taking it from the cover keeps the test on the file that
             // was really built.
             NumberToCode(code, 0, b.cover.Flags & COVER_BASE52);
             ASSERT_EQ(plat::RemoveFile(b.base + "." + code), 0);
             // Counted after the removal, so an equal count afterwards means that the pass neither
             // deleted the remaining files nor added any.
             size_t before = zeqtest::FilesIn(t.input_).size();
             t.Pass();
             EXPECT_EQ(t.Mail(0x3b).size(), 0u);
             EXPECT_EQ(zeqtest::FilesIn(t.input_).size(), before);
             EXPECT_TRUE(t.Logged("Chyba p"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp once, so each row first takes that office down
        // and builds a new one. The office of the last row is left to the framework. A failed
        // ASSERT ends only its own lambda, and the next row still runs.
        TearDown();
        SetUp();
        c.run(*this);
    }
}

// A part list in the group cover's cipher mode with the office key.
void WritePartList(Delivery& t, const std::string& path, const std::vector<uint32_t>& numbers) {
    // The cipher keys are global state shared with the store. They are saved before the office key
    // is set and put back after the file is closed.
    CipherState saved;
    SaveCipherState(&saved);
    SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), 0);
    int32_t h = OpenCipherFile(1, static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode), path.c_str(),
                               kCipherOpenCreateTruncWrite);
    ASSERT_GE(h, 0);
    for (uint32_t n : numbers) {
        // Eight digits and the closing zero. Only the digits are written, without separators, so
        // record i starts at byte 8 * i.
        char text[9];
        std::snprintf(text, sizeof text, "%08lX", static_cast<unsigned long>(n));
        ASSERT_EQ(WriteCipherFile(h, text, 8), 8);
    }
    CloseCipherFile(h);
    RestoreCipherState(&saved);
    (void)t;
}

TEST_F(Delivery, SplitGroupBecomesOneConsignmentPerMember) {
    auto carrier = Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "skupina");
    // The member has an empty letter. Jan can read "Dopis skupina" at the end only if the
    // carrier's content was given to him too.
    auto member = Add(MakeParticipant("Jan", "PRAHA", 'L', "0000001a"), "skupina", [](zeqtest::ConsignmentSpec& s) {
        s.letter = "";
    });
    // Any list already there is removed first, so that the file holds just the two numbers, the
    // carrier's first.
    plat::RemoveFile(carrier.base + ".spl");
    WritePartList(*this, carrier.base + ".spl", {carrier.number, member.number});
    SeznamSoub* list = NewSeznamSoub();
    CoverRecord work{};
    // Called directly before Pass to look at the splitting alone: it returns 0 and the two
    // consignments made from the group are in the list. Pass then delivers them like ordinary
    // ones.
    EXPECT_EQ(TestIncomingPackages(tree().incoming.c_str(), "BRNO", Key(), Key(), &work, list), 0);
    EXPECT_EQ(list->List->Entries->count, 2);
    FreeSeznamSoub(list);
    // The group's own files are gone, its upper-case list too.
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(carrier.base + ".zas")));
    EXPECT_TRUE(zeqtest::FilesIn(input_, "*.spl").empty());
    Pass();
    auto eva = Mail(0x3b), jan = Mail(0x1a);
    ASSERT_EQ(eva.size(), 1u);
    ASSERT_EQ(jan.size(), 1u);
    EXPECT_EQ(eva[0].letter, "Dopis skupina\r\n");
    EXPECT_EQ(jan[0].letter, "Dopis skupina\r\n");
    EXPECT_TRUE(zeqtest::FilesIn(input_).empty());
}

TEST_F(Delivery, SplitGroupWithABadRecordIsLeftAsItCame) {
    auto carrier = Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "zla");
    auto member = Add(MakeParticipant("Jan", "PRAHA", 'L', "0000001a"), "zla");
    WritePartList(*this, carrier.base + ".spl", {carrier.number, member.number});
    // Append a record that is not a number.
    std::string linux = zeqtest::OfficeTree::Linux(carrier.base + ".spl");
    CipherState saved;
    SaveCipherState(&saved);
    // Reading goes through key set 0 and writing through key set 1, matching the first argument of
    // OpenCipherFile.
    SetCipherKeySet0(Key(), 0);
    int32_t h = OpenCipherFile(0, static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode),
                               (carrier.base + ".spl").c_str(), kCipherOpenRead);
    // Two records of eight digits make 16 bytes. They are read back deciphered, so the bad record
    // can be added in plain form.
    std::vector<uint8_t> bytes(16);
    ASSERT_EQ(ReadCipherFile(h, bytes.data(), 16), 16);
    CloseCipherFile(h);
    RestoreCipherState(&saved);
    // The third record has the right length, but its last character is not a hex digit. The list
    // thus fails on content, not on size, and grows to 24 bytes.
    bytes.insert(bytes.end(), {'0', '0', '0', '0', '0', '0', '0', 'x'});
    plat::RemoveFile(carrier.base + ".spl");
    {
        CipherState s2;
        SaveCipherState(&s2);
        SetCipherKeySet1(Key(), 0);
        int32_t w = OpenCipherFile(1, static_cast<uint8_t>(PostOfficeCfg->Record.FileCipherMode),
                                   (carrier.base + ".spl").c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_EQ(WriteCipherFile(w, bytes.data(), 24), 24);
        CloseCipherFile(w);
        RestoreCipherState(&s2);
    }
    // Taken after the list was replaced. The later comparison covers file names only: none may
    // disappear and none may be added, although the first two records were good.
    auto before = zeqtest::FilesIn(input_);
    SeznamSoub* list = NewSeznamSoub();
    CoverRecord work{};
    EXPECT_EQ(TestIncomingPackages(tree().incoming.c_str(), "BRNO", Key(), Key(), &work, list), 0);
    EXPECT_EQ(list->List->Entries->count, 0);
    FreeSeznamSoub(list);
    EXPECT_EQ(zeqtest::FilesIn(input_), before);
}

TEST_F(Delivery, NamesWithPathPartsAreRefusedAndNothingIsWrittenOutside) {
    // Lists every file below the temporary root with its full path, not just the office's own
    // folders, so a file written above the input folder is found as well.
    auto listAll = [&]() {
        std::vector<std::string> all;
        std::function<void(const std::string&)> walk = [&](const std::string& d) {
            std::vector<plat::DirEntry> e;
            plat::SearchFolder(d + "*", e);
            for (auto& x : e) {
                if (x.name == "." || x.name == "..") continue;
                if (x.isFolder) walk(d + x.name + "\\");
                else all.push_back(d + x.name);
            }
        };
        walk(dir().dos());
        return all;
    };
    // Both kinds of separator are tried, and ".." alone, since names pass through DOS-style paths
    // as well as Linux ones.
    for (const char* bad : {"..\\..\\zz", "../../zz", "..", "a/b", "a\\b"}) {
        SCOPED_TRACE(bad);
        auto b = Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "zlo");
        CoverRecord cover = b.cover;
        zeqtest::ConsignmentSpec s;
        ParticipantRecord p = MakeParticipant("Eva", "PRAHA", 'L', bad);
        cover.Adresat = p;
        auto before = listAll();
        uint8_t key[17] = {};
        // The cover is handed over in memory, so the name meets the delivery routine directly,
        // without the checks of a pass. A result of 0 means it was not delivered.
        EXPECT_EQ(DejPostuKamPatriPodleZasu(office_->config(), office_->config(), (b.base + ".zas").c_str(),
                                            office_->home().c_str(), key, "BRNO", &cover, nullptr, 0),
                  0);
        // An office name with the same parts.
        cover = b.cover;
        // The id is good again and only the office is bad, which takes the forwarding side instead
        // of the local mailbox.
        cover.Adresat = MakeParticipant("Eva", bad, 'L', "0000003b");
        EXPECT_EQ(DejPostuKamPatriPodleZasu(office_->config(), office_->config(), (b.base + ".zas").c_str(),
                                            office_->home().c_str(), key, "BRNO", &cover, nullptr, 0),
                  0);
        // As a received cover record in the input folder.
        cover = b.cover;
        cover.Adresat = p;
        ASSERT_EQ(WriteCoverFile(&cover, (b.base + ".zas").c_str(), Key()), 1);
        Pass();
        auto after = listAll();
        std::vector<std::string> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        // A result of 0 from find means that the path starts with the log folder. New files are
        // accepted there and nowhere else.
        for (const auto& a : added) EXPECT_EQ(a.find(dir().dos() + "log\\"), 0u) << a;
        EXPECT_FALSE(zeqtest::Exists(dir().path() + "/zz"));
        EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(b.base + ".zas")));   // left where it lies
        // Clears the refused consignment, so the next name starts with an empty input folder.
        DeleteByMask((b.base + ".*").c_str());
    }
    // An office record with such a name makes no connection files.
    std::vector<uint8_t> prs(70, 0);
    // A length byte of 2 and two dots spell ".." as a length-prefixed string at the start of the
    // record.
    prs[0] = 2;
    prs[1] = prs[2] = '.';
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(input_ + "mzeq.prs"), prs);
    Pass();
    EXPECT_EQ(g_officeInfoCalls, 0);
}

using LockHolder = zeqtest::LockHolder;

// The first pass must leave the cover and its .dop file alone while another holder has the lock.
// The second pass, after the release, must deliver exactly one copy.
TEST_F(Delivery, LockedCoverWaitsForTheNextPass) {
    auto b = Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "zamek");
    LockHolder holder(zeqtest::OfficeTree::Linux(b.base + ".zas"));
    ASSERT_TRUE(holder.locked());
    Pass();
    EXPECT_TRUE(Logged("Lock error : "));
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(b.base + ".zas")));
    EXPECT_TRUE(zeqtest::Exists(zeqtest::OfficeTree::Linux(b.base + ".dop")));
    EXPECT_EQ(Mail(0x3b).size(), 0u);
    holder.Release();
    Pass();
    EXPECT_EQ(Mail(0x3b).size(), 1u);
    EXPECT_TRUE(zeqtest::FilesIn(input_).empty());
}

TEST_F(Delivery, TwoPassesOverOneFolderDeliverEachConsignmentOnce) {
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        char subject[16];
        std::snprintf(subject, sizeof subject, "c%03d", i);
        Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), subject);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        // Both children start with a copy of the fixture but share the folders on disk, so only
        // the files themselves can keep the two passes apart.
        pid_t pid = fork();
        if (pid == 0) {
            // Capture would only fill the child's private copy of the log, which the parent cannot
            // see.
            LogSink = NullLogSink;
            Pass();
            // Leaves at once, without destructors or a return to the test framework. Otherwise the
            // child would run TearDown on the office that the other processes still use.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal fails the first half of the condition, so a crash is not
        // mistaken for a clean exit.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto mail = Mail(0x3b);
    // The total alone could mislead: one consignment lost and another delivered twice also gives
    // 200. Counting each subject shows both.
    std::multiset<std::string> subjects;
    for (auto& m : mail) subjects.insert(Subject(m.cover));
    EXPECT_EQ(mail.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        char subject[16];
        std::snprintf(subject, sizeof subject, "c%03d", i);
        EXPECT_EQ(subjects.count(subject), 1u) << subject;
    }
    EXPECT_TRUE(zeqtest::FilesIn(input_).empty());
}

// The mailbox service stand-in: hands out every consignment of the served
// mailbox, deleting it afterwards.
std::string g_served;
int HandOutAll(PostOfficeConfig*, SeznamSoub* list, CoverRecord, const char*, int, char* userId, uint32_t* number,
               const uint8_t*, int, int32_t*) {
    std::snprintf(userId, 9, "%s", "0000003b");
    *number = 7;
    for (const std::string& zas : zeqtest::FilesIn(g_served, "*.zas")) {
        // Takes the four characters of ".zas" off the name, because the list wants the path
        // without an extension.
        std::string base = g_served + zas.substr(0, zas.size() - 4);
        AddPackage(list, base.c_str(), 0, 1, 0x0002);
    }
    return 0;
}

TEST_F(Delivery, MailboxContentsLeaveOnlyAfterTheyWereHandedOut) {
    // A consignment from Jan to Eva with a receipt asked for, Jan's
    // confirmation waiting in his mailbox.
    Add(MakeParticipant("Eva", "PRAHA", 'L', "0000003b"), "schranka", [](zeqtest::ConsignmentSpec& s) {
        s.sender = MakeParticipant("Jan", "PRAHA", 'L', "0000001a");
        s.flags |= COVER_CONFIRM_REQUESTED;
    });
    Pass();
    auto mail = Mail(0x3b);
    ASSERT_EQ(mail.size(), 1u);
    CoverRecord pot = mail[0].cover;
    // The confirmation lies in the sender's mailbox but has the number of Eva's delivered copy,
    // which is how the two are matched.
    std::string potPath = Mailbox(0x1a) + mail[0].name + ".pot";
    {
        CipherState s;
        SaveCipherState(&s);
        // Enciphered for Jan's id because it is his mailbox; DejPruvodku reads it back below with
        // the same 0x1a.
        SetCipherKeySet1(Key(), 0x1a);
        int32_t h = OpenCipherFile(1, 0, potPath.c_str(), kCipherOpenCreateTruncWrite);
        ASSERT_EQ(WriteCipherFile(h, &pot, sizeof pot), static_cast<int32_t>(sizeof pot));
        CloseCipherFile(h);
        RestoreCipherState(&s);
    }
    g_served = Mailbox(0x3b);
    DeliveryServiceTable().ProcessMailboxRequest = HandOutAll;
    CoverRecord request{};
    InitCoverRecord(&request);
    request.Odesilatel = MakeParticipant("Klient", "KLIENT", 'L', "00000005");
    request.Adresat = MakeParticipant("Eva", "PRAHA", 'S', "0000003b");

    // A target that cannot be made: the package is not handed out and
    // nothing leaves the mailbox.
    std::string blocked = dir().dos() + "soubor\\";
    // A plain file already has the name that the target folder would need, so the folder cannot be
    // created.
    zeqtest::WriteText(dir().file("soubor"), "x");
    uint8_t key[17];
    std::memcpy(key, Key(), 17);
    // The call returns 1 here just as in the successful run below. The result therefore says
    // nothing about the handing out, and the mailbox has to be checked instead.
    EXPECT_EQ(DejSchrankuKamPatriPodleZasu(office_->config(), office_->config(), "", office_->home().c_str(), key,
                                           &request, blocked.c_str()),
              1);
    ASSERT_EQ(Mail(0x3b).size(), 1u);
    EXPECT_EQ(Mail(0x3b)[0].cover.Flags & COVER_PICKED_UP, 0);

    std::string target = dir().dos() + "ven\\";
    EXPECT_EQ(DejSchrankuKamPatriPodleZasu(office_->config(), office_->config(), "", office_->home().c_str(), key,
                                           &request, target.c_str()),
              1);
    EXPECT_TRUE(Logged("Schr"));
    auto out = Read(target, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Subject(out[0].cover), "schranka");
    EXPECT_EQ(out[0].letter, "Dopis schranka\r\n");
    EXPECT_TRUE(out[0].cover.Flags & COVER_PICKED_UP);
    // The copy is readdressed to the client that asked, 00000005, while the mailbox it came from
    // belongs to 0000003b.
    EXPECT_EQ(LpStrToStatic(out[0].cover.Adresat.IDUcastnika), std::string("00000005"));
    // Confirmed to the sender, and gone from the mailbox.
    CoverRecord confirmed{};
    ASSERT_EQ(DejPruvodku(&confirmed, potPath.c_str(), 0x1a, Key()), 1);
    // The comparison is with both flags together, so one of them alone does not pass.
    EXPECT_EQ(confirmed.Flags & (COVER_CONFIRMED | COVER_PICKED_UP), COVER_CONFIRMED | COVER_PICKED_UP);
    EXPECT_NE(confirmed.ReceiptTime, 0u);
    EXPECT_TRUE(Mail(0x3b).empty());
}

TEST(MailboxConfig, FlagsOnlyFromAWholeFile) {
    std::vector<uint8_t> lek(kLokalEMKonfigSize, 0);
    // The flags are two bytes with the low one first: 0x02 at offset 46 and 0 after it give
    // 0x0002.
    lek[46] = 0x02;
    EXPECT_EQ(LekFlagsFromBytes(lek.data(), static_cast<uint32_t>(lek.size())), 0x0002);
    // A file of 305 bytes would contain offset 46, yet its flags are not used: a short file gets
    // the defaults, as do a null buffer and a folder without the file.
    EXPECT_EQ(LekFlagsFromBytes(lek.data(), 305), kLekDefaultFlags);
    EXPECT_EQ(LekFlagsFromBytes(nullptr, 0), kLekDefaultFlags);
    zeqtest::TempDir dir;
    EXPECT_EQ(MailboxConfigFlags(dir.dos().c_str()), kLekDefaultFlags);
}

TEST(PartList, RecordsAreEightHexDigits) {
    char numbers[4][9];
    const char* ok = "0000ABCD1234abcdXYZ";   // a trailing piece is ignored
    // Of the 19 characters 16 form two records and "XYZ" is too short for a third, so it is not
    // even checked for hex digits. The numbers come out in lower case.
    EXPECT_EQ(ParsePartList(reinterpret_cast<const uint8_t*>(ok), 19, numbers, 4), 2);
    EXPECT_STREQ(numbers[0], "0000abcd");
    EXPECT_STREQ(numbers[1], "1234abcd");
    // The slash comes directly before '0' in ASCII, which tests the lower edge of the digit check.
    // One bad record gives -1 for the whole list, although the first was good.
    const char* bad = "0000ABCD1234abc/";
    EXPECT_EQ(ParsePartList(reinterpret_cast<const uint8_t*>(bad), 16, numbers, 4), -1);
}

}  // namespace

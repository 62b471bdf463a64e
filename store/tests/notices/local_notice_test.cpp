// Local notices in a configured test office: where they land, their cover
// record read back by the consignment readers, their letter deciphered and
// compared with the text Python's codecs give in the mail code page (852).
#include <gtest/gtest.h>

#include "platform/dos_path.h"
#include "platform/file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/cipher/cipher_file.h"
#include "store/consign/consignment.h"
#include "store/notices/local_notice.h"
#include "store/notices/work_folder.h"
#include "store/util/log.h"
#include "store/util/text.h"
#include "store/util/win_text.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

using zeqtest::MakeParticipant;
using zeqtest::OfficeTree;

// These texts are in Windows-1250, while letters are written in code page 852, so the comparisons
// below also cover the conversion between the two.
constexpr WinText kTitle("Odložení zásilky");
constexpr WinText kLine1("Byla odložena, protože ji nebylo možné odeslat.");
constexpr WinText kLine2("Příliš mnoho pokusů.");

// The first byte of a text field is its length; the bytes after the text are not looked at.
std::string Text(const uint8_t* field) { return std::string(reinterpret_cast<const char*>(field + 1), field[0]); }

zeqtest::OfficeConfigOptions Options() {
    zeqtest::OfficeConfigOptions o;
    o.name = "PRAHA";
    o.fileCipherMode = 2;
    // Pairs of user number and rights. Only 2A and 05 have both bits of 0x4001; 07 and 09 have one
    // bit each, so the broadcast test can tell a check of both bits from a check of either.
    o.users = {{0x1A, 0x0001}, {0x2A, 0x4001}, {0x05, 0x4001}, {0x07, 0x0001}, {0x09, 0x4000}};
    return o;
}

// The letter as Python writes the given lines in code page 852; "{time}" in
// a line stands for the packed DOS time, unpacked by Python.
std::string ExpectedLetter(const std::vector<std::string>& utf8Lines, uint32_t created) {
    // The date is in the upper 16 bits and the time in the lower; seconds are dropped. For example
    // 0x586548E0 has the date 0x5865 (year 44, month 3, day 5) and the time 0x48E0 (9 hours, 7
    // minutes), which gives "5.3.2024 9:07".
    std::vector<std::string> argv = {
        zeqtest::kPython, "-c",
        "import sys\n"
        "t=int(sys.argv[1]); d,h=t>>16,t&0xFFFF\n"
        "s='%d.%d.%d %d:%02d'%(d&31,(d>>5)&15,1980+(d>>9),h>>11,(h>>5)&63)\n"
        "out=''.join(l.replace('{time}',s)+'\\r\\n' for l in sys.argv[2:])\n"
        "sys.stdout.buffer.write(out.encode('cp852'))\n",
        std::to_string(created)};
    // The script takes the time as its first argument and every later one as a line, so the lines
    // must come last.
    argv.insert(argv.end(), utf8Lines.begin(), utf8Lines.end());
    zeqtest::RunResult r = zeqtest::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Each test gets its own office and work folder. A typical test makes the cover of a consignment
// with About, sends a notice about it and reads the result back with ReadNotice, which needs the
// mailbox and the key number of the user expected to receive it.
class LocalNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string work = dir.path() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        // The work folder is a global setting, so the old one is kept for TearDown.
        savedWork = WorkFolder;
        ASSERT_EQ(SetWorkFolder((dir.dos() + "work").c_str()), 1);
        // The mailbox of the service account that Addressing uses; a notice is not written to a
        // mailbox folder that is missing.
        ASSERT_EQ(mkdir(OfficeTree::Linux(office.tree().mailboxes + "s0000012").c_str(), 0755), 0);
    }
    void TearDown() override {
        // Checked after every test, so the failing paths must remove their temporary files as well
        // as the successful ones.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/work")) << "temporary files left";
        SetWorkFolder(savedWork.c_str());
    }

    zeqtest::LogCapture capture{0xFFFF};
    std::vector<std::string>& logLines = capture.lines();

    // The cover of a consignment the notice is about.
    CoverRecord About(const ParticipantRecord& sender) {
        // Only the sender is set. The addressee is the builder's default, which appears in the
        // expected letter as Adresat@BRNO with the id 0000003b.
        zeqtest::ConsignmentSpec s;
        s.sender = sender;
        return office.AddConsignment(s).cover;
    }

    // The notices (base names) in a mailbox folder.
    std::vector<std::string> Notices(const std::string& mailboxDos) {
        std::vector<std::string> names;
        std::string linux = OfficeTree::Linux(mailboxDos);
        // A missing folder counts as one without notices; the iterator would throw on it.
        if (!std::filesystem::exists(linux)) return names;
        for (const auto& e : std::filesystem::directory_iterator(linux))
            if (e.path().extension() == ".zas") names.push_back(e.path().stem().string());
        // A directory is listed in no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Counts every entry, folders too, so the obstacle folders made by the refusal tests are
    // included. The mailbox must exist.
    size_t FileCount(const std::string& mailboxDos) {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(OfficeTree::Linux(mailboxDos))) {
            (void)e;
            ++n;
        }
        return n;
    }

    std::string ReadLetter(const std::string& path, int32_t keyNumber) {
        // The key comes from the office's key field and the number of the mailbox's user, the same
        // pair that ReadNotice hands to DejPruvodku. It is set before the file is opened.
        SetCipherKeySet0(PostOfficeKeyField(office.config()), keyNumber);
        int32_t h = OpenCipherFile(0, static_cast<uint8_t>(office.config()->Record.FileCipherMode), path.c_str(),
                                   kCipherOpenRead);
        EXPECT_GE(h, 0) << path;
        if (h < 0) return "";
        std::string out;
        char buf[512];
        // Zero or a negative result ends the reading, so a read error shows up as a letter that is
        // too short.
        int32_t got;
        while ((got = ReadCipherFile(h, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
        CloseCipherFile(h);
        return out;
    }

    // The one notice in a mailbox: its cover read back by DejPruvodku.
    CoverRecord ReadNotice(const std::string& mailboxDos, int32_t keyNumber, std::string* letter) {
        std::vector<std::string> names = Notices(mailboxDos);
        // More than one notice is a failure too, so tests that send several times into one mailbox
        // empty it in between.
        EXPECT_EQ(names.size(), 1u) << mailboxDos;
        CoverRecord c{};
        // Without exactly one notice a zeroed cover is returned, so the caller's checks fail
        // without an index into an empty list.
        if (names.size() != 1) return c;
        std::string base = mailboxDos + names[0];
        EXPECT_EQ(DejPruvodku(&c, (base + ".zas").c_str(), keyNumber, PostOfficeKeyField(office.config())), 1);
        // The base name of both files is the consignment number, so cover and file name must
        // agree.
        EXPECT_EQ(ConsignmentNumberText(&c), names[0]);
        if (letter) {
            *letter = ReadLetter(base + ".dop", keyNumber);
            // LetterSize takes the base name without an extension and must give the deciphered
            // length.
            EXPECT_EQ(LetterSize(c.CipherMode, keyNumber, base.c_str()), letter->size());
        }
        return c;
    }

    // The first four bytes of the file hold the last number given out. The value is only read, not
    // reserved, so call this right before the send it predicts: a stored 0x1F gives 0x20, and the
    // files are then named 00000020.
    uint32_t NextNumber() {
        auto b = zeqtest::ReadBytes(OfficeTree::Linux(office.tree().postOffice + "mzeq.lzs"));
        uint32_t v = 0;
        std::memcpy(&v, b.data(), 4);
        return v + 1;
    }

    // Declared before the office, which is built inside it and so must be destroyed first.
    zeqtest::TempDir dir{"zeq-notice"};
    zeqtest::ConfiguredOffice office{dir, Options()};
    std::string savedWork;
};

TEST_F(LocalNoticeTest, NoticeToTheSenderIsAConsignmentInItsMailbox) {
    // The sender's name is a stored text in the mail code page ("Novák").
    CoverRecord about = About(MakeParticipant("Jan Nov\xA0k", "PRAHA", 'G', "0000001a", "777123456"));
    // Sending works through these globals, and the caller must find them as they were.
    PostOfficeConfig* before = PostOfficeCfg;
    uint8_t readMode = CipherReadMode, writeMode = CipherWriteMode;
    EXPECT_EQ(SendLocalNotice(office.config(), &about, kLine1.c_str(), kTitle.c_str(), kLine2.c_str(), 0, 0), 1);
    EXPECT_EQ(PostOfficeCfg, before);
    EXPECT_EQ(CipherReadMode, readMode);
    EXPECT_EQ(CipherWriteMode, writeMode);

    std::string letter;
    CoverRecord c = ReadNotice(office.tree().Mailbox(0x1A), 0x1A, &letter);
    // The notice comes from the program, not from a user: it has a name and the office, but no id.
    EXPECT_EQ(Text(c.Odesilatel.JmenoUcastnika), "GZEQ");
    EXPECT_EQ(Text(c.Odesilatel.JmenoPosty), "PRAHA");
    EXPECT_EQ(c.Odesilatel.Kind, 'G');
    EXPECT_EQ(Text(c.Odesilatel.IDUcastnika), "");
    EXPECT_EQ(Text(c.Adresat.JmenoUcastnika), "Jan Nov\xA0k");
    EXPECT_EQ(Text(c.Adresat.IDUcastnika), "0000001a");
    EXPECT_EQ(Text(c.Adresat.JmenoPosty), "PRAHA");
    EXPECT_EQ(c.Adresat.Kind, 'V');
    EXPECT_EQ(Text(c.Adresat.TelefonniCislo), "777123456");
    EXPECT_EQ(+c.Flags, COVER_LETTER);
    EXPECT_EQ(+c.AttachmentCount, 0u);
    EXPECT_EQ(c.Attempts, 0);
    EXPECT_EQ(c.CipherMode, 2);
    EXPECT_EQ(+c.End, kNeverTime);
    EXPECT_NE(+c.Number, +about.Number);
    // The title is 16 characters, one byte each in code page 852; the cut drops the line end that
    // ExpectedLetter adds.
    EXPECT_EQ(Text(c.Subject), ExpectedLetter({"Odložení zásilky"}, 0).substr(0, 16));

    // The letter has a heading, the subject, both participants of the original consignment with
    // their ids, its time of creation and the two given lines. The time is that of the original,
    // not of the notice. The sender's name is already in code page 852, so it must pass through
    // unconverted, unlike the title and the lines.
    EXPECT_EQ(letter, ExpectedLetter({"Zásilka", "Věc : Odložení zásilky", "od : Jan Novák@PRAHA", " ID : 0000001a",
                                      "Pro : Adresat@BRNO", " ID : 0000003b", " Ze : {time}",
                                      "Byla odložena, protože ji nebylo možné odeslat.", "Příliš mnoho pokusů."},
                                     about.Created));
    bool logged = false;
    for (const std::string& l : logLines) logged = logged || l.find("Po sendfile.\n") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Shows which fields of the cover change the letter. The short form has only the time and the two
// lines. The delivery report flag changes the heading, and the addressee kinds F and Z put FAX or
// ZMODEM in place of the office name BRNO.
TEST_F(LocalNoticeTest, LetterForms) {
    ParticipantRecord sender = MakeParticipant("Petr", "PRAHA", 'G', "0000001A");
    const struct {
        const char* what;
        int timeOnly;
        uint16_t flags2;
        char addresseeKind;
        bool fourth;
        const char* line2;
        std::vector<std::string> expected;
    } rows[] = {
        {"short form", 1, 0, 'G', false, "", {"Čas{time}", "Byla odložena, protože ji nebylo možné odeslat.", " "}},
        {"delivery report to a fax", 0, COVER2_DELIVERY_REPORT, 'F', false, "x",
         {"Doručenka", "Věc : Odložení zásilky", "od : Petr@PRAHA", " ID : 0000001A", "Pro : Adresat@FAX",
          " ID : 0000003b", " Ze : {time}", "Byla odložena, protože ji nebylo možné odeslat.", "x"}},
        {"zmodem with a fourth participant", 0, 0, 'Z', true, "x",
         {"Zásilka", "Věc : Odložení zásilky", "od : Vzdálený@VIDEN", " ID : 000000FF",
          "Lokální adresa : Petr@PRAHA", " ID : 0000001A", "Pro : Adresat@ZMODEM", " ID : 0000003b",
          " Ze : {time}", "Byla odložena, protože ji nebylo možné odeslat.", "x"}},
    };
    for (const auto& r : rows) {
        zeqtest::ConsignmentSpec s;
        s.sender = sender;
        s.addressee = MakeParticipant("Adresat", "BRNO", r.addresseeKind, "0000003b");
        s.flags2 = r.flags2;
        CoverRecord about = office.AddConsignment(s).cover;
        // Set only in the cover held in memory. The fourth participant then appears as the sender
        // and the real sender as the local address, but the notice still goes to the real sender's
        // mailbox, 1A.
        if (r.fourth) about.Fourth = MakeParticipant("Vzd\xA0len\xEC", "VIDEN", 'G', "000000FF");
        ASSERT_EQ(SendLocalNotice(office.config(), &about, kLine1.c_str(), kTitle.c_str(), r.line2, r.timeOnly, 0), 1)
            << r.what;
        std::string letter;
        ReadNotice(office.tree().Mailbox(0x1A), 0x1A, &letter);
        EXPECT_EQ(letter, ExpectedLetter(r.expected, about.Created)) << r.what;
        // ReadNotice accepts one notice only, so each row must start with an empty mailbox.
        std::filesystem::remove_all(OfficeTree::Linux(office.tree().Mailbox(0x1A)));
        std::filesystem::create_directory(OfficeTree::Linux(office.tree().Mailbox(0x1A)));
    }
}

// The sender gets the notice only if it belongs to this office, compared without regard to case,
// and has an id. A foreign sender is replaced by the given user number, or by the owner if that is
// 0. A sender of this office without an id goes to the owner even when a user number is given.
TEST_F(LocalNoticeTest, Addressing) {
    const std::string owner = office.tree().ownerMailbox;
    const struct {
        const char* what;
        ParticipantRecord sender;
        uint32_t user;
        std::string mailbox;
        // The letter is enciphered for whoever receives it, so the key number follows the mailbox:
        // 1 for the owner, 0x2A for user 2A.
        int32_t key;
        const char* name;
        const char* id;
        // The default holds for all rows but one: the notice keeps the sender's own spelling, so
        // "praha" stays in lower case.
        const char* office = "PRAHA";
    } rows[] = {
        {"foreign sender", MakeParticipant("Cizi", "BRNO", 'G', "0000001A"), 0, owner, 1, "SUPERVISOR", "00000001"},
        {"sender without id", MakeParticipant("Nikdo", "PRAHA", 'G', ""), 0, owner, 1, "SUPERVISOR", "00000001"},
        {"without id, with a user number", MakeParticipant("Nikdo", "PRAHA", 'G', ""), 0x2A, owner, 1,
         "SUPERVISOR", "00000001"},
        {"user number", MakeParticipant("Cizi", "BRNO", 'G', "0000001A"), 0x2A, office.tree().Mailbox(0x2A), 0x2A,
         "ADMIN", "0000002A"},
        {"office name in another case", MakeParticipant("Jan", "praha", 'G', "0000001A"), 0,
         office.tree().Mailbox(0x1A), 0x1A, "Jan", "0000001A", "praha"},
        {"service account", MakeParticipant("Klient", "PRAHA", 'S', "S0000012"), 0,
         office.tree().mailboxes + "s0000012\\", static_cast<int32_t>(HexToNumber("S0000012")), "Klient",
         "S0000012"},
    };
    for (const auto& r : rows) {
        CoverRecord about = About(r.sender);
        ASSERT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, r.user), 1) << r.what;
        CoverRecord c = ReadNotice(r.mailbox, r.key, nullptr);
        EXPECT_EQ(Text(c.Adresat.JmenoUcastnika), r.name) << r.what;
        EXPECT_EQ(Text(c.Adresat.IDUcastnika), r.id) << r.what;
        EXPECT_EQ(Text(c.Adresat.JmenoPosty), r.office) << r.what;
        std::filesystem::remove_all(OfficeTree::Linux(r.mailbox));
        std::filesystem::create_directory(OfficeTree::Linux(r.mailbox));
    }
}

TEST_F(LocalNoticeTest, NoMailboxNoNotice) {
    // The id becomes the name of a folder below the mail folder, so one with dots or separators
    // could lead elsewhere. Such an id gives 0.
    const struct {
        const char* what;
        const char* id;
    } rows[] = {
        {"no such mailbox", "0000004D"},
        {"id climbing out of the office", ".."},
        {"id with a separator", "a\\..\\b"},
        {"id with a slash", "../gate"},
    };
    for (const auto& r : rows) {
        CoverRecord about = About(MakeParticipant("X", "PRAHA", 'G', r.id));
        EXPECT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, 0), 0) << r.what;
    }
    // A bad id is not treated like an empty one: the notice does not fall back to the owner.
    EXPECT_TRUE(Notices(office.tree().ownerMailbox).empty());
    EXPECT_TRUE(Notices(office.tree().gate).empty());
    EXPECT_TRUE(Notices(office.tree().postOffice).empty());

    // A mail folder with no room left for a mailbox below it gives no
    // notice, rather than one below the current folder.
    char saved[sizeof office.config()->PostovniAdresar];
    // The configuration is shared by the rest of the test, so the real mail folder is kept and put
    // back below.
    std::memcpy(saved, office.config()->PostovniAdresar, sizeof saved);
    // Padded to at least 127 characters, so that no mailbox name fits behind it.
    std::string deep = office.home();
    while (deep.size() < 127) deep += "x";
    std::strcpy(office.config()->PostovniAdresar, deep.c_str());
    zeqtest::TempDir elsewhere("cwd");
    std::string cwd = plat::CurrentDosFolder();
    ASSERT_TRUE(plat::SetCurrentFolder(elsewhere.dos()));
    // A folder with the name of the mailbox waits in the current folder: if the path were cut down
    // to the bare id, the notice would land here and be found below.
    ASSERT_EQ(plat::MakeFolder(elsewhere.dos() + "00000001"), 0);
    CoverRecord about = About(MakeParticipant("X", "PRAHA", 'G', "00000001"));
    EXPECT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, 0), 0);
    ASSERT_TRUE(plat::SetCurrentFolder(cwd));
    std::memcpy(office.config()->PostovniAdresar, saved, sizeof saved);
    EXPECT_TRUE(Notices(elsewhere.dos() + "00000001\\").empty());
    EXPECT_TRUE(Notices(office.tree().ownerMailbox).empty());
}

// The addressee's mailbox cannot take the letter: the notice goes to the
// owner, its letter enciphered anew with the owner's key.
TEST_F(LocalNoticeTest, LetterRefusedByTheMailboxGoesToTheOwner) {
    CoverRecord about = About(MakeParticipant("Jan", "PRAHA", 'G', "0000001A"));
    // The number of the coming notice is worked out in advance, because the obstacle must carry
    // the exact name of its letter.
    char next[16];
    std::snprintf(next, sizeof next, "%08lx", static_cast<unsigned long>(NextNumber()));
    // A folder with the letter's name cannot be overwritten by a file, so the copy of the letter
    // fails while the mailbox itself exists.
    ASSERT_EQ(mkdir(OfficeTree::Linux(office.tree().Mailbox(0x1A) + next + ".dop").c_str(), 0755), 0);
    ASSERT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, 0), 1);
    std::string letter;
    CoverRecord c = ReadNotice(office.tree().ownerMailbox, 1, &letter);
    // The notice keeps its number when it moves to the owner; only the addressee and the key
    // change.
    EXPECT_EQ(ConsignmentNumberText(&c), std::string(next));
    EXPECT_EQ(Text(c.Adresat.JmenoUcastnika), "SUPERVISOR");
    EXPECT_EQ(Text(c.Adresat.IDUcastnika), "00000001");
    EXPECT_EQ(letter.substr(0, 9), "Z\xA0silka\r\n");
    EXPECT_EQ(FileCount(office.tree().Mailbox(0x1A)), 1u);   // only the obstacle

    // The owner's own mailbox refusing the letter: nothing is delivered.
    std::filesystem::remove_all(OfficeTree::Linux(office.tree().ownerMailbox));
    // Removes the notice delivered above, so the count at the end sees the new obstacle alone.
    std::filesystem::create_directory(OfficeTree::Linux(office.tree().ownerMailbox));
    CoverRecord foreign = About(MakeParticipant("Cizi", "BRNO", 'G', "0000001A"));
    std::snprintf(next, sizeof next, "%08lx", static_cast<unsigned long>(NextNumber()));
    ASSERT_EQ(mkdir(OfficeTree::Linux(office.tree().ownerMailbox + next + ".dop").c_str(), 0755), 0);
    // The owner is the last resort: when its mailbox fails as well, the result is 0.
    EXPECT_EQ(SendLocalNotice(office.config(), &foreign, "a", kTitle.c_str(), "b", 0, 0), 0);
    EXPECT_EQ(FileCount(office.tree().ownerMailbox), 1u);
}

// The cover record cannot be copied: the letter is taken back out and the
// notice reported as not written.
TEST_F(LocalNoticeTest, CoverRefusedByTheMailboxLeavesNothing) {
    CoverRecord about = About(MakeParticipant("Jan", "PRAHA", 'G', "0000001A"));
    char next[16];
    std::snprintf(next, sizeof next, "%08lx", static_cast<unsigned long>(NextNumber()));
    // This time the cover's name is blocked and the letter's is free, so the letter can be copied
    // before the failure. A letter left without its cover would be a stray file in the mailbox.
    ASSERT_EQ(mkdir(OfficeTree::Linux(office.tree().Mailbox(0x1A) + next + ".zas").c_str(), 0755), 0);
    EXPECT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, 0), 0);
    EXPECT_FALSE(zeqtest::Exists(OfficeTree::Linux(office.tree().Mailbox(0x1A) + next + ".dop")));
}

TEST_F(LocalNoticeTest, WorkFolderMissing) {
    // A folder that does not exist is accepted here; the failure comes only when the notice is
    // sent.
    ASSERT_EQ(SetWorkFolder((dir.dos() + "nowhere").c_str()), 1);
    CoverRecord about = About(MakeParticipant("Jan", "PRAHA", 'G', "0000001A"));
    EXPECT_EQ(SendLocalNotice(office.config(), &about, "a", kTitle.c_str(), "b", 0, 0), 0);
    EXPECT_TRUE(Notices(office.tree().Mailbox(0x1A)).empty());
    SetWorkFolder((dir.dos() + "work").c_str());
}

TEST_F(LocalNoticeTest, BroadcastToOwnerAndAdministrators) {
    // Rights: 1A 0x0001, 2A 0x4001, 05 0x4001, 07 0x0001, 09 0x4000.
    uint32_t* users = nullptr;
    int count = 0;
    ASSERT_EQ(LoadRightsTable(&users, &count), 1);
    // The owner comes first, then the administrators in the order of the configuration, not sorted
    // by number.
    EXPECT_EQ(std::vector<uint32_t>(users, users + count), (std::vector<uint32_t>{1, 0x2A, 5}));
    // The table is allocated by LoadRightsTable and belongs to the caller.
    std::free(users);

    CoverRecord zeroed{};
    // The short form needs nothing from the sender, so even a zeroed cover is enough.
    EXPECT_EQ(SendLocalNoticeToAll(office.config(), &zeroed, "Chyba spojeni", kTitle.c_str(), "", 1), 1);
    for (uint32_t u : {1u, 0x2Au, 5u}) {
        std::string letter;
        CoverRecord c = ReadNotice(office.tree().Mailbox(u), static_cast<int32_t>(u), &letter);
        // Every recipient of a broadcast is addressed as ADMIN, the owner included, while a single
        // notice that falls back to the owner names SUPERVISOR.
        EXPECT_EQ(Text(c.Adresat.JmenoUcastnika), "ADMIN") << u;
        EXPECT_EQ(letter.substr(letter.size() - 17), "Chyba spojeni\r\n\r\n") << u;
    }
    for (uint32_t u : {0x1Au, 7u, 9u}) EXPECT_TRUE(Notices(office.tree().Mailbox(u)).empty()) << u;

    // Without the short form a cover whose sender id reads as 0 notifies nobody.
    std::filesystem::remove_all(OfficeTree::Linux(office.tree().Mailbox(5)));
    // Mailbox 5 is emptied before each further send and speaks for the others, which still hold
    // their first notice.
    std::filesystem::create_directory(OfficeTree::Linux(office.tree().Mailbox(5)));
    // The result is 1 although nobody was notified, so it does not tell whether anything was
    // delivered.
    EXPECT_EQ(SendLocalNoticeToAll(office.config(), &zeroed, "a", kTitle.c_str(), "b", 0), 1);
    EXPECT_TRUE(Notices(office.tree().Mailbox(5)).empty());
    // A sender's cover: each administrator gets the full form.
    CoverRecord about = About(MakeParticipant("Jan", "PRAHA", 'G', "0000001A"));
    EXPECT_EQ(SendLocalNoticeToAll(office.config(), &about, "a", kTitle.c_str(), "b", 0), 1);
    EXPECT_EQ(Notices(office.tree().Mailbox(5)).size(), 1u);

    // An unreadable configuration file: no notice at all.
    plat::RemoveFile(office.tree().postOffice + "mzeq.emi");
    EXPECT_EQ(LoadRightsTable(&users, &count), 0);
    std::filesystem::remove_all(OfficeTree::Linux(office.tree().Mailbox(5)));
    std::filesystem::create_directory(OfficeTree::Linux(office.tree().Mailbox(5)));
    // Still 1, even though the list of recipients could not be read.
    EXPECT_EQ(SendLocalNoticeToAll(office.config(), &about, "a", kTitle.c_str(), "b", 0), 1);
    EXPECT_TRUE(Notices(office.tree().Mailbox(5)).empty());
}

class CopyToMailboxTest : public ::testing::Test {
protected:
    zeqtest::TempDir dir{"zeq-copy"};
};

TEST_F(CopyToMailboxTest, PlainCopyKeepsTheTime) {
    // A zero byte, 0xFF and a line end would each show a copy that treats the data as text.
    std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 'a', '\r', '\n'};
    zeqtest::WriteBytes(dir.file("a.dop"), bytes);
    // The second time is the one of modification, checked below. Its odd second would be lost in a
    // packed DOS time, which counts in steps of two.
    ASSERT_EQ(plat::SetFileTimes(dir.dos() + "a.dop", 1400000000, 1300000001), 0);
    // Set to another value first, so the checks below show that a plain copy itself switches both
    // modes to 255.
    CipherReadMode = CipherWriteMode = 2;
    std::string s = dir.dos() + "a.dop", t = dir.dos() + "b.dop";
    EXPECT_EQ(CopyToMailbox(s.c_str(), t.c_str(), s.c_str(), t.c_str(), 0), 0);
    EXPECT_EQ(CipherReadMode, 255);
    EXPECT_EQ(CipherWriteMode, 255);
    EXPECT_EQ(zeqtest::ReadBytes(dir.file("b.dop")), bytes);
    plat::FileStat st;
    ASSERT_EQ(plat::StatPath(t, st), 0);
    EXPECT_EQ(st.mtime, 1300000001);
    // The modes are global and the copy leaves them changed, so they are set for the tests that
    // follow.
    CipherReadMode = CipherWriteMode = 1;
}

TEST_F(CopyToMailboxTest, LockFilesAndSelfCopies) {
    zeqtest::WriteText(dir.file("USER.LCK"), "busy");
    zeqtest::WriteText(dir.file("x.dop"), "letter");
    std::string lck = dir.dos() + "USER.LCK", target = dir.dos() + "copy";
    // A lock file is skipped, yet the result is 0 as for a finished copy; only the missing target
    // shows the difference.
    EXPECT_EQ(CopyToMailbox(lck.c_str(), target.c_str(), lck.c_str(), target.c_str(), 0), 0);
    EXPECT_FALSE(zeqtest::Exists(dir.file("copy")));

    // Onto itself, also through another spelling of the name: refused, kept.
    std::string x = dir.dos() + "x.dop";
    // The same file under its own name, in upper case and through the current folder. Comparing
    // the names as plain text would miss the last two, and opening the target for writing could
    // then empty the source.
    for (const std::string& t : {x, dir.dos() + "X.DOP", dir.dos() + ".\\x.dop"}) {
        EXPECT_EQ(CopyToMailbox(x.c_str(), t.c_str(), x.c_str(), t.c_str(), 0), 2) << t;
        EXPECT_EQ(zeqtest::ReadText(dir.file("x.dop")), "letter");
    }
    CipherReadMode = CipherWriteMode = 1;
}

}  // namespace

// The ".gin"/".gou"/".gid" records against the independent Python writer
// and reader, this office's own records, and damaged files.
#include "conninfo_fixture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include "platform/file.h"

namespace {

using namespace conninfotest;

// Checks the office records in both directions: files from the Python writer are read through
// CtiGINOUFile and CtiGIDFile, and records from BuildConnectionInfo or CreateOfficeInfoFiles are
// written and then parsed by the Python reader, so a layout error shared by writing and reading
// cannot hide itself. Later cases disturb the surroundings instead, with a file size limit, two
// writer processes, leftover temporary files, short files and folders in place of files. Each case
// runs in its own temporary office, whose blocks hold the values set by OfficeOptions.
std::string Lp(const uint8_t* f) { return std::string(reinterpret_cast<const char*>(f + 1), f[0]); }

class ConnInfoRecords : public ::testing::Test {
protected:
    // Declared before office_, which is built inside this folder; members are destroyed in reverse
    // order, so the office goes first.
    zeqtest::TempDir dir_{"zeq-conninfo"};
    zeqtest::ConfiguredOffice office_{dir_, OfficeOptions()};
    std::string Gate(const std::string& name) const { return zeqtest::OfficeTree::Linux(office_.tree().gate + name); }
};

TEST_F(ConnInfoRecords, PythonWrittenRecordsReadFieldForField) {
    // Seeds 11 and 12 are not used by any block of the office, so a schedule taken from the
    // configuration instead of the file would not match.
    std::vector<uint8_t> a = Pattern(11), b = Pattern(12);
    WriteWithPython({
        FileSpec(Gate("brno.gin"), "info",
                 "\"gid_only\": 0, \"version\": \"2.00\", \"name\": \"brno\", \"second_name\": \"Posta Brno\", "
                 "\"kind\": 5, \"phones\": [\"420-5-111\", \"\", \"420-5-333\"], \"addresses\": [\"2302999\"], "
                 "\"answer\": \"" + HexOf(a) + "\", \"call\": \"" + HexOf(b) + "\", \"flags\": 41234, "
                 "\"send_limit\": -1, \"receive_limit\": 123456789, \"transit\": \"OLOMOUC\", \"text2\": \"ABCDEFGH\", "
                 "\"min_pocet\": 7, \"normal_wait\": 65535, \"low_wait\": 300, \"text3\": \"dvacet znaku textu..\", "
                 "\"word1461\": 513"),
        FileSpec(Gate("brno.gid"), "gid",
                 "\"kind\": 6, \"phones\": [\"111\", \"222\", \"\", \"\", \"\", \"\", \"\", \"888\"], "
                 "\"list_name\": \"SEZNAM1\", \"text\": \"text z gid\", \"lan\": \"L:\\\\RELAY\\\\\", \"retry\": 25, "
                 "\"reverse\": 1, \"isdn\": [\"5551\", \"5552\"], \"tcp_host\": \"mail.example.cz\", "
                 "\"tcp_port\": \"7000\""),
    });

    // Upper-case names find the lower-case files.
    Owned<ConnectionInfo> gin(CtiGINOUFile("BRNO.GIN", 1));
    ASSERT_TRUE(gin);
    // The unary plus hands EXPECT_EQ a promoted copy instead of a reference to the field inside
    // the record.
    EXPECT_EQ(+gin->GidOnly, 0);
    EXPECT_STREQ(gin->Version, "2.00");
    EXPECT_STREQ(gin->Name, "brno");
    // The record mixes two text forms: Name and the entries compare as NUL-terminated strings,
    // while SecondName, TransitOffice and the MinimalText fields start with a length byte and go
    // through Lp.
    EXPECT_EQ(Lp(gin->SecondName), "Posta Brno");
    EXPECT_EQ(+gin->Kind, 5);
    EXPECT_STREQ(gin->PhoneEntries[0], "420-5-111");
    // An empty entry keeps its place, so the third number stays at index 2 instead of moving up.
    EXPECT_STREQ(gin->PhoneEntries[1], "");
    EXPECT_STREQ(gin->PhoneEntries[2], "420-5-333");
    EXPECT_STREQ(gin->AddressEntries[0], "2302999");
    EXPECT_EQ(Bytes(gin->AnswerSchedule, kWeekScheduleSize), a);
    EXPECT_EQ(Bytes(gin->CallSchedule, kWeekScheduleSize), b);
    // 41234 is above 32767, so reading the word as signed would give a negative number; 65535 in
    // NormalWait checks the same.
    EXPECT_EQ(+gin->Flags, 41234);
    EXPECT_EQ(+gin->SendLimit, -1);
    EXPECT_EQ(+gin->ReceiveLimit, 123456789);
    EXPECT_EQ(Lp(gin->TransitOffice), "OLOMOUC");
    EXPECT_EQ(Lp(gin->MinimalText2), "ABCDEFGH");
    EXPECT_EQ(+gin->MinPocet, 7);
    EXPECT_EQ(+gin->NormalWait, 65535);
    EXPECT_EQ(+gin->LowWait, 300);
    EXPECT_EQ(Lp(gin->MinimalText3), "dvacet znaku textu..");
    // 513 is 0x0201; with its two bytes swapped it would read as 258.
    EXPECT_EQ(+gin->Word1461, 513);

    // CtiGIDFile takes the office name without an extension and, like the call above, finds the
    // lower-case file from a name in other case.
    Owned<GidRecord> gid(CtiGIDFile("Brno", 1));
    ASSERT_TRUE(gid);
    EXPECT_EQ(+gid->Kind, 6);
    EXPECT_EQ(Lp(gid->PhoneEntries[0]), "111");
    EXPECT_EQ(Lp(gid->PhoneEntries[7]), "888");
    EXPECT_EQ(Lp(gid->ListName), "SEZNAM1");
    EXPECT_EQ(Lp(gid->Text), "text z gid");
    // The backslashes were doubled once for JSON and once more for C++ in the input; the record
    // holds single ones.
    EXPECT_EQ(Lp(gid->LanEntry), "L:\\RELAY\\");
    EXPECT_EQ(+gid->RetryMinutes, 25);
    EXPECT_EQ(+gid->ReverseCharge, 1);
    EXPECT_EQ(Lp(gid->IsdnEntries[1]), "5552");
    EXPECT_EQ(Lp(gid->TcpHost), "mail.example.cz");
    EXPECT_EQ(Lp(gid->TcpPort), "7000");
}

// This office's records for each kind: the block by kind and alternative,
// its own numbers, written and read back by the Python reader.
TEST_F(ConnInfoRecords, OwnRecordsByKindWrittenAndParsedByPython) {
    // Alternative 1 replaces the block for kinds 0 and 1 by kAlternative, but kind 3 is expected
    // to keep kX25Lan even then. Kinds 4 and 6 have no block of their own, and kind 5 joins two.
    struct Case {
        int alternative;
        uint16_t kind;
        const BlockValues* block;   // null: zero block; kind 5: merged below
    } cases[] = {
        {0, 0, &kTelephone}, {1, 0, &kAlternative}, {0, 1, &kIsdn}, {1, 1, &kAlternative},
        {0, 2, &kX25Lan},    {1, 3, &kX25Lan},     {0, 5, nullptr}, {0, 6, nullptr},
        {0, 4, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "alternative " << k.alternative << " kind " << k.kind);
        Owned<ConnectionInfo> r(BuildConnectionInfo(k.alternative, k.kind));
        ASSERT_TRUE(r);
        // The mixed-case file name decides two things checked below: the file is found as
        // "ostrava.gou", and the name field inside the record becomes "ostrava" in place of this
        // office's own name.
        ASSERT_EQ(WriteConnectionInfo("Ostrava.GOU", r.get()), 1);
        std::map<std::string, std::string> f = ReadWithPython(Gate("ostrava.gou"));
        // ASSERT, since the fields read from a record of another size would tell nothing.
        ASSERT_EQ(f["size"], "1639");
        EXPECT_EQ(f["gid_only"], "0");
        EXPECT_EQ(f["version"], "2.00");
        EXPECT_EQ(f["name"], "ostrava");
        EXPECT_EQ(f["name_bytes"], "6f737472617661" "0000");   // no left-overs of "PRAHA"
        EXPECT_EQ(f["second_name"], "Hlavni posta Praha, prijem a odesilani");
        EXPECT_EQ(f["kind"], std::to_string(k.kind));
        EXPECT_EQ(f["word1461"], "0");
        EXPECT_EQ(f["other_nonzero"], "");
        EXPECT_EQ(f["transit"], "");
        // A record of kind 4 carries neither own numbers nor block values, so the checks that
        // follow do not apply to it. Kind 6 differs: it has the numbers, but a zero block.
        if (k.kind == 4) {
            EXPECT_EQ(f["phones[0]"], "");
            EXPECT_EQ(f["answer"], HexOf(std::vector<uint8_t>(336, 0)));
            EXPECT_EQ(f["min_pocet"], "0");
            continue;
        }
        // Country code, area code, number and extension are joined by hyphens, without the blank
        // and tab that end the configured extension "89 \t". The second number has no extension
        // and so no last hyphen.
        EXPECT_EQ(f["phones[0]"], "420-2-1234567-89");
        EXPECT_EQ(f["phones[1]"], "420-2-7654321");
        EXPECT_EQ(f["phones[2]"], "");
        // The two X.25 parts are joined without a hyphen: "2302" and "123456".
        EXPECT_EQ(f["addresses[0]"], "2302123456");
        EXPECT_EQ(f["addresses[1]"], "");
        if (k.block) {
            const BlockValues& v = *k.block;
            EXPECT_EQ(f["answer"], HexOf(Pattern(v.seedAnswer)));
            EXPECT_EQ(f["call"], HexOf(Pattern(v.seedCall)));
            EXPECT_EQ(f["flags"], std::to_string(v.flags));
            EXPECT_EQ(f["send_limit"], std::to_string(v.sendLimit));
            EXPECT_EQ(f["receive_limit"], std::to_string(v.receiveLimit));
            EXPECT_EQ(f["min_pocet"], std::to_string(v.minPocet));
            EXPECT_EQ(f["normal_wait"], std::to_string(v.normalWait));
            EXPECT_EQ(f["low_wait"], std::to_string(v.lowWait));
        } else if (k.kind == 5) {
            // Both blocks must allow: AND of flags and half-hours, the
            // smaller limits and count, the longer waits.
            EXPECT_EQ(f["answer"], HexOf(Both(Pattern(kTelephone.seedAnswer), Pattern(kIsdn.seedAnswer))));
            EXPECT_EQ(f["call"], HexOf(Both(Pattern(kTelephone.seedCall), Pattern(kIsdn.seedCall))));
            // 0x0003 and 0x0006 have just bit 0x0002 in common.
            EXPECT_EQ(f["flags"], "2");
            EXPECT_EQ(f["send_limit"], "3000");
            // The telephone block has -1, which means no limit, so the 7000 of the ISDN block
            // holds; a plain minimum would give -1. For sending, both blocks have a limit and the
            // smaller of 5000 and 3000 is taken.
            EXPECT_EQ(f["receive_limit"], "7000");
            EXPECT_EQ(f["min_pocet"], "3");
            EXPECT_EQ(f["normal_wait"], "30");
            // The longer wait may come from either block: 200 is from kIsdn here, while the normal
            // wait of 30 above is from kTelephone.
            EXPECT_EQ(f["low_wait"], "200");
        } else {
            EXPECT_EQ(f["answer"], HexOf(std::vector<uint8_t>(336, 0)));
            EXPECT_EQ(f["flags"], "0");
            // The zero block gives 0 and not -1, so it does not mean an absent limit.
            EXPECT_EQ(f["send_limit"], "0");
        }
    }
}

TEST_F(ConnInfoRecords, WriteLogsTheSavedFile) {
    zeqtest::LogCapture log;
    Owned<ConnectionInfo> r(BuildConnectionInfo(0, 0));
    ASSERT_EQ(WriteConnectionInfo("ostrava.gou", r.get()), 1);
    // Windows-1250: "Informace o spojení s úřadem "ostrava" byly uloženy do souboru "ostrava.gou."
    EXPECT_TRUE(log.contains("Informace o spojen\xED" " s \xFA\xF8" "adem \"ostrava\" byly ulo\x9E" "eny do souboru \"ostrava.gou."));
}

TEST_F(ConnInfoRecords, FailedWriteKeepsThePreviousFile) {
    Owned<ConnectionInfo> r(BuildConnectionInfo(0, 0));
    ASSERT_EQ(WriteConnectionInfo("ostrava.gou", r.get()), 1);
    // Kept to compare byte for byte after the failed write.
    std::vector<uint8_t> before = zeqtest::ReadBytes(Gate("ostrava.gou"));
    // The write fails half-way: the process may write no more than 600 bytes
    // into a file, less than the record.
    struct sigaction ignore {}, previous {};
    // A write past the size limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write returns an error that the code under test can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Lowers just the soft limit; the hard limit stays as it was, so the saved value can be set
    // again without privileges.
    small.rlim_cur = 600;
    zeqtest::LogCapture log;
    // Makes the new record differ from the one on disk, so a replaced file cannot pass for the
    // previous one.
    r->Flags = 0x7777;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = WriteConnectionInfo("ostrava.gou", r.get());
    // The limit holds for the whole process, so it is lifted right after the one call, before
    // anything else writes a file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.contains("Chyba z\xE1pisu" "ostrava.gou"));
    EXPECT_EQ(zeqtest::ReadBytes(Gate("ostrava.gou")), before);
    // The final dot matters: it matches temporary names such as "ostrava.gou.00aa11bb22cc.tmp" but
    // not the finished file, which must still be listed.
    EXPECT_EQ(zeqtest::Run({"ls", "-A", zeqtest::OfficeTree::Linux(office_.tree().gate)}).out.find("ostrava.gou."),
              std::string::npos);
    // Names that are no plain file name are refused.
    for (const char* bad : {"..\\ostrava.gou", "a/b.gou", "", "c:x.gou", "*.gou"})
        EXPECT_EQ(WriteConnectionInfo(bad, r.get()), 0) << bad;
}

// Another writer of the same file is half-way through its own temporary
// file: this writer neither cuts nor renames it, and the record in place is
// always whole.
TEST_F(ConnInfoRecords, TwoWritersNeverShareATemporaryFile) {
    Owned<ConnectionInfo> r(BuildConnectionInfo(0, 0));
    // Neither the length nor the content fits a record, so cutting, extending or renaming this
    // file would show.
    const std::vector<uint8_t> partial(700, 0x55);
    zeqtest::WriteBytes(Gate("ostrava.gou~"), partial);
    ASSERT_EQ(WriteConnectionInfo("ostrava.gou", r.get()), 1);
    EXPECT_EQ(zeqtest::ReadBytes(Gate("ostrava.gou~")), partial);
    EXPECT_EQ(zeqtest::ReadBytes(Gate("ostrava.gou")).size(), kConnectionInfoSize);

    // Two writer processes and a reader that never sees a short record.
    const ZobrazFunction savedSink = LogSink;
    // Set before the forks, so both children inherit the silent sink; their 600 writes would
    // otherwise all be logged.
    LogSink = NullLogSink;
    // The parent gets the process id back at once. The child builds its own record, writes it 300
    // times and ends inside the lambda, so it does not go on to run the rest of the test.
    auto writer = [&](uint16_t flags) {
        const pid_t pid = fork();
        if (pid != 0) return pid;
        Owned<ConnectionInfo> own(BuildConnectionInfo(0, 0));
        own->Flags = flags;
        int failed = 0;
        for (int i = 0; i < 300; ++i)
            if (WriteConnectionInfo("ostrava.gou", own.get()) != 1) ++failed;
        // _exit skips the exit handlers and buffers copied from the parent. The count is capped
        // because an exit status carries 8 bits: 256 failures would otherwise read as 0.
        _exit(failed > 100 ? 100 : failed);
    };
    const pid_t a = writer(1), b = writer(2);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int shortSeen = 0, running = 2, failed = 0;
    while (running > 0) {
        struct stat st;
        // Samples the size while the writers run. A failing stat is not counted, just a file of
        // the wrong length.
        if (stat(Gate("ostrava.gou").c_str(), &st) == 0 && st.st_size != static_cast<off_t>(kConnectionInfoSize))
            ++shortSeen;
        int status = 0;
        for (pid_t pid : {a, b}) {
            // WNOHANG keeps the loop sampling. For a child already collected waitpid gives -1,
            // which differs from pid, so running falls once per child.
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                --running;
                // A child ended by a signal has no exit status and counts as 100 failures.
                failed += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
            }
        }
    }
    LogSink = savedSink;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(shortSeen, 0);
    Owned<ConnectionInfo> back(CtiGINOUFile("ostrava.gou", 1));
    ASSERT_TRUE(back);
    // Either writer may finish last, so both values are right.
    EXPECT_TRUE(back->Flags == 1 || back->Flags == 2);
}

// A writer killed before its rename left its temporary file; the next write
// of the same file takes it away.
TEST_F(ConnInfoRecords, LeftoversOfAKilledWriterGoAtTheNextWrite) {
    Owned<ConnectionInfo> r(BuildConnectionInfo(0, 0));
    // The leftover has the full length of a record, so its size does not give it away as
    // unfinished.
    const std::vector<uint8_t> record(kConnectionInfoSize, 1);
    zeqtest::WriteBytes(Gate("ostrava.gou.00aa11bb22cc.tmp"), record);
    zeqtest::WriteBytes(Gate("brno.gou.00aa11bb22cc.tmp"), record);
    ASSERT_EQ(WriteConnectionInfo("ostrava.gou", r.get()), 1);
    EXPECT_FALSE(zeqtest::Exists(Gate("ostrava.gou.00aa11bb22cc.tmp")));
    EXPECT_TRUE(zeqtest::Exists(Gate("brno.gou.00aa11bb22cc.tmp")));   // another file's
}

TEST_F(ConnInfoRecords, DamagedOrMissingFilesGiveNullNeverACrash) {
    std::vector<uint8_t> full(kConnectionInfoSize, 0);
    // Byte 76 belongs to Kind; the readable cases check that it comes back as 3.
    full[76] = 3;
    struct Case {
        const char* file;
        size_t size;        // bytes written; SIZE_MAX: a folder
        bool readable;
        const char* logged; // part of the line logged with log errors on
    } cases[] = {
        {"a.gin", 0, false, "CtiGINOUFile: chyba pri cteni souboru"},
        {"b.gin", kConnectionInfoSize - 1, false, "CtiGINOUFile: chyba pri cteni souboru"},
        {"c.gin", kConnectionInfoSize, true, nullptr},
        {"d.gin", kConnectionInfoSize + 1, true, nullptr},
        {"e.gin", SIZE_MAX, false, "CtiGINOUFile: chyba"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        if (k.size == SIZE_MAX) {
            ASSERT_EQ(plat::MakeFolder(Gate(k.file)), 0);
        } else {
            // Cuts the record for the short cases. For "d.gin" the copy stops at the full record,
            // and resize adds one byte of 0xEE, which the reader is expected to pass over.
            std::vector<uint8_t> data(full.begin(), full.begin() + std::min(k.size, full.size()));
            data.resize(k.size, 0xEE);
            zeqtest::WriteBytes(Gate(k.file), data);
        }
        {
            // First round with the log flag 0: the result must be the same as with flag 1, but
            // nothing may be logged.
            zeqtest::LogCapture quiet;
            Owned<ConnectionInfo> r(CtiGINOUFile(k.file, 0));
            EXPECT_EQ(r != nullptr, k.readable);
            if (r) {
                EXPECT_EQ(+r->Kind, 3);
            }
            EXPECT_TRUE(quiet.lines().empty());
        }
        zeqtest::LogCapture log;
        Owned<ConnectionInfo> r(CtiGINOUFile(k.file, 1));
        EXPECT_EQ(r != nullptr, k.readable);
        if (k.logged) {
            EXPECT_TRUE(log.contains(k.logged));
        }
    }
    {
        zeqtest::LogCapture log;
        EXPECT_EQ(CtiGINOUFile("missing.gin", 1), nullptr);   // silently
        EXPECT_TRUE(log.lines().empty());
        for (const char* bad : {"../c.gin", "..\\c.gin", "x/c.gin", ""}) EXPECT_EQ(CtiGINOUFile(bad, 1), nullptr) << bad;
    }
    // One byte short is enough for the record to be refused.
    zeqtest::WriteBytes(Gate("short.gid"), std::vector<uint8_t>(kGidRecordSize - 1, 1));
    zeqtest::LogCapture log;
    EXPECT_EQ(CtiGIDFile("short", 1), nullptr);
    EXPECT_TRUE(log.contains("CtiGIDFile: chyba pri cteni souboru"));
    EXPECT_EQ(CtiGIDFile("..", 1), nullptr);
}

TEST_F(ConnInfoRecords, OfficeReachedThroughAnotherGetsBothRecords) {
    ASSERT_EQ(CreateOfficeInfoFiles("OSTRAVA", "BRNO", "Posta Ostrava pres Brno"), 1);
    std::map<std::string, std::string> gou = ReadWithPython(Gate("ostrava.gou"));
    EXPECT_EQ(gou["version"], "2.00");
    EXPECT_EQ(gou["name"], "ostrava");
    // The two files describe opposite sides: the ".gou" carries this office's own second name,
    // while the ".gin" below carries the text given as third argument.
    EXPECT_EQ(gou["second_name"], "Hlavni posta Praha, prijem a odesilani");
    EXPECT_EQ(gou["kind"], "4");
    EXPECT_EQ(gou["transit"], "BRNO");
    EXPECT_EQ(gou["send_limit"], "0");
    EXPECT_EQ(gou["other_nonzero"], "");
    std::map<std::string, std::string> gin = ReadWithPython(Gate("ostrava.gin"));
    // Unlike the ".gou", the ".gin" has an empty version, limits of -1 and a minimum of 1. The
    // schedule is all zeros and the transit office is the same.
    EXPECT_EQ(gin["version"], "");
    EXPECT_EQ(gin["name"], "ostrava");
    EXPECT_EQ(gin["name_bytes"], "6f737472617661" "0000");
    EXPECT_EQ(gin["second_name"], "Posta Ostrava pres Brno");
    EXPECT_EQ(gin["kind"], "4");
    EXPECT_EQ(gin["send_limit"], "-1");
    EXPECT_EQ(gin["receive_limit"], "-1");
    EXPECT_EQ(gin["transit"], "BRNO");
    EXPECT_EQ(gin["min_pocet"], "1");
    EXPECT_EQ(gin["answer"], HexOf(std::vector<uint8_t>(336, 0)));
    EXPECT_EQ(gin["other_nonzero"], "");

    // The summary of such an office names the office it goes through.
    Owned<ConnectionSummary> s(BuildConnectionSummary("ostrava", 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(+s->Kind, 4);
    EXPECT_STREQ(s->CallEntries, "BRNO");
}

TEST_F(ConnInfoRecords, OfficeRecordsFailingToWrite) {
    // The ".gin" cannot be written (a folder holds its name): the ".gou"
    // does not stay.
    ASSERT_EQ(plat::MakeFolder(Gate("zlin.gin")), 0);
    EXPECT_EQ(CreateOfficeInfoFiles("ZLIN", "BRNO", "x"), 0);
    // The pair is made whole or not at all: one file without the other must not remain.
    EXPECT_FALSE(zeqtest::Exists(Gate("zlin.gou")));
    plat::FileStat st;
    ASSERT_EQ(plat::StatPath(Gate("zlin.gin"), st), 0);
    EXPECT_TRUE(st.isFolder);

    // The ".gou" cannot be written: the files that were there stay as they were.
    ASSERT_EQ(CreateOfficeInfoFiles("KOLIN", "BRNO", "stary"), 1);
    std::vector<uint8_t> gin = zeqtest::ReadBytes(Gate("kolin.gin"));
    std::vector<uint8_t> gou = zeqtest::ReadBytes(Gate("kolin.gou"));
    // (a read-only ".gou" is not replaced)
    ASSERT_EQ(plat::SetReadOnly(Gate("kolin.gou"), true), 0);
    // The new transit office and text would change both files, so equal bytes prove that neither
    // was replaced, nor the ".gin" left renewed beside an old ".gou".
    EXPECT_EQ(CreateOfficeInfoFiles("KOLIN", "PLZEN", "novy"), 0);
    EXPECT_EQ(zeqtest::ReadBytes(Gate("kolin.gin")), gin);
    EXPECT_EQ(zeqtest::ReadBytes(Gate("kolin.gou")), gou);

    // A name that is no plain file name writes nothing.
    EXPECT_EQ(CreateOfficeInfoFiles("..\\EVIL", "BRNO", "x"), 0);
    EXPECT_EQ(CreateOfficeInfoFiles("../EVIL", "BRNO", "x"), 0);
    // Looked for in lower case, the form in which written names come out.
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(office_.home() + "evil.gou")));
}

}  // namespace

// Hostile and damaged requests: names that leave the office, files the
// service must never hand out, forwarding cycles, letters cut anywhere.
#include "store/tests/mailbox_service/mailbox_fixture.h"
#include "tests/officebuilder/office_directory_builder.h"

namespace mbtest {
namespace {

class HostileTest : public MailboxTest {};

TEST_F(HostileTest, MailboxIdsOutsideTheOfficeAreRefused) {
    for (const char* id : {"..", "../..", "/etc", "..\\..", "a/b", "*"}) {
        SCOPED_TRACE(id);
        RequestSpec r;
        r.addresseeId = id;
        r.command = 0x0002;
        zeqtest::LogCapture log;
        std::vector<Entry> e = Process(r);
        Fields a = Answer(e, HexToNumber(id));
        EXPECT_EQ(a["letter"], "Lituji, ale schránka neexistuje.");
        EXPECT_EQ(e.size(), 1u);
        EXPECT_TRUE(log.contains("nepripustne jmeno schranky"));
    }
}

TEST_F(HostileTest, FileListServesOnlyServiceFiles) {
    // Files the list names, in the home and gateway folders.
    const std::string home = Linux(tree().postOffice), gate = Linux(tree().gate);
    for (const std::string& f : {home + "mzeq.hes", home + "mzeq.usr", gate + "praha.hen", gate + "brno.heo",
                                 gate + "brno.sev", gate + "brno.sef", home + "mzeq.se4"})
        zeqtest::WriteText(f, "x");
    zeqtest::OfficeDirectory d;
    d.x400 = std::vector<zeqtest::CacheEntrySpec>{zeqtest::CacheEntrySpec("0000001A", "C=CZ;O=FIRMA")};
    zeqtest::WriteOfficeDirectory(tree(), d);

    RequestSpec r;
    r.command = 0x0400;
    r.fileListJson =
        ", \"records\": [[\"mzeq.emi\", 0], [\"MZEQ.EMI\", 0], [\"Mzeq.Hes\", 0], [\"praha.hen\", 0], "
        "[\"BRNO.HEO\", 0], [\"mzeq.usr\", 0], [\"..\\\\mzeq.emi\", 0], [\"/etc/passwd\", 0], [\"../../x.sev\", 0], "
        "[\"brno.sev\", 0], [\"brno.sef\", 0], [\"mzeq.x4i\", 0], [\"mzeq.se4\", 0], [\"mzeq.emi\", 0, 200]]";
    zeqtest::LogCapture log;
    std::vector<Entry> e = Process(r);
    for (const char* never : {"mzeq.emi", "mzeq.hes", "praha.hen", "brno.heo", "mzeq.usr", "passwd", "x.sev"})
        EXPECT_EQ(FindEntry(e, never), nullptr) << never;
    ASSERT_NE(FindEntry(e, "brno.sev"), nullptr);
    EXPECT_EQ(FindEntry(e, "brno.sev")->flags, 0);
    ASSERT_NE(FindEntry(e, "brno.sef"), nullptr);
    // The requester's own X.400 entry, made in the work folder, handed out and deleted.
    ASSERT_NE(FindEntry(e, "mzeq.x4i"), nullptr);
    EXPECT_EQ(FindEntry(e, "mzeq.x4i")->flags, 0x0002);
    EXPECT_EQ(FindEntry(e, "mzeq.x4a")->flags, 0x0002);
    ASSERT_NE(FindEntry(e, "mzeq.se4"), nullptr);
    EXPECT_EQ(FindEntry(e, "mzeq.se4")->flags, 0);
    for (const char* refused : {"mzeq.emi", "mzeq.hes", "praha.hen", "brno.heo", "mzeq.usr", "..\\mzeq.emi",
                                "/etc/passwd", "../../x.sev"})
        EXPECT_TRUE(log.contains(std::string("PRS : odmitnuto ") + refused)) << refused;
    EXPECT_TRUE(ServiceFileNameAllowed("brno.sev"));
    EXPECT_FALSE(ServiceFileNameAllowed("mzeq.emy"));
    EXPECT_FALSE(ServiceFileNameAllowed("mzeq.acc"));
    EXPECT_FALSE(ServiceFileNameAllowed("se4.hen"));
}

TEST_F(HostileTest, FileListNotFromOwnOfficeServesNothing) {
    zeqtest::WriteText(Linux(tree().gate) + "brno.sev", "x");
    RequestSpec r;
    r.command = 0x0400;
    r.fileListJson = ", \"records\": [[\"brno.sev\", 0]]";
    EXPECT_TRUE(Process(r, 0, 0).empty());
}

TEST_F(HostileTest, ForwardingCyclesEndAndOfficesAreListed) {
    const std::string gate = Linux(tree().gate);
    std::string files;
    auto info = [&](const std::string& name, int kind, const std::string& transit, const std::string& description) {
        for (const char* ext : {".gin", ".gou"}) {
            if (!files.empty()) files += ", ";
            files += "{\"path\": \"" + gate + name + ext + "\", \"type\": \"info\", \"fields\": {\"version\": \"2.00\", "
                     "\"name\": \"" + name + "\", \"kind\": " + std::to_string(kind) + ", \"transit\": \"" + transit +
                     "\", \"second_name\": \"" + description + "\"}}";
        }
        files += ", {\"path\": \"" + gate + name + ".gid\", \"type\": \"gid\", \"fields\": {\"kind\": " +
                 std::to_string(kind) + "}}";
    };
    info("a1", 4, "b1", "Kruh A");
    info("b1", 4, "a1", "Kruh B");
    info("c1", 0, "", "Kancelar C");
    info("d1", 4, "c1", "Pres C");
    info("e1", 4, "e1", "Sam na sebe");
    WriteConnInfo(files);
    zeqtest::WriteText(gate + "c1.sev", "x");
    zeqtest::WriteText(gate + "a1.sev", "x");

    RequestSpec r;
    r.command = 0x0400;
    zeqtest::LogCapture log;
    std::vector<Entry> e = Process(r);
    EXPECT_TRUE(log.contains("kruh"));
    const Entry* prs = FindEntry(e, "mzeq.prs");
    ASSERT_NE(prs, nullptr);
    EXPECT_EQ(prs->flags, 0x0002);
    std::vector<std::string> offices;
    ParseFields(RunScript("mailbox_files.py", {"read", "access", Linux(work_) + "mzeq.prs"}).out, &offices, "office");
    EXPECT_EQ(offices, (std::vector<std::string>{"c1|Kancelar C", "d1|Pres C"}));
    EXPECT_NE(FindEntry(e, "c1.sev"), nullptr);
    EXPECT_EQ(FindEntry(e, "a1.sev"), nullptr);
}

TEST_F(HostileTest, DamagedLettersAreRefusedWhole) {
    AddMailboxConsignment(kUser, 0x5B920101, "Jan Novak");
    RequestSpec r;
    r.command = 0x0217;   // contents list, everything, list 1, list 2, new password
    r.letterJson = ", \"list1\": [[1, \"a\"], [2, \"b\"]], \"new_password\": \"N\", \"list2\": [[3, \"c\"]]";
    const std::string path = WriteRequest(r);
    const std::string letter = path.substr(0, path.size() - 4) + ".dop";
    const Bytes whole = Decipher(letter, r.mode, Key(), 0);
    ASSERT_EQ(whole.size(), 27u + 2 + 49 + 2 + 90 + 49 + 2 + 45);
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        zeqtest::WriteBytes(dir_.file("plain/cut"), Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
        Encipher(dir_.file("plain/cut"), letter, r.mode, Key(), 0);
        std::vector<Entry> e = ProcessAgain(r, path);
        ASSERT_EQ(e.size(), 1u);   // the answer alone: nothing of the request was served
        // The independent reader looks at every boundary of the layout and a sample between.
        const bool look = n % 16 == 0 || n == 26 || n == 27 || n == 28 || n == 29 || n == 78 || n == 79 ||
                          n == 80 || n == 170 || n == 219 || n == 221 || n + 1 == whole.size();
        if (!look) continue;
        Fields a = Answer(e);
        EXPECT_EQ(a["flags"], "1");
        EXPECT_EQ(a["letter"], n < 27 ? "špatný povelový soubor" : "Chyba čtení povelového souboru.");
    }
}

TEST_F(HostileTest, LengthBytesBeyondTheirFields) {
    // Length bytes of 255 in every text of the letter: capped, never read or written past.
    AddMailboxConsignment(kUser, 0x5B920101, "Jan Novak");
    RequestSpec r;
    r.command = 0x0015;
    r.letterJson = ", \"password_length\": 255, \"list1\": [[1536295169, \"Jan Novak\", 255]], \"new_password\": \"N\"";
    std::vector<Entry> e = Process(r);
    // The capped text ends at its first NUL: it names Jan Novak.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].flags, 0x0009);
    EXPECT_EQ(Answer(e)["letter"], "Byly poslány zásilky.\\nHeslo změněno\\nByl poslán seznam zásilek.");
}

}  // namespace
}  // namespace mbtest

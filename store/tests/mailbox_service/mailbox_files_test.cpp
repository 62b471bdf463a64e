// Files of the remote mailbox service in their byte formats: letters,
// selection files and file lists from the independent writer, contents lists
// and pick-up logs read back by the independent reader.
#include "store/tests/mailbox_service/mailbox_fixture.h"

namespace mbtest {
namespace {

// Checks the mailbox service's file formats in both directions. A Python writer turns a JSON
// description into a letter, selection file or file list, which the C++ parsers read; contents
// lists and pick-up logs are written by the service code, deciphered, and read by a script.
// Writing and deciphering must share the fixture's key, user and cipher mode. Other tests match
// references against cover records and recover the password carried in a cover.
class FilesTest : public MailboxTest {
protected:
    // The argument continues a JSON object that already holds the path, so it must start with a
    // comma. Each call uses the same path, so the bytes are returned before the next call replaces
    // the file.
    Bytes Written(const std::string& json) {
        const std::string path = dir_.file("plain/x");
        WritePython("{\"path\": \"" + path + "\"" + json + "}");
        return zeqtest::ReadBytes(path);
    }
    // The parser reports through the flags and fields of the letter, so a letter that breaks off
    // still shows the parts read before the break.
    RequestLetter Letter(const std::string& json) {
        Bytes b = Written(", \"type\": \"letter\"" + json);
        RequestLetter l;
        ParseRequestLetter(b.data(), b.size(), &l);
        return l;
    }
    static std::string Text(const uint8_t* lp) { return std::string(reinterpret_cast<const char*>(lp + 1), lp[0]); }
};

TEST_F(FilesTest, LetterLayouts) {
    // The new password alone follows the password record.
    RequestLetter l = Letter(", \"command\": 16, \"password\": \"HESLO\", \"new_password\": \"NOVE\"");
    EXPECT_TRUE(l.headerOk && l.wordRead && l.passwordRead && l.newPasswordRead);
    EXPECT_EQ(l.command, 0x0010);
    EXPECT_EQ(Text(l.password), "HESLO");
    EXPECT_EQ(Text(l.newPassword), "NOVE");
    EXPECT_FALSE(l.list1Announced);

    // 0x0214: list 1, the new password, list 2.
    l = Letter(", \"command\": 532, \"list1\": [[7, \"Jan\"], [8, \"Eva@BRNO\"]], \"new_password\": \"N2\", "
               "\"list2\": [[9, \"Petr\"]]");
    // 532 is 0x0214. The parts follow one another without fixed offsets: a wrong length for list 1
    // would shift the password and list 2 after it.
    ASSERT_EQ(l.list1.size(), 2u);
    EXPECT_EQ(l.list1[1].Changed, 8u);
    EXPECT_STREQ(l.list1[1].Sender, "Eva@BRNO");
    EXPECT_EQ(Text(l.newPassword), "N2");
    ASSERT_EQ(l.list2.size(), 1u);
    EXPECT_STREQ(l.list2[0].Sender, "Petr");

    // 0x0800: the time in the last four bytes.
    l = Letter(", \"command\": 2056, \"list1\": [[1, \"a\"]], \"since\": 1536295169");
    EXPECT_TRUE(l.sinceRead);
    EXPECT_EQ(l.since, 0x5B920101u);

    // A header that differs in one character is no request.
    l = Letter(", \"command\": 2, \"header\": \"(c) Quorbitanex Tovrenqalt\"");
    EXPECT_TRUE(l.headerRead);
    EXPECT_FALSE(l.headerOk);
    EXPECT_FALSE(l.wordRead);

    // Short lists keep the whole records; length bytes are capped at their fields.
    l = Letter(", \"command\": 4, \"password_length\": 200, \"list1\": [[1, \"" + std::string(40, 'A') +
               "\", 255], [2, \"y\"]], \"list1_count\": 5");
    // The letter claims 200 password characters and 48 remain. The announced count 5 is kept
    // beside the two records really present, and the sender with length byte 255 comes out as its
    // 40 characters.
    EXPECT_EQ(l.password[0], 48);
    EXPECT_EQ(l.list1Count, 5);
    ASSERT_EQ(l.list1.size(), 2u);
    EXPECT_EQ(std::strlen(l.list1[0].Sender), 40u);
}

TEST_F(FilesTest, SelectionAndFileList) {
    Bytes b = Written(", \"type\": \"selection\", \"items\": [[6699, 4], [1, 520]], \"count\": 3");
    SelectionFile s;
    ParseSelectionFile(b.data(), b.size(), &s);
    EXPECT_TRUE(s.headerOk);
    EXPECT_EQ(s.count, 3);
    ASSERT_EQ(s.items.size(), 2u);
    EXPECT_EQ(s.items[0].Number, 0x1A2Bu);
    EXPECT_EQ(s.items[1].Flags, 0x0208u);

    b = Written(", \"type\": \"filelist\", \"records\": [[\"MZEQ.X4I\", 305419896], [\"abcdefghijkl\", 1, 200]]");
    ASSERT_EQ(b.size(), 42u);
    char name[13];
    uint32_t time;
    DecodeClientFileRecord(b.data(), name, &time);
    // The decoder turns the name into lower case. The second name fills 12 places, and its length
    // byte of 200 must not carry the copy past the 13-byte buffer.
    EXPECT_STREQ(name, "mzeq.x4i");
    EXPECT_EQ(time, 0x12345678u);
    DecodeClientFileRecord(b.data() + 21, name, &time);
    EXPECT_STREQ(name, "abcdefghijkl");
}

TEST_F(FilesTest, RecordListsFromAHandle) {
    Bytes b = Written(", \"type\": \"letter\", \"command\": 4, \"list1\": [[1, \"a\"], [2, \"b\"]]");
    b.resize(b.size() - 10);   // the second record cut
    // The bytes from 80 on are list 1 of the letter, so the new file begins where
    // ReadConsignmentRefs starts to read.
    zeqtest::WriteBytes(dir_.file("plain/refs"), Bytes(b.begin() + 80, b.end()));
    Encipher(dir_.file("plain/refs"), dir_.dos() + "refs", 2, Key(), 0);
    SetCipherKeySet0(Key(), 0);
    int32_t h = OpenCipherFile(0, 2, (dir_.dos() + "refs").c_str(), O_RDONLY);
    ASSERT_GE(h, 0);
    Collection* c = ReadConsignmentRefs(2, h);
    CloseCipherFile(h);
    // A cut record ends the list but does not discard it: the first record is still returned, and
    // the caller frees the collection.
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->count, 1);
    EXPECT_STREQ(static_cast<ConsignmentRefItem*>(CollAt(c, 0))->Sender, "a");
    CollFree(c);
}

TEST_F(FilesTest, References) {
    CoverRecord c{};
    c.Odesilatel = zeqtest::MakeParticipant("Nov\xA0k Jan", "PRAHA", 'G', "0000001a");
    c.Changed = 0x5B920101;
    struct Case {
        uint32_t time;
        const char* text;
        bool matches;
    } cases[] = {
        {0x5B920101, "Nov\xA0k Jan@PRAHA", true},
        {0x5B920101, "Nov\xA0k Jan", true},
        {0x5B920102, "Nov\xA0k Jan@PRAHA", false},
        {0x5B920102, "Nov\xA0k Jan", false},
        {0x5B920101, "Nov\xA0k", false},
    };
    for (const Case& k : cases) {
        ConsignmentRefItem ref{k.time, {}};
        std::snprintf(ref.Sender, sizeof ref.Sender, "%s", k.text);
        // Either spelling of the sender will do, the name alone or name@office, but the time must
        // agree too: 0x5B920102 fails against 0x5B920101. A mere beginning of the name is not
        // enough.
        bool m = (RefNameMatches(&ref, &c) || RefSenderMatches(&ref, &c)) && RefTimeMatches(&ref, &c);
        EXPECT_EQ(m, k.matches) << k.text << " " << k.time;
    }
    // A long name keeps 18 characters and "..." before the post office.
    c.Odesilatel = zeqtest::MakeParticipant("Abcdefghijklmnopqrstuvwxy", "BRNO", 'G', "1");
    char text[31];
    ContentsSenderText(&c, text);
    EXPECT_STREQ(text, "Abcdefghijklmnopqr...@BRNO");
}

TEST_F(FilesTest, CarriedPassword) {
    CoverRecord c{};
    c.Odesilatel = zeqtest::MakeParticipant("AB", "PRAHA", 'G', "1");
    c.Adresat = zeqtest::MakeParticipant("XYZ", "PRAHA", 'G', "1");
    const uint8_t* key = CarriedPasswordKey(5, &c);
    // The expected key takes its odd places from the sender's name and its even ones from the
    // addressee's, each name repeating. Place 2 is Y, place 4 wraps round XYZ to X, and places 1,
    // 3 and 5 all fall on the A of AB.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key + 1), key[0]), "AYAXA");

    auto* raw = reinterpret_cast<uint8_t*>(&c);
    uint8_t password[49];
    raw[72] = 49;
    // A length of 49 is one more than the buffer can hold after its own length byte, and gives an
    // empty password.
    ReadCarriedPassword(&c, password);
    EXPECT_EQ(password[0], 0);

    // A client stores each character scrambled the other way and keyed;
    // characters 29 and 30 travel in bytes 122 and 123.
    const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    uint8_t stored[256] = {};
    stored[0] = static_cast<uint8_t>(plain.size());
    std::memcpy(stored + 1, plain.data(), plain.size());
    // The order matters: unscramble first, then XOR with the key, since the reader has to take off
    // the key before it can undo this step.
    UnscrambleLpStr(stored);
    key = CarriedPasswordKey(30, &c);
    for (int i = 1; i <= 30; ++i) stored[i] ^= key[i];
    raw[72] = 30;
    std::memcpy(raw + 73, stored + 1, 28);
    raw[122] = stored[29];
    raw[123] = stored[30];
    ReadCarriedPassword(&c, password);
    EXPECT_EQ(Text(password), plain);
}

TEST_F(FilesTest, ContentsList) {
    const std::string a = AddMailboxConsignment(kUser, 0x5B920101, "Jan Novak");
    const std::string b = AddMailboxConsignment(kUser, 0x5B920202, "Abcdefghijklmnopqrstuvwxy", "0000001A",
                                                COVER_LETTER | COVER_CONFIRMED, "", "BRNO");
    AddMailboxConsignment(kUser, 0x5B920303, "Fax", "0000001A", COVER_LETTER, "+420123");   // a fax number: left out
    AddMailboxConsignment(kUser, 0x5B920404, "Prazdne id", "");                            // no addressee id: left out
    // Has the extension of a consignment but not its content, so it must be passed over without
    // changing the count of 2.
    zeqtest::WriteText(Linux(MailboxDos(kUser)) + "poznamka.zas", "not a consignment");
    ASSERT_EQ(WriteContentsList(MailboxDos(kUser).c_str(), "00000099.osc", "0000001a"), 1);

    const Bytes plain = Decipher(work_ + "00000099.osc", OfficeMode(), Key(), kUser);
    zeqtest::WriteBytes(dir_.file("plain/list.osc"), plain);
    std::vector<std::string> entries, serials;
    // ParseFields gathers one repeated field per call, so the single fields, the entries and the
    // serials each take a run of their own.
    Fields f = ParseFields(RunScript("mailbox_files.py", {"read", "contents", dir_.file("plain/list.osc")}).out,
                           nullptr);
    ParseFields(RunScript("mailbox_files.py", {"read", "contents", dir_.file("plain/list.osc")}).out, &entries, "entry");
    ParseFields(RunScript("mailbox_files.py", {"read", "contents", dir_.file("plain/list.osc")}).out, &serials,
                "serial");
    EXPECT_EQ(f["header"], "ok");
    EXPECT_EQ(f["office"], "PRAHA");
    EXPECT_EQ(f["user"], "0000001a");
    EXPECT_EQ(f["count"], "2");
    EXPECT_EQ(f["trailer"], "same");
    EXPECT_EQ(f["rest"], "0");
    // The size is that of the letter text, which holds the time in decimal: 0x5B920101 is
    // 1536295169, giving 18 bytes with the line end.
    const uint32_t sizeA = static_cast<uint32_t>(std::string("Dopis 1536295169\r\n").size());
    const uint32_t sizeB = static_cast<uint32_t>(std::string("Dopis 1536295426\r\n").size());
    EXPECT_EQ(entries, (std::vector<std::string>{"5b920101|Jan Novak@PRAHA|Zkouska|1|0|" + std::to_string(sizeA),
                                                 "5b920202|Abcdefghijklmnopqr...@BRNO|Zkouska|9|0|" +
                                                     std::to_string(sizeB)}));
    auto name = [](const std::string& base) { return base.substr(base.find_last_of('\\') + 1); };
    EXPECT_EQ(serials, (std::vector<std::string>{name(a) + "|0", name(b) + "|0"}));

    // The reader used by the service's peers agrees.
    ContentsList list;
    ParseContentsList(plain.data(), plain.size(), &list);
    EXPECT_TRUE(list.headerOk && list.trailerPresent && list.trailerMatches);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[1].Flags, 9);
}

TEST_F(FilesTest, ContentsListOfFaxesOnly) {
    AddMailboxConsignment(kUser, 0x5B920303, "Fax", "0000001A", COVER_LETTER, "+420123");
    // With nothing to list the result is 0, yet the file is still written: 53 bytes, count 0 and
    // no trailer.
    ASSERT_EQ(WriteContentsList(MailboxDos(kUser).c_str(), "00000098.osc", "0000001a"), 0);
    const Bytes plain = Decipher(work_ + "00000098.osc", OfficeMode(), Key(), kUser);
    EXPECT_EQ(plain.size(), 53u);
    zeqtest::WriteBytes(dir_.file("plain/list.osc"), plain);
    Fields f = ParseFields(RunScript("mailbox_files.py", {"read", "contents", dir_.file("plain/list.osc")}).out);
    EXPECT_EQ(f["count"], "0");
    EXPECT_EQ(f["trailer"], "none");
}

TEST_F(FilesTest, PickupLog) {
    const std::string base = AddMailboxConsignment(kUser, 0x5B920101);
    const std::string zas = base + ".zas";
    CoverRecord request{}, cover{};
    request.Odesilatel = zeqtest::MakeParticipant("Klient", "PRAHA", 'G', "0000002b");
    request.Number = 0x1234;
    cover.CipherMode = OfficeMode();
    // Despite the name, 1 means not yet picked up and 0 means the log already holds this
    // requester.
    EXPECT_EQ(AlreadyPickedUp(&request, &cover, zas.c_str(), kUser), 1);   // no log yet
    ASSERT_EQ(RecordPickup(&request, zas.c_str(), kUser, 0x1234, OfficeMode()), 1);
    EXPECT_EQ(AlreadyPickedUp(&request, &cover, zas.c_str(), kUser), 0);
    // The user id alone does not identify a requester: the same 0000002b from BRNO counts as new.
    // The copy keeps Number 0x1234, but the log read back below shows 1235, the number passed as
    // an argument.
    CoverRecord otherOffice = request;
    otherOffice.Odesilatel = zeqtest::MakeParticipant("Klient", "BRNO", 'G', "0000002b");
    EXPECT_EQ(AlreadyPickedUp(&otherOffice, &cover, zas.c_str(), kUser), 1);
    ASSERT_EQ(RecordPickup(&otherOffice, zas.c_str(), kUser, 0x1235, OfficeMode()), 1);

    zeqtest::WriteBytes(dir_.file("plain/log.vyb"), Decipher(base + ".vyb", OfficeMode(), Key(), kUser));
    std::vector<std::string> records;
    ParseFields(RunScript("mailbox_files.py", {"read", "pickup", dir_.file("plain/log.vyb")}).out, &records, "pickup");
    EXPECT_EQ(records, (std::vector<std::string>{"1234|2b|PRAHA", "1235|2b|BRNO"}));
}

}  // namespace
}  // namespace mbtest

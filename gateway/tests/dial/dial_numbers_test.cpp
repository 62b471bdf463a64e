// Numbers, the PAD list file and the dial-script reader and parser.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/dial/connect_line.h"
#include "gateway/dial/dial_script.h"
#include "gateway/dial/pad_list.h"
#include "gateway/main/fax_glob.h"
#include "gateway/queue/dial_lookup.h"
#include "store/config/post_office.h"
#include "store/util/win_text.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"

namespace {

// Checks the parts of dialling that need no modem: turning stored numbers into dial strings,
// picking the next address, the PAD list file and dial-script lines. Tests that depend on the
// office's own numbers build an Office first, which points the global configuration pointers at
// its own data until it is destroyed. The PAD tests write a file into a temporary home directory,
// where the lookup finds it by name. The script tests work in memory: Lines splits text into
// lines, and a table feeds single lines to the parser. A LogCapture is created before the call
// whose messages are examined.
constexpr WinText kNoOwnData("čísla nejsou zadána");
constexpr WinText kPadError("Chyba při čtení souboru se seznamem PAD");
constexpr WinText kWrongLine("Chybný řádek \"HELLO\"");

// Writes text as a length byte followed by its characters, with the rest of the field zero: "420"
// in a 9-byte field becomes 3, '4', '2', '0' and five zeros. There is no bounds check, so the text
// may have at most size - 1 characters.
void Lp(uint8_t* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    size_t n = std::strlen(text);
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text, n);
}

// The global pointers refer to members of this object, so it must stay where it was built while
// they are in use. Two of them must be destroyed in reverse order, because each puts back the
// pointers it found.
struct Office {
    Office() {
        // Zeroing first makes the number entries that are not filled below read as empty, length
        // 0. The test of entry 3 depends on this.
        std::memset(&cfg, 0, sizeof cfg);
        glob = kFaxGlobDefaults;
        glob.MyPhoneNumOffset = 0;
        Lp(cfg.Record.CountryCode, 9, "420");
        Lp(cfg.Record.AreaCode, 9, "2");
        Lp(cfg.Record.OutsideLinePrefix, 9, "0,");
        Lp(cfg.Record.InternationalPrefix, 9, "00");
        Lp(cfg.Record.OwnNumbers[0], 33, "5551234");
        // The blank and tab after the digits are deliberate: the composed own number must end in
        // "-17" without them.
        Lp(cfg.Record.OwnExtensions[0], 17, "17 \t");
        Lp(cfg.Record.X25Dnics[0], 5, "2301");
        Lp(cfg.Record.X25Subscribers[0], 11, "123456");
        savedCfg = PostOfficeCfg;
        savedGlob = FaxGlobPtr;
        PostOfficeCfg = &cfg;
        FaxGlobPtr = &glob;
    }
    ~Office() {
        PostOfficeCfg = savedCfg;
        FaxGlobPtr = savedGlob;
    }
    PostOfficeConfig cfg;
    FaxGlob glob;
    PostOfficeConfig* savedCfg;
    FaxGlob* savedGlob;
};

// Type 0 walks down from the country code: 420-5-7654321 loses 420, gets trunk 0 and the outside
// prefix "0,", giving 0,05-7654321, while a foreign number gets "0," and "00" before its full
// form. Type 2 swaps the own DNIC for a 1 and puts 0 before another network. Type 0x100 uses no
// outside prefix and drops the hyphens of a number in the own country.
TEST(DialNumbers, NormalisationTable) {
    Office office;
    zeqtest::LogCapture log;
    struct Case {
        const char* number;
        int type;
        const char* expected;
    } cases[] = {
        {"420-2-5551234-17", 0, "17"},            // an extension of the own number: no prefix
        {"+420-2-5551234-17", 0, "17"},
        {"420-2-7654321", 0, "0,7654321"},        // own area
        {"420-5-7654321", 0, "0,05-7654321"},     // another area of the country: trunk 0
        {"49-30-1234567", 0, "0,0049-30-1234567"},// abroad
        {"7654321", 0, "0,7654321"},              // local
        {"@ATD123", 0, "ATD123"},                 // literal
        {"9-420-2-5551234", 0, "0,009-420-2-5551234"},   // own number inside another: not a match
        {"420-2-55512345", 0, "0,55512345"},      // a longer number is no extension
        {"2301555", 2, "1555"},                   // own DNIC
        {"3110555", 2, "03110555"},               // another network
        {"+420-2-5551234", 0x100, "5551234"},     // SMS: own number
        {"+42027654321", 0x100, "7654321"},
        {"+420-5-111", 0x100, "05111"},
        {"+49301234", 0x100, "+49301234"},
        {"0602123456", 0x100, "0602123456"},      // national stays national
        {"ABC", 7, "ABC"},                        // other types unchanged
    };
    for (const Case& c : cases) EXPECT_STREQ(SpravneCisloText(c.number, c.type), c.expected) << c.number << " " << c.type;
    // The length-prefixed entry point must give the same result as the text one did for this
    // number in the table.
    uint8_t lp[32];
    Lp(lp, sizeof lp, "420-2-7654321");
    EXPECT_STREQ(SpravneCislo(lp, 0), "0,7654321");
}

TEST(DialNumbers, MissingOwnDataIsLogged) {
    Office office;
    // An empty text leaves length 0 and wipes the old digits. The missing number is reported in
    // the log, but the call still returns the number with its outside prefix.
    Lp(office.cfg.Record.OwnNumbers[0], 33, "");
    zeqtest::LogCapture log;
    EXPECT_STREQ(SpravneCisloText("7654321", 0), "0,7654321");
    EXPECT_NE(log.text().find(kNoOwnData.c_str()), std::string::npos);
}

TEST(DialNumbers, OwnNumberAndAddress) {
    Office office;
    char out[128];
    // The parts are joined as country, area, number and extension with hyphens. When the extension
    // is empty its hyphen goes too, as the second call shows.
    ComposeOwnNumber(out, 0);
    EXPECT_STREQ(out, "420-2-5551234-17");
    Lp(office.cfg.Record.OwnExtensions[0], 17, "");
    ComposeOwnNumber(out, 0);
    EXPECT_STREQ(out, "420-2-5551234");
    ComposeOwnNumber(out, 3);   // an empty entry
    EXPECT_STREQ(out, "");
    // The X.25 address has no separator: 2301 is followed directly by 123456.
    ComposeOwnX25Address(out, 0);
    EXPECT_STREQ(out, "2301123456");
    office.glob.MyPhoneNumOffset = 255;   // key 0 stored less one: entry 0
    // The extension entry is empty by now, yet 9 comes back: what follows the own number and a
    // hyphen counts as an extension without being listed in the configuration.
    EXPECT_STREQ(SpravneCisloText("420-2-5551234-9", 0), "9");
}

// Both helpers edit the text in place, hence the arrays. Every leading plus goes, but a later one
// stays. RemoveChar leaves a text made up wholly of the character as it was, so a caller cannot
// take its absence for granted.
TEST(DialNumbers, SmallHelpers) {
    char a[] = "++123+";
    StripLeadingPlus(a);
    EXPECT_STREQ(a, "123+");
    char b[] = "1-2-3";
    RemoveChar(b, '-');
    EXPECT_STREQ(b, "123");
    char c[] = "---";
    RemoveChar(c, '-');
    EXPECT_STREQ(c, "---");
}

TEST(DialNumbers, DialStringRefusesModemCommands) {
    // Pauses, grouping characters and the letters W, P and T pass, since they belong to dialling.
    // Among the refused texts are a semicolon, control characters and the letters of AT commands,
    // with which a number could end and a further command begin.
    for (const char* ok : {"0,123456", "*31#123", "00 (49) 30-123.45", "W123P4T5!"}) EXPECT_TRUE(DialStringSafe(ok)) << ok;
    for (const char* bad : {"123;ATH", "123A/", "+++", "123\rATZ", "12\n3", "123ATDT9", "1\x7f", "12@"})
        EXPECT_FALSE(DialStringSafe(bad)) << bad;
    // An address has a looser rule than a number, as host names need letters, a dot and a colon
    // before the port.
    EXPECT_TRUE(LineAddressSafe("host.example:2011"));
    for (const char* bad : {"h;x", "a\rb", "+++", "x AT&F", "A/"}) EXPECT_FALSE(LineAddressSafe(bad)) << bad;
}

// The table holds 41-byte slots of zero-terminated text. The index moves on before the slot is
// read, so starting at 0 gives 222 from slot 1, then 333 from slot 2, and after the empty slots it
// wraps to 111 in slot 0.
TEST(DialNumbers, SelectCallAddressRotatesThroughNumbers) {
    Office office;
    ConnectionSummary s{};
    std::strcpy(s.CallEntries + 0 * 41, "111");
    std::strcpy(s.CallEntries + 1 * 41, "222");
    std::strcpy(s.CallEntries + 2 * 41, "333");
    uint8_t index = 0;
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "222");
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "333");
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "111");
    EXPECT_EQ(CountCallAddresses(&s, 0), 3);
    // A gap in the table is skipped, never dialled.
    s.CallEntries[1 * 41] = 0;
    index = 0;
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "333");
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "111");
    // No number at all: an empty address, the index stays in the table.
    ConnectionSummary none{};
    // An index far outside the table must be brought below 8 even though there is no number to
    // return, because the caller keeps it for the next call.
    index = 200;
    EXPECT_STREQ(SelectCallAddress(&none, &index, 0, nullptr), "");
    EXPECT_LT(index, 8);
    // TCP/IP: host and port.
    ConnectionSummary tcp{};
    std::strcpy(tcp.CallEntries, "gw.example");
    // Host and port are separate texts in the same buffer, joined with a colon on selection.
    // Together they count as one address.
    std::strcpy(tcp.CallEntries + kSummaryTcpPortOffset, "2011");
    EXPECT_STREQ(SelectCallAddress(&tcp, &index, 6, nullptr), "gw.example:2011");
    EXPECT_EQ(CountCallAddresses(&tcp, 6), 1);
    // A fixed own-number entry fixes the partner's entry too.
    office.glob.MyPhoneNumOffset = 3;
    // The setting counts from one here: 3 selects slot 2, which still holds 333 after slot 1 was
    // emptied.
    EXPECT_STREQ(SelectCallAddress(&s, &index, 0, nullptr), "333");
}

// --- the PAD list file --------------------------------------------------------

PadRecord Pad(const char* note, const char* phone, const char* nui, const char* password) {
    // The record starts zeroed so that the bytes behind each text have a known value when the
    // record is written to the file.
    PadRecord r{};
    SetPadText(r.Note, sizeof r.Note, note);
    SetPadText(r.Telephone, sizeof r.Telephone, phone);
    SetPadText(r.Nui, sizeof r.Nui, nui);
    SetPadText(r.Password, sizeof r.Password, password);
    return r;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty vector,
    // which the caller's size check catches.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The file is an 11-byte header, a two-byte count with the low byte first, and records of 86
// bytes: 11 + 2 + 2 * 86 = 185. Records start at offset 13, and each field is a length byte
// followed by its text.
TEST(PadList, FileBytesSizesAndRotation) {
    zeqtest::TempDir dir("padlist");
    const std::string savedHome = GetHomeDir();
    // GetPadEntry and LoadPadList take no path, so the home directory decides which MZEQ.X28 they
    // read.
    SetHomeDir(dir.dos().c_str());
    const PadRecord pads[2] = {Pad("Praha", "0,2401", "N1", "PW1"), Pad("Brno", "0,5401", "NUI2", "PW2")};
    const uint8_t header[11] = {'Z', 'E', 'Q', 'X', '2', '8', 0, 0, 0, 0, 1};
    ASSERT_EQ(WritePadList((dir.dos() + "MZEQ.X28").c_str(), header, pads, 2), 1);
    const std::vector<uint8_t> bytes = ReadAll(dir.file("MZEQ.X28"));
    ASSERT_EQ(bytes.size(), 185u);
    EXPECT_EQ(std::memcmp(bytes.data(), header, 11), 0);
    EXPECT_EQ(bytes[11], 2);
    EXPECT_EQ(bytes[12], 0);
    EXPECT_EQ(bytes[13], 5);                 // note length
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[14]), 5), "Praha");
    EXPECT_EQ(bytes[13 + 31], 6);            // telephone at 31
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[13 + 32]), 6), "0,2401");
    EXPECT_EQ(bytes[13 + 62], 2);            // NUI at 62
    EXPECT_EQ(bytes[13 + 79], 3);            // password at 79
    // 13 + 86 is the start of the second record, and 63 skips to the first character behind the
    // NUI's length byte at 62.
    EXPECT_EQ(bytes[13 + 86 + 63], 'N');     // the second record's NUI

    // Unlike the call addresses, the PAD at the index is returned first and the index moves
    // afterwards: 0 gives the first PAD, 1 the second, and then it wraps to the first.
    uint8_t index = 0;
    std::vector<std::string> phones;
    for (int k = 0; k < 3; ++k) {
        PadRecord* e = GetPadEntry(&index);
        ASSERT_NE(e, nullptr);
        // Thirty characters and the terminator: the stored field has the same 31 bytes, with a
        // length byte in place of the terminator.
        char phone[31];
        PadText(phone, e->Telephone, sizeof e->Telephone);
        phones.push_back(phone);
        // The entry is an allocated copy that belongs to the caller, who releases it with free.
        std::free(e);
    }
    EXPECT_EQ(phones, (std::vector<std::string>{"0,2401", "0,5401", "0,2401"}));
    // 5 lies beyond the two records, so the lookup must bring it back into range. It leaves 1 for
    // the next call.
    index = 5;
    PadRecord* e = GetPadEntry(&index);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(index, 1);
    std::free(e);

    // One byte too many: the error line and no PAD.
    {
        // The extra byte makes 186, which no longer equals 13 + 2 * 86. The inner block closes the
        // stream, so the byte is in the file before it is loaded.
        std::ofstream f(dir.file("MZEQ.X28"), std::ios::binary | std::ios::app);
        f.put(0);
    }
    zeqtest::LogCapture log;
    PadList* list = LoadPadList();
    // A bad file still gives a list object, with no records in it, and that object has to be
    // freed. GetPadEntry turns the empty list into null.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Records->count, 0);
    FreePadList(list);
    EXPECT_NE(log.text().find(kPadError.c_str()), std::string::npos);
    index = 0;
    EXPECT_EQ(GetPadEntry(&index), nullptr);
    SetHomeDir(savedHome.c_str());
}

TEST(PadList, FullLengthNumberIsLoggedWithoutTheSecrets) {
    // An image built by hand: thirteen bytes of header and count, with the count 1 in byte 11,
    // then one record. Copying the record in whole requires that its layout in memory is that of
    // the file.
    std::vector<uint8_t> image(13 + 86, 0);
    image[11] = 1;
    // Thirty digits fill the telephone field to its last byte, the longest number it can hold.
    PadRecord r = Pad("n", std::string(30, '7').c_str(), "SECRETNUI", "PASSWD");
    std::memcpy(image.data() + 13, &r, 86);
    PadList* list = ReadPadListBytes(image.data(), image.size());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Records->count, 1);
    FreePadList(list);
    zeqtest::TempDir dir("padlog");
    const std::string savedHome = GetHomeDir();
    SetHomeDir(dir.dos().c_str());
    ASSERT_EQ(WritePadList((dir.dos() + "MZEQ.X28").c_str(), nullptr, &r, 1), 1);
    zeqtest::LogCapture log;
    uint8_t index = 0;
    // The lookup is made for its log line: the telephone number must appear there, the NUI and the
    // password must not.
    std::free(GetPadEntry(&index));
    SetHomeDir(savedHome.c_str());
    EXPECT_NE(log.text().find(std::string(30, '7')), std::string::npos);
    EXPECT_EQ(log.text().find("SECRETNUI"), std::string::npos);
    EXPECT_EQ(log.text().find("PASSWD"), std::string::npos);
}

// --- the dial-script reader and parser -----------------------------------------

std::vector<std::string> Lines(const std::string& text) {
    // The reader is closed before this function returns, so the text it reads stays alive
    // throughout. A line is delivered for each result of 0, and the first other result ends the
    // loop.
    ScriptReader* r = OpenScriptMemory(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "t.pop");
    std::vector<std::string> out;
    char line[kScriptLineMax + 1];
    while (ReadScriptLine(r, line) == 0) out.push_back(line);
    CloseScript(r);
    return out;
}

// CR LF, CR and LF each end one line, an empty line is kept, and a last line without an end is
// still delivered. A tab becomes eight blanks wherever it stands, not a step to the next tab stop.
TEST(DialScript, LineEndsTabsAndLength) {
    const std::vector<std::string> expected = {"SEND=ATZ", "WAIT=5", "", "X"};
    EXPECT_EQ(Lines("SEND=ATZ\r\nWAIT=5\r\n\r\nX"), expected);
    EXPECT_EQ(Lines("SEND=ATZ\rWAIT=5\r\rX"), expected);
    EXPECT_EQ(Lines("SEND=ATZ\nWAIT=5\n\nX"), expected);
    EXPECT_EQ(Lines("A\tB"), (std::vector<std::string>{"A        B"}));
    // A CR at the end of a block with its LF at the start of the next.
    std::string s(1023, 'A');
    s += "\r\nB";
    EXPECT_EQ(Lines(s), (std::vector<std::string>{std::string(255, 'A'), "B"}));
    // 40 tabs would expand to 320 blanks, so the limit of 255 must hold during expansion too.
    std::string tabs(40, '\t');
    EXPECT_EQ(Lines(tabs)[0].size(), 255u);
}

// Lines are upper-cased before matching. WAIT is found inside a line and before SEND, so
// "SEND=WAIT FOR ME" is a wait of 0. In "^[^^A^" the first pair gives ESC, a caret before another
// caret stays a caret, the second one forms ^A, which is 1, and the lone last caret is dropped. ^@
// would be a zero byte and is left out.
TEST(DialScript, ParseTable) {
    struct Case {
        const char* line;
        int code;
        const char* arg;
        uint16_t number;
        const char* wait;
    } cases[] = {
        {"; a comment", SCRIPT_NONE, "; A COMMENT", 0, ""},
        {"WAIT=30,CONNECT", SCRIPT_WAIT, "CONNECT", 30, ""},
        {"WAIT=5", SCRIPT_WAIT, "", 5, ""},
        {"send=atz", SCRIPT_SEND, "ATZ", 0, ""},
        {"SEND=WAIT FOR ME", SCRIPT_WAIT, "", 0, ""},
        {"PUT=HELLO^M", SCRIPT_PUT, "HELLO\r", 0, ""},
        {"OUTPUT=X", SCRIPT_PUT, "X", 0, ""},
        {"EXECMAILZEQ", SCRIPT_EXEC, "", 0, ""},
        {"execmailzeq nodial", SCRIPT_EXEC_NODIAL, "", 0, ""},
        {"SENDBREAK=3", SCRIPT_SENDBREAK, "", 3, ""},
        {"SENDBREAK", SCRIPT_SENDBREAK, "", 0, ""},
        {"DIAL=\"0123456\",\"ONLINE\"", SCRIPT_DIAL, "0123456", 0, "ONLINE"},
        {"DIAL=", SCRIPT_DIAL, "", 0, ""},
        {"DIAL 123", SCRIPT_NONE, "DIAL 123", 0, ""},
        {"HELLO", SCRIPT_NONE, "HELLO", 0, ""},
        {"", SCRIPT_NONE, "", 0, ""},
        {"SEND=^[^^A^", SCRIPT_SEND, "\x1b^\x01", 0, ""},
        {"SEND=A^@B^1", SCRIPT_SEND, "AB1", 0, ""},
    };
    zeqtest::LogCapture log;
    for (const Case& c : cases) {
        // The parser replaces the line with its argument, so each case gets a writable copy of
        // full length.
        char line[kScriptLineMax + 1] = {};
        std::snprintf(line, sizeof line, "%s", c.line);
        char wait[kScriptLineMax + 1];
        // 99 is in no row, so a parser that left the number unset would fail. The wait text has no
        // starting value and must likewise be written for each line, even one that is no command.
        uint16_t number = 99;
        EXPECT_EQ(ParseScriptLine(nullptr, line, &number, wait), c.code) << c.line;
        if (c.code != SCRIPT_NONE) {
            EXPECT_STREQ(line, c.arg) << c.line;
        }
        EXPECT_EQ(number, c.number) << c.line;
        EXPECT_STREQ(wait, c.wait) << c.line;
    }
    EXPECT_NE(log.text().find(kWrongLine.c_str()), std::string::npos);
}

}  // namespace

// Variant names, the data-path file, and the PIN as the record holds it.
#include "gateway/main/line_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/strcipher/str_cipher.h"
#include "store/config/post_office.h"
#include "tests/fixtures/testfix.h"

namespace {

// A path file: a 20-byte header that nobody reads, then the 256-byte record.
void WritePathFile(const std::string& file, const std::string& record, size_t length = 276) {
    // The image is built at full size (20 + 256 bytes) and cut only at the end, so a short length
    // still leaves the path in the file. At 100 bytes the first 80 bytes of the record are there,
    // and it is the size alone that makes the reader turn the file down.
    std::vector<uint8_t> bytes(276, 0);
    // Filled with non-zero bytes, so a reader that started at the header instead of byte 20 would
    // not find the path.
    for (size_t i = 0; i < 20; ++i) bytes[i] = 0xA5;
    std::memcpy(bytes.data() + 20, record.data(), std::min<size_t>(record.size(), 256));
    bytes.resize(length);
    zeqtest::WriteBytes(file, bytes);
}

// A result of 0 means that a file was read, not that its path was usable: a relative or overlong
// path also gives 0 and leaves the root empty. The short string form has a length byte in front, 7
// for "C:\VANZ"; its explicit size of 8 counts that byte.
TEST(DataPathFile, Cases) {
    struct {
        const char* what;
        std::string e3i;   // "" = no file
        std::string e3y;
        size_t e3iLength;
        int result;
        std::string root;
    } cases[] = {
        {"e3i read", "D:\\DATA", "E:\\OTHER", 276, 0, "D:\\DATA\\"},
        {"e3y only", "", "E:\\OTHER\\", 276, 0, "E:\\OTHER\\"},
        {"short e3i falls back to e3y", "D:\\DATA", "E:\\OTHER", 100, 0, "E:\\OTHER\\"},
        {"short string form", std::string("\x07" "C:\\VANZ", 8), "", 276, 0, "C:\\VANZ\\"},
        {"not a full DOS path", "\\relative", "", 276, 0, ""},
        {"too long for the folder field", "D:\\" + std::string(130, 'd'), "", 276, 0, ""},
        {"neither file", "", "", 276, 138, "unchanged\\"},
        {"fallback without a backslash", "", "E:\\X", 276, 0, "E:\\X\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so a file written for one row cannot serve as the fallback
        // of the next.
        zeqtest::TempDir dir("e3i");
        if (!c.e3i.empty()) WritePathFile(dir.file("mzeq.e3i"), c.e3i, c.e3iLength);
        if (!c.e3y.empty()) WritePathFile(dir.file("MZEQ.E3Y"), c.e3y);
        // A marker that tells an untouched field from an emptied one: with neither file present
        // (138) it must survive, while a refused path clears it.
        std::strcpy(DataRootField(), "unchanged\\");
        EXPECT_EQ(ReadDataPathFile(dir.path().c_str()), c.result);
        EXPECT_EQ(std::string(DataRootField()), c.root);
    }
    zeqtest::TempDir dir("e3i");
    WritePathFile(dir.file("mzeq.e3y"), "E:\\X", 200);
    // A fallback file that is too short has its own result, 407, distinct from the 138 for no
    // file.
    EXPECT_EQ(ReadDataPathFile(dir.path().c_str()), 407);
}

// For types 0 and 1 the office name decides: it must begin with the whole of "VANZEQ", so "VANZE"
// gets the gzeqdos names. Types 3 and 4 have fixed names, and type 5 gets empty ones.
TEST(VariantNames, Table) {
    struct {
        uint16_t type;
        std::string name;
        const char* stem;
        const char* peer;
    } cases[] = {
        {0, "VANZEQ01", "gzeqvan.", "GV999999"}, {1, "VANZEQ", "gzeqvan.", "GV999999"},
        {2, "vanzeq01", "gzeqdos.", "GD999999"}, {0, "PRAHA", "gzeqdos.", "GD999999"},
        {1, "VANZE", "gzeqdos.", "GD999999"},    {3, "VANZEQ01", "gzeqrm.", "GR999999"},
        {4, "BRNO", "gzeqrmv.", "GR999999"},     {5, "BRNO", "", ""},
    };
    auto* config = new PostOfficeConfig{};
    PostOfficeConfig* saved = PostOfficeCfg;
    uint16_t savedType = InstallationType;
    PostOfficeCfg = config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.type));
        InstallationType = c.type;
        // The name is a length byte followed by characters with no terminator, and leftovers of
        // earlier rows stay behind it. At the "VANZE" row the field holds "VANZEq01" with length
        // 5, so only the length marks the end.
        config->Record.PostOfficeName[0] = static_cast<uint8_t>(c.name.size());
        std::memcpy(config->Record.PostOfficeName + 1, c.name.data(), c.name.size());
        SetVariantNames();
        EXPECT_STREQ(VariantStem, c.stem);
        EXPECT_STREQ(VariantPeerId, c.peer);
    }
    PostOfficeCfg = nullptr;
    SetVariantNames();
    EXPECT_STREQ(VariantStem, "");
    // The globals are put back before the delete, so PostOfficeCfg never points at freed memory.
    PostOfficeCfg = saved;
    InstallationType = savedType;
    delete config;
}

TEST(FaxGlobRecord, PinHeldDecipheredAndCut) {
    zeqtest::TempDir dir("pin");
    char hex[kStrCipherHexSize];
    ASSERT_EQ(EncryptStr2Str(hex, "12345678901234567890"), 1);   // 20 characters: longer than the field
    zeqtest::WriteText(dir.file("mszeq.ini"), std::string("[gzeqpc1]\r\nSubMode=gasms\r\nSMSPin=") + hex + "\r\n");
    // The home folder and the options are set before ReadFaxGlob, which takes the ini file from
    // that folder.
    SetHomeDir((dir.dos()).c_str());
    ResetGatewayOptions();
    FaxGlob g{};
    ReadFaxGlob(&g);
    EXPECT_EQ(std::string(g.SMSPin), "1234567890123456");
    // Sixteen of the 20 digits are kept; a zero here shows that the cut PIN did not run on into
    // the next field.
    EXPECT_EQ(g.Reserved[0], 0);

    // Without any file the record is the default image but for the line.
    SetHomeDir((dir.dos() + "none\\").c_str());
    // The same record is used again while it still holds the PIN, so the whole-record comparison
    // below also proves that every byte is rewritten.
    ReadFaxGlob(&g);
    FaxGlob expected = kFaxGlobDefaults;
    expected.MyPhoneNumOffset = 0;
    EXPECT_EQ(std::memcmp(&g, &expected, sizeof g), 0);
    // The index counts from 0 and the device names from 1, so 7 gives p8.
    EXPECT_STREQ(DefaultComPath(7), "/dev/ttyd0p8");
    EXPECT_STREQ(DefaultComPath(8), "/dev/ttyd0p9");
}

}  // namespace

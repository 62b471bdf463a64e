/*
 * Checks the conversion of a queued consignment into a mail message, from the office's files to
 * the finished text. Each test describes a consignment in a DirectSpec, queues it with QueueDirect
 * in a fresh Conversion, adds or removes side files where the case needs it, and then converts.
 * The checks look either at the message text read back or at the result code alone.
 */
#include "inet/outbound/outbound.h"

#include <gtest/gtest.h>

#include <string>

#include "inet/settings/gateway_settings.h"
#include "inet/tests/exports/send_support.h"
#include "platform/file.h"
#include "store/util/file_util.h"

using namespace sendtest;

namespace {

// Member order matters: office is built from dir, and the destructor body ends the gateway while
// both still exist.
struct Conversion {
    zeqtest::TempDir dir{"outbound"};
    zeqtest::ConfiguredOffice office{dir};
    Conversion() {
        WriteInetSettings(office, "praha.example");
        // ASSERT macros cannot be used in a constructor, so a failed start is recorded and the
        // test runs on.
        EXPECT_EQ(InetGatewayStart(), INET_START_OK);
    }
    ~Conversion() { InetGatewayEnd(); }
    // Converts and reads the message back (through the cipher layer).
    int Convert(zeqtest::BuiltConsignment& b, std::string* message) {
        // The base keeps its trailing dot, so the message is found by appending just "dat".
        std::string base = b.base + ".";
        int r = ConvertConsignmentToMime(base.c_str(), &b.cover);
        if (message) *message = Read(base + "dat");
        return r;
    }
    std::string Read(const std::string& path) {
        // Key set 0 is filled first because the open below names that set.
        SetCipherKeySet0(PostOfficeKeyField(office.config()), 0);
        uint8_t mode = static_cast<uint8_t>(office.config()->Record.FileCipherMode);
        int32_t h = OpenCipherFile(0, mode, path.c_str(), kCipherOpenRead);
        if (h < 0) return "<none>";
        std::string out(CipherFileLength(h), '\0');
        ReadCipherFile(h, out.data(), static_cast<uint32_t>(out.size()));
        CloseCipherFile(h);
        return out;
    }
};

TEST(OutboundConversion, PlainMessageWithoutOptionsCarriesTheLetterOnly) {
    Conversion c;
    DirectSpec d;
    d.mime = false;
    d.letter = Cp852("Žluťoučký kůň\r\n");
    d.attachments = {{"a.bin", "ATTACHMENT-BYTES"}};
    auto b = QueueDirect(c.office, d);
    std::string m;
    ASSERT_EQ(c.Convert(b, &m), CONVERT_OK);
    EXPECT_EQ(m.find("MIME-Version"), std::string::npos);
    EXPECT_EQ(m.find("begin 666"), std::string::npos);
    // The two leading line ends pin the text to the start of the body, and the Czech letters are
    // expected without their accents.
    EXPECT_NE(m.find("\n\nZlutoucky kun\n"), std::string::npos) << m;
    EXPECT_EQ(m.find('\r'), std::string::npos);   // LF line ends in the file
}

TEST(OutboundConversion, OptionsChooseTheForm) {
    struct Case {
        bool mime;
        uint16_t codePage;
        bool uue;
        const char* present;
        const char* absent;
    } cases[] = {
        {true, 4, false, "Content-type: text/plain; charset=ISO-8859-2\nContent-transfer-encoding: quoted-printable\n",
         "--"},
        {true, 2, false, "charset=US-ASCII", "multipart"},
        {true, 7, false, "\n\nZlutoucky kun\n", "MIME-Version"},
        {false, 0, true, "\n\nZlutoucky kun\n", "MIME-Version"},
    };
    // Each case gets its own office, so a .uue file from one cannot affect another.
    for (const Case& k : cases) {
        Conversion c;
        DirectSpec d;
        d.mime = k.mime;
        d.codePage = k.codePage;
        d.letter = Cp852("Žluťoučký kůň\r\n");
        auto b = QueueDirect(c.office, d);
        // The file is empty: its presence is what selects the form.
        if (k.uue) WriteConsignmentFile(c.office, b.base + ".uue", "");
        std::string m;
        ASSERT_EQ(c.Convert(b, &m), CONVERT_OK);
        EXPECT_NE(m.find(k.present), std::string::npos) << k.codePage << "\n" << m;
        EXPECT_EQ(m.find(k.absent), std::string::npos) << k.codePage << "\n" << m;
    }
}

TEST(OutboundConversion, UuencodedAttachmentsAndLongNames) {
    Conversion c;
    DirectSpec d;
    d.mime = false;
    d.attachments = {{"SHORT1.TXT", "one"}, {"SHORT2.TXT", "two"}};
    auto b = QueueDirect(c.office, d);
    WriteConsignmentFile(c.office, b.base + ".uue", "");
    // One length byte precedes each name: 14 for "Dlouhe jmeno 1", then 0 for the second
    // attachment, which therefore keeps SHORT2.TXT. The length is a separate string because in
    // "\x0eDlouhe" the D would be read as another hex digit.
    WriteConsignmentFile(c.office, b.base + ".so3", std::string("\x0e", 1) + "Dlouhe jmeno 1" + std::string(1, '\0'));
    std::string m;
    ASSERT_EQ(c.Convert(b, &m), CONVERT_OK);
    EXPECT_NE(m.find("\nbegin 666 Dlouhe jmeno 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nbegin 666 SHORT2.TXT\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nend\n"), std::string::npos);
}

TEST(OutboundConversion, AddressFieldsAndEnvelopeResults) {
    {
        // The block ends this gateway and office before the loop below starts its own.
        Conversion c;
        DirectSpec d;
        d.addresses = {{"s@praha.example", 1}, {"a@x.org", 0}, {"b@x.org", 0}, {"c@x.org", 0}};
        auto b = QueueDirect(c.office, d);
        std::string m;
        ASSERT_EQ(c.Convert(b, &m), CONVERT_OK);
        EXPECT_NE(m.find("\nFrom: s@praha.example\nReply-To: s@praha.example\nTo: a@x.org,\n b@x.org,\n c@x.org\n"),
                  std::string::npos)
            << m;
        // Searching backwards from position 0 can match only at the very start, so Date must be
        // the first field.
        EXPECT_EQ(m.rfind("Date: ", 0), 0u);
    }
    struct Case {
        std::vector<Address> addresses;
        int result;
    } cases[] = {
        {{{"s@praha.example", 1}, {"a@x.org", 4}, {"b@x.org", 4}}, CONVERT_NO_TO},
        {{{"a@x.org", 0}}, CONVERT_NO_SENDER},   // no sender and no cached address
        {{{"s@praha.example", 1}, {"a@x.org", 2}}, CONVERT_NO_TO},   // the only To not in the envelope
    };
    for (const Case& k : cases) {
        Conversion c;
        DirectSpec d;
        d.addresses = k.addresses;
        auto b = QueueDirect(c.office, d);
        EXPECT_EQ(c.Convert(b, nullptr), k.result);
    }
}

TEST(OutboundConversion, FailuresLeaveNoMessageFile) {
    Conversion c;
    DirectSpec d;
    d.attachments = {{"a.bin", "x"}};
    auto b = QueueDirect(c.office, d);
    std::string attachment = b.base + ".";
    char code[4] = {};
    // The attachment's file name is the base plus the code for number 0, made with the cover's own
    // base flag so that it matches the queued file.
    NumberToCode(code, 0, b.cover.Flags & COVER_BASE52);
    attachment += code;
    ASSERT_EQ(plat::RemoveFile(attachment), 0);
    EXPECT_EQ(c.Convert(b, nullptr), CONVERT_PART_MISSING);
    EXPECT_FALSE(FileExists((b.base + ".dat").c_str()));

    InetGatewayEnd();
    GatewayConfigured = false;
    // The attachment is still missing, so this result also shows that the configuration is checked
    // before the parts.
    EXPECT_EQ(c.Convert(b, nullptr), CONVERT_NOT_CONFIGURED);
}

}  // namespace

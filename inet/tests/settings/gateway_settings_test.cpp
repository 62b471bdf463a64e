/*
 * Checks how the Internet gateway starts from its settings files and how it recognises its own
 * domains. Each test builds a temporary office, writes a binary settings record and, for aliases,
 * a text table into the home folder, and then calls InetGatewayStart. The results are read from
 * global state such as GatewayConfigured, InetConfig and DomainTable, so Session ends the gateway
 * after each test.
 */
#include "inet/settings/gateway_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "tests/fixtures/log_capture.h"
#include "tests/officebuilder/office_config_builder.h"

namespace {

void WriteBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Builds a zero-filled record with two length-prefixed strings: the domain's length at 956 and its
// text from 957, the exchange folder's at 1212 and 1213. For "praha.example" byte 956 is 13. Each
// length is one byte, so a text may have at most 255 characters, and size must leave room for
// both.
std::string InetRecord(const std::string& domain, const std::string& exchange = "", size_t size = 3005) {
    std::string bytes(size, '\0');
    bytes[956] = static_cast<char>(domain.size());
    std::memcpy(&bytes[957], domain.data(), domain.size());
    bytes[1212] = static_cast<char>(exchange.size());
    std::memcpy(&bytes[1213], exchange.data(), exchange.size());
    return bytes.substr(0, size);
}

// The destructor body runs before the members go, so the gateway ends while its office folders
// still exist.
struct Session {
    zeqtest::TempDir dir{"inetset"};
    zeqtest::ConfiguredOffice office{dir};
    std::string home() const { return zeqtest::OfficeTree::Linux(office.home()); }
    ~Session() { InetGatewayEnd(); }
};

TEST(InetGatewaySettings, StartMakesTheIncomingFolders) {
    Session s;
    WriteBytes(s.home() + "mzeq.int", InetRecord("praha.example"));
    ASSERT_EQ(InetGatewayStart(), INET_START_OK);
    EXPECT_TRUE(GatewayConfigured);
    std::string incoming = s.office.tree().gate + "internet\\";
    EXPECT_STREQ(GetIncomingDir(), incoming.c_str());
    EXPECT_TRUE(FolderExists(incoming.c_str()));
    EXPECT_TRUE(FolderExists((incoming + "odlozeno").c_str()));
    ASSERT_NE(InetConfig, nullptr);
    EXPECT_STREQ(InetConfig->Domain(), "praha.example");
}

TEST(InetGatewaySettings, ExchangeFolderAndFailures) {
    Session s;
    std::string exchange = s.dir.dos() + "exchange\\in";
    WriteBytes(s.home() + "mzeq.int", InetRecord("praha.example", exchange));
    ASSERT_EQ(InetGatewayStart(), INET_START_OK);
    // The record holds the folder without a closing backslash. The incoming folder gets one added,
    // while the office configuration keeps the text as stored.
    EXPECT_EQ(std::string(GetIncomingDir()), exchange + "\\");
    EXPECT_STREQ(PostOfficeCfg->InternetExchangeAdresar, exchange.c_str());
    EXPECT_TRUE(FolderExists((exchange + "\\odlozeno").c_str()));

    // A record one byte short, an empty domain, no file (domain empty too).
    zeqtest::LogCapture log;
    WriteBytes(s.home() + "mzeq.int", InetRecord("praha.example", "", 3004));
    EXPECT_EQ(InetGatewayStart(), INET_START_UNREADABLE);
    // An earlier successful start must not leave the flag set when a later one fails.
    EXPECT_FALSE(GatewayConfigured);
    WriteBytes(s.home() + "mzeq.int", InetRecord(""));
    EXPECT_EQ(InetGatewayStart(), INET_START_NO_DOMAIN);
    std::remove((s.home() + "mzeq.int").c_str());
    EXPECT_EQ(InetGatewayStart(), INET_START_NO_DOMAIN);
}

TEST(InetGatewaySettings, DomainAliasesFromTheTable) {
    Session s;
    WriteBytes(s.home() + "mzeq.int", InetRecord("praha.example"));
    // The lines mix blanks and tabs as separators and CRLF with LF as line ends, and the last one
    // has no line end. All three must count.
    WriteBytes(s.home() + "mzeq.dma", "praha.example \t  posta.example\r\nbrno.example\tjinak.example\nlast.example praha.example");
    ASSERT_EQ(InetGatewayStart(), INET_START_OK);
    ASSERT_NE(DomainTable, nullptr);
    EXPECT_EQ(DomainTable->count, 3);
    struct Case {
        const char* domain;
        int local;
        uint32_t alias;
    } cases[] = {
        {"PRAHA.example", 1, 0}, {"posta.example", 1, 1}, {" Posta.Example ", 1, 1}, {"brno.example", 0, 0},
        {"jinak.example", 0, 0}, {"last.example", 1, 1},  {"other.example", 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to 7 so that the call has to write the flag even when the domain isn't local. A
        // pair counts whichever side names the own domain, so both posta and last are aliases, but
        // jinak belongs to brno.
        uint32_t alias = 7;
        EXPECT_EQ(IsLocalDomain("praha.example", c.domain, &alias, 0), c.local) << c.domain;
        EXPECT_EQ(alias, c.alias) << c.domain;
    }
    // The last argument 1 selects strings that start with a length byte, here 13.
    uint8_t own[16] = {13}, other[16] = {13};
    std::memcpy(own + 1, "praha.example", 13);
    std::memcpy(other + 1, "posta.example", 13);
    uint32_t alias = 0;
    EXPECT_EQ(IsLocalDomain(reinterpret_cast<char*>(own), reinterpret_cast<char*>(other), &alias, 1), 1);
    EXPECT_EQ(alias, 1u);
}

}  // namespace

// Server attachment through the client library: the order of the calls, what
// is taken from the post office's folder path, and the answers of the
// linked stand-in (no server: nothing attaches, the user id is 0).
#include "store/network/server_attachment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"

namespace {

// A short string keeps its length in the first byte and has no NUL: {4,'S','R','V','1'} gives
// "SRV1".
std::string FromShort(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s) + 1, s[0]); }

// A client library that records its calls and answers from tables.
struct RecordingClient {
    // The calls carry no context argument, so the static functions find the recording instance
    // through this pointer. SetUp must set it before the code under test makes a call.
    static RecordingClient* current;
    std::vector<std::string> calls;
    // The two bytes differ, so a test can see that only the low one is kept: 0x0203 is later
    // restored as 3.
    uint16_t preferred = 0x0203;
    std::map<std::string, uint8_t> servers;
    std::map<uint32_t, std::string> names;
    uint16_t userStatus = 0;
    uint32_t userId = 0;
    bool nameWithoutNul = false;

    static uint16_t GetPreferred() {
        current->calls.push_back("GetPreferred");
        return current->preferred;
    }
    // Id 0 stands for a server that is not in the table; the tests expect no SetPreferred after
    // it.
    static uint8_t GetServer(const uint8_t* name) {
        const std::string server = FromShort(name);
        current->calls.push_back("GetServer(" + server + ")");
        auto it = current->servers.find(server);
        return it == current->servers.end() ? 0 : it->second;
    }
    static void SetPreferred(uint8_t id) { current->calls.push_back("SetPreferred(" + std::to_string(id) + ")"); }
    static void GetName(uint32_t object, char* name) {
        char buf[16];
        // Eight upper-case digits with leading zeros, so object 0x2A is recorded as
        // GetName(0000002A).
        std::snprintf(buf, sizeof buf, "%08X", object);
        current->calls.push_back(std::string("GetName(") + buf + ")");
        if (current->nameWithoutNul) {
            std::memset(name, 'N', kBinderyNameSize);
            return;
        }
        auto it = current->names.find(object);
        // For an unknown object the buffer is left as it came, so a caller that does not clear it
        // first would show the earlier name.
        if (it != current->names.end()) std::strcpy(name, it->second.c_str());
    }
    // The id is written whatever the status is, so a caller that ignores a non-zero status is
    // caught returning it.
    static uint16_t GetUser(uint32_t* id) {
        current->calls.push_back("GetUser");
        *id = current->userId;
        return current->userStatus;
    }
    static int16_t Send(const uint8_t* user, const uint8_t* text) {
        current->calls.push_back("Send(" + FromShort(user) + "," + FromShort(text) + ")");
        return 0x1234;
    }
    // Filled by position, so the order here must follow the members of ServerClientCalls.
    const ServerClientCalls table = {GetPreferred, GetServer, SetPreferred, GetName, GetUser, Send};
};
RecordingClient* RecordingClient::current = nullptr;

class ServerAttachment : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingClient::current = &fake;
        SetServerClientCalls(&fake.table);
        config = std::make_unique<PostOfficeConfig>();
        std::memset(config.get(), 0, sizeof(PostOfficeConfig));
        // The configuration pointer is global, while the object behind it here dies with the
        // fixture; the old value must be put back.
        savedConfig = PostOfficeCfg;
        PostOfficeCfg = config.get();
    }
    void TearDown() override {
        SetServerClientCalls(nullptr);
        RecordingClient::current = nullptr;
        PostOfficeCfg = savedConfig;
    }
    zeqtest::LogCapture capture{0xFFFF};
    // Bound to the capture above, so it must stay declared after it: members are initialised in
    // the order of declaration.
    std::vector<std::string>& logLines = capture.lines();

    // The field is cleared first, so a short path leaves no tail of a longer one from the previous
    // case. The path must fit the field, and it ends with a NUL only if it is shorter.
    void SetOfficePath(const std::string& path) {
        std::memset(config->PostovniAdresar, 0, sizeof config->PostovniAdresar);
        std::memcpy(config->PostovniAdresar, path.data(), path.size());
    }
    RecordingClient fake;
    std::unique_ptr<PostOfficeConfig> config;
    PostOfficeConfig* savedConfig = nullptr;
};

TEST_F(ServerAttachment, AttachPostOfficeServerTakesTheServerFromTheFolderPath) {
    fake.servers = {{"SRV1", 7}, {"SRV2", 9}};
    struct Case {
        std::string path;
        int result;
        std::vector<std::string> calls;
        bool logged;
    };
    const Case cases[] = {
        {"\\\\SRV1\\MAIL\\", 1, {"GetPreferred", "GetServer(SRV1)", "SetPreferred(7)"}, false},
        {"\\\\SRV2\\SYS\\MAIL\\PO\\", 1, {"GetPreferred", "GetServer(SRV2)", "SetPreferred(9)"}, false},
        // Two backslashes in a row anywhere start the server name.
        {"X:\\\\SRV1\\MAIL\\", 1, {"GetPreferred", "GetServer(SRV1)", "SetPreferred(7)"}, false},
        {"F:\\MAIL\\PO\\", 0, {}, false},
        {"", 0, {}, false},
        {"\\\\SRV1", 0, {}, false},
        {"\\\\UNKNOWN\\MAIL\\", 0, {"GetPreferred", "GetServer(UNKNOWN)"}, true},
        {"\\\\\\MAIL\\", 0, {"GetPreferred", "GetServer()"}, true},
    };
    for (const auto& c : cases) {
        SetOfficePath(c.path);
        fake.calls.clear();
        logLines.clear();
        EXPECT_EQ(AttachPostOfficeServer(), c.result) << c.path;
        EXPECT_EQ(fake.calls, c.calls) << c.path;
        bool found = false;
        for (const auto& line : logLines) {
            // The 1 at the end is the result NWAttachToFileServer gives for an unknown server.
            if (line.find("Chyba \"NWAttachToFileServer(") != std::string::npos &&
                line.find("\" : 1") != std::string::npos) {
                found = true;
            }
        }
        EXPECT_EQ(found, c.logged) << c.path;
        // A path that names no server is no error: nothing at all may be logged, not just no
        // failure line.
        if (!c.logged) {
            EXPECT_TRUE(logLines.empty()) << c.path;
        }
    }
}

TEST_F(ServerAttachment, AFolderPathFilledToItsLastByteIsReadWithinTheField) {
    // Neither a backslash nor a NUL follows the name, so a search for its end has to stop at the
    // size of the field.
    std::string path = "\\\\SRV1";
    path.append(kFolderFieldSize - path.size(), 'A');   // no NUL inside the field
    std::memcpy(config->PostovniAdresar, path.data(), kFolderFieldSize);
    fake.servers = {{"SRV1", 7}};
    EXPECT_EQ(AttachPostOfficeServer(), 0);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ServerAttachment, WithoutConfigurationNothingAttaches) {
    PostOfficeCfg = nullptr;
    EXPECT_EQ(AttachPostOfficeServer(), 0);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(ServerAttachment, AttachSavesTheLowByteAndRestoreGivesItBack) {
    fake.servers = {{"SRV1", 7}};
    fake.preferred = 0x1203;
    // Here 0 means success and 1 failure, the reverse of AttachPostOfficeServer.
    EXPECT_EQ(NWAttachToFileServer("SRV1"), 0);
    EXPECT_EQ(SavedPreferredConnId, 0x03);
    RestorePreferredServer();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"GetPreferred", "GetServer(SRV1)", "SetPreferred(7)",
                                                    "SetPreferred(3)"}));

    // An unknown server leaves the preferred connection alone, but the
    // restore still sets the id saved by this attach.
    fake.calls.clear();
    // Differs from the 3 saved above, so SetPreferred(5) below shows that the id is saved before
    // the lookup, even when the lookup fails.
    fake.preferred = 0x0005;
    EXPECT_EQ(NWAttachToFileServer("NONE"), 1);
    RestorePreferredServer();
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"GetPreferred", "GetServer(NONE)", "SetPreferred(5)"}));
}

TEST_F(ServerAttachment, UserIdOnlyWithStatusZero) {
    struct Case { uint16_t status; uint32_t id; uint32_t expected; };
    // The last two rows have an id in place but a non-zero status, and must give 0.
    const Case cases[] = {{0, 0x0100002A, 0x0100002A}, {0, 0, 0}, {1, 0x0100002A, 0}, {0x88FF, 7, 0}};
    for (const auto& c : cases) {
        fake.userStatus = c.status;
        fake.userId = c.id;
        EXPECT_EQ(GetMyUserId(), c.expected) << c.status;
    }
}

TEST_F(ServerAttachment, BinderyNameIsNeverStaleAndAlwaysEnds) {
    fake.names = {{0x2A, "JNOVAK"}};
    char name[kBinderyNameSize];
    std::memset(name, 'X', sizeof name);
    EXPECT_EQ(GetBinderyName(0x2A, name), 1);
    EXPECT_STREQ(name, "JNOVAK");
    // An object the library cannot name: the earlier name is gone.
    EXPECT_EQ(GetBinderyName(0x2B, name), 1);
    // The fake did not touch the buffer, so the empty name comes from GetBinderyName itself, which
    // still returns 1.
    EXPECT_STREQ(name, "");
    // A library that fills the whole buffer without a NUL.
    fake.nameWithoutNul = true;
    EXPECT_EQ(GetBinderyName(0x2A, name), 1);
    EXPECT_EQ(std::strlen(name), size_t(kBinderyNameSize - 1));
}

TEST_F(ServerAttachment, BroadcastToAddresseeAttachesNamesSendsAndRestores) {
    SetOfficePath("\\\\SRV1\\MAIL\\");
    fake.servers = {{"SRV1", 7}};
    fake.names = {{0x0100002A, "JNOVAK"}};
    // A short string of eight hexadecimal digits, lower case allowed: it becomes object 0x0100002A
    // in the GetName call below.
    const uint8_t userId[] = {8, '0', '1', '0', '0', '0', '0', '2', 'a'};
    BroadcastToAddressee(userId, "Jan potvrdil zasilku");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"GetPreferred", "GetServer(SRV1)", "SetPreferred(7)",
                                                    "GetName(0100002A)", "Send(JNOVAK,Jan potvrdil zasilku)",
                                                    "SetPreferred(3)"}));
    // The result of the library call comes back unchanged.
    EXPECT_EQ(SendBroadcast("A", "B"), 0x1234);

    // The library takes short strings: a longer text is cut at 255.
    fake.calls.clear();
    // The length of a short string is one byte, so 255 characters are the most it can hold.
    const std::string longText(300, 't');
    SendBroadcast("JNOVAK", longText.c_str());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"Send(JNOVAK," + std::string(255, 't') + ")"}));
}

TEST_F(ServerAttachment, LinkedStandInHasNoServer) {
    SetServerClientCalls(nullptr);
    zeqtest::TempDir dir("network");
    const std::string log = dir.file("kalvex32.log");
    ASSERT_EQ(setenv("ZEQ_KALVEX32_LOG", log.c_str(), 1), 0);

    SetOfficePath("\\\\SRV1\\MAIL\\");
    EXPECT_EQ(AttachPostOfficeServer(), 0);
    EXPECT_EQ(GetMyUserId(), 0u);
    char name[kBinderyNameSize] = "STALE";
    GetBinderyName(1, name);
    EXPECT_STREQ(name, "");
    const uint8_t userId[] = {8, '0', '0', '0', '0', '0', '0', '0', '2'};
    BroadcastToAddressee(userId, "text");
    EXPECT_NE(SendBroadcast("JNOVAK", "hello"), 0);
    unsetenv("ZEQ_KALVEX32_LOG");
    const std::string got = zeqtest::ReadText(log);
    EXPECT_NE(got.find("broadcast to '' not sent"), std::string::npos) << got;
    EXPECT_NE(got.find("broadcast to 'JNOVAK' not sent (no server connection): hello"), std::string::npos) << got;
}

}  // namespace

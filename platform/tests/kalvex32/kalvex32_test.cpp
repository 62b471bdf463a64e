// The client library without a server: every answer says "no connection",
// every password check fails closed, broadcasts are logged on one line.
#include "platform/kalvex32/kalvex32.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace {

// The path holds a slash, so dlopen opens exactly this file and does not search the library
// directories; nm below inspects the same one.
std::string LibraryPath() { return std::string(ZEQ_BINARY_DIR) + "/platform/kalvex32/libkalvex32.so"; }

TEST(Kalvex32, ExportsEveryEntryPointByItsPlainName) {
    const char* names[] = {"GetPreferredServerConnID", "GetServerConnID",           "SetPreferredServerConnID",
                           "GetBinderyObjectNameProc", "NetStartGetMyUserID",       "SendBroadCastMessage",
                           "VerifyBinderyObjectPassword", "ChangeBinderyObjectPassword"};
    // RTLD_NOW resolves the library's undefined functions at load, so one that cannot be found
    // fails the assertion here instead of at some later call. RTLD_LOCAL keeps its names out of
    // the global lookup.
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : names) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    dlclose(lib);

    // Nothing but the entry points (and no C++ names) leaves the library.
    auto nm = zeqtest::Run({"nm", "-D", "--defined-only", LibraryPath()});
    ASSERT_EQ(nm.status, 0) << nm.err;
    // Mangled C++ names begin with _Z, and nm puts a space before the name, so the leading space
    // in the pattern matches only at the start of a name.
    EXPECT_EQ(nm.out.find(" _Z"), std::string::npos) << nm.out;
}

TEST(Kalvex32, ServerCallsAnswerNoConnection) {
    EXPECT_EQ(GetPreferredServerConnID(), 0);
    for (const char* server : {"SRV1", "", "srv1", "A-VERY-LONG-SERVER-NAME-THAT-DOES-NOT-EXIST"}) {
        auto s = zeqtest::ShortString(server);
        EXPECT_EQ(GetServerConnID(s.data()), 0) << server;
    }
    // A connection that does not exist never becomes the preferred one.
    SetPreferredServerConnID(5);
    // The setter returns nothing, so its refusal of 5 shows only by reading the value back; 0
    // stands for no connection.
    EXPECT_EQ(GetPreferredServerConnID(), 0);
    SetPreferredServerConnID(0);
    EXPECT_EQ(GetPreferredServerConnID(), 0);
}

TEST(Kalvex32, UserIdQueryFailsAndClearsTheId) {
    // The start value is not zero, so a call that failed without writing to id would be noticed.
    uint32_t id = 0xDEADBEEF;
    EXPECT_NE(NetStartGetMyUserID(&id), 0);
    EXPECT_EQ(id, 0u);
}

TEST(Kalvex32, NameBufferIsLeftEmptyNeverStale) {
    for (uint32_t object : {0u, 1u, 0x0100002Au, 0xFFFFFFFFu}) {
        char name[KALVEX32_BINDERY_NAME_SIZE];
        // The fill exposes bytes the call leaves untouched: the whole buffer must be zero, not
        // just its first byte.
        std::memset(name, 'X', sizeof name);
        GetBinderyObjectNameProc(object, name);
        for (size_t i = 0; i < sizeof name; ++i) ASSERT_EQ(name[i], '\0') << "object " << object << " byte " << i;
    }
}

TEST(Kalvex32, PasswordChecksFailClosed) {
    struct Case { std::string object, password, newPassword; };
    // The cases run from empty strings over a byte outside ASCII to 255 characters, the most a
    // single length byte can describe.
    const Case cases[] = {
        {"SUPERVISOR", "", ""},
        {"SUPERVISOR", "SECRET", "OTHER"},
        {"", "", ""},
        {"JNOVAK", "\xFE", "NEW"},
        {"JNOVAK", std::string(255, 'P'), "X"},
    };
    for (const auto& c : cases) {
        auto object = zeqtest::ShortString(c.object);
        auto password = zeqtest::ShortString(c.password);
        auto next = zeqtest::ShortString(c.newPassword);
        // Here 0 is the refusal, unlike the mail sign-in calls, where 0 means success. A caller
        // that mixes up the two conventions would let everybody in.
        EXPECT_EQ(VerifyBinderyObjectPassword(object.data(), password.data()), 0) << c.object;
        EXPECT_EQ(ChangeBinderyObjectPassword(object.data(), password.data(), next.data()), 0) << c.object;
    }
}

TEST(Kalvex32, BroadcastIsLoggedOnOneLineAndNotDelivered) {
    zeqtest::TempDir dir("kalvex32");
    const std::string log = dir.file("broadcast.log");
    ASSERT_EQ(setenv("ZEQ_KALVEX32_LOG", log.c_str(), 1), 0);
    auto user = zeqtest::ShortString("JNOVAK");
    // CR, LF and the backslash are the characters that matter: the first two could start a forged
    // line, and a bare backslash could pass for the start of an escape.
    auto text = zeqtest::ShortString("Jan Novak pr\xA0ve potvrdil\r\nFAKE LINE\\");
    EXPECT_NE(SendBroadCastMessage(user.data(), text.data()), 0);
    auto second = zeqtest::ShortString("");
    EXPECT_NE(SendBroadCastMessage(second.data(), second.data()), 0);
    unsetenv("ZEQ_KALVEX32_LOG");

    const std::string got = zeqtest::ReadText(log);
    // Comparing the whole file also shows that the second call appends. CR becomes \x0D, LF \x0A
    // and the backslash \x5C, while the byte 0xA0 passes unchanged; an empty user and text still
    // give a full line.
    EXPECT_EQ(got,
              "kalvex32: broadcast to 'JNOVAK' not sent (no server connection): "
              "Jan Novak pr\xA0ve potvrdil\\x0D\\x0AFAKE LINE\\x5C\n"
              "kalvex32: broadcast to '' not sent (no server connection): \n");
}

}  // namespace

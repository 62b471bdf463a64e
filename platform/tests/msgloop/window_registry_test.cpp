// The per-user window registry across real processes: lookup by prefix,
// send with reply and a text by value, show, close, and refusal of a peer
// of another user.
#include "platform/msgloop/window_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fixtures/testfix.h"

namespace {

using namespace plat;

constexpr uint32_t kAsk = 0x06BB;
constexpr uint32_t kQuitPeer = 0x0777;

// A child process with one registered window: it answers kAsk with
// wparam * 2 + the length of the text sent, writes what it got into a
// file and ends on kQuitPeer or kRegistryClose.
pid_t StartPeer(const std::string& folder, const std::string& title, const std::string& cls,
                const std::string& record) {
    // The pipe is the start signal: the parent sleeps in read until the child has registered its
    // window, so a lookup right after StartPeer finds it. If the child ends early, read meets the
    // end of the pipe and the parent still returns the pid; the failure then shows in the lookup
    // or the exit code.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid != 0) {
        // The parent has to drop its own write end, or read would wait forever for a child that
        // died before writing.
        close(ready[1]);
        char c;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        return pid;
    }
    close(ready[0]);
    setenv("ZEQ_RUNTIME_DIR", folder.c_str(), 1);
    bool done = false;
    WindowId w = CreateLoopWindow([&](const LoopMessage& m) -> intptr_t {
        // Opened and closed once per message, because the child leaves through _exit, which
        // flushes no stdio buffers.
        FILE* f = fopen(record.c_str(), "a");
        std::string text;
        // lparam carries a pointer to the text. When it is 0 the text stays empty and the reply is
        // just wparam * 2, as 4 gives 8.
        if (m.code == kAsk && m.lparam) {
            auto* rt = reinterpret_cast<const RegistryText*>(m.lparam);
            text.assign(rt->data, rt->size);
        }
        if (f) {
            fprintf(f, "%x %s\n", m.code, text.c_str());
            fclose(f);
        }
        if (m.code == kQuitPeer || m.code == kRegistryClose) done = true;
        if (m.code == kAsk) return static_cast<intptr_t>(m.wparam * 2 + text.size());
        return 0;
    });
    // _exit instead of exit keeps the forked copy of the test program from running its exit
    // handlers and from writing its buffered output twice.
    if (!RegisterLoopWindow(w, title, cls)) _exit(3);
    (void)!write(ready[1], "r", 1);
    close(ready[1]);
    while (!done) {
        WaitLoopFor(RegistryDescriptor(), POLLIN, 200);
        ServeRegistry();
        PumpLoopMessages();
    }
    CloseWindowRegistry();
    _exit(0);
}

// A death by signal becomes 128 plus the signal number, as in a shell, so SIGSEGV (11) reads as
// 139 and cannot pass for one of the small exit codes used here.
int WaitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class WindowRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.file("run");
        setenv("ZEQ_RUNTIME_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        CloseWindowRegistry();
        unsetenv("ZEQ_RUNTIME_DIR");
    }
    zeqtest::TempDir dir_{"zeq-registry"};
    std::string folder_;
};

TEST_F(WindowRegistryTest, FolderIsPrivateAndAForeignWritableFolderIsNotUsed) {
    ASSERT_EQ(RegistryFolder(), folder_);
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The folder is checked again on the next call: once others can write to it, the path accepted
    // a moment ago is answered with an empty string and registration fails.
    chmod(folder_.c_str(), 0777);
    EXPECT_EQ(RegistryFolder(), "");
    WindowId w = CreateLoopWindow([](const LoopMessage&) -> intptr_t { return 0; });
    EXPECT_FALSE(RegisterLoopWindow(w, "zeqlogin", "TZeqlogin"));
    DestroyLoopWindow(w);
}

TEST_F(WindowRegistryTest, AnotherProcessIsFoundByPrefixAndAnswersASendWithText) {
    std::string record = dir_.file("record.txt");
    pid_t peer = StartPeer(folder_, "zeqlogin - Profil1", "TZeqlogin", record);
    ASSERT_GT(peer, 0);

    // Prefixes compare without regard to case; both must match.
    EXPECT_FALSE(FindWindowByPrefix("zeqlogin", "TMainForm").valid());
    EXPECT_FALSE(FindWindowByPrefix("MailZeq", "TZeqlogin").valid());
    RemoteWindow w = FindWindowByPrefix("ZEQLOGIN", "tzeq");
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(w.pid, peer);
    EXPECT_EQ(w.title, "zeqlogin - Profil1");
    EXPECT_TRUE(RemoteWindowExists(w));

    // In UTF-8 the text is 15 bytes, as ř and č take two each, so the peer answers 20 * 2 + 15 =
    // 55.
    std::string text = "Přečti[RMCfg]";
    intptr_t reply = 0;
    EXPECT_EQ(SendRemoteMessage(w, kAsk, 20, &text, 5000, &reply), REMOTE_OK);
    EXPECT_EQ(reply, static_cast<intptr_t>(40 + text.size()));
    EXPECT_EQ(SendRemoteMessage(w, kAsk, 4, nullptr, 5000, &reply), REMOTE_OK);
    EXPECT_EQ(reply, 8);
    EXPECT_EQ(ShowRemoteWindow(w), REMOTE_OK);

    RemoteWindow wrong = w;
    // The process lives but holds no window of this number; the record below has no line for it,
    // so no handler ran.
    wrong.window += 1000;
    EXPECT_EQ(SendRemoteMessage(wrong, kAsk, 1, nullptr, 5000, &reply), REMOTE_NO_WINDOW);

    EXPECT_EQ(CloseRemoteWindow(w), REMOTE_OK);
    EXPECT_EQ(WaitChild(peer), 0);
    // The two sends come first, then 18 from ShowRemoteWindow and 10 from CloseRemoteWindow, which
    // also ends the peer's loop.
    EXPECT_EQ(zeqtest::ReadText(record), "6bb " + text + "\n6bb \n18 \n10 \n");
    // The process is gone: its window is no longer found.
    EXPECT_FALSE(FindWindowByPrefix("zeqlogin", "TZeqlogin").valid());
    EXPECT_FALSE(RemoteWindowExists(w));
    EXPECT_EQ(SendRemoteMessage(w, kAsk, 1, nullptr, 1000, &reply), REMOTE_NO_WINDOW);
}

TEST_F(WindowRegistryTest, ZOrderPutsTheLastShownProcessFirst) {
    std::string record = dir_.file("record.txt");
    pid_t a = StartPeer(folder_, "zeqlogin A", "TZeqlogin", record);
    // The pauses keep registrations and shows clearly apart in time, since the order of the two
    // peers depends on which came last.
    usleep(20000);
    pid_t b = StartPeer(folder_, "zeqlogin B", "TZeqlogin", record);
    EXPECT_EQ(FindWindowByPrefix("zeqlogin", "TZeqlogin").pid, b);
    RemoteWindow first;
    // A lookup returns just the front window, now b's, so a's is picked from the list by its pid.
    for (const RemoteWindow& w : ListRemoteWindows())
        if (w.pid == a) first = w;
    ASSERT_TRUE(first.valid());
    usleep(20000);
    EXPECT_EQ(ShowRemoteWindow(first), REMOTE_OK);
    EXPECT_EQ(FindWindowByPrefix("zeqlogin", "TZeqlogin").pid, a);
    RemoteWindow second = FindWindowByPrefix("zeqlogin B", "T");
    EXPECT_EQ(SendRemoteMessage(first, kQuitPeer, 0, nullptr, 5000), REMOTE_OK);
    EXPECT_EQ(SendRemoteMessage(second, kQuitPeer, 0, nullptr, 5000), REMOTE_OK);
    EXPECT_EQ(WaitChild(a), 0);
    EXPECT_EQ(WaitChild(b), 0);
}

TEST_F(WindowRegistryTest, APeerOfAnotherUserIsRefusedEvenWhenTheModesLetItIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another uid";
    std::string record = dir_.file("record.txt");
    pid_t peer = StartPeer(folder_, "zeqlogin", "TZeqlogin", record);
    RemoteWindow w = FindWindowByPrefix("zeqlogin", "TZeqlogin");
    ASSERT_TRUE(w.valid());
    // Open the way on purpose: only the credential check stands.
    chmod(dir_.path().c_str(), 0755);
    // 0711 lets another user pass through to a known path without listing the folder or writing in
    // it. The socket itself then needs write permission, as connect asks for it.
    chmod(folder_.c_str(), 0711);
    std::string sock = folder_ + "/" + std::to_string(peer) + ".sock";
    chmod(sock.c_str(), 0666);

    pid_t other = fork();
    if (other == 0) {
        // The group goes first: after setuid the process has no right left to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
        // A send frame for the window (magic, op 2, window, code, wparam, lparam, no text).
        uint8_t frame[36] = {};
        // These four words fill the first 16 of the 36 bytes and the rest stays zero.
        uint32_t head[4] = {0x5257515Au, 2, w.window, kAsk};
        std::memcpy(frame, head, sizeof head);
        (void)!send(fd, frame, sizeof frame, MSG_NOSIGNAL);
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        _exit(n <= 0 ? 0 : 12);  // closed (or reset) without a reply
    }
    EXPECT_EQ(WaitChild(other), 0);
    // And through the library, another uid finds nothing: the folder is not its own.
    pid_t other2 = fork();
    if (other2 == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        _exit(FindWindowByPrefix("zeqlogin", "TZeqlogin").valid() ? 13 : 0);
    }
    EXPECT_EQ(WaitChild(other2), 0);
    EXPECT_EQ(SendRemoteMessage(w, kQuitPeer, 0, nullptr, 5000), REMOTE_OK);
    EXPECT_EQ(WaitChild(peer), 0);
    // The refused request never reached the window.
    EXPECT_EQ(zeqtest::ReadText(record), "777 \n");
}

}  // namespace

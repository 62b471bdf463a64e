/*
 * Checks the accounting log with concurrent writers, with a lock left behind, and for its date
 * text. Home points the library at a temporary folder, WriteRecord appends one record between
 * AcctOpen and AcctClose, and the tests then read the log files back. Records can land in van.log
 * or in a numbered log, so the concurrent test gathers lines from all of them before it counts.
 */
#include "inet/accounting/accounting.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "store/config/post_office.h"
#include "tests/fixtures/testfix.h"

namespace {

// Shortens the lock pause to 1 ms so that waiting writers do not slow the tests. The destructor
// body restores the home folder before the temporary folder member is destroyed.
class Home {
public:
    Home() : saved_(GetHomeDir()) {
        SetHomeDir(dir_.dos().c_str());
        AcctLockPauseMs = 1;
    }
    ~Home() {
        SetHomeDir(saved_.c_str());
        AcctLockPauseMs = kAcctLockPauseMs;
    }
    std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
    bool exists(const std::string& name) const { return ::access(file(name).c_str(), F_OK) == 0; }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
private:
    zeqtest::TempDir dir_{"acct"};
    std::string saved_;
};

void WriteRecord(int writer, int n) {
    ASSERT_EQ(AcctOpen(), 1);
    char who[32];
    std::snprintf(who, sizeof who, "%08x@PRAHA", writer);
    AcctWriteField(who);
    AcctWrite("I|0|0|1.1.99 10:00:00|1234||||");
    AcctWriteField("sender@praha.example");
    // Length and letter depend on the writer: writer 3 gives 2300 times 'd'. Text mixed in from
    // another process therefore shows in the comparison.
    std::string payload(2000 + writer * 100, static_cast<char>('a' + writer));
    AcctWrite((std::to_string(n) + ":" + payload).c_str());
    AcctWrite("\r\n");
    AcctClose();
}

TEST(Accounting, EightWritersAtOnceGiveWholeLines) {
    Home home;
    constexpr int kWriters = 8, kRecords = 100;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kRecords; ++i) WriteRecord(w, i);
            // Leaves the child without running Home's destructor or the remaining tests; the exit
            // status carries its failures to the parent.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    int lines = 0;
    for (int n = 0; n <= kAcctLastLog; ++n) {
        std::string name = n == 0 ? "van.log" : "van" + std::to_string(n) + ".log";
        std::string log = home.read(name);
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "a line without its end in " << name;
            std::string line = log.substr(at, end - at);
            at = end + 2;
            ++lines;
            int writer = std::stoi(line.substr(0, 8), nullptr, 16);
            ASSERT_GE(writer, 0);
            ASSERT_LT(writer, kWriters);
            const std::string head = line.substr(0, 8) + "@PRAHA|I|0|0|1.1.99 10:00:00|1234||||sender@praha.example|";
            ASSERT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 80);
            const std::string rest = line.substr(head.size());
            const size_t colon = rest.find(':');
            ASSERT_NE(colon, std::string::npos);
            EXPECT_EQ(rest.substr(colon + 1), std::string(2000 + writer * 100, static_cast<char>('a' + writer)));
            // Keys such as "00000003/17" are unique per record. With 800 lines and 800 keys,
            // nothing was lost or written twice.
            seen.insert(line.substr(0, 8) + "/" + rest.substr(0, colon));
        }
        EXPECT_FALSE(home.exists(n == 0 ? "wait.lck" : "wait" + std::to_string(n) + ".lck"));
    }
    EXPECT_EQ(lines, kWriters * kRecords);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRecords));
}

TEST(Accounting, StaleLockDivertsToTheNextLog) {
    Home home;
    // An empty lock file that no writer will release.
    std::ofstream(home.file("wait.lck")).close();
    WriteRecord(3, 1);
    EXPECT_EQ(AcctCurrentLog(), 1);
    EXPECT_EQ(home.read("van.log"), "");
    EXPECT_NE(home.read("van1.log").find("00000003@PRAHA|"), std::string::npos);
    // The writer must leave the foreign lock in place but remove its own.
    EXPECT_TRUE(home.exists("wait.lck"));
    EXPECT_FALSE(home.exists("wait1.lck"));
    // The next writer starts again at van.log.
    std::remove(home.file("wait.lck").c_str());
    WriteRecord(4, 2);
    EXPECT_EQ(AcctCurrentLog(), 0);
    EXPECT_NE(home.read("van.log").find("00000004@PRAHA|"), std::string::npos);
}

TEST(Accounting, DateText) {
    std::string t = AcctDateText();
    int d = 0, m = 0, y = 0, hh = 0, mm = 0, ss = 0;
    ASSERT_EQ(std::sscanf(t.c_str(), "%d.%d.%d %d:%d:%d", &d, &m, &y, &hh, &mm, &ss), 6) << t;
    EXPECT_GE(y, 100);   // years after 1999 count on from 100
    // " 10:00:00" has nine characters, so a blank in that position shows that hours, minutes and
    // seconds have two digits each.
    EXPECT_EQ(t.substr(t.size() - 9, 1), " ");
}

}  // namespace

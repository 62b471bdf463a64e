// Byte-range locks between handles of one process, between processes of
// ours, and against an independent holder (Python's fcntl module).
#include "platform/lock.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"
#include "tests/fixtures/testfix.h"

namespace {

using zeqtest::TempDir;

// Gives each test its own temporary directory with a 64-byte file. Most ranges reach far past
// those 64 bytes, since a lock need not cover existing data.
class PlatLocks : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp.file("mzeq.cnt");
        zeqtest::WriteText(path, std::string(64, 'x'));
    }
    // Every call makes a separate handle, which is what the locks are told apart by. The check is
    // EXPECT because ASSERT cannot be used in a function that returns a value. Handles 0 to 2
    // would be the standard streams.
    int Open() {
        int h = plat::OpenFile(path, O_RDWR);
        EXPECT_GT(h, 2);
        return h;
    }
    // Runs fn in a child process and returns its exit code.
    template <typename Fn>
    int InChild(Fn fn) {
        pid_t pid = fork();
        // _exit skips destructors and exit handlers, so the child does not run the cleanup of the
        // fixture and of the test runner that it inherited through fork.
        if (pid == 0) _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        // 100 stands for a child ended by a signal and differs from every code ChildTries uses.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    // Exit code 1 when the child got the lock on its own handle, 0 when refused.
    int ChildTries(uint64_t offset, uint64_t length) {
        // The child opens the file itself instead of using an inherited handle. Codes 9 (open
        // failed) and 8 (refused with an errno other than EAGAIN) match neither expected answer,
        // so they fail the test. A lock that was granted goes away when the child exits.
        return InChild([&] {
            int h = plat::OpenFile(path, O_RDWR);
            if (h < 0) return 9;
            bool ok = plat::LockRange(h, offset, length);
            if (!ok && errno != EAGAIN) return 8;
            return ok ? 1 : 0;
        });
    }
    TempDir tmp{"plat-lock"};
    std::string path;
};

TEST_F(PlatLocks, TwoHandlesOfOneProcessExcludeEachOther) {
    int a = Open(), b = Open();
    ASSERT_TRUE(plat::LockRange(a, 0, 0x7FFFFFFF));
    // Cleared so that EAGAIN can only come from the refused call that follows.
    errno = 0;
    EXPECT_FALSE(plat::LockRange(b, 0, 4));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(plat::LockRange(b, 100, 10));      // beyond the end of the file, still inside the range
    EXPECT_TRUE(plat::LockRange(a, 0, 4));          // the holder may lock again
    ASSERT_TRUE(plat::UnlockRange(a, 0, 0x7FFFFFFF));
    EXPECT_TRUE(plat::LockRange(b, 0, 4));
    EXPECT_FALSE(plat::LockRange(a, 3, 2));         // overlaps one byte
    // Starts right after b's last byte, 3, and ends where the first range ended: 4 + 0x7FFFFFFB =
    // 0x7FFFFFFF.
    EXPECT_TRUE(plat::LockRange(a, 4, 0x7FFFFFFB)); // adjacent range
    plat::CloseFile(a);
    plat::CloseFile(b);
}

TEST_F(PlatLocks, ConflictBetweenProcesses) {
    int h = Open();
    // Leaves bytes 0 to 3 free. The child therefore gets (0, 4), but not the range from 0 that
    // runs on into the locked part.
    ASSERT_TRUE(plat::LockRange(h, 4, 0x7FFFFFFB));
    EXPECT_EQ(ChildTries(4, 1), 0);
    EXPECT_EQ(ChildTries(0, 0x7FFFFFFF), 0);
    EXPECT_EQ(ChildTries(0, 4), 1);
    ASSERT_TRUE(plat::UnlockRange(h, 4, 0x7FFFFFFB));
    EXPECT_EQ(ChildTries(0, 0x7FFFFFFF), 1);
    plat::CloseFile(h);
}

// Plain POSIX record locks are dropped as soon as the process closes any descriptor of the file.
// LockRange must not behave that way, so a second handle is opened, read and closed while the
// first holds the lock.
TEST_F(PlatLocks, ClosingAnotherHandleKeepsTheLock) {
    int h = Open();
    ASSERT_TRUE(plat::LockRange(h, 0, 0x7FFFFFFF));
    // What a size query or a second reader does while the lock is held.
    int other = Open();
    char c;
    ASSERT_EQ(plat::ReadFile(other, &c, 1), 1);
    ASSERT_EQ(plat::CloseFile(other), 0);
    EXPECT_EQ(ChildTries(0, 1), 0);
    int third = Open();
    // The lock must also still hold against handles of this same process, not only against the
    // child.
    EXPECT_FALSE(plat::LockRange(third, 0, 1));
    plat::CloseFile(third);
    // Closing the holder's own handle releases it.
    plat::CloseFile(h);
    EXPECT_EQ(ChildTries(0, 1), 1);
}

TEST_F(PlatLocks, FilePositionIsNotMoved) {
    int h = Open();
    // A position other than 0, so that a rewind by the lock calls would be noticed.
    ASSERT_EQ(plat::SeekFile(h, 17, SEEK_SET), 17);
    ASSERT_TRUE(plat::LockRange(h, 0, 0x7FFFFFFF));
    EXPECT_EQ(plat::SeekFile(h, 0, SEEK_CUR), 17);
    ASSERT_TRUE(plat::UnlockRange(h, 0, 0x7FFFFFFF));
    EXPECT_EQ(plat::SeekFile(h, 0, SEEK_CUR), 17);
    plat::CloseFile(h);
}

TEST_F(PlatLocks, RangesBeyondTwoAndFourGiB) {
    // Locks are on offsets, not on data: the file stays small.
    const uint64_t g2 = 0x80000000ull, g4 = 0x100000000ull;
    int a = Open(), b = Open();
    ASSERT_TRUE(plat::LockRange(a, g2 + 100, 50));
    // Covers the two bytes 0xFFFFFFFF and 0x100000000.
    ASSERT_TRUE(plat::LockRange(a, g4 - 1, 2));                // across the 32-bit boundary
    ASSERT_TRUE(plat::LockRange(a, INT64_MAX - 10, 10));       // the last offsets a lock reaches
    struct Case {
        uint64_t offset, length;
        int childGets;   // 1 granted, 0 refused
    };
    // The first range covers g2 + 100 to g2 + 149, so both of those bytes are refused while g2 +
    // 99 and g2 + 150 are granted. Offset 100 is granted too; it would collide if the bit for 2
    // GiB got lost.
    const Case cases[] = {
        {g2 + 100, 1, 0},   {g2 + 149, 1, 0},  {g2 + 99, 1, 1},   {g2 + 150, 1, 1},
        {g2, 0x1000, 0},    {100, 1, 1},       {g4 - 2, 1, 1},    {g4 - 1, 1, 0},
        {g4, 1, 0},         {g4 + 1, 1, 1},    {INT64_MAX - 10, 1, 0}, {INT64_MAX - 11, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChildTries(c.offset, c.length), c.childGets) << std::hex << c.offset << "+" << c.length;
        // A second handle in this process must get the same answer as the child.
        EXPECT_EQ(plat::LockRange(b, c.offset, c.length), c.childGets == 1) << std::hex << c.offset;
        if (c.childGets) {
            // Gives the range back, so that the next case again meets only the locks of a.
            ASSERT_TRUE(plat::UnlockRange(b, c.offset, c.length));
        }
    }
    // INT64_MAX - 10 + 11 is INT64_MAX + 1, one more than a signed 64-bit offset can express.
    EXPECT_FALSE(plat::LockRange(a, INT64_MAX - 10, 11));   // would end past the largest offset
    EXPECT_EQ(errno, EINVAL);
    // Unlocking the middle of a range keeps both ends locked.
    ASSERT_TRUE(plat::UnlockRange(a, g2 + 120, 10));
    EXPECT_EQ(ChildTries(g2 + 119, 1), 0);
    EXPECT_EQ(ChildTries(g2 + 120, 10), 1);
    EXPECT_EQ(ChildTries(g2 + 130, 1), 0);
    // Covers g2 up to g2 + g4 - 1. That frees both remaining pieces of the first range and the one
    // across 4 GiB, but not the one at the very end, which stays locked until a is closed.
    ASSERT_TRUE(plat::UnlockRange(a, g2, g4));
    EXPECT_EQ(ChildTries(g2, g4 + 1), 1);
    EXPECT_EQ(ChildTries(INT64_MAX - 2, 1), 0);
    plat::CloseFile(a);
    plat::CloseFile(b);
    EXPECT_EQ(ChildTries(INT64_MAX - 2, 1), 1);
}

TEST_F(PlatLocks, BadArgumentsAreRefused) {
    int h = Open();
    errno = 0;
    // To fcntl a length of 0 means everything up to the end of the file and beyond, so it has to
    // be refused rather than passed on.
    EXPECT_FALSE(plat::LockRange(h, 0, 0));
    EXPECT_EQ(errno, EINVAL);
    // The end wraps around in 64 bits: UINT64_MAX - 1 + 4 gives 2, which would look like a small
    // valid end.
    EXPECT_FALSE(plat::LockRange(h, UINT64_MAX - 1, 4));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(plat::LockRange(-1, 0, 4));
    EXPECT_EQ(errno, EBADF);
    plat::CloseFile(h);
    int ro = plat::OpenFile(path, O_RDONLY);
    ASSERT_GT(ro, 2);
    // An exclusive lock needs a handle open for writing, hence EBADF although the handle itself is
    // valid.
    EXPECT_FALSE(plat::LockRange(ro, 0, 4));
    EXPECT_EQ(errno, EBADF);
    plat::CloseFile(ro);
}

// An independent holder: Python's fcntl on its own descriptor, kept alive
// until its standard input closes.
class PythonHolder {
public:
    // Starts the script and returns only once it has reported its lock or ended, so locked() is
    // settled when the constructor is done.
    PythonHolder(const std::string& path, uint64_t offset, uint64_t length) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            // The child must not keep the write end of its own standard input, or the script's
            // final read would never see the end of input.
            close(in[1]);
            close(out[0]);
            close(out[1]);
            // lockf takes the length before the start, so argv[3] is passed ahead of argv[2]. A
            // refused lock ends the script with exit code 3.
            const char* script =
                "import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                "try:\n"
                "    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, int(sys.argv[3]), int(sys.argv[2]))\n"
                "except OSError:\n"
                "    sys.exit(3)\n"
                "sys.stdout.write('locked\\n'); sys.stdout.flush()\n"
                "sys.stdin.read()\n";
            std::string off = std::to_string(offset), len = std::to_string(length);
            execl(zeqtest::kPython, zeqtest::kPython, "-c", script, path.c_str(), off.c_str(), len.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. The parent then reads the end of the pipe and locked_
            // stays false.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end open, the read below would hang if the script
        // ended without writing.
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        char buf[16] = {};
        ssize_t n = read(fromChild_, buf, sizeof buf - 1);
        locked_ = n > 0 && std::string(buf, static_cast<size_t>(n)) == "locked\n";
    }
    bool locked() const { return locked_; }
    // Lets the holder end and returns its exit code.
    int Release() {
        // Ends the script's read of standard input; the script then exits and its lock goes with
        // it.
        if (toChild_ >= 0) close(toChild_);
        toChild_ = -1;
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        // A later call, such as the destructor's after an explicit Release, waits for nothing and
        // returns 0.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    ~PythonHolder() {
        Release();
        if (fromChild_ >= 0) close(fromChild_);
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool locked_ = false;
};

TEST_F(PlatLocks, RangeHeldByAnotherProgramIsRefused) {
    // The holder has bytes 8 to 23. Byte 23 is therefore refused, while 0 to 7 and everything from
    // 24 on are free.
    PythonHolder holder(path, 8, 16);
    ASSERT_TRUE(holder.locked());
    int h = Open();
    errno = 0;
    EXPECT_FALSE(plat::LockRange(h, 0, 0x7FFFFFFF));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(plat::LockRange(h, 23, 1));
    EXPECT_TRUE(plat::LockRange(h, 0, 8));
    EXPECT_TRUE(plat::LockRange(h, 24, 100));
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_TRUE(plat::LockRange(h, 0, 0x7FFFFFFF));
    plat::CloseFile(h);
}

TEST_F(PlatLocks, AnotherProgramIsRefusedOurRange) {
    int h = Open();
    ASSERT_TRUE(plat::LockRange(h, 0, 0x7FFFFFFF));
    int other = Open();
    plat::CloseFile(other);   // must not drop our lock
    PythonHolder refused(path, 10, 1);
    EXPECT_FALSE(refused.locked());
    // Exit code 3 shows that lockf itself was refused and the script did not fail for another
    // reason.
    EXPECT_EQ(refused.Release(), 3);
    plat::CloseFile(h);
    PythonHolder granted(path, 10, 1);
    EXPECT_TRUE(granted.locked());
    EXPECT_EQ(granted.Release(), 0);
}

TEST_F(PlatLocks, RangeAboveFourGiBHeldByAnotherProgram) {
    const uint64_t offset = 0x1'2345'6789ull;
    PythonHolder holder(path, offset, 16);
    ASSERT_TRUE(holder.locked());
    int h = Open();
    EXPECT_FALSE(plat::LockRange(h, offset + 15, 1));
    // From 0x23456789 this length reaches exactly to 0x123456789, the holder's first byte. Cut to
    // 32 bits the length would be 1 and the lock would be granted.
    EXPECT_FALSE(plat::LockRange(h, offset & 0xFFFFFFFFu, 0x100000001ull));
    EXPECT_TRUE(plat::LockRange(h, offset & 0xFFFFFFFFu, 16));   // the same low 32 bits
    EXPECT_TRUE(plat::LockRange(h, offset + 16, 1));
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_TRUE(plat::LockRange(h, offset, 16));
    plat::CloseFile(h);
}

}  // namespace

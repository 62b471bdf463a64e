// "mzeq.hes", the password blobs and the block-text transform, checked
// against independent readers: openssl deciphers the file, a short Python
// script unscrambles it; python3-cryptography computes the key chain.
#include "store/network/password_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/keys/builtin_keys.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"

namespace {

const uint8_t kOfficeKey[8] = {'K', 'L', 'I', 'C', '2', '0', '2', '4'};

std::string Chars(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s) + 1, s[0]); }

// A text in the gateway's code page (Windows-1250), by Python's codec.
std::string Cp1250(const std::string& utf8) {
    auto r = zeqtest::Run({zeqtest::kPython, "-c",
                           "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp1250'))"},
                          utf8);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// DES of this system is textbook DES with each 4-byte half reversed; the
// Python side does the reversal itself.
const char* kPythonDes = R"(
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def swap(b):
    return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))
def des(key, data, decrypt=False):
    c = Cipher(algorithms.TripleDES(swap(key)), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return swap(op.update(swap(data)) + op.finalize())
)";

class PasswordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        config = std::make_unique<PostOfficeConfig>();
        std::memset(config.get(), 0, sizeof(PostOfficeConfig));
        config->Record.PostOfficeKey[0] = 8;
        std::memcpy(config->Record.PostOfficeKey + 1, kOfficeKey, 8);
        saved = PostOfficeCfg;
        PostOfficeCfg = config.get();
    }
    void TearDown() override {
        PostOfficeCfg = saved;
    }
    zeqtest::LogCapture capture{DebugMask};   // the mask as the test finds it
    std::vector<std::string>& logLines = capture.lines();

    std::string Folder() const { return dir.path() + "/"; }
    std::string HesFile() const { return dir.file("mzeq.hes"); }

    zeqtest::TempDir dir{"hes"};
    std::unique_ptr<PostOfficeConfig> config;
    PostOfficeConfig* saved = nullptr;
};

TEST_F(PasswordFiles, WrittenPasswordsAreCheckedWithoutRegardToCase) {
    struct Case {
        std::string written, checked;
        const char* writeKey;
        std::string checkKey;
        int expected;
    };
    const std::string longest(48, 'p');
    const Case cases[] = {
        {"secret", "SECRET", "s0000005", "s0000005", kHesMatch},
        {"SECRET", "secret", "s0000005", "S0000005", kHesMatch},
        {"MiXeD9", "mixed9", "S0000005", "s0000005", kHesMatch},   // the writer's and checker's key agree in case
        {"secret", "secre", "s0000005", "s0000005", kHesNoMatch},
        {"secret", "secret1", "s0000005", "s0000005", kHesNoMatch},
        {"secret", "other", "s0000005", "s0000005", kHesNoMatch},
        {"secret", "secret", "s0000005", "s0000006", kHesNoMatch},  // another mailbox's key
        {longest, longest, "0000002a", "0000002A", kHesMatch},
        {"\xA0\xE1x", "\xA0\xE1X", "0000002a", "0000002a", kHesMatch},  // national bytes stay as they are
        {"\xA0\xE1x", "\x80\xE1X", "0000002a", "0000002a", kHesNoMatch},
        {"", "", "s0000005", "s0000005", kHesNoMatch},              // stored as 0xFE; plain check of "" fails
        {"", "\xFE", "s0000005", "s0000005", kHesMatch},
    };
    for (const auto& c : cases) {
        auto written = zeqtest::ShortString(c.written);
        ASSERT_EQ(WriteHesPassword(written.data(), Folder().c_str(), c.writeKey), 1) << c.written;
        EXPECT_EQ(zeqtest::ReadBytes(HesFile()).size(), kHesFileSize);
        auto checked = zeqtest::ShortString(c.checked, kHesPasswordMax);
        auto key = zeqtest::ShortString(c.checkKey);
        EXPECT_EQ(CheckHesPassword(checked.data(), Folder().c_str(), key.data()), c.expected)
            << c.written << " / " << c.checked;
    }
}

TEST_F(PasswordFiles, EmptyPasswordThroughTheOrEmptyCheck) {
    auto empty = zeqtest::ShortString("");
    ASSERT_EQ(WriteHesPassword(empty.data(), dir.path().c_str(), "s0000005"), 1);   // folder without separator
    auto key = zeqtest::ShortString("s0000005");
    auto checked = zeqtest::ShortString("", kHesPasswordMax);
    EXPECT_EQ(CheckHesPasswordOrEmpty(checked.data(), Folder().c_str(), key.data()), kHesMatch);
    EXPECT_EQ(checked[0], 1);
    EXPECT_EQ(checked[1], kHesEmptyPassword);
    auto wrong = zeqtest::ShortString("X", kHesPasswordMax);
    EXPECT_EQ(CheckHesPasswordOrEmpty(wrong.data(), Folder().c_str(), key.data()), kHesNoMatch);
}

TEST_F(PasswordFiles, MissingAndShortFiles) {
    auto key = zeqtest::ShortString("s0000005");
    auto password = zeqtest::ShortString("secret", kHesPasswordMax);
    EXPECT_EQ(CheckHesPassword(password.data(), Folder().c_str(), key.data()), kHesCannotOpen);

    auto written = zeqtest::ShortString("secret");
    ASSERT_EQ(WriteHesPassword(written.data(), Folder().c_str(), "s0000005"), 1);
    const auto whole = zeqtest::ReadBytes(HesFile());
    struct Case { size_t size; int expected; };
    const Case cases[] = {{0, kHesShortFile}, {1, kHesShortFile}, {1023, kHesShortFile},
                          {1024, kHesMatch}, {1025, kHesMatch}};
    for (const auto& c : cases) {
        zeqtest::WriteBytes(HesFile(), std::vector<uint8_t>(whole.begin(), whole.begin() + c.size));
        password = zeqtest::ShortString("secret", kHesPasswordMax);
        EXPECT_EQ(CheckHesPassword(password.data(), Folder().c_str(), key.data()), c.expected) << c.size;
    }

    // Another post-office key deciphers to something else.
    zeqtest::WriteBytes(HesFile(), whole);
    config->Record.PostOfficeKey[3] ^= 0x02;   // not the parity bit
    password = zeqtest::ShortString("secret", kHesPasswordMax);
    EXPECT_EQ(CheckHesPassword(password.data(), Folder().c_str(), key.data()), kHesNoMatch);
    // Without a configuration there is no key to decipher with.
    PostOfficeCfg = nullptr;
    EXPECT_EQ(CheckHesPassword(password.data(), Folder().c_str(), key.data()), kHesCannotOpen);
    EXPECT_EQ(WriteHesPassword(written.data(), Folder().c_str(), "s0000005"), 0);
}

TEST_F(PasswordFiles, PasswordsLongerThanTheFieldAreRefused) {
    // A 49-character password is never written (its tail would be stored
    // unscrambled); the old file stays.
    auto first = zeqtest::ShortString("first");
    ASSERT_EQ(WriteHesPassword(first.data(), Folder().c_str(), "s0000005"), 1);
    const auto before = zeqtest::ReadBytes(HesFile());
    auto tooLong = zeqtest::ShortString(std::string(49, 'x'));
    EXPECT_EQ(WriteHesPassword(tooLong.data(), Folder().c_str(), "s0000005"), 0);
    EXPECT_EQ(zeqtest::ReadBytes(HesFile()), before);

    // A 49-byte password record whose length byte claims 200 characters is
    // neither read nor upper-cased past its field, and does not match.
    auto key = zeqtest::ShortString("s0000005");
    std::unique_ptr<uint8_t[]> record(new uint8_t[kHesPasswordMax + 1]);
    record[0] = 200;
    std::memcpy(record.get() + 1, "first", 5);
    std::memset(record.get() + 6, 'a', kHesPasswordMax - 5);
    EXPECT_EQ(CheckHesPassword(record.get(), Folder().c_str(), key.data()), kHesNoMatch);
}

TEST_F(PasswordFiles, RewriteReplacesTheFileWhole) {
    auto first = zeqtest::ShortString("first");
    ASSERT_EQ(WriteHesPassword(first.data(), Folder().c_str(), "s0000005"), 1);
    const auto before = zeqtest::ReadBytes(HesFile());
    struct stat old;
    ASSERT_EQ(stat(HesFile().c_str(), &old), 0);

    auto second = zeqtest::ShortString("second");
    ASSERT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 1);
    struct stat now;
    ASSERT_EQ(stat(HesFile().c_str(), &now), 0);
    EXPECT_NE(old.st_ino, now.st_ino);      // a new file renamed into place, not the old one cut
    EXPECT_EQ(now.st_size, static_cast<off_t>(kHesFileSize));
    EXPECT_NE(zeqtest::ReadBytes(HesFile()), before);
    auto key = zeqtest::ShortString("s0000005");
    auto check = zeqtest::ShortString("second", kHesPasswordMax);
    EXPECT_EQ(CheckHesPassword(check.data(), Folder().c_str(), key.data()), kHesMatch);

    // Nothing else is left in the folder.
    auto ls = zeqtest::Run({"ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "mzeq.hes\n");

    // The same password written twice gives two different files (fresh
    // random bytes), both readable.
    ASSERT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 1);
    const auto again = zeqtest::ReadBytes(HesFile());
    ASSERT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 1);
    EXPECT_NE(zeqtest::ReadBytes(HesFile()), again);
}

TEST_F(PasswordFiles, AReadOnlyFileKeepsItsPassword) {
    auto first = zeqtest::ShortString("first");
    ASSERT_EQ(WriteHesPassword(first.data(), Folder().c_str(), "s0000005"), 1);
    const auto before = zeqtest::ReadBytes(HesFile());
    ASSERT_EQ(chmod(HesFile().c_str(), 0444), 0);
    auto second = zeqtest::ShortString("second");
    EXPECT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 0);
    EXPECT_EQ(zeqtest::ReadBytes(HesFile()), before);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines[0], Cp1250("Nemohu založit soubor s heslem"));
    auto ls = zeqtest::Run({"ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "mzeq.hes\n");
}

TEST_F(PasswordFiles, AFolderThatCannotBeWrittenIsLogged) {
    auto password = zeqtest::ShortString("secret");
    const std::string missing = dir.path() + "/no/such/folder/";
    EXPECT_EQ(WriteHesPassword(password.data(), missing.c_str(), "s0000005"), 0);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines[0], Cp1250("Nemohu založit soubor s heslem"));
    EXPECT_EQ(logLines[0].find("SECRET"), std::string::npos);
}

// A write that fails half-way (here: the file-size limit of the process)
// is logged, leaves the old file as it was and no partial file behind.
TEST_F(PasswordFiles, AFailedWriteIsLoggedAndKeepsTheOldFile) {
    auto first = zeqtest::ShortString("first");
    ASSERT_EQ(WriteHesPassword(first.data(), Folder().c_str(), "s0000005"), 1);
    const auto before = zeqtest::ReadBytes(HesFile());

    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 600;   // less than the 1,025 bytes of the file
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto second = zeqtest::ShortString("second");
    const int result = WriteHesPassword(second.data(), Folder().c_str(), "s0000005");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

    EXPECT_EQ(result, 0);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines[0], Cp1250("Chyba při ukládání hesla"));
    EXPECT_EQ(zeqtest::ReadBytes(HesFile()), before);
    auto ls = zeqtest::Run({"ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "mzeq.hes\n");
}

// Whatever someone puts into the mailbox folder beside the file -- here a
// link to a file outside, under the names a writer might pick for its
// temporary file -- is never opened and written through.
TEST_F(PasswordFiles, LinksInTheFolderAreNeverWrittenThrough) {
    zeqtest::TempDir outside{"hes-outside"};
    const std::string victim = outside.file("victim");
    const std::vector<uint8_t> victimBytes = {'k', 'e', 'e', 'p'};
    zeqtest::WriteBytes(victim, victimBytes);
    for (const std::string& name : {"mzeq.hes." + std::to_string(getpid()) + ".tmp", std::string("mzeq.hes.tmp"),
                                   std::string("mzeq.tmp")}) {
        ASSERT_EQ(symlink(victim.c_str(), dir.file(name).c_str()), 0) << name;
    }
    auto password = zeqtest::ShortString("secret");
    ASSERT_EQ(WriteHesPassword(password.data(), Folder().c_str(), "s0000005"), 1);
    EXPECT_EQ(zeqtest::ReadBytes(victim), victimBytes);
    struct stat st {};
    ASSERT_EQ(lstat(HesFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(kHesFileSize));
    auto key = zeqtest::ShortString("s0000005");
    auto check = zeqtest::ShortString("secret", kHesPasswordMax);
    EXPECT_EQ(CheckHesPassword(check.data(), Folder().c_str(), key.data()), kHesMatch);
}

// A writer killed between writing its temporary file and the rename leaves
// a complete enciphered copy beside the file; the next write removes it.  A
// temporary file that a live writer still holds stays, and so does anything
// that is not named like one.
TEST_F(PasswordFiles, LeftoversOfAKilledWriterGoAtTheNextWrite) {
    auto first = zeqtest::ShortString("first");
    ASSERT_EQ(WriteHesPassword(first.data(), Folder().c_str(), "s0000005"), 1);
    const auto copy = zeqtest::ReadBytes(HesFile());
    const std::string orphan = dir.file("mzeq.hes.0123456789ab.tmp");
    const std::string upper = dir.file("MZEQ.HES.a1b2c3d4e5f6.tmp");
    const std::string held = dir.file("mzeq.hes.ffffffffffff.tmp");
    const std::string other = dir.file("mzeq.hes.notours.tmp");
    for (const auto& path : {orphan, upper, held, other}) zeqtest::WriteBytes(path, copy);
    const int holder = open(held.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &lock), 0);

    auto second = zeqtest::ShortString("second");
    ASSERT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 1);
    EXPECT_FALSE(zeqtest::Exists(orphan));
    EXPECT_FALSE(zeqtest::Exists(upper));
    EXPECT_TRUE(zeqtest::Exists(held));
    EXPECT_TRUE(zeqtest::Exists(other));
    close(holder);

    ASSERT_EQ(WriteHesPassword(second.data(), Folder().c_str(), "s0000005"), 1);
    EXPECT_FALSE(zeqtest::Exists(held));
    auto ls = zeqtest::Run({"ls", "-A", dir.path()});
    EXPECT_EQ(ls.out, "mzeq.hes\nmzeq.hes.notours.tmp\n");
    auto key = zeqtest::ShortString("s0000005");
    auto check = zeqtest::ShortString("second", kHesPasswordMax);
    EXPECT_EQ(CheckHesPassword(check.data(), Folder().c_str(), key.data()), kHesMatch);
}

// openssl deciphers the first 1,024 bytes, and a Python script written from
// the layout (not from our code) unscrambles the password field.
TEST_F(PasswordFiles, OpensslAndAnIndependentScriptReadOurFile) {
    const char* script = R"(
import subprocess, sys
def swap(b):
    return b''.join(b[i:i+4][::-1] for i in range(0, len(b), 4))
data = open(sys.argv[1], 'rb').read()
assert len(data) == 1025
key = bytes.fromhex(sys.argv[2])
g = sys.argv[3].upper().encode('latin-1')[:8].ljust(8, b'\0')
plain = subprocess.run(['openssl', 'enc', '-d', '-des-ecb', '-nopad', '-K', swap(key).hex(),
                        '-provider', 'legacy', '-provider', 'default'],
                       input=swap(data[:1024]), capture_output=True, check=True).stdout
plain = swap(plain)
a, b, field = plain[0:8], plain[1016:1024], plain[760:1016]
s = bytes(a[j] ^ b[j] ^ g[j] for j in range(8))
p = bytes(s[(i + 1) % 8] ^ ((field[i] - 762 - i) % 256) for i in range(49))
print(p[1:1 + p[0]].hex() if p[0] <= 48 else 'bad length')
)";
    struct Case { std::string password; const char* fileKey; std::string expected; };
    const Case cases[] = {
        {"Heslo123", "s0000005", "HESLO123"},
        {"", "0000002a", "\xFE"},
        {std::string(48, 'z'), "00000001", std::string(48, 'Z')},
    };
    for (const auto& c : cases) {
        auto password = zeqtest::ShortString(c.password);
        ASSERT_EQ(WriteHesPassword(password.data(), Folder().c_str(), c.fileKey), 1);
        auto r = zeqtest::Run({zeqtest::kPython, "-c", script, HesFile(),
                               zeqtest::Hex(std::vector<uint8_t>(kOfficeKey, kOfficeKey + 8)), c.fileKey});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, zeqtest::Hex(std::vector<uint8_t>(c.expected.begin(), c.expected.end())) + "\n")
            << c.password;
    }
}

// ---- password blobs ---------------------------------------------------------------

// Writes a blob the way the layout says a writer must (random pad, index
// and data), in Python, from the mask and a length byte.
void WriteBlob(const std::string& path, const std::string& password, int lengthByte) {
    const char* script = R"(
import os, sys, random
path, mask, pw, length = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
blob = bytearray(os.urandom(512))
index = random.sample(range(256), 9)
blob[17:26] = bytes(index)
data = 26
blob[data + index[0]] = blob[8] ^ length
for k in range(1, 9):
    ch = pw[k - 1] if k <= len(pw) else random.randrange(256)
    blob[data + index[k]] = blob[8 + k] ^ ch
out = bytes(blob[i] ^ mask[i % 7] for i in range(512))
open(path, 'wb').write(out)
)";
    const uint8_t* mask = PasswordBlobMask();
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script, path,
                           zeqtest::Hex(std::vector<uint8_t>(mask, mask + kPasswordBlobMaskSize)),
                           zeqtest::Hex(std::vector<uint8_t>(password.begin(), password.end())),
                           std::to_string(lengthByte)});
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(PasswordFiles, BlobsDecodeToTheirPassword) {
    struct Case { std::string password; int lengthByte; std::string expected; };
    const Case cases[] = {
        {"ABC", 3, "ABC"},
        {"", 0, ""},
        {"12345678", 8, "12345678"},
        {"abcdefgh", 200, "abcdefgh"},   // a length above 8 counts as 8
        {"abcdefgh", 9, "abcdefgh"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("peer.hen");
        WriteBlob(path, c.password, c.lengthByte);
        uint8_t password[9];
        std::memset(password, 0x55, sizeof password);
        EXPECT_EQ(ReadPasswordBlob(path.c_str(), password), 1);
        EXPECT_EQ(Chars(password), c.expected) << c.lengthByte;
    }
}

TEST_F(PasswordFiles, MissingOrShortBlobs) {
    const std::string path = dir.file("peer.heo");
    uint8_t password[9];
    std::memset(password, 0x55, sizeof password);
    EXPECT_EQ(ReadPasswordBlob(path.c_str(), password), 0);
    for (uint8_t b : password) EXPECT_EQ(b, 0);

    WriteBlob(path, "ABC", 3);
    auto blob = zeqtest::ReadBytes(path);
    blob.resize(511);
    zeqtest::WriteBytes(path, blob);
    std::memset(password, 0x55, sizeof password);
    EXPECT_EQ(ReadPasswordBlob(path.c_str(), password), 0);
    for (uint8_t b : password) EXPECT_EQ(b, 0);

    // Every block-text operation: 1, the response untouched.
    std::vector<uint8_t> challenge = zeqtest::ShortString(std::string(32, 'c'));
    std::vector<uint8_t> response(33, 0x77);
    using Op = int (*)(const char*, const uint8_t*, uint8_t*, uint8_t*);
    for (Op op : {Op(VerifyBlockTextA), Op(VerifyBlockTextB), Op(MakeBlockTextA), Op(MakeBlockTextB)}) {
        EXPECT_EQ(op(path.c_str(), challenge.data(), response.data(), password), 1);
        EXPECT_EQ(response, std::vector<uint8_t>(33, 0x77));
    }
}

// ---- block text ---------------------------------------------------------------------

std::vector<uint8_t> Challenge() {
    std::vector<uint8_t> c(33);
    c[0] = 32;
    for (int i = 1; i <= 32; ++i) c[i] = static_cast<uint8_t>(i * 37 + 11);
    return c;
}

TEST_F(PasswordFiles, MakeAndVerifyAgreeAndLeaveTheSameLastKey) {
    const std::string hen = dir.file("peer.hen");
    WriteBlob(hen, "HESLO", 5);
    using Op = int (*)(const char*, const uint8_t*, uint8_t*, uint8_t*);
    struct Variant { Op make, verify; };
    for (Variant v : {Variant{MakeBlockTextA, VerifyBlockTextA}, Variant{MakeBlockTextB, VerifyBlockTextB}}) {
        const auto challenge = Challenge();
        std::vector<uint8_t> response(33, 0);
        uint8_t makerKey[9] = {5, 'H', 'E', 'S', 'L', 'O'};
        ASSERT_EQ(v.make("", challenge.data(), response.data(), makerKey), 0);
        EXPECT_EQ(response[0], 32);
        EXPECT_NE(std::memcmp(response.data() + 1, challenge.data() + 1, 32), 0);

        // From the blob on the other side.
        auto copy = response;
        uint8_t checkerKey[9];
        EXPECT_EQ(v.verify(hen.c_str(), challenge.data(), copy.data(), checkerKey), 0);
        EXPECT_EQ(std::memcmp(makerKey, checkerKey, 9), 0);
        EXPECT_EQ(makerKey[0], 8);

        // Another password.
        copy = response;
        uint8_t other[9] = {5, 'H', 'E', 'S', 'L', 'A'};
        EXPECT_EQ(v.verify("", challenge.data(), copy.data(), other), -1);
    }
}

TEST_F(PasswordFiles, ChainAgreesWithPythonCryptography) {
    const char* script = R"(
import sys
exec(sys.argv[1])
w = sys.argv[2].encode('latin-1').ljust(8, b' ')
challenge = bytes.fromhex(sys.argv[3])
k = des(w, w)
a = b''.join(des(k, challenge[i:i+8]) for i in range(0, 32, 8))
keys, key = [], w
for i in range(4):
    key = des(key, key)
    keys.append(key)
b = b''.join(des(keys[i], challenge[8*i:8*i+8]) for i in range(4))
print(k.hex(), a.hex(), keys[3].hex(), b.hex())
)";
    for (const std::string pw : {"HESLO", "", "12345678", "a b"}) {
        const auto challenge = Challenge();
        auto r = zeqtest::Run({zeqtest::kPython, "-c", script, kPythonDes, pw,
                               zeqtest::Hex(std::vector<uint8_t>(challenge.begin() + 1, challenge.end()))});
        ASSERT_EQ(r.status, 0) << r.err;
        char k1[17], a[65], k4[17], b[65];
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%16s %64s %16s %64s", k1, a, k4, b), 4) << r.out;
        auto lower = [](std::string s) {
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };

        std::vector<uint8_t> response(33);
        std::vector<uint8_t> key = zeqtest::ShortString(pw, 8);
        ASSERT_EQ(MakeBlockTextA("", challenge.data(), response.data(), key.data()), 0);
        EXPECT_EQ(lower(zeqtest::Hex(std::vector<uint8_t>(response.begin() + 1, response.end()))), a) << pw;
        EXPECT_EQ(lower(zeqtest::Hex(std::vector<uint8_t>(key.begin() + 1, key.end()))), k1) << pw;

        key = zeqtest::ShortString(pw, 8);
        ASSERT_EQ(MakeBlockTextB("", challenge.data(), response.data(), key.data()), 0);
        EXPECT_EQ(lower(zeqtest::Hex(std::vector<uint8_t>(response.begin() + 1, response.end()))), b) << pw;
        EXPECT_EQ(lower(zeqtest::Hex(std::vector<uint8_t>(key.begin() + 1, key.end()))), k4) << pw;

        // A response made by Python passes our check.
        std::vector<uint8_t> peer(33);
        peer[0] = 32;
        auto bytes = zeqtest::FromHex(b);
        std::memcpy(peer.data() + 1, bytes.data(), 32);
        key = zeqtest::ShortString(pw, 8);
        EXPECT_EQ(VerifyBlockTextB("", challenge.data(), peer.data(), key.data()), 0) << pw;
    }
}

TEST_F(PasswordFiles, EncipherKeyWithItselfMatchesDes) {
    uint8_t key[9] = {8, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EncipherKeyWithItself(key);
    const char* script = R"(
import sys
exec(sys.argv[1])
print(des(b'ABCDEFGH', b'ABCDEFGH').hex())
)";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script, kPythonDes});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = zeqtest::Hex(std::vector<uint8_t>(key + 1, key + 9));
    for (char& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(got + "\n", r.out);
    EXPECT_EQ(key[0], 8);
}

// A peer that knows the challenge (it was sent to it) must not pass by
// sending it back under a wrong length; and a length byte from the peer
// never takes a block past the 33-byte field (the buffers here are exactly
// that long, so a sanitizer would see it).
TEST_F(PasswordFiles, ResponsesOfAnotherLengthNeverMatch) {
    using Op = int (*)(const char*, const uint8_t*, uint8_t*, uint8_t*);
    const auto challenge = Challenge();
    for (Op verify : {Op(VerifyBlockTextA), Op(VerifyBlockTextB)}) {
        for (int length : {0, 31, 33, 255}) {
            // The plain challenge behind a forged length byte.
            std::unique_ptr<uint8_t[]> response(new uint8_t[33]);
            std::memcpy(response.get(), challenge.data(), 33);
            response[0] = static_cast<uint8_t>(length);
            uint8_t key[9] = {5, 'H', 'E', 'S', 'L', 'O'};
            EXPECT_EQ(verify("", challenge.data(), response.get(), key), -1) << length;

            // A properly enciphered answer under the right password, with a
            // forged length byte.
            std::unique_ptr<uint8_t[]> made(new uint8_t[33]);
            uint8_t makerKey[9] = {5, 'H', 'E', 'S', 'L', 'O'};
            ASSERT_EQ((verify == Op(VerifyBlockTextA) ? MakeBlockTextA : MakeBlockTextB)(
                          "", challenge.data(), made.get(), makerKey), 0);
            made[0] = static_cast<uint8_t>(length);
            uint8_t checkKey[9] = {5, 'H', 'E', 'S', 'L', 'O'};
            EXPECT_EQ(verify("", challenge.data(), made.get(), checkKey), -1) << length;
        }
    }
}

TEST_F(PasswordFiles, LengthsFromOutsideStayInTheirFields) {
    // A peer's challenge claiming 255 characters: the answer is cut to the
    // 32-character response field.
    std::vector<uint8_t> challenge(256);
    challenge[0] = 255;
    for (int i = 1; i < 256; ++i) challenge[i] = static_cast<uint8_t>(i);
    std::unique_ptr<uint8_t[]> response(new uint8_t[33]);
    uint8_t key[9] = {5, 'H', 'E', 'S', 'L', 'O'};
    ASSERT_EQ(MakeBlockTextB("", challenge.data(), response.get(), key), 0);
    EXPECT_EQ(response[0], 32);

    // A given password longer than 8 counts as its first 8 characters.
    const auto c = Challenge();
    std::vector<uint8_t> r1(33), r2(33);
    uint8_t longKey[17] = {16, '1', '2', '3', '4', '5', '6', '7', '8', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'};
    uint8_t eight[9] = {8, '1', '2', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(MakeBlockTextA("", c.data(), r1.data(), longKey), 0);
    ASSERT_EQ(MakeBlockTextA("", c.data(), r2.data(), eight), 0);
    EXPECT_EQ(r1, r2);

    // An empty challenge proves nothing.
    std::vector<uint8_t> empty(33, 0), emptyResponse(33, 0);
    uint8_t k[9] = {5, 'H', 'E', 'S', 'L', 'O'};
    EXPECT_EQ(VerifyBlockTextA("", empty.data(), emptyResponse.data(), k), -1);
}

}  // namespace

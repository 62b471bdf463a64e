// The period archive on a configured office: consignments archived under
// each mode and read back by an independent script (the layouts), bodies
// expanded by dynamite, CRCs checked with zlib; the busy archive with another
// process holding the index; marking sent and received; failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "platform/clock.h"
#include "store/archive/period_archive.h"
#include "store/cipher/cipher_file.h"
#include "store/config/post_office.h"
#include "store/util/file_util.h"
#include "store/util/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/testfix.h"
#include "tests/officebuilder/mailbox_reader.h"
#include "tests/officebuilder/office_config_builder.h"

using Bytes = std::vector<uint8_t>;

namespace {

// 17 March 1997, 10:00:00, packed DOS date and time.
constexpr uint32_t kCreated = (((1997u - 1980u) << 9 | 3u << 5 | 17u) << 16) | (10u << 11);
// The date is the upper half of the stamp: 17 << 9 | 3 << 5 | 17 is 0x2271, or 8817, and ten
// o'clock is 0x5000, so kCreated is 0x22715000. Adding 1 to kDate, or 1 << 16 to kCreated, gives
// 18 March.
constexpr uint16_t kDate = kCreated >> 16;

// The same seed gives the same text on every platform: the output of mt19937 is fixed by the
// standard, while the results of the library's distributions are not. Six words repeated over and
// over make a text that compresses well.
std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s;
    const char* words[] = {"posta ", "zasilka ", "archiv ", "dopis\r\n", "priloha ", "brana "};
    while (s.size() < n) s += words[g() % 6];
    // Whole words are appended, so the text can run past n; the cut gives the exact size that the
    // byte sums of the mode test count on.
    s.resize(n);
    return s;
}

// Noise that does not compress: each byte is the low byte of one generator output. Zero bytes
// occur in it, so the result must be handled by its size and not as C text.
std::string RandomBinary(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// Packed little-endian records: a binary file that compresses.
std::string Records(size_t n) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; ++i) {
        // Record 258, for example, is 02 01 00 00 01 00 00 00: the counter in the first two bytes,
        // constants, and 258 % 3 = 0. 8,000 bytes take 1,000 such records.
        const char record[8] = {static_cast<char>(i), static_cast<char>(i >> 8), 0, 0, 1, 0, static_cast<char>(i % 3), 0};
        s.append(record, sizeof record);
    }
    s.resize(n);
    return s;
}

// Reads a whole post-office file of the archive (key base, number 0, mode 0).
Bytes Decipher(const std::string& dosPath) {
    // The key comes from the global configuration, so an Office must be alive when this is called.
    return zeqtest::ReadEnciphered(dosPath, 0, PostOfficeKeyField(PostOfficeCfg), 0);
}

// The body path leads into a folder that the next ReadPair empties, so the contents must be read
// before a pair is read again.
struct ArchivedFile {
    std::string name;
    int method = 0;
    uint32_t crc = 0, stored = 0, length = 0;
    uint32_t position = 0;   // of its entry header in the data file
    std::string body;        // Linux path of the stored bytes
};

// Files and people keep the order in which the script printed them. The tests rely on it: they
// take the letter as the first file and the cover as the last.
struct ArchiveListing {
    std::map<std::string, std::string> headers;   // "index"/"data" -> "TEXT date"
    std::vector<ArchivedFile> files;
    std::vector<std::vector<uint32_t>> people;
};

// Deciphers the pair and lets the script parse it.
ArchiveListing ReadPair(const zeqtest::TempDir& dir, const std::string& dosIndex, const std::string& dosData) {
    const std::string plainIndex = dir.file("plain.ind"), plainData = dir.file("plain.dat");
    zeqtest::WriteBytes(plainIndex, Decipher(dosIndex));
    zeqtest::WriteBytes(plainData, Decipher(dosData));
    const std::string bodies = dir.file("bodies");
    // Bodies of an earlier call are removed first, so that a file the script fails to write cannot
    // be mistaken for one left over from another pair.
    zeqtest::Run({"rm", "-rf", bodies});
    zeqtest::Run({"mkdir", "-p", bodies});
    zeqtest::RunResult r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("store/tests/archive/archive_reader.py"),
                                         plainIndex, plainData, bodies});
    // A fatal assertion can stand only in a function that returns void, so a failed script is just
    // recorded here and the listing holds whatever it printed.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ArchiveListing listing;
    std::istringstream lines(r.out);
    std::string kind;
    // Each line is a kind followed by its fields, split at blanks, so neither a name nor a path
    // may contain one. The fields are taken in the order in which the script prints them; a word
    // that is no known kind is passed over.
    while (lines >> kind) {
        if (kind == "header") {
            std::string which, text, date;
            lines >> which >> text >> date;
            listing.headers[which] = text + " " + date;
        } else if (kind == "file") {
            ArchivedFile f;
            lines >> f.name >> f.position >> f.method >> f.crc >> f.stored >> f.length >> f.body;
            listing.files.push_back(f);
        } else if (kind == "people") {
            std::vector<uint32_t> ids(4);
            lines >> ids[0] >> ids[1] >> ids[2] >> ids[3];
            listing.people.push_back(ids);
        }
    }
    return listing;
}

// The uncompressed bytes of an archived file: stored as they are, imploded
// ones expanded by dynamite; dynamite knows only the binary literal mode, so
// bodies in the ASCII mode (text files) are expanded by StormLib.
int DynamiteRuns = 0;

std::string Contents(const zeqtest::TempDir& dir, const ArchivedFile& f) {
    if (f.method == ARCHIVE_STORED) return zeqtest::ReadText(f.body);
    // The first byte of an imploded stream tells its literal mode, 1 for ASCII and 0 for binary,
    // and so picks the expander. On an empty body at() throws instead of reading past the end.
    const bool ascii = zeqtest::ReadBytes(f.body).at(0) == 1;
    const std::string storm = std::string(ZEQ_BINARY_DIR) + "/store/codec/codec_storm_peer";
    zeqtest::RunResult r = ascii ? zeqtest::Run({storm, "explode", f.body, dir.file("expanded")})
                                 : zeqtest::Run({"dynamite", f.body, dir.file("expanded")});
    EXPECT_EQ(r.status, 0) << f.name << r.err;
    // The mode test asserts at its end that this count is above 0. Without it, a change that put
    // every stream into the ASCII mode would silently end the check by dynamite.
    if (!ascii) ++DynamiteRuns;
    return zeqtest::ReadText(dir.file("expanded"));
}

uint32_t ZlibCrc(const std::string& s) {
    // The running value starts at 0, as zlib asks for a new checksum, so an empty file gives 0.
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Another process holding locks on archive indexes while it lives.
class LockHolder {
public:
    // Starts the script with the offset and the index paths, and returns only when its first line
    // has come or its output has ended. A test must therefore ask held() before it relies on the
    // locks. A constructor cannot use the fatal assertions, hence EXPECT.
    LockHolder(uint64_t offset, const std::vector<std::string>& paths) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the write end of its own input, or it would see no end of
            // file when the parent closes the other copy.
            close(in[1]);
            close(out[0]);
            std::vector<std::string> args = {zeqtest::kPython, zeqtest::SourcePath("store/tests/archive/hold_lock.py"),
                                             std::to_string(offset)};
            args.insert(args.end(), paths.begin(), paths.end());
            std::vector<char*> argv;
            // The pointers lead into the strings of args, so args must be complete by now: a later
            // insertion could move the strings.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does not search PATH, so kPython must be a path. If it fails, _exit leaves
            // without running the test program's exit handlers or flushing the output buffers
            // copied by fork.
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end closed, a child that dies early gives end of
        // file, and the loop below ends with held_ false instead of blocking for ever.
        close(out[1]);
        stdin_ = in[1];
        // Read the whole first line; the pipe stays open until the holder
        // ends, so its output can never fail (and release the locks early).
        out_ = out[0];
        std::string line;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') line += c;
        held_ = line.rfind("held", 0) == 0;
    }
    ~LockHolder() {
        // The end of its input is the holder's sign to finish, so this close must come before
        // waitpid, which would otherwise wait without end. Once waitpid returns, the process and
        // its locks are gone.
        close(stdin_);
        if (out_ >= 0) close(out_);
        int status;
        waitpid(pid_, &status, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int out_ = -1;
    bool held_ = false;
};

// The builder keys a consignment's files with its number; the archive reads
// the files of a consignment for a non-local addressee with file number 0,
// as the gateway's own folders hold them.  Re-key them so.
void KeyWithNumberZero(const zeqtest::BuiltConsignment& made, const zeqtest::ConsignmentSpec& spec) {
    // The cover is not in this list, so it stays as the builder wrote it.
    std::vector<std::string> parts = {".dop", ".adr", ".sou"};
    for (size_t i = 0; i < spec.attachments.size(); ++i) {
        char code[4] = {};
        // An attachment's extension is its index turned into a code, and a flag of the cover
        // chooses the numbering. The mode test builds its expected names by the same rule.
        NumberToCode(code, static_cast<int32_t>(i), (made.cover.Flags & COVER_BASE52) ? 1 : 0);
        parts.push_back(std::string(".") + code);
    }
    const uint8_t* key = PostOfficeKeyField(PostOfficeCfg);
    for (const std::string& part : parts) {
        const std::string path = made.base + part, copy = made.base + ".tmp";
        if (!FileExists(path.c_str())) continue;
        // Set 0 gets the key with the builder's number and set 1 the same key with number 0; the
        // copy deciphers with the one and enciphers with the other. The two mode variables are
        // global and keep the consignment's mode after the return.
        SetCipherKeySet0(key, spec.keyNumber);
        SetCipherKeySet1(key, 0);
        CipherReadMode = CipherWriteMode = made.cover.CipherMode;
        ASSERT_EQ(CopyCipherFile(copy.c_str(), path.c_str()), 0) << path;
        // The re-keyed copy takes the place of its source. A fatal assertion ends only this helper
        // and not the calling test, which would then go on with the remaining parts under their
        // old key.
        ASSERT_EQ(std::rename(zeqtest::OfficeTree::Linux(copy).c_str(), zeqtest::OfficeTree::Linux(path).c_str()), 0);
    }
}

// Every file may grow to `bytes` at most while it lives (a full disk).
class FileSizeLimit {
public:
    // Lowers the soft limit alone, so that the destructor can raise it again without privileges.
    // The limit covers the whole process and is inherited by its children, so scripts should be
    // run outside the object's life.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // A write past the limit raises SIGXFSZ, whose default action ends the process. When the
        // signal is ignored, the write comes short or fails with EFBIG, and the archive code has
        // to deal with it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, SIG_DFL);
    }

private:
    rlimit saved_{};
};

// Overwrites bytes of a file of the archive in place (key base, number 0, mode 0).
void Patch(const std::string& dosPath, uint32_t offset, const void* bytes, uint32_t n) {
    // The bytes go through the cipher layer, so that a reader deciphers exactly the given values;
    // written raw, they would come out as something else.
    SetCipherKeySet1(PostOfficeKeyField(PostOfficeCfg), 0);
    int32_t h = OpenCipherFile(1, 0, dosPath.c_str(), O_RDWR);
    ASSERT_GE(h, 0) << dosPath;
    SeekCipherFile(h, offset);
    EXPECT_EQ(WriteCipherFile(h, bytes, n), static_cast<int32_t>(n));
    CloseCipherFile(h);
}

using zeqtest::LogCapture;

struct Office {
    // The folder is declared before the office built in it, so it is constructed first and
    // destroyed last.
    zeqtest::TempDir dir{"archive"};
    std::unique_ptr<zeqtest::ConfiguredOffice> office;
    Office() { office = std::make_unique<zeqtest::ConfiguredOffice>(dir); }
    // Year and month are those of kCreated. Pair("a.ind") gives a path ending in
    // "1997\03\17a.ind", the index of the pair with the letter A. Both are DOS paths and need
    // OfficeTree::Linux before a Linux call can use them.
    std::string MonthFolder() const { return office->tree().archive + "1997\\03\\"; }
    std::string Pair(const char* suffix) const { return MonthFolder() + "17" + suffix; }
};

// The attachments add up to 30,000 + 20,000 + 0 + 42,048 + 8,000 = 100,048 bytes. The mode test
// picks them by index and depends on that sum lying just under 102,400, so a change of order or
// size here changes what its table must say.
zeqtest::ConsignmentSpec WithAttachments() {
    zeqtest::ConsignmentSpec c;
    c.letter = RandomText(5000, 1);
    c.attachments = {
        {"popis.txt", RandomText(30000, 2)},                              // compresses
        {"data.bin", RandomBinary(20000, 3)},                             // stored after the trial
        {"prazdny.txt", ""},                                              // empty
        {"smes.dat", RandomText(2048, 4) + RandomBinary(40000, 5)},       // trial passes, implode grows
        {"zaznamy.bin", Records(8000)},                                    // compresses, binary literals
    };
    return c;
}

}  // namespace

// Archives one consignment under pairs of modes and compares the result with a prediction made
// from the table. Content 2 adds the letter and its .ADR. Attachments 2 and 4 add the files, 4
// even at 150,048 bytes, while 3 gives way to the list alone at 160,048 bytes.
TEST(PeriodArchive, ConsignmentUnderEachMode) {
    struct Case {
        int content, attachments;
        bool letter, list, files;   // what lands in the archive besides the cover
        bool flag20, flag40;
        size_t bigAttachment;       // extra bytes of a further attachment
    } cases[] = {
        {1, 1, false, true, false, false, false, 0},
        {2, 1, true, true, false, true, false, 0},
        {1, 2, false, true, true, false, true, 0},
        {2, 2, true, true, true, true, true, 0},
        {2, 3, true, true, true, true, true, 0},          // 100,048 bytes in all: within 102,400
        {2, 3, true, true, false, true, false, 60000},    // over 102,400: list only, flag cleared
        {1, 4, false, true, true, false, true, 50000},
        {1, 0, false, true, false, false, false, 0},      // cover (and list) only
        {0, 1, false, true, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.content) + "/" + std::to_string(c.attachments));
        // Each case gets an office of its own, so the pair starts empty and the counts of files
        // and people belong to one run.
        Office o;
        zeqtest::ConsignmentSpec spec = WithAttachments();
        if (c.bigAttachment) spec.attachments.push_back({"velky.txt", RandomText(c.bigAttachment, 6)});
        zeqtest::BuiltConsignment made = o.office->AddConsignment(spec);
        KeyWithNumberZero(made, spec);
        CoverRecord cover = made.cover;
        // The created time chooses the pair, so a fixed one sends each run to 17 March 1997
        // whatever the real date is.
        cover.Created = kCreated;
        // Cleared beforehand, so that a flag found set after the run was set by the run.
        cover.Flags &= static_cast<uint16_t>(~(COVER_LETTER_ARCHIVED | COVER_ATTACHMENTS_ARCHIVED));

        ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), c.content, c.attachments), ARCHIVE_DONE);
        // '@' stands for the main pair of the day, whose file names carry no letter.
        EXPECT_EQ(cover.ArchiveLetter, '@');
        EXPECT_EQ((cover.Flags & COVER_LETTER_ARCHIVED) != 0, c.flag20);
        EXPECT_EQ((cover.Flags & COVER_ATTACHMENTS_ARCHIVED) != 0, c.flag40);

        ArchiveListing l = ReadPair(o.dir, o.Pair(".ind"), o.Pair(".dat"));
        // The date is printed as a plain number, here 8817. Index and data must agree on it;
        // OpenErrors shows what a pair with another day's date gives.
        EXPECT_EQ(l.headers["index"], "MAILZEQI " + std::to_string(kDate));
        EXPECT_EQ(l.headers["data"], "MAILZEQA " + std::to_string(kDate));

        // Expected names in order, and their contents.
        char number[16];
        std::snprintf(number, sizeof number, "%08X", made.number);
        // (name, contents when the test knows them; others are checked by CRC)
        std::vector<std::pair<std::string, std::optional<std::string>>> expected;
        if (c.letter) {
            expected.push_back({std::string(number) + ".DOP", spec.letter});
            expected.push_back({std::string(number) + ".ADR", std::nullopt});
        }
        if (c.list) expected.push_back({std::string(number) + ".SOU", std::nullopt});
        if (c.files)
            for (size_t i = 0; i < spec.attachments.size(); ++i) {
                char code[4] = {};
                NumberToCode(code, static_cast<int32_t>(i), (cover.Flags & COVER_BASE52) ? 1 : 0);
                expected.push_back({Upper(std::string(number) + "." + code), spec.attachments[i].content});
            }
        // The cover is compared with the caller's record as it is after the run. The archived copy
        // must therefore already carry the archive letter and the flags that the run has set, and
        // it must come last.
        expected.push_back({std::string(number) + ".ZAS", std::string(reinterpret_cast<const char*>(&cover),
                                                                      sizeof cover)});
        ASSERT_EQ(l.files.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const ArchivedFile& f = l.files[i];
            SCOPED_TRACE(f.name);
            EXPECT_EQ(f.name, expected[i].first);
            std::string bytes = Contents(o.dir, f);
            EXPECT_EQ(bytes.size(), f.length);
            EXPECT_EQ(f.crc, ZlibCrc(bytes));
            if (expected[i].second) {
                // A plain comparison inside EXPECT_TRUE keeps a failure from printing tens of
                // thousands of bytes, as EXPECT_EQ would.
                EXPECT_TRUE(bytes == *expected[i].second);
            }
            // The method the data calls for: text imploded; noise, the
            // empty file, the file whose implode grows and the cover stored.
            const bool text = bytes == spec.letter || bytes == spec.attachments[0].content ||
                              bytes == spec.attachments[4].content ||
                              (c.bigAttachment && bytes == spec.attachments.back().content);
            // Files are recognised by their contents, the cover by its extension. A file that fits
            // neither group, such as the .ADR, has no method prescribed and is checked by its size
            // and CRC alone.
            const bool plain = bytes == spec.attachments[1].content || bytes == spec.attachments[3].content ||
                               bytes.empty() || f.name.find(".ZAS") != std::string::npos;
            if (text) {
                EXPECT_EQ(f.method, ARCHIVE_IMPLODED);
            }
            if (plain) {
                EXPECT_EQ(f.method, ARCHIVE_STORED);
            }
        }
        // One participants entry serves the whole consignment, however many files were archived
        // with it.
        ASSERT_EQ(l.people.size(), 1u);
        EXPECT_EQ(l.people[0][0], 0x3bu);   // addressee
        EXPECT_EQ(l.people[0][2], 0x1au);   // sender
    }
    EXPECT_GT(DynamiteRuns, 0);   // binary-literal bodies went through dynamite
}

TEST(PeriodArchive, NothingWhenNeitherModeIsInRange) {
    Office o;
    zeqtest::BuiltConsignment made = o.office->AddConsignment(WithAttachments());
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    // Content 0 and attachments 5 both lie outside the modes that archive something. This counts
    // as success, but no pair may be made for it. In the table above a 0 stands only beside a mode
    // that is in range.
    EXPECT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 0, 5), ARCHIVE_DONE);
    EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(o.Pair(".ind"))));
    // The modes are in range here, so the run gets as far as looking for the cover; the base with
    // an "x" added names no consignment.
    EXPECT_EQ(ArchiveConsignment(&cover, (made.base + "x").c_str(), 1, 1), ARCHIVE_NO_COVER);
}

TEST(PeriodArchive, BusyIndexSendsTheConsignmentToTheLetterPair) {
    Office o;
    zeqtest::BuiltConsignment first = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = first.cover;
    cover.Created = kCreated;
    ASSERT_EQ(ArchiveConsignment(&cover, first.base.c_str(), 2, 2), ARCHIVE_DONE);
    const std::string mainIndex = zeqtest::OfficeTree::Linux(o.Pair(".ind"));
    // The snapshot serves twice: its length is the offset at which the other process locks, and
    // its bytes show at the end that the main index was left alone.
    const Bytes before = zeqtest::ReadBytes(mainIndex);

    // Another gateway appends to the main pair: it holds the range behind
    // the index's current end.
    LockHolder other(before.size(), {mainIndex});
    ASSERT_TRUE(other.held());
    // With the manual clock in place the waits take no real time, and their sum can be checked to
    // the millisecond.
    plat::ManualClock clock;
    plat::ScopedClock useClock(clock);
    const uint32_t tick = clock.TickMs();

    zeqtest::BuiltConsignment second = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord next = second.cover;
    next.Created = kCreated;
    {
        LogCapture log;
        ASSERT_EQ(ArchiveConsignment(&next, second.base.c_str(), 2, 2), ARCHIVE_DONE);
        EXPECT_EQ(log.count("* Waiting for free access to archive...\n"), 1u);   // once for three waits
    }
    EXPECT_EQ(next.ArchiveLetter, 'A');
    // Three waits add up to 3,000 ms before the run turns to the next pair. A change to the number
    // of tries or to the pause has to be followed here.
    EXPECT_EQ(clock.TickMs() - tick, 3000u);   // the main pair three times, then 'A'
    EXPECT_EQ(zeqtest::ReadBytes(mainIndex), before);

    ArchiveListing l = ReadPair(o.dir, o.Pair("a.ind"), o.Pair("a.dat"));
    ASSERT_FALSE(l.files.empty());
    char name[16];
    std::snprintf(name, sizeof name, "%08X.ZAS", second.number);
    EXPECT_EQ(l.files.back().name, name);
    std::string bytes = Contents(o.dir, l.files.back());
    // The archived cover must equal the caller's record after the run, so the letter 'A' has to be
    // set before the cover is written.
    EXPECT_EQ(std::memcmp(bytes.data(), &next, sizeof next), 0);
}

TEST(PeriodArchive, EveryPairBusyGivesTwo) {
    Office o;
    // No run has made the month folder yet, and the holder needs it for its indexes.
    ASSERT_EQ(MakeDirs(o.MonthFolder().c_str()), 0);
    std::vector<std::string> indexes = {zeqtest::OfficeTree::Linux(o.MonthFolder()) + "17.ind"};
    for (char c = 'a'; c <= 'z'; ++c)
        indexes.push_back(zeqtest::OfficeTree::Linux(o.MonthFolder()) + "17" + std::string(1, c) + ".ind");
    // "17.ind" and "17a.ind" to "17z.ind" make 27 indexes, the whole choice for one day. Nothing
    // has been archived in them, so the locked range starts at offset 0.
    LockHolder other(0, indexes);
    ASSERT_TRUE(other.held());
    // The run may wait at pair after pair; on the manual clock this costs no real time.
    plat::ManualClock clock;
    plat::ScopedClock useClock(clock);
    zeqtest::BuiltConsignment made = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    EXPECT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 1, 1), ARCHIVE_ALL_BUSY);
}

TEST(PeriodArchive, FailedCoverWriteIsReported) {
    Office o;
    zeqtest::BuiltConsignment first = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = first.cover;
    cover.Created = kCreated;
    // This run makes the pair, so the failure below strikes an append and not the writing of the
    // headers.
    ASSERT_EQ(ArchiveConsignment(&cover, first.base.c_str(), 1, 1), ARCHIVE_DONE);
    const std::string data = zeqtest::OfficeTree::Linux(o.Pair(".dat"));
    const std::string index = zeqtest::OfficeTree::Linux(o.Pair(".ind"));
    const size_t dataSize = zeqtest::ReadBytes(data).size(), indexSize = zeqtest::ReadBytes(index).size();

    zeqtest::BuiltConsignment second = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord next = second.cover;
    next.Created = kCreated;
    // No file may grow: every write of the run comes short (a full disk).
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // The larger of the two sizes, so that bytes already present in either file can still be
    // rewritten under the limit.
    small.rlim_cur = std::max(dataSize, indexSize);
    setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and the limit lifted before the checks, so that the test program's own
    // output is not subject to the limit.
    int result = ArchiveConsignment(&next, second.base.c_str(), 1, 1);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(result, ARCHIVE_COVER_NOT_WRITTEN);
    // The index holds no entry of the failed run.
    EXPECT_EQ(zeqtest::ReadBytes(index).size(), indexSize);
}

TEST(PeriodArchive, MarkSentAndReceived) {
    Office o;
    zeqtest::ConsignmentSpec spec = WithAttachments();
    zeqtest::BuiltConsignment made = o.office->AddConsignment(spec);
    KeyWithNumberZero(made, spec);
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    // A confirmation names its consignment by these two fields, so they must be in the cover
    // before it is archived.
    cover.FirstTime = kCreated;
    cover.FirstNumber = made.number;
    ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 2, 2), ARCHIVE_DONE);

    // Sent: the caller's cover replaces the archived one, keeping the
    // archive's two flags.
    CoverRecord sent = cover;
    sent.Attempts = 3;
    // Cleared in the caller's copy, so the flags found after the call can only have come from the
    // archived cover. If they were lost in the rewrite, the archive would no longer tell which
    // parts it holds.
    sent.Flags &= static_cast<uint16_t>(~(COVER_LETTER_ARCHIVED | COVER_ATTACHMENTS_ARCHIVED));
    EXPECT_EQ(ArchiveMarkSent(&sent), 1);
    EXPECT_EQ(sent.Flags & (COVER_LETTER_ARCHIVED | COVER_ATTACHMENTS_ARCHIVED),
              COVER_LETTER_ARCHIVED | COVER_ATTACHMENTS_ARCHIVED);
    const std::string dataPath = zeqtest::OfficeTree::Linux(o.Pair(".dat"));
    const size_t dataSize = zeqtest::ReadBytes(dataPath).size();

    // Another consignment's cover does not match (other first number).
    CoverRecord stranger = cover;
    // One field of the identity differs and the rest is equal, so a match on the number in the
    // file name alone is not enough.
    stranger.FirstNumber += 1;
    EXPECT_EQ(ArchiveMarkSent(&stranger), 0);

    // Received: the confirmation names the consignment by first time and number.
    CoverRecord confirmation{};
    confirmation.Odesilatel = cover.Odesilatel;   // sender of office "PRAHA", this office
    confirmation.FirstTime = kCreated;
    confirmation.FirstNumber = made.number;
    // This is 18 March 1997, 20:00: the date 0x2272 is one day after kDate, and 20 << 11 is
    // 0xA000.
    confirmation.ReceiptTime = 0x2272A000;
    confirmation.ArchiveLetter = '@';
    EXPECT_EQ(ArchiveMarkReceived(&confirmation), 1);

    ArchiveListing l = ReadPair(o.dir, o.Pair(".ind"), o.Pair(".dat"));
    std::string bytes = Contents(o.dir, l.files.back());
    CoverRecord archived;
    std::memcpy(&archived, bytes.data(), sizeof archived);
    // The 3 came from the sent mark and the receipt time from the received mark, so the second
    // rewrite must have kept what the first one wrote.
    EXPECT_EQ(archived.Attempts, 3);
    EXPECT_EQ(archived.ReceiptTime, 0x2272A000u);
    EXPECT_TRUE(archived.Flags & COVER_CONFIRMED);
    EXPECT_EQ(l.files.back().crc, ZlibCrc(bytes));   // the header's CRC follows the rewrites
    EXPECT_EQ(zeqtest::ReadBytes(dataPath).size(), dataSize);   // rewritten in place

    // No archive for another day: 0.
    CoverRecord otherDay = cover;
    // 1 << 16 moves the date half on by one day to 18 March, for which no pair exists.
    otherDay.Created = kCreated + (1u << 16);
    EXPECT_EQ(ArchiveMarkSent(&otherDay), 0);
}

TEST(PeriodArchive, MarkSentOfNumberZeroLooksForTheCreatedTime) {
    Office o;
    zeqtest::BuiltConsignment made = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    cover.Number = kCreated;   // archived under its created time
    ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 1, 1), ARCHIVE_DONE);
    CoverRecord sent = cover;
    // The cover was archived with the number 0x22715000, its created time. With the number now 0,
    // the mark must take the name from Created to find it again.
    sent.Number = 0;
    EXPECT_EQ(ArchiveMarkSent(&sent), 1);
}

// The steps build on one another: no month folder, then a folder without a pair, then a pair made
// by the append. An update never makes a pair, as the second step shows. CloseArchive follows only
// the opens that succeeded.
TEST(PeriodArchive, OpenErrors) {
    Office o;
    int error = -1;
    char at = '@';
    OpenArchive(kDate, &at, ARCHIVE_UPDATE, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_NO_MONTH_FOLDER);
    ASSERT_EQ(MakeDirs(o.MonthFolder().c_str()), 0);
    OpenArchive(kDate, &at, ARCHIVE_UPDATE, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_NO_ARCHIVE);
    OpenArchive(kDate, &at, ARCHIVE_APPEND, nullptr, &error);
    EXPECT_EQ(error, 0);
    CloseArchive();
    // Another day's date in the headers.
    OpenArchive(static_cast<uint16_t>(kDate + 1), &at, ARCHIVE_APPEND, nullptr, &error);
    EXPECT_EQ(error, 0);   // the 18th: its own pair
    CloseArchive();
    const std::string dir = zeqtest::OfficeTree::Linux(o.MonthFolder());
    // The copies carry the 18th (8818) in their headers under the names of the 19th (8819), so the
    // names and the headers disagree.
    zeqtest::Run({"cp", dir + "18.ind", dir + "19.ind"});
    zeqtest::Run({"cp", dir + "18.dat", dir + "19.dat"});
    OpenArchive(static_cast<uint16_t>(kDate + 2), &at, ARCHIVE_UPDATE, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_INCONSISTENT);
    // Now a data file lies there without its index. Even an append has to refuse: a new index
    // beside old data would leave that data without entries.
    zeqtest::Run({"rm", dir + "19.ind"});
    OpenArchive(static_cast<uint16_t>(kDate + 2), &at, ARCHIVE_APPEND, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_INCONSISTENT);
    // No archive folder configured.
    char saved[kFolderFieldSize];
    // The configuration is global, so the whole field is saved and put back. Clearing its first
    // byte makes it empty.
    std::memcpy(saved, PostOfficeCfg->AdresarSArchivem, sizeof saved);
    PostOfficeCfg->AdresarSArchivem[0] = 0;
    OpenArchive(kDate, &at, ARCHIVE_APPEND, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_NO_FOLDER);
    std::memcpy(PostOfficeCfg->AdresarSArchivem, saved, sizeof saved);
}

// The names are length-prefixed: "\x0c" is 12, the length of "0001A2B3.ZAS". It stands in a
// literal of its own because a hexadecimal escape would swallow the digits after it. The cases
// cover a different length, two empty names, and a byte above 0x7F beside a letter that differs in
// case.
TEST(PeriodArchive, NamesCompareIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"\x0c" "0001a2b3.zas", "\x0c" "0001A2B3.ZAS", 1}, {"\x0c" "0001A2B3.ZAS", "\x0c" "0001A2B3.ZAS", 1},
        {"\x0c" "0001A2B3.ZAS", "\x0c" "0001A2B4.ZAS", 0}, {"\x03" "abc", "\x04" "abcd", 0},
        {"\x00", "\x00", 1},                               {"\x02" "\x8a" "x", "\x02" "\x8a" "X", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareArchiveNames(reinterpret_cast<const uint8_t*>(c.a), reinterpret_cast<const uint8_t*>(c.b)),
                  c.same)
            << c.a + 1;
}

TEST(PeriodArchive, PairPaths) {
    char index[kDosPathSize], data[kDosPathSize];
    ASSERT_EQ(ArchivePairPaths("X:\\ARCHIV\\", kDate, '@', index, data), 1);
    EXPECT_STREQ(index, "X:\\ARCHIV\\1997\\03\\17.ind");
    EXPECT_STREQ(data, "X:\\ARCHIV\\1997\\03\\17.dat");
    ASSERT_EQ(ArchivePairPaths("X:\\ARCHIV\\", kDate, 'A', index, data), 1);
    EXPECT_STREQ(index, "X:\\ARCHIV\\1997\\03\\17a.ind");
    // A letter of 0 means the main pair, just as '@' does.
    ASSERT_EQ(ArchivePairPaths("X:\\ARCHIV\\", kDate, 0, index, data), 1);
    EXPECT_STREQ(data, "X:\\ARCHIV\\1997\\03\\17.dat");
    // 120 characters of folder and 14 of "1997\03\17.ind" come to 134, which must be refused and
    // not cut short or written past the buffers.
    EXPECT_EQ(ArchivePairPaths(std::string(120, 'x').c_str(), kDate, '@', index, data), 0);
}

TEST(PeriodArchive, FilesAreReadWithTheKeyOfTheFolderTheyLieIn) {
    // A local addressee's consignment lies in its mailbox, keyed with its id
    // read as hexadecimal; any other lies in the office's own folders, keyed
    // with number 0.
    struct Case {
        char kind;
        const char* id;
        int32_t keyNumber;
    } cases[] = {{'L', "0000003b", 0x3b}, {'L', "00A1B2C3", 0xA1B2C3}, {'G', "0000003b", 0}, {'V', "0000003b", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + c.id);
        Office o;
        zeqtest::ConsignmentSpec spec = WithAttachments();
        spec.addressee = zeqtest::MakeParticipant("Adresat", "PRAHA", c.kind, c.id);
        // The builder enciphers with the number that the archive is expected to work out from the
        // addressee. KeyWithNumberZero is not called here, so a wrong choice of key shows up as
        // wrong contents.
        spec.keyNumber = c.keyNumber;
        zeqtest::BuiltConsignment made = o.office->AddConsignment(spec);
        CoverRecord cover = made.cover;
        cover.Created = kCreated;
        ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 2, 2), ARCHIVE_DONE);

        ArchiveListing l = ReadPair(o.dir, o.Pair(".ind"), o.Pair(".dat"));
        // Letter, .ADR, .SOU and cover make four files besides the attachments, nine in all. The
        // first three come before the attachments, which is why those start at index 3.
        ASSERT_EQ(l.files.size(), 4 + spec.attachments.size());
        EXPECT_TRUE(Contents(o.dir, l.files[0]) == spec.letter);
        for (size_t i = 0; i < spec.attachments.size(); ++i) {
            const ArchivedFile& f = l.files[3 + i];
            EXPECT_TRUE(Contents(o.dir, f) == spec.attachments[i].content) << f.name;
            EXPECT_EQ(f.crc, ZlibCrc(spec.attachments[i].content)) << f.name;
        }
    }
}

TEST(PeriodArchive, ShortIndexWriteLeavesEveryEntryOnItsPlace) {
    // A day whose index is longer than its data file, so that a full disk
    // cuts an index entry while the data still goes in.
    Office o;
    int error = -1;
    char at = '@';
    OpenArchive(kDate, &at, ARCHIVE_APPEND, nullptr, &error);
    ASSERT_EQ(error, 0);
    CloseArchive();
    // An index entry takes 17 bytes and the header 12, so 400 empty entries make the index 12 +
    // 6,800 = 6,812 bytes long.
    const Bytes empty(17 * 400, 0);   // participants entries of nobody
    Patch(o.Pair(".ind"), 12, empty.data(), static_cast<uint32_t>(empty.size()));
    const std::string index = zeqtest::OfficeTree::Linux(o.Pair(".ind"));
    const size_t indexSize = zeqtest::ReadBytes(index).size();
    ASSERT_EQ(indexSize, 12 + empty.size());

    zeqtest::ConsignmentSpec spec;
    spec.letter = RandomText(3000, 8);
    zeqtest::BuiltConsignment first = o.office->AddConsignment(spec);
    CoverRecord cover = first.cover;
    cover.Created = kCreated;
    // Both values are below the 17 bytes of one entry, so the first entry is cut: once after 5
    // bytes, once a single byte before its end. The limits are 6,817 and 6,828 bytes.
    for (size_t room : {size_t{5}, size_t{16}}) {
        SCOPED_TRACE(room);
        FileSizeLimit limit(indexSize + room);
        EXPECT_EQ(ArchiveConsignment(&cover, first.base.c_str(), 2, 1), ARCHIVE_COVER_NOT_WRITTEN);
    }
    // The cut entry must be taken off again. If 5 stray bytes stayed, the next entry would start
    // at 6,817, and a reader stepping by 17 from offset 12 would miss it and those after it.
    EXPECT_EQ(zeqtest::ReadBytes(index).size(), indexSize);

    // With room again, the next consignment's entries are where a reader
    // looks for them.
    zeqtest::BuiltConsignment second = o.office->AddConsignment(spec);
    CoverRecord next = second.cover;
    next.Created = kCreated;
    ASSERT_EQ(ArchiveConsignment(&next, second.base.c_str(), 2, 1), ARCHIVE_DONE);
    EXPECT_EQ(ArchiveMarkSent(&next), 1);
    ArchiveListing l = ReadPair(o.dir, o.Pair(".ind"), o.Pair(".dat"));
    ASSERT_FALSE(l.files.empty());
    // The failed runs left no file entries, so the first file listed is the second consignment's
    // letter.
    EXPECT_TRUE(Contents(o.dir, l.files[0]) == spec.letter);
}

TEST(PeriodArchive, DamagedIndexNeverTurnsACoverRewriteOntoOtherBytes) {
    Office o;
    zeqtest::ConsignmentSpec spec;
    spec.letter = RandomText(20000, 9);
    zeqtest::BuiltConsignment made = o.office->AddConsignment(spec);
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    cover.FirstTime = kCreated;
    cover.FirstNumber = made.number;
    ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 2, 1), ARCHIVE_DONE);
    ArchiveListing l = ReadPair(o.dir, o.Pair(".ind"), o.Pair(".dat"));
    ASSERT_GE(l.files.size(), 2u);
    const ArchivedFile& letter = l.files[0];
    // The letter must be long enough for the positions 29 and 200 bytes behind its header's start
    // to fall on the letter and not on the next file.
    ASSERT_GT(letter.stored, 29u + 430u);
    // The cover is the last file, so its entry follows those of the others. With four files it
    // starts at 12 + 17 * 3 = 63, and the position in its last four bytes is at 76.
    const uint32_t coverEntry = 12 + 17 * static_cast<uint32_t>(l.files.size() - 1);
    const std::string dataPath = zeqtest::OfficeTree::Linux(o.Pair(".dat"));
    const Bytes data = zeqtest::ReadBytes(dataPath);

    CoverRecord confirmation{};
    confirmation.Odesilatel = cover.Odesilatel;
    confirmation.FirstTime = kCreated;
    confirmation.FirstNumber = made.number;
    confirmation.ArchiveLetter = '@';
    // The cover's entry points at the letter's header, into the letter's
    // bytes, at the data's end, far past it.
    for (uint32_t position : {letter.position, letter.position + 29, letter.position + 200,
                              static_cast<uint32_t>(data.size()) - 400, static_cast<uint32_t>(data.size()),
                              0xFFFFFF00u}) {
        SCOPED_TRACE(position);
        // Only the position is damaged; the name in the entry still matches. The marks must
        // therefore check what they find in the data file before they write there.
        Patch(o.Pair(".ind"), coverEntry + 13, &position, 4);
        EXPECT_EQ(ArchiveMarkReceived(&confirmation), 0);
        EXPECT_EQ(ArchiveMarkSent(&cover), 0);
        // The raw bytes are compared, so even a rewrite that left the size alone would be noticed.
        // The value 0xFFFFFF00 also tests the sums: adding 256 to it wraps round to 0 in 32 bits.
        EXPECT_TRUE(zeqtest::ReadBytes(dataPath) == data);
    }
    // Put right, the entry is found again.
    const uint32_t real = l.files.back().position;
    Patch(o.Pair(".ind"), coverEntry + 13, &real, 4);
    // Shows that the refusals above were due to the position and not to a confirmation that could
    // not match anyway.
    EXPECT_EQ(ArchiveMarkReceived(&confirmation), 1);
}

TEST(PeriodArchive, LetterOfAReceivedCoverNeverReachesIntoThePath) {
    Office o;
    zeqtest::BuiltConsignment made = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    cover.FirstTime = kCreated;
    cover.FirstNumber = made.number;
    ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 1, 1), ARCHIVE_DONE);
    // A pair of the day where the letter '\' would lead: "17\.ind".
    const std::string month = zeqtest::OfficeTree::Linux(o.MonthFolder());
    zeqtest::Run({"mkdir", month + "17"});
    // The planted files are true copies of the day's pair with its proper date, so nothing in them
    // would stop a mark that followed the letter into the folder.
    zeqtest::Run({"cp", month + "17.ind", month + "17/.ind"});
    zeqtest::Run({"cp", month + "17.dat", month + "17/.dat"});
    const Bytes planted = zeqtest::ReadBytes(month + "17/.dat");
    // The listing includes hidden and nested names, so a file made under any odd name would change
    // it. It is taken after the planting.
    const std::string listing = zeqtest::Run({"ls", "-aR", month}).out;

    for (char letter : {'\\', '/', '.', '*', '?', ':', ' ', '1', '\x01', '\x7f', '\xff'}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(letter)));
        CoverRecord confirmation{};
        confirmation.Odesilatel = cover.Odesilatel;
        confirmation.FirstTime = kCreated;
        confirmation.FirstNumber = made.number;
        confirmation.ArchiveLetter = static_cast<uint8_t>(letter);
        EXPECT_EQ(ArchiveMarkReceived(&confirmation), 0);
        CoverRecord sent = cover;
        sent.ArchiveLetter = static_cast<uint8_t>(letter);
        EXPECT_EQ(ArchiveMarkSent(&sent), 0);
        int error = -1;
        // Append is the mode that makes a missing pair, so this is the call that could leave a new
        // file behind. It must report the same error as for a pair that is not there.
        OpenArchive(kDate, &letter, ARCHIVE_APPEND, nullptr, &error);
        EXPECT_EQ(error, ARCHIVE_NO_ARCHIVE);
        char index[kDosPathSize], data[kDosPathSize];
        EXPECT_EQ(ArchivePairPaths("X:\\ARCHIV\\", kDate, letter, index, data), 0);
    }
    // The listing shows names only, so the contents of the planted data file are compared
    // separately.
    EXPECT_TRUE(zeqtest::ReadBytes(month + "17/.dat") == planted);
    EXPECT_EQ(zeqtest::Run({"ls", "-aR", month}).out, listing);   // nothing made
    // The letters of real pairs still lead to their pairs.
    for (char letter : {'@', 'A', 'a', 'Z'}) {
        // These opens may make new pairs, "17a" and "17z", so they have to come after the
        // comparison of the listings.
        int error = -1;
        OpenArchive(kDate, &letter, ARCHIVE_APPEND, nullptr, &error);
        EXPECT_EQ(error, 0) << letter;
        CloseArchive();
    }
}

TEST(PeriodArchive, PairThatCouldNotBeMadeIsNotLeftBehind) {
    Office o;
    ASSERT_EQ(MakeDirs(o.MonthFolder().c_str()), 0);
    const std::string month = zeqtest::OfficeTree::Linux(o.MonthFolder());
    int error = -1;
    char at = '@';
    {
        // 5 bytes are less than the 12 of the index header, so the files can be created but not
        // completed.
        FileSizeLimit limit(5);   // the headers are cut short
        OpenArchive(kDate, &at, ARCHIVE_APPEND, nullptr, &error);
    }
    EXPECT_EQ(error, ARCHIVE_HEADER_NOT_WRITTEN);
    EXPECT_FALSE(zeqtest::Exists(month + "17.ind"));
    EXPECT_FALSE(zeqtest::Exists(month + "17.dat"));
    // A leftover with half a header would make this open fail, and with it every later append of
    // that day.
    OpenArchive(kDate, &at, ARCHIVE_APPEND, nullptr, &error);   // the next run makes the pair
    EXPECT_EQ(error, 0);
    CloseArchive();

    // The index cannot be created (a folder has its name): no data file
    // stays without it.
    zeqtest::Run({"mkdir", month + "18.ind"});
    OpenArchive(static_cast<uint16_t>(kDate + 1), &at, ARCHIVE_APPEND, nullptr, &error);
    EXPECT_EQ(error, ARCHIVE_NOT_CREATED);
    // A data file left alone would be found inconsistent by the next append, as OpenErrors shows,
    // even after the index's name had become free.
    EXPECT_FALSE(zeqtest::Exists(month + "18.dat"));
}

TEST(PeriodArchive, LogLinesOfTheMarks) {
    Office o;
    zeqtest::BuiltConsignment made = o.office->AddConsignment(zeqtest::ConsignmentSpec());
    CoverRecord cover = made.cover;
    cover.Created = kCreated;
    cover.FirstTime = kCreated;
    cover.FirstNumber = made.number;
    // The number set here gives the archived name, so it differs from the first number, which
    // stays the builder's. The short value also shows in the expected lines below that the logged
    // name has no leading zeros.
    cover.Number = 0x1A2B;
    ASSERT_EQ(ArchiveConsignment(&cover, made.base.c_str(), 1, 1), ARCHIVE_DONE);

    LogCapture log;
    CoverRecord confirmation{};
    confirmation.Odesilatel = cover.Odesilatel;   // "Odesilatel"
    confirmation.FirstTime = kCreated;
    confirmation.FirstNumber = 0x1A2B;
    confirmation.ArchiveLetter = '@';
    EXPECT_EQ(ArchiveMarkReceived(&confirmation), 1);
    EXPECT_EQ(log.count("* Potvrzeni zasilky pro Odesilatel\n"), 1u);
    EXPECT_EQ(log.count("* Zasilka v archivu nalezena - potvrzuje se.\n"), 1u);

    // The received mark takes the name it looks for from the first number, while the sent mark
    // below takes it from Number; both then log BEEF.ZAS, each with its own wording.
    confirmation.FirstNumber = 0xBEEF;
    EXPECT_EQ(ArchiveMarkReceived(&confirmation), 0);
    EXPECT_EQ(log.count("* Zapis prijeti: BEEF.ZAS nebyl v archivu nalezen!\n"), 1u);
    CoverRecord stranger = cover;
    stranger.Number = 0xBEEF;
    EXPECT_EQ(ArchiveMarkSent(&stranger), 0);
    EXPECT_EQ(log.count("* Zapis odeslani: BEEF.ZAS nebyl v archivu nalezen!\n"), 1u);

    // The received mark finds the day through FirstTime and the sent mark through Created, so both
    // are moved to 18 March. The lines then speak of an archive that could not be opened and not
    // of a missing cover.
    confirmation.FirstTime = stranger.Created = kCreated + (1u << 16);   // a day without an archive
    EXPECT_EQ(ArchiveMarkReceived(&confirmation), 0);
    EXPECT_EQ(log.count("* Zapis prijeti: Archivni soubor se nepodarilo otevrit!\n"), 1u);
    EXPECT_EQ(ArchiveMarkSent(&stranger), 0);
    EXPECT_EQ(log.count("* Zapis odeslani: Archivni soubor se nepodarilo otevrit!\n"), 1u);

    // A sender's name is taken no further than its field, whatever its
    // length byte says.
    confirmation.Odesilatel.JmenoUcastnika[0] = 200;
    // The name field is filled to its 30 characters and the post office name with 'y', so a reader
    // that trusted the length byte of 200 would show a 'y' in the log line. The result of the mark
    // does not matter here.
    std::memset(confirmation.Odesilatel.JmenoUcastnika + 1, 'x', 30);
    std::memset(confirmation.Odesilatel.JmenoPosty, 'y', sizeof confirmation.Odesilatel.JmenoPosty);
    ArchiveMarkReceived(&confirmation);
    EXPECT_EQ(log.count("* Potvrzeni zasilky pro " + std::string(30, 'x') + "\n"), 1u);
}

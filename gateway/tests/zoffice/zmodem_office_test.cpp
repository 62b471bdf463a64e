// ZMODEM into and out of the post office, with lrzsz as the far end over a
// pty pair and over a TCP socket: uploads become one consignment in the
// owner's mailbox, queued consignments go out as one batch and are booked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/line/line_socket.h"
#include "gateway/line/port_record.h"
#include "gateway/tests/queue/queue_fixture.h"
#include "gateway/zoffice/zmodem_office.h"
#include "platform/serial/serial_line.h"
#include "store/packages/package_list.h"
#include "tests/modemsim/socat_peer.h"
#include "tests/officebuilder/mailbox_reader.h"

// Runs the office's ZMODEM receive and send calls in the test process against a peer process, then
// checks what was left on disk. PtyPeer starts the peer on one end of a pty pair while OpenLine
// opens the other end as a COM port. The office call blocks the test's thread, so the peer has to
// be running before it, and anything that breaks the transfer midway comes from a second thread.
// Upload tests read the mailbox back through Mailbox, and sending tests queue consignments with
// Queue and compare the peer's folder with Expect. Test data comes from Pattern, so expected bytes
// are generated again from size and seed.
extern char** environ;

using namespace queuetest;

namespace {

constexpr int kCom = 13;

// Owns at most one child process. A positive pid_ means a child that has not been reaped yet; -1
// means there is nothing to signal or wait for. The destructor kills and reaps a child still
// running, so a failed assertion leaves no process holding the pty.
class PtyPeer {
public:
    // Gives the program the pty as both standard input and output, and a file for its errors,
    // which the tests print when the exit code is wrong. The file actions run in the child in the
    // order they were added: the folder change comes first, so a relative pty or error path would
    // be resolved inside that folder, and descriptor 0 must be open before it is duplicated to 1.
    bool Start(const std::string& pty, const std::vector<std::string>& argv, const std::string& errFile,
               const std::string& folder = "") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        posix_spawn_file_actions_addopen(&fa, 0, pty.c_str(), O_RDWR | O_NOCTTY, 0);
        posix_spawn_file_actions_adddup2(&fa, 0, 1);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // After a failed spawn the content of pid_ is unspecified, and the other methods would act
        // on any positive value.
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // Polls about every 10 ms and returns the exit code, or 128 plus the signal number, so a child
    // ended by SIGKILL (9) gives 137. The result is -1 when time runs out, and also at once when
    // there is no child or an earlier call has already reaped it.
    int Wait(int ms) {
        for (int waited = 0; pid_ > 0 && waited <= ms; waited += 10) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // Once reaped, the process number may be given to another process, so it must not
                // be signalled again.
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    ~PtyPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
private:
    pid_t pid_ = -1;
};

// A linear congruential generator with 32-bit wraparound, so the same size and seed give the same
// bytes on every run. Callers use different seeds to keep files with mixed-up contents from
// comparing equal.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    // The first 600 bytes are overlaid with characters that ZMODEM or software flow control treats
    // specially, so that escaping is exercised in both directions. The modulo 6 keeps the index
    // off the string's terminating NUL; byte 7, for example, takes index 1.
    for (size_t i = 0; i < n && i < 600; ++i) v[i] = "\x18\x11\x13\r\x8d*"[i % 6];
    return v;
}

// What a terminal program sends when its user stops a transfer.
void CancelFrom(const std::string& pty) {
    // The pty is opened again by its path because the stopped program's own descriptors are gone.
    // The array's terminating NUL is left out of the write, which makes 20 bytes: ten CAN and ten
    // backspaces. ZMODEM takes five CAN in a row as an abort.
    int fd = open(pty.c_str(), O_WRONLY | O_NOCTTY);
    if (fd < 0) return;
    const char cancel[] = "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";
    ssize_t n = write(fd, cancel, sizeof cancel - 1);
    (void)n;
    close(fd);
}

// Returns the plain bytes of an enciphered file. A file that cannot be opened gives an empty
// vector, the same as an empty file. The buffer is zeroed before the read, so bytes that were not
// read show up as zeros in the caller's comparison.
std::vector<uint8_t> Decipher(const std::string& dosPath, uint8_t mode, const uint8_t* key, int32_t number) {
    CipherStateScope keep;
    SetCipherKeySet0(key, number);
    CipherFileHandle h(OpenCipherFile(0, mode, dosPath.c_str(), kCipherOpenRead));
    std::vector<uint8_t> out;
    if (!h.ok()) return out;
    out.resize(CipherFileLength(h.get()));
    if (!out.empty()) ReadCipherFile(h.get(), out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

class ZmodemOffice : public QueueOffice {
protected:
    void SetUp() override {
        QueueOffice::SetUp();
        // The waits are not part of the fixture's own state, so TearDown sets them to 6 and 1000
        // again for tests that follow in the same process.
        SetZmodemLineWaits(0, 0);
        box_ = office_->tree().Mailbox(1);
        temp_ = office_->tree().gate + "vstupni\\ne_mail\\";
    }
    void TearDown() override {
        SetZmodemLineWaits(6, 1000);
        plat::SetComDevice(kCom, "");
        QueueOffice::TearDown();
    }
    // The device has to be mapped before the port is opened, since the port is opened by its COM
    // name. A failed open is recorded with EXPECT, because gtest's ASSERT macros cannot be used in
    // a function that returns a value.
    PortRecord* OpenLine(const std::string& pty) {
        plat::SetComDevice(kCom, pty);
        PortRecord* line = NewSerialPort(("COM" + std::to_string(kCom)).c_str(), 57600, 0, 8, 1);
        EXPECT_TRUE(line && line->driver && line->driver->status == 0);
        return line;
    }
    std::string Src(const std::string& name) { return dir_.file(name); }

    // Name, size and time come from the attachment record, data from the deciphered file, so a
    // wrong list entry and wrong contents can be told apart.
    struct Received {
        std::string name;
        uint32_t size = 0;
        uint32_t time = 0;
        std::vector<uint8_t> data;
    };
    // The consignments of the owner's mailbox with their attachments, read
    // back through the store's readers.
    std::vector<std::vector<Received>> Mailbox() {
        // The outer vector has one entry per consignment, the inner one an entry per attachment in
        // index order, which is why tests can compare by position. Cover fields common to every
        // upload are checked here along the way.
        std::vector<std::vector<Received>> all;
        for (const auto& c : zeqtest::ReadConsignments(*office_, box_, 1)) {
            EXPECT_TRUE(c.coverRead) << c.name;
            EXPECT_EQ(c.cover.Odesilatel.Kind, 'Z');
            // The name is a counted string: byte 0 holds the length and the characters start at
            // byte 1, with no reliance on a terminator.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.cover.Odesilatel.JmenoUcastnika + 1),
                                  c.cover.Odesilatel.JmenoUcastnika[0]),
                      "ZMODEM");
            EXPECT_EQ(c.cover.CipherMode, 1);
            std::vector<Received> files;
            for (uint32_t i = 0; i < c.cover.AttachmentCount; ++i) {
                // An attachment's file is named by the consignment number in hex with a code for
                // its index as the extension. The code's alphabet depends on the office
                // configuration, so it has to be asked for and not assumed.
                char code[4] = {};
                NumberToCode(code, static_cast<int32_t>(i), UsesBase52Codes(office_->config()));
                std::string path = box_ + Hex8(c.cover.Number) + "." + code;
                AttachmentRecord rec{};
                EXPECT_EQ(ReadAttachmentRecord(&rec, &c.cover, path.c_str(), 1), 0) << path;
                Received r;
                r.name.assign(reinterpret_cast<const char*>(rec.Name + 1), rec.Name[0]);
                r.size = rec.Size;
                r.time = rec.Time;
                r.data = Decipher(path, c.cover.CipherMode, Key(), 1);
                files.push_back(r);
            }
            all.push_back(files);
        }
        return all;
    }
    std::string box_, temp_;
};

// sz f1 f2 f3: one consignment whose three attachments decipher to the sent
// bytes, with their names, sizes and times in its attachment list; nothing
// is left in the temporary folder.
TEST_F(ZmodemOffice, UploadOfThreeFilesIsOneConsignment) {
    struct F { std::string name; std::vector<uint8_t> data; };
    // The empty file sits between two others, so it must take its own place in the list without
    // shifting the file after it.
    std::vector<F> files = {{"dopis.txt", Pattern(3000, 1)}, {"empty.bin", {}}, {"data.bin", Pattern(200000, 2)}};
    const int64_t when = 1700000000;
    for (const auto& f : files) {
        zeqtest::WriteBytes(Src(f.name), f.data);
        // Set after the contents are written, because writing would change the modification time
        // again.
        plat::SetFileTimes(plat::ToDosPath(Src(f.name)), when, when);
    }
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_.path()));
    PortRecord* line = OpenLine(pair.a());
    PtyPeer sz;
    std::vector<std::string> argv = {"sz", "-q"};
    for (const auto& f : files) argv.push_back(Src(f.name));
    ASSERT_TRUE(sz.Start(pair.b(), argv, Src("sz.err")));
    int r = ReceiveZmodemBatch(line);
    // The sender is waited for before the port is closed, so that it can finish its side of the
    // session on a live line.
    EXPECT_EQ(sz.Wait(10000), 0) << zeqtest::ReadText(Src("sz.err"));
    ClosePort(line);
    EXPECT_EQ(r, 3);
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 1u);
    ASSERT_EQ(box[0].size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(box[0][i].name, files[i].name);
        EXPECT_EQ(box[0][i].size, files[i].data.size());
        EXPECT_EQ(box[0][i].time, plat::ToDosTime(when)) << files[i].name;
        EXPECT_TRUE(box[0][i].data == files[i].data) << files[i].name;
    }
    // Passes when the temporary folder is gone as well as when it exists but is empty.
    EXPECT_FALSE(FolderExists(temp_.c_str()) && !zeqtest::FilesIn(temp_).empty());
    EXPECT_NE(Log().find("Receive Zmodem Shutdown"), std::string::npos);
}

// sz stopped in the middle of the second file: nothing appears in the
// mailbox; the rerun with resume continues the partial file, and the
// consignment appears once, whole.
TEST_F(ZmodemOffice, BrokenUploadResumesAndAppearsOnce) {
    auto small = Pattern(5000, 3);
    // 3 MiB leaves plenty still to send when the watcher sees more than 400000 bytes on disk and
    // stops the sender.
    auto big = Pattern(3 << 20, 4);
    zeqtest::WriteBytes(Src("a.txt"), small);
    zeqtest::WriteBytes(Src("big.bin"), big);
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_.path()));
    PortRecord* line = OpenLine(pair.a());
    {
        PtyPeer sz;
        ASSERT_TRUE(sz.Start(pair.b(), {"sz", "-q", Src("a.txt"), Src("big.bin")}, Src("sz.err")));
        std::atomic<bool> stopped{false};
        std::string partial = zeqtest::OfficeTree::Linux(temp_ + "big.bin");
        // ReceiveZmodemBatch holds the main thread, so the break has to come from here. The sender
        // is killed and reaped before the cancel is written, which keeps its own output from
        // mixing with the cancel sequence. The cancel is sent even if the file never reaches the
        // size within 20 seconds, so the receiver is not left waiting.
        std::thread killer([&] {
            zeqtest::Eventually([&] {
                struct stat st {};
                return stat(partial.c_str(), &st) == 0 && st.st_size > 400000;
            }, 20000);
            sz.Signal(SIGKILL);
            sz.Wait(5000);
            CancelFrom(pair.b());
            stopped = true;
        });
        int r = ReceiveZmodemBatch(line);
        // The thread uses sz and pair by reference, and pid_ has no lock, so it must be joined
        // before this thread touches sz again.
        killer.join();
        EXPECT_TRUE(stopped);
        EXPECT_LT(r, 0);
        sz.Wait(5000);
    }
    // A consignment shows in the mailbox by its .zas file, so none may exist after the broken
    // batch, although a.txt had already come through.
    EXPECT_TRUE(zeqtest::FilesIn(box_, "*.zas").empty());
    struct stat st {};
    ASSERT_EQ(stat(zeqtest::OfficeTree::Linux(temp_ + "big.bin").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 400000);
    EXPECT_LT(st.st_size, static_cast<off_t>(big.size()));

    PtyPeer again;
    ASSERT_TRUE(again.Start(pair.b(), {"sz", "-q", "-r", Src("a.txt"), Src("big.bin")}, Src("sz2.err")));
    // Emptied so that the resume message looked for below has to come from the second run.
    log_.clear();
    int r = ReceiveZmodemBatch(line);
    EXPECT_EQ(again.Wait(10000), 0) << zeqtest::ReadText(Src("sz2.err"));
    ClosePort(line);
    EXPECT_EQ(r, 2);
    EXPECT_NE(Log().find("Resuming at offset"), std::string::npos);
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 1u);
    ASSERT_EQ(box[0].size(), 2u);
    EXPECT_TRUE(box[0][0].data == small);
    EXPECT_TRUE(box[0][1].data == big);
    EXPECT_EQ(zeqtest::FilesIn(box_).size(), 4u);   // .zas, .sou and two attachments
}

// Names with folders, sent by our own sender with the folders kept, end as
// plain names inside the mailbox; nothing is written beside the folders.
TEST_F(ZmodemOffice, HostileNamesStayInsideTheMailbox) {
    // The process number keeps runs side by side from using the same path, and makes it unlikely
    // that the file exists beforehand.
    const std::string outside = "/tmp/zoffice-hostile-" + std::to_string(getpid());
    const std::vector<std::string> offered = {"../x1", outside, "a\\..\\b3"};
    zeqtest::WriteBytes(Src("payload"), Pattern(2000, 5));
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_.path()));
    PortRecord* line = OpenLine(pair.a());
    // Mapped before the fork so that the child's copy of the process has it too.
    plat::SetComDevice(kCom + 1, pair.b());
    // Sender and receiver both block, and the open hook is set for a whole process. A child gives
    // the sender its own thread of control and keeps the hook out of the receiving side.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook is a plain function pointer, so the lambda cannot capture and reaches its data
        // through statics.
        static std::vector<std::string> names;
        static std::string payload;
        names = offered;
        payload = plat::ToDosPath(Src("payload"));
        SetXferOpenHook([](XferSession*, char* name, const char*) -> XferFile* {
            static size_t next = 0;
            if (next >= names.size()) return nullptr;
            std::strcpy(name, names[next++].c_str());
            int32_t h = OpenCipherFile(0, 255, payload.c_str(), kCipherOpenRead);
            if (h < 0) return nullptr;
            auto* f = new XferFile;
            f->handle = h;
            return f;
        });
        CommPort* port = OpenComPort(kCom, 57600, 'N', 8, 1);
        // The list sets the pace of the hook, which replaces each listed name with one of its own,
        // so the pattern has to yield at least three entries.
        std::string list = plat::ToDosPath(dir_.path()) + "\\*.*";
        int r = XferSend(port, list.c_str(), nullptr, nullptr, XFER_OPT_KEEP_FOLDERS, XFER_OPT_END);
        port->ClosePort();
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent. A
        // gtest failure recorded in the child would not reach the parent, so the verdict travels
        // as the exit status.
        _exit(r == 3 ? 0 : 1);
    }
    int r = ReceiveZmodemBatch(line);
    int st = 0;
    waitpid(child, &st, 0);
    ClosePort(line);
    EXPECT_EQ(r, 3);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 1u);
    std::vector<std::string> names;
    for (const auto& f : box[0]) names.push_back(f.name);
    // substr(5) drops "/tmp/". The three names cover a parent step, an absolute path and
    // backslashes as separators.
    EXPECT_EQ(names, (std::vector<std::string>{"x1", outside.substr(5), "b3"}));
    struct stat sb {};
    EXPECT_NE(stat(outside.c_str(), &sb), 0);
    // Taken from the temporary folder, "../x1" would land in the first of these folders.
    for (const std::string& folder : {office_->tree().gate + "vstupni\\", office_->tree().gate,
                                      office_->tree().postOffice}) {
        EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(folder + "x1"))) << folder;
        EXPECT_FALSE(zeqtest::Exists(zeqtest::OfficeTree::Linux(folder + "b3"))) << folder;
    }
}

// The same upload over a TCP socket line.
TEST_F(ZmodemOffice, UploadOverSocketLine) {
    auto data = Pattern(300000, 6);
    zeqtest::WriteBytes(Src("net.bin"), data);
    modemsim::SocatListener sz;
    // socat runs sz with its input and output on the accepted connection, so sz needs no knowledge
    // of TCP.
    ASSERT_TRUE(sz.Start("EXEC:sz -q " + Src("net.bin")));
    ASSERT_EQ(LoadWinsock(), 1);
    int32_t sock = ConnectTcp(("127.0.0.1:" + std::to_string(sz.port())).c_str(), 0);
    ASSERT_GT(sock, 0);
    PortRecord* line = NewSocketPort(sock, 57600, 0, 8, 1);
    ASSERT_NE(line, nullptr);
    int r = ReceiveZmodemBatch(line);
    ClosePort(line);
    EXPECT_EQ(r, 1);
    auto box = Mailbox();
    ASSERT_EQ(box.size(), 1u);
    ASSERT_EQ(box[0].size(), 1u);
    EXPECT_EQ(box[0][0].name, "net.bin");
    EXPECT_TRUE(box[0][0].data == data);
}

// ---- sending -------------------------------------------------------------------

class ZmodemSend : public ZmodemOffice {
protected:
    // Builds a consignment of a letter and two attachments. The tag is part of the attachment
    // names, so two consignments can arrive in the same folder without overwriting each other;
    // bigSize sets how long the second attachment stays on the line.
    zeqtest::BuiltConsignment Queue(const std::string& tag, size_t bigSize) {
        zeqtest::ConsignmentSpec s;
        s.sender = zeqtest::MakeParticipant("Odesilatel", "PRAHA", 'V', "0000001a");
        s.addressee = zeqtest::MakeParticipant("Terminal", "ZMODEM", 'Z', "", "5557777");
        s.letter = "Dopis " + tag + "\r\n";
        auto a = Pattern(4000, 7);
        auto b = Pattern(bigSize, 8);
        s.attachments = {{tag + "-prvni.txt", std::string(a.begin(), a.end()), 0x58654A21},
                         {tag + "-druha.bin", std::string(b.begin(), b.end()), 0x57313C00}};
        return office_->AddConsignment(s);
    }
    // Sizes and seeds must match those in Queue, since the expected bytes are generated again
    // here. The letter arrives as the consignment number with .dop, while the .sou and .adr files
    // must not reach the peer.
    void Expect(const std::string& rzDir, const zeqtest::BuiltConsignment& c, size_t bigSize,
                const std::string& tag) {
        std::string letter = rzDir + "/" + Hex8(c.number) + ".dop";
        EXPECT_EQ(zeqtest::ReadText(letter), "Dopis " + tag + "\r\n");
        auto a = Pattern(4000, 7);
        auto b = Pattern(bigSize, 8);
        EXPECT_TRUE(zeqtest::ReadBytes(rzDir + "/" + tag + "-prvni.txt") == a);
        EXPECT_TRUE(zeqtest::ReadBytes(rzDir + "/" + tag + "-druha.bin") == b);
        struct stat st {};
        ASSERT_EQ(stat((rzDir + "/" + tag + "-prvni.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, plat::FromDosTime(0x58654A21));
        ASSERT_EQ(stat((rzDir + "/" + tag + "-druha.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, plat::FromDosTime(0x57313C00));
        EXPECT_FALSE(zeqtest::Exists(rzDir + "/" + Hex8(c.number) + ".sou"));
        EXPECT_FALSE(zeqtest::Exists(rzDir + "/" + Hex8(c.number) + ".adr"));
    }
    // The .zas file stands for a place in the queue: booking a consignment as sent removes it.
    bool Queued(const zeqtest::BuiltConsignment& c) {
        return zeqtest::Exists(zeqtest::OfficeTree::Linux(c.base + ".zas"));
    }
};

TEST_F(ZmodemSend, QueueGoesToRzAndIsBookedSent) {
    auto c1 = Queue("one", 100000);
    auto c2 = Queue("two", 50000);
    SeznamSoub* list = nullptr;
    CreateSeznamSoub(&list);
    AddPackage(list, c1.base.c_str(), 1000, 1, PACKAGE_QUEUED);
    AddPackage(list, c2.base.c_str(), 1000, 1, PACKAGE_QUEUED);
    std::string out = Src("rz");
    // The folder must exist before rz starts, because Start changes into it and rz writes to its
    // current folder.
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_.path()));
    PortRecord* line = OpenLine(pair.a());
    PtyPeer rz;
    ASSERT_TRUE(rz.Start(pair.b(), {"rz", "-q"}, Src("rz.err"), out));
    // The result is 1 for a batch that went through, not a count: six files cross the line here, a
    // letter and two attachments for each consignment.
    EXPECT_EQ(SendZmodemConsignments(line, list, "5557777"), 1);
    EXPECT_EQ(rz.Wait(10000), 0) << zeqtest::ReadText(Src("rz.err"));
    ClosePort(line);
    DestroySeznamSoub(&list);
    Expect(out, c1, 100000, "one");
    Expect(out, c2, 50000, "two");
    EXPECT_FALSE(Queued(c1));
    EXPECT_FALSE(Queued(c2));
}

// rz stopped while the second consignment is on its way: only the first is
// booked as sent; the second stays queued with one more attempt.
TEST_F(ZmodemSend, BrokenBatchBooksOnlyTheFirst) {
    auto c1 = Queue("one", 20000);
    // The large second consignment is still under way when the watcher acts, while the small first
    // one, added to the list before it, is already complete.
    auto c2 = Queue("two", 3 << 20);
    SeznamSoub* list = nullptr;
    CreateSeznamSoub(&list);
    AddPackage(list, c1.base.c_str(), 1000, 1, PACKAGE_QUEUED);
    AddPackage(list, c2.base.c_str(), 1000, 1, PACKAGE_QUEUED);
    std::string out = Src("rz");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    modemsim::SocatPtyPair pair;
    ASSERT_TRUE(pair.Start(dir_.path()));
    PortRecord* line = OpenLine(pair.a());
    PtyPeer rz;
    ASSERT_TRUE(rz.Start(pair.b(), {"rz", "-q"}, Src("rz.err"), out));
    std::thread killer([&] {
        zeqtest::Eventually([&] {
            struct stat st {};
            // This is the last file of the second consignment, so data in it means that everything
            // before it has been sent.
            return stat((out + "/two-druha.bin").c_str(), &st) == 0 && st.st_size > 100000;
        }, 20000);
        rz.Signal(SIGKILL);
        rz.Wait(5000);
        CancelFrom(pair.b());
    });
    SendZmodemConsignments(line, list, "5557777");
    killer.join();
    rz.Wait(5000);
    ClosePort(line);
    DestroySeznamSoub(&list);
    EXPECT_FALSE(Queued(c1));
    ASSERT_TRUE(Queued(c2));
    CoverRecord cover{};
    ASSERT_EQ(DejPruvodku(&cover, (c2.base + ".zas").c_str(), 0, Key()), 1);
    EXPECT_EQ(cover.Attempts, 1);
    // The mark must not stay behind after the broken call, when the consignment is no longer on
    // the line.
    EXPECT_EQ(cover.Flags & COVER_ON_LINE, 0);
}

}  // namespace

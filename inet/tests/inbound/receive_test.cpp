// The receive export end to end against dovecot's POP3 server: messages made
// by Python's email fetched, delivered into mailboxes, the unsorted mail and
// the output queue, read back through the store's readers; a message split
// by mpack joined across runs; and a connection cut in the middle of the
// box (directly and through Dante) losing nothing and delivering nothing
// twice.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "inet/tests/inbound/inbound_support.h"

using namespace inboundtest;

namespace {

std::string Box(zeqtest::TempDir& dir) {
    auto r = zeqtest::Run({zeqtest::kPython, zeqtest::SourcePath("inet/tests/inbound/make_box.py"), dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(dir.path() + "/inbox");
}

size_t CountOf(const std::vector<zeqtest::ReadConsignment>& list, const std::string& subject) {
    size_t n = 0;
    for (auto& c : list)
        if (Subject(c.cover) == subject) ++n;
    return n;
}

// The five consignments of the box, each in its place exactly once.
void ExpectBoxDelivered(const InboundOffice& o, const std::string& boxFolder) {
    auto jan = o.Mailbox(kJan);
    ASSERT_EQ(jan.size(), 2u);
    EXPECT_EQ(CountOf(jan, "Plain"), 1u);
    EXPECT_EQ(CountOf(jan, "Two files"), 1u);
    for (auto& c : jan) {
        ASSERT_TRUE(c.coverRead);
        EXPECT_EQ(c.cover.Odesilatel.Kind, 'I');
        EXPECT_EQ(Lp(c.cover.Odesilatel.IDUcastnika), "INTERNET");
        EXPECT_EQ(c.cover.Adresat.Kind, 'L');
        EXPECT_EQ(Lp(c.cover.Adresat.IDUcastnika), "0000001a");
        EXPECT_EQ(Lp(c.cover.Adresat.JmenoPosty), "PRAHA");
        if (Subject(c.cover) == "Plain") {
            EXPECT_EQ(Lp(c.cover.Odesilatel.JmenoUcastnika), "alice@example.org");
            EXPECT_NE(c.letter.find("Subject: Plain\r\n"), std::string::npos) << c.letter;
            EXPECT_NE(c.letter.find("Hello Jan.\r\n"), std::string::npos) << c.letter;
            EXPECT_EQ(static_cast<uint32_t>(c.cover.AttachmentCount), 0u);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(c.cover.AttachmentCount), 2u);
            auto files = o.Attachments(o.tree().Mailbox(kJan), c, kJan);
            std::string names;
            for (auto& f : files) names += "[" + f.first + "] " + std::to_string(f.second.size()) + " ";
            SCOPED_TRACE(names);
            // The parts name their files in Content-Disposition only: the
            // attachments are numbered in their order.
            ASSERT_EQ(files.size(), 2u);
            EXPECT_TRUE(files["FILE0001"] == ReadFile(boxFolder + "/data1.bin"));
            EXPECT_TRUE(files["FILE0002"] == ReadFile(boxFolder + "/data2.bin"));
        }
    }
    auto petr = o.Mailbox(kPetr);
    ASSERT_EQ(petr.size(), 1u);
    EXPECT_EQ(Subject(petr[0].cover), sendtest::Cp852("Příšerně žluťoučký kůň"));
    auto unsorted = o.Read(o.tree().unsorted, 0);
    ASSERT_EQ(unsorted.size(), 1u);
    EXPECT_EQ(Subject(unsorted[0].cover), "Unknown");
    auto queue = o.Read(o.tree().outgoing, 0);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(Subject(queue[0].cover), "Other office");
    EXPECT_EQ(queue[0].cover.Adresat.Kind, 'V');
    EXPECT_EQ(Lp(queue[0].cover.Adresat.JmenoPosty), "BRNO");
    EXPECT_EQ(Lp(queue[0].cover.Adresat.IDUcastnika), "");
    EXPECT_EQ(Lp(queue[0].cover.Adresat.JmenoUcastnika), "karel");
    // Nothing of the pairs is left; the one notice is the receipt for alice
    // (the unknown user of a header alone goes to the unsorted mail unanswered).
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.x").empty());
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.d").empty());
    auto notices = Notices(o.incomingDos());
    ASSERT_EQ(notices.size(), 1u);
    const std::string& n = notices[0].message;
    EXPECT_NE(n.find("\nFrom: mailer@praha.example\nTo: alice@example.org\nSubject: Delivery Notification\n\n"),
              std::string::npos) << n;
    EXPECT_NE(n.find("\n\nYour message with id: <m1@example.org>\nsent on: Fri, 18 Dec 2026 10:00:00 +0100\n"
                     "with subject: Plain\nwas delivered to:\n    jan@praha.example\n"),
              std::string::npos) << n;
    const std::string head = "S mailer@praha.example\nR alice@example.org\nTS ";
    EXPECT_EQ(notices[0].companion.substr(0, head.size()), head) << notices[0].companion;
}

TEST(ReceiveExport, FiveMessagesGoEachToItsPlace) {
    zeqtest::TempDir boxDir("box");
    Dovecot dovecot({{"tester", "s3cret", Box(boxDir)}});
    ASSERT_TRUE(dovecot.ready());
    InboundOffice o;
    auto r = Receive(o, dovecot.port());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("count 0 size 0\n"), std::string::npos) << r.out;
    ExpectBoxDelivered(o, boxDir.path());
    auto c = Count(dovecot.port());
    EXPECT_NE(c.out.find("count 0 size 0\n"), std::string::npos) << c.out;
}

// mpack's parts of one message, each with an outer From and To.
std::vector<std::string> SplitParts(zeqtest::TempDir& dir, std::string* original) {
    std::string data;
    for (int i = 0; i < 40000; ++i) data += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    WriteFile(dir.path() + "/plan.bin", data);
    *original = data;
    auto r = zeqtest::Run({"/usr/bin/mpack", "-s", "Plan", "-m", "22000", "-o", dir.path() + "/part",
                           dir.path() + "/plan.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> parts;
    for (const char* suffix : {".01", ".02", ".03"}) {
        std::string text = ReadFile(dir.path() + "/part" + suffix);
        EXPECT_FALSE(text.empty()) << suffix;
        parts.push_back("From: alice@example.org\nTo: jan@praha.example\n" + text);
    }
    EXPECT_TRUE(ReadFile(dir.path() + "/part.04").empty());
    return parts;
}

std::string Mbox(const std::vector<std::string>& messages) {
    std::string out;
    for (auto& m : messages) out += "From alice@example.org Thu Dec 17 10:00:00 2026\n" + m + "\n";
    return out;
}

TEST(ReceiveExport, SplitMessageIsJoinedAcrossTwoRuns) {
    zeqtest::TempDir dir("split");
    std::string original;
    auto parts = SplitParts(dir, &original);
    ASSERT_EQ(parts.size(), 3u);
    InboundOffice o;
    {
        Dovecot dovecot({{"tester", "s3cret", Mbox({parts[2], parts[0]})}});
        ASSERT_TRUE(dovecot.ready());
        auto r = Receive(o, dovecot.port());
        EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
    }
    // Two of three parts wait; nothing is delivered yet.
    EXPECT_TRUE(o.Mailbox(kJan).empty());
    auto folders = zeqtest::FilesIn(o.incomingDos(), "split.*");
    std::vector<std::string> waiting;
    for (auto& e : std::filesystem::directory_iterator(o.incoming()))
        if (e.is_directory() && e.path().filename().string().rfind("split.", 0) == 0) waiting.push_back(e.path());
    ASSERT_EQ(waiting.size(), 1u);
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(waiting[0])) files += e.is_regular_file();
    EXPECT_EQ(files, 4u);
    {
        Dovecot dovecot({{"tester", "s3cret", Mbox({parts[1]})}});
        ASSERT_TRUE(dovecot.ready());
        auto r = Receive(o, dovecot.port());
        EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
    }
    auto jan = o.Mailbox(kJan);
    ASSERT_EQ(jan.size(), 1u);
    EXPECT_EQ(Subject(jan[0].cover), "Plan");
    EXPECT_EQ(Lp(jan[0].cover.Odesilatel.JmenoUcastnika), "alice@example.org");
    auto attachments = o.Attachments(o.tree().Mailbox(kJan), jan[0], kJan);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments.begin()->first, "PLAN.BIN");
    EXPECT_EQ(attachments.begin()->second, original);
    EXPECT_FALSE(std::filesystem::exists(waiting[0]));
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.x").empty());
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.d").empty());
}

// A TCP relay to a server that cuts both ends once, when the server has sent
// `after` bytes of its answer to the client's n-th RETR; later connections
// pass whole.
class CuttingRelay {
public:
    CuttingRelay(int serverPort, int retr, size_t after) : server_(serverPort), retr_(retr), after_(after) {
        listen_ = inettest::ListenOnLoopback(&port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~CuttingRelay() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
    }
    int port() const { return port_; }
    bool cut() const { return cut_; }
private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0) continue;
            int server = inettest::ConnectToLoopback(server_);
            if (server < 0) {
                close(client);
                continue;
            }
            Pass(client, server);
            close(client);
            close(server);
        }
    }
    void Pass(int client, int server) {
        std::string fromClient;
        int retrs = 0;
        size_t sentAfter = 0;
        bool armed = false;
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 200) < 0 || stop_) return;
            char buffer[4096];
            if (p[0].revents) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) return;
                if (!cut_) {
                    fromClient.append(buffer, static_cast<size_t>(n));
                    size_t at;
                    while ((at = fromClient.find("RETR ")) != std::string::npos) {
                        fromClient.erase(0, at + 5);
                        if (++retrs == retr_) armed = true;
                    }
                }
                if (write(server, buffer, static_cast<size_t>(n)) != n) return;
            }
            if (p[1].revents) {
                ssize_t n = read(server, buffer, sizeof buffer);
                if (n <= 0) return;
                size_t give = static_cast<size_t>(n);
                if (armed && !cut_) {
                    give = std::min(give, after_ - sentAfter);
                    sentAfter += give;
                }
                if (give && write(client, buffer, give) != static_cast<ssize_t>(give)) return;
                if (armed && !cut_ && sentAfter >= after_) {
                    cut_ = true;
                    return;
                }
            }
        }
    }
    int server_, retr_;
    size_t after_;
    int listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, cut_{false};
    std::thread thread_;
};

void CutAndResume(bool throughSocks) {
    zeqtest::TempDir boxDir("box");
    Dovecot dovecot({{"tester", "s3cret", Box(boxDir)}});
    ASSERT_TRUE(dovecot.ready());
    std::unique_ptr<Dante> dante;
    if (throughSocks) {
        dante = std::make_unique<Dante>(FreePort());
        ASSERT_TRUE(dante->ready());
    }
    const std::string socks = throughSocks ? "127.0.0.1:" + std::to_string(dante->port()) : "";
    InboundOffice o;
    CuttingRelay relay(dovecot.port(), 3, 700);
    auto r = Receive(o, relay.port(), socks);
    EXPECT_TRUE(relay.cut());
    EXPECT_NE(r.out.find("result 5\n"), std::string::npos) << r.out;
    if (throughSocks) {
        EXPECT_NE(r.out.find("socks 1\n"), std::string::npos) << r.out;
    }
    // The first two are delivered; the box still holds all five (no QUIT).
    EXPECT_EQ(o.Mailbox(kJan).size(), 1u);
    EXPECT_EQ(o.Mailbox(kPetr).size(), 1u);
    auto c = Count(dovecot.port());
    EXPECT_NE(c.out.find("count 5 "), std::string::npos) << c.out;

    r = Receive(o, relay.port(), socks);
    EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out;
    ExpectBoxDelivered(o, boxDir.path());
    c = Count(dovecot.port());
    EXPECT_NE(c.out.find("count 0 size 0\n"), std::string::npos) << c.out;
}

TEST(ReceiveExport, CutConnectionLosesNothingAndRepeatsNothing) { CutAndResume(false); }

TEST(ReceiveExport, CutConnectionThroughSocksLosesNothingAndRepeatsNothing) { CutAndResume(true); }

}  // namespace

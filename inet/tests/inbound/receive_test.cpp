// The receive export end to end against dovecot's POP3 server: messages made
// by Python's email fetched, delivered into mailboxes, the unsorted mail and
// the output queue, read back through the store's readers; a message split
// by mpack joined across runs; and a connection cut in the middle of the
// box (directly and through Dante) losing nothing and delivering nothing
// twice, also on a scripted server without UIDL.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "inet/exports/inet_exports.h"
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

// A message to jan whose text is its subject's (copies of one subject are
// the same text); the third line starts with a dot.
std::string JanMessage(const std::string& subject) {
    std::string m = "From: alice@example.org\r\nTo: jan@praha.example\r\nSubject: " + subject + "\r\n\r\n";
    m += "Text of " + subject + ".\r\n";
    m += ".A line with a dot.\r\n";
    for (int i = 0; i < 12; ++i) m += "Line " + std::to_string(i) + " of " + subject + ", filling the message.\r\n";
    return m;
}

// The steps of a scripted POP3 server holding these messages for the
// receive export: with uids, UIDL names them and the messages of the uids in
// `known` are only deleted; without, UIDL is refused.  With pipelining the
// DELE of a message comes with the next RETR, read as the same lines.
std::string Pop3Script(const std::vector<std::string>& messages, const std::vector<std::string>& uids = {},
                       const std::vector<std::string>& known = {}, bool pipelining = false) {
    auto send = [](const std::string& text) { return ",[\"line\"],[\"send\"," + Json(text) + "]"; };
    size_t total = 0;
    std::string list = "+OK\r\n", uidl = "+OK\r\n";
    for (size_t i = 0; i < messages.size(); ++i) {
        total += messages[i].size();
        list += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
        if (!uids.empty()) uidl += std::to_string(i + 1) + " " + uids[i] + "\r\n";
    }
    std::string steps = "[[\"send\",\"+OK ready\\r\\n\"]" + send("+OK\r\n") + send("+OK\r\n") +
                        send("+OK " + std::to_string(messages.size()) + " " + std::to_string(total) + "\r\n") +
                        send(uids.empty() ? "-ERR unknown command\r\n" : uidl + ".\r\n") + send(list + ".\r\n") +
                        send(pipelining ? "+OK\r\nUSER\r\nPIPELINING\r\n.\r\n" : "+OK\r\nUSER\r\n.\r\n");
    for (size_t i = 0; i < messages.size(); ++i) {
        if (uids.empty() || std::find(known.begin(), known.end(), uids[i]) == known.end()) {
            std::string stuffed;
            for (size_t at = 0; at < messages[i].size();) {
                size_t end = messages[i].find("\r\n", at) + 2;
                if (messages[i][at] == '.') stuffed += '.';
                stuffed += messages[i].substr(at, end - at);
                at = end;
            }
            steps += send("+OK\r\n" + stuffed + ".\r\n");
        }
        steps += send("+OK\r\n");
    }
    return steps + send("+OK 0 0\r\n") + send("+OK bye\r\n") + ",[\"quiet\"]]";
}

// The commands of the last session in the scripted server's record.
std::vector<std::string> LastSession(const std::string& record) {
    std::vector<std::string> lines;
    std::string text = ReadFile(record);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("USER ", 0) == 0) lines.clear();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A server without UIDL, the connection cut while the cut-th message is
// retrieved (0: not cut), then a second receive: every message of the box
// is delivered exactly once, copies of one text included, and the box is
// emptied.
TEST(ReceiveExport, WithoutUidlACutConnectionDeliversEachMessageOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> subjects;
        int cut;
        bool pipelining = false;
    } cases[] = {
        {"five messages, cut in the third", {"M1", "M2", "M3", "M4", "M5"}, 3},
        {"five messages, pipelined, cut in the fourth", {"M1", "M2", "M3", "M4", "M5"}, 4, true},
        {"two copies, cut in the second", {"Twin", "Twin", "Other"}, 2},
        {"two copies, the first stored before the cut", {"First", "Twin", "Twin"}, 3},
        {"two copies, not cut", {"Twin", "Twin"}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> messages;
        for (auto& subject : c.subjects) messages.push_back(JanMessage(subject));
        zeqtest::TempDir dir("nouidl");
        ScriptServer server("script_server.py", {Pop3Script(messages, {}, {}, c.pipelining), dir.file("rec")});
        ASSERT_TRUE(server.ready());
        InboundOffice o;
        if (c.cut) {
            CuttingRelay relay(server.port(), c.cut, 100);
            auto r = Receive(o, relay.port());
            EXPECT_TRUE(relay.cut());
            EXPECT_NE(r.out.find("result 5\n"), std::string::npos) << r.out;
            EXPECT_EQ(o.Mailbox(kJan).size(), static_cast<size_t>(c.cut - 1));
        }
        auto r = Receive(o, server.port());
        EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out << r.err;
        std::map<std::string, size_t> want, got;
        for (auto& subject : c.subjects) ++want[subject];
        for (auto& m : o.Mailbox(kJan)) ++got[Subject(m.cover)];
        EXPECT_EQ(got, want);
        // The last session deleted every message and QUIT took the
        // deletions; the list keeps no fingerprint of the box.
        auto session = LastSession(dir.file("rec"));
        for (size_t i = 1; i <= messages.size(); ++i)
            EXPECT_NE(std::find(session.begin(), session.end(), "DELE " + std::to_string(i)), session.end()) << i;
        ASSERT_FALSE(session.empty());
        EXPECT_EQ(session.back(), "QUIT");
        EXPECT_EQ(ReadFile(o.incoming() + kReceivedIdsName).find("tester\t\t"), std::string::npos);
        EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.d").empty());
    }
}

// A list written before fingerprints existed (ids alone) still works: the
// listed message is deleted without being retrieved, the others delivered.
TEST(ReceiveExport, AnIdListedBeforeIsDeletedWithoutRetrieval) {
    std::vector<std::string> messages = {JanMessage("U1"), JanMessage("U2"), JanMessage("U3")};
    std::vector<std::string> uids = {"uid-1", "uid-2", "uid-3"};
    zeqtest::TempDir dir("uidl");
    ScriptServer server("script_server.py", {Pop3Script(messages, uids, {"uid-2"}), dir.file("rec")});
    ASSERT_TRUE(server.ready());
    InboundOffice o;
    WriteFile(o.incoming() + kReceivedIdsName, "127.0.0.1\ttester\tuid-2\nother.example\ttester\tuid-1\n");
    auto r = Receive(o, server.port());
    EXPECT_NE(r.out.find("result 0\n"), std::string::npos) << r.out << r.err;
    std::map<std::string, size_t> got;
    for (auto& m : o.Mailbox(kJan)) ++got[Subject(m.cover)];
    EXPECT_EQ(got, (std::map<std::string, size_t>{{"U1", 1}, {"U3", 1}}));
    auto session = LastSession(dir.file("rec"));
    EXPECT_EQ(std::find(session.begin(), session.end(), "RETR 2"), session.end());
    EXPECT_NE(std::find(session.begin(), session.end(), "DELE 2"), session.end());
    // The other box's line stays; this box's ids are those it holds.
    std::string list = ReadFile(o.incoming() + kReceivedIdsName);
    EXPECT_NE(list.find("other.example\ttester\tuid-1\n"), std::string::npos) << list;
    EXPECT_NE(list.find("127.0.0.1\ttester\tuid-3\n"), std::string::npos) << list;
}

}  // namespace

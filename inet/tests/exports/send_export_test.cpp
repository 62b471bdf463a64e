// The send export over real consignments of a fixture office, against
// aiosmtpd: what the server receives is read back with Python's email.
#include <gtest/gtest.h>

#include <string>

#include "inet/exports/inet_exports.h"
#include "inet/tests/exports/send_support.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/text.h"

using namespace sendtest;

namespace {

constexpr uint32_t kStatusMsg = 0x66E;
// The text is kept in UTF-8 here, converted to cp852 for the queue, and compared in UTF-8 after
// Python has parsed the message.
const std::string kLetterUtf8 = "Vážený pane,\r\nPříliš žluťoučký kůň úpěl ďábelské ódy.\r\nS pozdravem\r\n";

// The content depends just on size and seed: for seed 1 it starts 7, 138, 13. The product alone
// would repeat every 256 bytes; the shifted term moves the pattern, so byte 256 is 15 and not 7
// again, and a lost or swapped block shows.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 5)) & 0xFF);
    return s;
}

// As members are destroyed in reverse order, the office goes before its directory. The second user
// exists so that a test can check that a send for the first leaves the other's mail alone.
struct Office {
    zeqtest::TempDir dir{"inetsend"};
    zeqtest::OfficeConfigOptions options;
    std::unique_ptr<zeqtest::ConfiguredOffice> office;
    explicit Office(const std::string& name = "PRAHA") {
        options.name = name;
        options.users = {{0x1A, 0x0105}, {0x2B, 0x0105}};
        office = std::make_unique<zeqtest::ConfiguredOffice>(dir, options);
        WriteInetSettings(*office, "praha.example");
    }
    std::string home() const { return office->home(); }
    const zeqtest::OfficeTree& tree() const { return office->tree(); }
    // The base is a path with backslashes. If there is none, rfind gives npos, adding 1 wraps to 0
    // and the whole base is returned.
    std::string Name(const zeqtest::BuiltConsignment& b) const { return b.base.substr(b.base.rfind('\\') + 1); }
    std::vector<std::string> Queue() const { return zeqtest::FilesIn(tree().outgoing); }
};

// The export's own result is returned: 0 for success, 15 when the server cannot be reached.
uint32_t Send(Office& o, const char* user, StatusScope& st) {
    return MZeqInetSendQueuedDirectInternetMessagesForUser(o.home().c_str(), user, "127.0.0.1", st.window(), nullptr,
                                                           kStatusMsg);
}

// The first eight characters are compared without regard to case, so one call finds any file of a
// consignment whatever its extension. This needs names of exactly eight characters, since a
// shorter one would take the dot into the comparison.
bool HasFileOf(const std::vector<std::string>& files, const std::string& name) {
    for (auto& f : files)
        if (CompareNoCase(f.substr(0, 8).c_str(), name.c_str()) == 0) return true;
    return false;
}

TEST(SendExport, OnlyTheUsersDueMessagesAreSentAndBooked) {
    Sink sink;
    ASSERT_TRUE(sink.ready());
    ServiceAt service(sink.port());
    StatusScope st;
    Office o;
    // The subfolder has to exist before the second consignment is queued into it further down.
    ASSERT_EQ(MakeDirs((o.tree().outgoing + "internet.d").c_str()), 0);

    DirectSpec letter;
    letter.subject = Cp852("Nabídka č. 5");
    letter.letter = Cp852(kLetterUtf8);
    letter.attachments = {{"cenik.pdf", Bytes(70000, 1)}, {"DATA.BIN", Bytes(3001, 2)}};
    // The number tells the role of an address: 1 becomes the sender, 0 a To and 4 a cc recipient,
    // as the header checks below show. The roles 0 and 4 both end up in the envelope.
    letter.addresses = {{"jan.novak@praha.example", 1}, {"petr@example.org", 0}, {"eva@example.org", 4}};
    auto sent = QueueDirect(*o.office, letter);

    DirectSpec expired;
    // The value is a packed DOS date and time. The upper half, 0x2821, holds year 20 counted from
    // 1980, month 1 and day 1; the lower half is midnight.
    expired.end = 0x28210000;   // 1.1.2000
    expired.addresses = {{"jan.novak@praha.example", 1}, {"old@example.org", 0}};
    auto old = QueueDirect(*o.office, expired);

    DirectSpec other;
    // The send below is for user 0000001a, so this consignment must come through with its number,
    // attempts and flags unchanged.
    other.senderId = "0000002b";
    other.addresses = {{"karel@praha.example", 1}, {"x@example.org", 0}};
    auto foreign = QueueDirect(*o.office, other);

    DirectSpec second;
    second.folder = o.tree().outgoing + "internet.d\\";
    second.mime = false;
    second.letter = "Druhy\r\n";
    second.addresses = {{"jan.novak@praha.example", 1}, {"anna@example.org", 0}};
    auto later = QueueDirect(*o.office, second);

    // One call covers the outgoing folder and its internet.d subfolder, so two messages reach the
    // sink out of the four queued.
    ASSERT_EQ(Send(o, "0000001a", st), 0u);
    ASSERT_EQ(sink.count(), 2);

    // The first pass before the second; each with its envelope.
    EXPECT_EQ(sink.envelope(1), "jan.novak@praha.example\npetr@example.org\neva@example.org\n");
    EXPECT_EQ(sink.envelope(2), "jan.novak@praha.example\nanna@example.org\n");

    Parsed m = ParseMessage(sink.messagePath(1));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.letter, WithoutCr(kLetterUtf8));
    ASSERT_EQ(m.attachments.size(), 2u);
    EXPECT_EQ(m.attachments[0].first, "cenik.pdf");
    // The contents are compared inside EXPECT_TRUE so that a mismatch does not print 70000 binary
    // bytes.
    EXPECT_TRUE(m.attachments[0].second == letter.attachments[0].content);
    EXPECT_EQ(m.attachments[1].first, "DATA.BIN");
    EXPECT_TRUE(m.attachments[1].second == letter.attachments[1].content);
    EXPECT_EQ(m.headers["From"], "jan.novak@praha.example");
    EXPECT_EQ(m.headers["Reply-To"], "jan.novak@praha.example");
    EXPECT_EQ(m.headers["To"], "petr@example.org");
    EXPECT_EQ(m.headers["cc"], "eva@example.org");
    // The subject header loses its diacritics, while the letter checked above keeps them.
    EXPECT_EQ(m.headers["Subject"], "Nabidka c. 5");
    EXPECT_EQ(m.headers["MIME-Version"], "1.0");
    // The domain in the identifier is the one written by WriteInetSettings in the Office
    // constructor.
    EXPECT_NE(m.headers["Message-ID"].find("@praha.example>"), std::string::npos);

    Parsed plain = ParseMessage(sink.messagePath(2));
    EXPECT_EQ(plain.letter, "Druhy\n");
    EXPECT_EQ(plain.headers.count("MIME-Version"), 0u);

    // Booked: the sent ones gone from both queue folders, their cover and
    // address file in "prackom\" with the being-sent flag cleared.
    auto queue = o.Queue();
    EXPECT_FALSE(HasFileOf(queue, o.Name(sent)));
    EXPECT_FALSE(HasFileOf(zeqtest::FilesIn(o.tree().outgoing + "internet.d\\"), o.Name(later)));
    auto work = zeqtest::FilesIn(o.tree().work);
    EXPECT_TRUE(HasFileOf(work, o.Name(sent)));
    auto booked = zeqtest::ReadConsignments(*o.office, o.tree().work, 0);
    // Without this flag the loop would pass silently if the sent consignment were not in the work
    // folder at all.
    bool found = false;
    for (auto& c : booked) {
        if (c.cover.Number != sent.cover.Number) continue;
        found = true;
        EXPECT_EQ(c.cover.Flags & (COVER_ON_LINE | COVER_FORWARDED), 0);
        // The unary plus gives the macro a plain integer value instead of a reference to the
        // field, and a failure prints it as a number.
        EXPECT_EQ(+c.cover.Attempts, sent.cover.Attempts + 1);
    }
    EXPECT_TRUE(found);

    // The expired one set aside with a notice to its sender; never sent.
    EXPECT_FALSE(HasFileOf(queue, o.Name(old)));
    EXPECT_TRUE(HasFileOf(zeqtest::FilesIn(o.tree().setAside), o.Name(old)));
    // The notice goes to the mailbox of user 0x1A, who queued the expired consignment.
    EXPECT_FALSE(zeqtest::FilesIn(o.tree().Mailbox(0x1A), "*.zas").empty());

    // The other user's consignment untouched.
    auto untouched = zeqtest::ReadConsignments(*o.office, o.tree().outgoing, 0);
    ASSERT_EQ(untouched.size(), 1u);
    EXPECT_EQ(+untouched[0].cover.Number, +foreign.cover.Number);
    EXPECT_EQ(+untouched[0].cover.Attempts, +foreign.cover.Attempts);
    EXPECT_EQ(+untouched[0].cover.Flags, +foreign.cover.Flags);

    EXPECT_TRUE(st.log.Has("Připravuji zásilku pro odeslání..."));

    // A second run finds nothing of this user to send.
    ASSERT_EQ(Send(o, "0000001a", st), 0u);
    EXPECT_EQ(sink.count(), 2);
}

TEST(SendExport, DotLinesEmptyAttachmentAndRefusedRecipients) {
    // The sink refuses these two recipients. One accepted recipient is enough: the message is
    // sent, the result is 0 and the consignment leaves the queue.
    Sink sink("b@example.org,c@example.org");
    ASSERT_TRUE(sink.ready());
    ServiceAt service(sink.port());
    StatusScope st;
    Office o("VANZEQ1");

    DirectSpec d;
    // A line with a single dot would end the message in SMTP if it were not doubled on the way
    // out. Lines that already start with one or two dots must come back with the same number.
    d.letter = ".\r\n.start\r\n..two\r\nend\r\n";
    d.attachments = {{"empty.txt", ""}, {"dots.txt", ".\r\n.x\r\n"}};
    d.addresses = {{"jan.novak@praha.example", 1}, {"a@example.org", 0}, {"b@example.org", 0}, {"c@example.org", 0}};
    auto b = QueueDirect(*o.office, d);
    DirectSpec plain;
    // Without MIME the letter takes a different path into the message, so the dot lines are
    // checked there a second time.
    plain.mime = false;
    plain.letter = ".\r\n.start\r\n..two\r\n";
    plain.addresses = {{"jan.novak@praha.example", 1}, {"a@example.org", 0}};
    QueueDirect(*o.office, plain);

    ASSERT_EQ(Send(o, "0000001a", st), 0u);
    ASSERT_EQ(sink.count(), 2);
    EXPECT_EQ(sink.envelope(1), "jan.novak@praha.example\na@example.org\n");
    Parsed m = ParseMessage(sink.messagePath(1));
    EXPECT_EQ(m.letter, ".\n.start\n..two\nend\n");
    ASSERT_EQ(m.attachments.size(), 2u);
    EXPECT_EQ(m.attachments[0].first, "empty.txt");
    EXPECT_EQ(m.attachments[0].second, "");
    // The attachment must keep its CR LF line ends, whereas the letter is compared without CR.
    EXPECT_EQ(m.attachments[1].second, ".\r\n.x\r\n");
    EXPECT_NE(WithoutCr(sink.message(2)).find("\n\n.\n.start\n..two\n"), std::string::npos);
    EXPECT_FALSE(HasFileOf(o.Queue(), o.Name(b)));

    // The VANZEQ office charged both conversions.
    std::string log = ReadFile(zeqtest::OfficeTree::Linux(o.home()) + "van.log");
    std::istringstream lines(log);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        // Calling back() on an empty string is undefined, so an empty line has to stop the test
        // here.
        ASSERT_FALSE(line.empty());
        // getline takes off just the LF, so a CR left at the end proves that the log is written
        // with CR LF.
        EXPECT_EQ(line.back(), '\r');
        EXPECT_EQ(line.rfind("0000001a@PRAHA|I|0|0|", 0), 0u) << line;
    }
    EXPECT_EQ(n, 2);
    // The charge lists every addressed recipient, b and c included, although the server turned
    // those two away.
    EXPECT_NE(log.find("||||jan.novak@praha.example|a@example.org, b@example.org, c@example.org\r\n"),
              std::string::npos) << log;
}

TEST(SendExport, StoredTextsNeverAddHeaderLines) {
    Sink sink;
    ASSERT_TRUE(sink.ready());
    ServiceAt service(sink.port());
    StatusScope st;
    Office o;
    DirectSpec d;
    // The line break sits inside the stored subject. The same is done below with a shown address
    // and an attachment name, so three places that end up in headers are covered.
    d.rawSubject = "Hi\r\nBcc: victim@example.net";
    d.addresses = {{"jan.novak@praha.example", 1}, {"petr@example.org", 0}, {"shown@example.org\r\nX-Injected: 1", 2}};
    d.attachments = {{"a\"b\r\nX-Part: 1", "data"}};
    QueueDirect(*o.office, d);
    ASSERT_EQ(Send(o, "0000001a", st), 0u);
    ASSERT_EQ(sink.count(), 1);
    // The line feed put in front lets the searches also find a header on the very first line. The
    // stored text may survive inside another header's value; it must not begin a line of its own.
    std::string raw = "\n" + WithoutCr(sink.message(1));
    EXPECT_EQ(raw.find("\nBcc:"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\nX-Injected:"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\nX-Part:"), std::string::npos) << raw;
    EXPECT_EQ(sink.envelope(1).find("victim"), std::string::npos);
}

TEST(SendExport, NoServerKeepsTheConsignmentQueued) {
    StatusScope st;
    // Nothing listens on the free port, so the connection fails and the export returns 15.
    ServiceAt service(FreePort());
    Office o;
    DirectSpec d;
    auto b = QueueDirect(*o.office, d);
    auto c = QueueDirect(*o.office, d);
    EXPECT_EQ(Send(o, "0000001a", st), 15u);
    auto queued = zeqtest::ReadConsignments(*o.office, o.tree().outgoing, 0);
    ASSERT_EQ(queued.size(), 2u);
    int attempted = 0;
    for (auto& q : queued) {
        EXPECT_EQ(q.cover.Flags & COVER_ON_LINE, 0);
        // Both consignments come from the same spec, so the starting count of one serves for
        // either, and the test need not know which the scan met first.
        if (q.cover.Attempts == b.cover.Attempts + 1) ++attempted;
    }
    EXPECT_EQ(attempted, 1);   // the scan ended at the first
    (void)c;
}

TEST(SendExport, ArgumentAndConfigurationChecks) {
    StatusScope st;
    // A missing home gives 1, and a directory without an office configuration gives 2. Both are
    // reported with no server running in this test.
    EXPECT_EQ(MZeqInetSendQueuedDirectInternetMessagesForUser(nullptr, "0000001a", "127.0.0.1", st.window(), nullptr,
                                                              kStatusMsg),
              1u);
    zeqtest::TempDir empty("noconfig");
    EXPECT_EQ(MZeqInetSendQueuedDirectInternetMessagesForUser(empty.dos().c_str(), "0000001a", "127.0.0.1",
                                                              st.window(), nullptr, kStatusMsg),
              2u);
}

}  // namespace

/*
 * Tests the address header parser and the helpers around it: recipient collection, the choice of
 * sender, the first To address, header lookup and bounded appending. Most tests put raw header
 * values into a header list, run the parser on it and compare the resulting records as
 * "user@domain" strings joined with " | ". One table is also checked against Python's
 * getaddresses, run as a child process, so that test needs a working interpreter. The bang path
 * test writes the global own host name and has to clear it again, because the other tests share
 * that state.
 */
#include "store/rfc822/mail_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/util/collection.h"
#include "tests/fixtures/testfix.h"

namespace {

// Headers as a message would carry them.
struct Headers {
    // Owned by this struct and freed in its destructor. A copy would share the pointer and free it
    // a second time, so pass Headers by reference, as Add does.
    Collection* list = NewHeaderList();
    ~Headers() { CollFree(list); }
    // Appends one header and returns the object so that calls can be chained. The checks are
    // EXPECT_ because the ASSERT_ macros return without a value and would not compile in a
    // function that returns a reference. Order of the calls matters where a test looks a header up
    // by index.
    Headers& Add(const char* name, const char* value) {
        HeaderPair* p = NewHeaderPair(name, value);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(CollAppend(list, p), 0);
        return *this;
    }
};

// Plain copies of the parsed records, in parallel vectors: index i of each one describes the same
// address.
struct Parsed {
    std::vector<std::string> addresses;   // "user@domain"
    std::vector<std::string> texts;
    std::vector<int> kinds;
};

// Runs one value through the parser as the sole header of a message. The strings are copied out
// before the list is freed, so the result stays valid after the return. With requireDomain 0 a
// bare "jan" comes out as "jan@", since the '@' is added here and the domain is empty.
Parsed Parse(const char* value, int requireDomain = 1, int blankSeparates = 0, const char* name = "To") {
    Headers h;
    h.Add(name, value);
    Collection* list = nullptr;
    ParseAddressHeader(name, h.list, &list, requireDomain, 0, nullptr, 0, blankSeparates);
    Parsed out;
    // The list pointer starts as null and may still be null after the call, hence the test before
    // its count is read.
    for (int i = 0; list && i < list->count; ++i) {
        auto* a = static_cast<MailAddressRec*>(CollAt(list, i));
        out.addresses.push_back(std::string(a->user) + "@" + a->domain);
        out.texts.push_back(a->text);
        out.kinds.push_back(a->kind);
    }
    if (list) CollFree(list);
    return out;
}

// A separator is added once the result is non-empty, so an empty first element would leave no
// trace. The addresses joined here contain at least the '@'.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
    return s;
}

// Python's email.utils.getaddresses on each value, keeping addresses that have
// a domain (the gateway parses with a required domain).  One address list per
// line, separated by " | ".
std::vector<std::string> PythonAddresses(const std::vector<std::string>& values) {
    // Prints one line per input value, an empty one when no address has a domain. The caller
    // relies on this to match line i with value i.
    std::string script =
        "import sys, json\n"
        "from email.utils import getaddresses\n"
        "for v in json.load(sys.stdin):\n"
        "    print(' | '.join(a for n, a in getaddresses([v]) if '@' in a))\n";
    // The JSON array is built by hand. Quotes, backslashes, tabs, CR and LF are escaped because a
    // JSON string cannot hold them raw; a test value with another control character would need its
    // own escape here.
    std::string input = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        input += i ? "," : "";
        input += "\"";
        for (char c : values[i]) {
            if (c == '"' || c == '\\') input += '\\';
            if (c == '\t') { input += "\\t"; continue; }
            if (c == '\r') { input += "\\r"; continue; }
            if (c == '\n') { input += "\\n"; continue; }
            input += c;
        }
        input += "\"";
    }
    input += "]";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits the output and keeps empty lines, which stand for values without an address. A last
    // line without a line feed is taken up to the end of the output.
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) nl = r.out.size();
        lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A marker that cannot be mistaken for a real expectation. An empty string would not do, as it
// already means that no address is expected. Case holds it as a std::string, so the later
// comparison is by content, not by pointer.
constexpr const char* kSameAsPython = "\x01";

struct Case {
    std::string value;
    std::string expected;   // kSameAsPython, or our own result where it differs on purpose
    const char* why;
};

TEST(MailAddress, HeaderValuesAgainstPythonGetaddresses) {
    const std::string longUser(300, 'u');
    const std::vector<Case> cases = {
        {"jan@example.cz", kSameAsPython, ""},
        {"Jan Novak <jan@example.cz>", kSameAsPython, ""},
        {"\"Novak, Jan\" <jan@example.cz>", kSameAsPython, "comma inside quotes"},
        {"a@x.cz, b@y.cz", kSameAsPython, ""},
        {"a@x.cz,b@y.cz", kSameAsPython, ""},
        {"<jan@example.cz>", kSameAsPython, ""},
        {"(komentar) jan@example.cz", kSameAsPython, "comment before"},
        {"Jan (x) <jan@example.cz>", kSameAsPython, ""},
        {"Skupina: a@x.cz, b@y.cz;", kSameAsPython, "group"},
        {"undisclosed-recipients:;", kSameAsPython, "empty group"},
        {"", kSameAsPython, ""},
        {"jan", kSameAsPython, "no domain: dropped"},
        {"JAN.Novak@Example.CZ", kSameAsPython, "case kept"},
        {"jan.novak+tag@mail.example.cz", kSameAsPython, ""},
        {"\"jan novak\"@example.cz", kSameAsPython, "quoted local part keeps its quotes"},
        {"Jan <jan@example.cz>, Petr <petr@example.cz>", kSameAsPython, ""},
        {"jan@example.cz,,petr@example.cz", kSameAsPython, ""},
        {"<@relay.cz:jan@example.cz>", kSameAsPython, "source route"},
        {"Jan\t<jan@example.cz>", kSameAsPython, ""},
        {"a@x.cz,\tbob@y.cz", kSameAsPython, "folded with a tab (unfolded)"},
        {"a@x.cz,\r\n\tbob@y.cz", kSameAsPython, "folded with a tab"},
        {"a@x.cz,\r\n bob@y.cz", kSameAsPython, "folded with a blank"},
        {"a@x.cz,\n\tbob@y.cz", kSameAsPython, "folded with a bare line feed"},
        {"Jan\r\n\t<jan@example.cz>,\r\n\t\"Novak,\r\n Petr\" <petr@y.cz>", "jan@example.cz | petr@y.cz",
         "folds everywhere, also in quotes (Python's parser does not unfold)"},
        {"=?UTF-8?Q?Jan?= <jan@example.cz>", kSameAsPython, "encoded display name"},
        {"\"a@b\" <jan@example.cz>", kSameAsPython, "'@' inside a quoted display name"},
        // Deliberate differences of this parser:
        {"jan@example.cz (Jan Novak)", "", "a blank discards what was collected"},
        {"jan@example.cz ", "", "a trailing blank discards the address"},
        {"jan @ example.cz", "", "blanks around '@' discard the user part"},
        {"a@x.cz b@y.cz", "b@y.cz", "blank is no separator: only the last survives"},
        {"Skupina: a@x.cz, b@y.cz; c@z.cz", "a@x.cz | b@y.cz", "';' ends the walk"},
        {"a@x.cz; b@y.cz", "a@x.cz", "';' ends the walk"},
        {"host!jan@example.cz", "jan@example.cz", "UUCP host of the local part removed"},
        {"jan@example.cz\t", "", "a trailing tab discards the address, like a blank"},
        {"jan\t@example.cz", "", "a tab before '@' discards the user part, like a blank"},
        {"jan@[192.168.1.1]", "jan@[192.168.1.1]", "domain literal kept (Python 3.11 refuses it)"},
        {longUser + "@x.cz", std::string(255, 'u') + "@x.cz", "user part held at 255 characters"},
    };
    // All values go to a single interpreter run instead of one process per row.
    std::vector<std::string> values;
    for (const auto& c : cases) values.push_back(c.value);
    auto python = PythonAddresses(values);
    // Fatal, because the loop below indexes both vectors with the same i. A failed Python run with
    // no output also ends the test here.
    ASSERT_EQ(python.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string ours = Join(Parse(c.value.c_str()).addresses);
        if (c.expected == kSameAsPython) {
            EXPECT_EQ(ours, python[i]) << "value: " << c.value << " (" << c.why << ")";
        } else {
            EXPECT_EQ(ours, c.expected) << "value: " << c.value << " (" << c.why << ")";
            // A deliberate difference must stay one: if Python or this parser changes so that both
            // agree, the row fails and should be marked as the same as Python.
            EXPECT_NE(ours, python[i]) << "no longer a difference: " << c.value;
        }
    }
}

TEST(MailAddress, BlankSeparatesAndRequireDomain) {
    struct Row {
        const char* value;
        int requireDomain, blankSeparates;
        std::string expected;
    } rows[] = {
        {"a@x.cz b@y.cz", 1, 0, "b@y.cz"},
        {"a@x.cz b@y.cz", 1, 1, "a@x.cz | b@y.cz"},
        {"jan@example.cz (Jan)", 1, 1, "jan@example.cz"},
        {"jan", 1, 0, ""},
        {"jan", 0, 0, "jan@"},
        {"jan, petr@x.cz", 0, 0, "jan@ | petr@x.cz"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Join(Parse(r.value, r.requireDomain, r.blankSeparates).addresses), r.expected) << r.value;
}

// The text field holds the whole entry, with comment, display name and quotes, but without the
// comma that ends it.
TEST(MailAddress, FullTextKeepsCommentAndIsCleaned) {
    Parsed p = Parse("(Jan Novak) jan@example.cz, petr@example.cz ;");
    ASSERT_EQ(p.addresses.size(), 1u);   // the blank before ';' discards petr
    EXPECT_EQ(p.texts[0], "(Jan Novak) jan@example.cz");
    p = Parse("\"Novak, Jan\" <jan@example.cz>");
    ASSERT_EQ(p.texts.size(), 1u);
    EXPECT_EQ(p.texts[0], "\"Novak, Jan\" <jan@example.cz>");
}

// A leading "host!" becomes the domain if the address has none and the host is not our own. The
// own host matches regardless of case, and "brno.example.cz" also matches the short "brno". In
// "a!b!c!jan" with no own host, a becomes the domain, b is dropped and "c!jan" stays as the user.
TEST(MailAddress, BangPathWithoutDomainUsesOwnHost) {
    struct Row {
        const char* ownHost;
        const char* value;
        std::string expected;
    } rows[] = {
        {"", "brno!jan", "jan@brno"},
        {"brno.example.cz", "brno!jan", "jan@"},
        {"BRNO", "brno!jan", "jan@"},
        {"praha", "brno!jan", "jan@brno"},
        {"praha", "brno!jan@example.cz", "jan@example.cz"},
        {"", "!jan", "jan@"},
        // After the host has become the domain, the next "host!" goes too;
        // with a domain only the first one goes.
        {"praha", "brno!olomouc!jan", "jan@brno"},
        {"", "a!b!c!jan", "c!jan@a"},
        {"brno", "brno!olomouc!jan", "olomouc!jan@"},
        {"praha", "brno!olomouc!jan@example.cz", "olomouc!jan@example.cz"},
    };
    for (const auto& r : rows) {
        // The parser reads this global, so it has to be set before Parse is called for the row.
        std::strcpy(OwnHostName, r.ownHost);
        EXPECT_EQ(Join(Parse(r.value, 0, 0).addresses), r.expected) << r.ownHost << " " << r.value;
    }
    // Clears the global for the tests that follow. The loop uses EXPECT_, so a failing row does
    // not skip this line.
    OwnHostName[0] = '\0';
}

TEST(MailAddress, CollectRecipientsKindsResentAndSender) {
    Headers h;
    h.Add("To", "to@x.cz")
        .Add("Resent-To", "rto@x.cz")
        .Add("CC", "cc1@x.cz, cc2@x.cz")
        .Add("Apparently-To", "app@x.cz")
        .Add("bcc", "bcc@x.cz")
        .Add("From", "a@x.cz, last@x.cz")
        .Add("Sender", "sender@x.cz");
    Collection* list = nullptr;
    MailAddressRec* sender = nullptr;
    CollectRecipients(h.list, &list, &sender, 1, 0);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < list->count; ++i) {
        auto* a = static_cast<MailAddressRec*>(CollAt(list, i));
        got.push_back(std::string(a->user) + "@" + a->domain + "/" + std::to_string(a->kind));
        EXPECT_EQ(a->flags, 0);
        EXPECT_EQ(a->mailboxId[0], '\0');
        EXPECT_EQ(a->office[0], '\0');
    }
    EXPECT_EQ(Join(got), "rto@x.cz/0 | app@x.cz/0 | cc1@x.cz/1 | cc2@x.cz/1 | bcc@x.cz/2");
    ASSERT_NE(sender, nullptr);
    EXPECT_STREQ(sender->user, "last");   // in single mode the last address wins
    EXPECT_EQ(sender->kind, 1);
    FreeMailAddress(sender);
    CollFree(list);
}

// Without From the Sender header is used. When neither gives an address with a domain, a "?@?"
// record of kind 6 is returned instead of null, and the caller frees it like a real one.
TEST(MailAddress, SenderFallsBackToSenderThenPlaceholder) {
    {
        Headers h;
        h.Add("To", "to@x.cz").Add("Sender", "s@x.cz");
        Collection* list = nullptr;
        MailAddressRec* sender = nullptr;
        CollectRecipients(h.list, &list, &sender, 1, 0);
        ASSERT_NE(sender, nullptr);
        EXPECT_STREQ(sender->user, "s");
        FreeMailAddress(sender);
        CollFree(list);
    }
    {
        Headers h;
        h.Add("To", "to@x.cz").Add("From", "nodomain");
        Collection* list = nullptr;
        MailAddressRec* sender = nullptr;
        CollectRecipients(h.list, &list, &sender, 1, 0);
        ASSERT_NE(sender, nullptr);
        EXPECT_STREQ(sender->user, "?");
        EXPECT_STREQ(sender->domain, "?");
        EXPECT_STREQ(sender->text, "?@?");
        EXPECT_EQ(sender->kind, 6);
        FreeMailAddress(sender);
        CollFree(list);
    }
}

TEST(MailAddress, FirstToAddress) {
    struct Row {
        const char* to;
        const char* user;
    } rows[] = {
        {"Jan Novak <jan@example.cz>, petr@example.cz", "jan"},
        {"nodomain, petr@example.cz", "petr"},
        {"", ""},
        {"jan@example.cz (Jan)", ""},
        {"gw!jan@example.cz", "jan"},
    };
    for (const auto& r : rows) {
        // Starts non-empty so that a row expecting "" fails if the buffer is returned untouched.
        char out[256] = "x";
        EXPECT_STREQ(FirstToAddress(out, r.to), r.user) << r.to;
    }
}

TEST(MailAddress, HeaderPairsAndHelpers) {
    Headers h;
    h.Add("Subject", "").Add("TO", "a@b");
    // The lookup ignores case and returns a zero-based index, with -1 for a header that is absent.
    EXPECT_EQ(FindHeaderPair("to", h.list), 1);
    EXPECT_EQ(FindHeaderPair("From", h.list), -1);
    auto* empty = static_cast<HeaderPair*>(CollAt(h.list, 0));
    // An empty value is stored as a null pointer with length 0, so code reading a pair must check
    // before using value as a string.
    EXPECT_EQ(empty->value, nullptr);
    EXPECT_EQ(empty->length, 0);
    EXPECT_EQ(static_cast<HeaderPair*>(CollAt(h.list, 1))->length, 3);

    // Indexes 2 to 6 map to a kind, with 2 and 3 sharing kind 0; the other indexes tried give -1.
    const int kinds[] = {-1, -1, 0, 0, 1, 2, 3, -1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(HeaderKind(i), kinds[i]) << i;

    // The limit of 4 counts the terminating zero: 'c' fills the buffer to "abc", and 'd' is then
    // dropped without changing the text.
    char text[4] = "ab";
    AppendChar(text, 'c', 4);
    EXPECT_STREQ(text, "abc");
    AppendChar(text, 'd', 4);
    EXPECT_STREQ(text, "abc");
    FreeMailAddress(nullptr);
}

}  // namespace

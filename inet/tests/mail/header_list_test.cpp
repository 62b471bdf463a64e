// Header lines, the header list and its lookups; reading checked against
// Python's email parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "inet/mail/mail_stream.h"
#include "platform/file.h"
#include "tests/fixtures/testfix.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Flattens the list into pairs so that a whole list compares in one check. A null list gives no
// pairs, and a null value comes out as "", so tests that must tell null from empty look at the
// field itself.
Fields Dump(HeaderList* list) {
    Fields out;
    for (int i = 0; list && i < list->count; ++i) {
        auto* f = static_cast<HeaderField*>(CollAt(list, i));
        out.emplace_back(f->name, f->value ? f->value : "");
    }
    return out;
}

// Holds the list that AddHeaderLine makes through the address of the pointer. It starts null and
// may end null, and the destructor frees the list even when an ASSERT leaves the test early.
struct List {
    HeaderList* list = nullptr;
    ~List() {
        if (list) CollFree(list);
    }
};

// The results are 0 for a line taken or passed over, 1 for the empty line that ends a header and 2
// for a bad line. A 0 does not mean that a field was added: "X-Empty:" and "From someone@x" return
// 0 and leave the list as it was.
TEST(AddHeaderLine, LineKinds) {
    struct Case {
        const char* line;
        int result;
        Fields after;   // fields of a list that held "Subject: first"
    } cases[] = {
        {"", 1, {{"Subject", "first"}}},
        {"To: a@b", 0, {{"Subject", "first"}, {"To", "a@b"}}},
        {"To:   \t a@b", 0, {{"Subject", "first"}, {"To", "a@b"}}},
        {" second", 0, {{"Subject", "first second"}}},
        {"\tsecond", 0, {{"Subject", "first\tsecond"}}},
        {"From someone@x Mon Mar  3 09:05:07 1997", 0, {{"Subject", "first"}}},
        {"from x", 0, {{"Subject", "first"}}},
        {"----- cut here", 0, {{"Subject", "first"}}},
        {"letters without colon", 2, {{"Subject", "first"}}},
        {"X-Empty:", 0, {{"Subject", "first"}}},
        {"X-Empty:   ", 0, {{"Subject", "first"}}},
        {":value", 0, {{"Subject", "first"}}},
        // A blank before the colon stays in the name.
        {"Content-Type : text/plain", 0, {{"Subject", "first"}, {"Content-Type ", "text/plain"}}},
        {"N\xe1zev: x", 2, {{"Subject", "first"}}},
        {"Ab", 2, {{"Subject", "first"}}},
    };
    for (const auto& c : cases) {
        // A fresh list for every case, since a continuation changes the field before it: " second"
        // turns "first" into "first second", with its leading blank kept.
        List l;
        ASSERT_EQ(AddHeaderLine("Subject: first", &l.list), 0);
        EXPECT_EQ(AddHeaderLine(c.line, &l.list), c.result) << c.line;
        EXPECT_EQ(Dump(l.list), c.after) << c.line;
    }
}

// A continuation needs a field to join, so " orphan" is bad here although " second" is good above.
// Neither it nor the skipped "From x" line creates the list.
TEST(AddHeaderLine, ContinuationWithoutFieldIsBadAndListIsMadeOnFirstField) {
    List l;
    EXPECT_EQ(AddHeaderLine(" orphan", &l.list), 2);
    EXPECT_EQ(l.list, nullptr);
    EXPECT_EQ(AddHeaderLine("From x", &l.list), 0);
    EXPECT_EQ(l.list, nullptr);
    EXPECT_EQ(AddHeaderLine("A: 1", &l.list), 0);
    ASSERT_NE(l.list, nullptr);
    EXPECT_EQ(l.list->count, 1);
    EXPECT_EQ(l.list->freeItem, FreeHeaderPair);   // the store's field record
}

TEST(AddHeaderLine, NameAndValueLimits) {
    List l;
    std::string name(300, 'N');
    // The colon stands at index 300, past the 255 characters that are searched as a name, so the
    // line counts as one without a colon.
    std::string line = name + ": v";
    EXPECT_EQ(AddHeaderLine(line.c_str(), &l.list), 2);   // the name stops at 255, no colon there
    std::string value(1023, 'v');
    line = "A:" + value;
    EXPECT_EQ(AddHeaderLine(line.c_str(), &l.list), 0);
    ASSERT_NE(l.list, nullptr);
    EXPECT_EQ(Dump(l.list)[0].second, value);
    // Continuations add without limit; the length field holds at most 65,535.
    std::string cont = " " + std::string(1000, 'c');
    // One pass adds 1,001 characters, the blank and 1,000 letters, so the value ends at 1,023 +
    // 100,100 = 101,123.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(AddHeaderLine(cont.c_str(), &l.list), 0);
    auto* f = static_cast<HeaderField*>(CollAt(l.list, 0));
    EXPECT_EQ(std::string(f->value).size(), 1023u + 100u * 1001u);
    // The length stops at 65,535 and does not wrap to 35,587. For a long value the true length has
    // to be taken from the zero-terminated text.
    EXPECT_EQ(f->length, 0xFFFF);
}

// Writes text to a file and reads its header through a plain stream.
struct Read {
    int result = -1, error = -1;
    List l;
    std::string body;   // the first line after the header
    // The body line must be read through the same MailStream as the header. The stream reads ahead
    // into its buffer, so a new one on this handle would start behind bytes already taken from the
    // file.
    Read(const std::string& text) {
        zeqtest::TempDir dir("inet-hdr");
        zeqtest::WriteText(dir.file("m"), text);
        int h = plat::OpenFile(dir.file("m"), O_RDONLY);
        MailStream s;
        StreamInit(&s, STREAM_PLAIN);
        result = ReadHeaders(h, &s, &l.list, &error);
        // One byte more than the 1024 given to StreamReadLine, for the closing zero.
        char line[1025];
        if (StreamReadLine(h, line, &s, 1024)) body = line;
        plat::CloseFile(h);
    }
};

TEST(ReadHeaders, ResultsAndErrors) {
    Read ok("A: 1\r\nB: 2\r\n\r\nbody\r\n");
    EXPECT_EQ(ok.result, 1);
    EXPECT_EQ(ok.error, 0);
    EXPECT_EQ(Dump(ok.l.list), (Fields{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(ok.body, "body");

    // Both lines are good, but the file ends before the empty line. Result 0 with error 28 tells
    // this cut header from a finished one, which gives 1 and 0.
    Read eof("A: 1\r\nB: 2\r\n");
    EXPECT_EQ(eof.result, 0);
    EXPECT_EQ(eof.error, 28);

    // Reading stops at the bad line, so "B: 2" after it does not reach the list, while "A: 1"
    // before it stays.
    Read bad("A: 1\r\nnonsense\r\nB: 2\r\n\r\n");
    EXPECT_EQ(bad.result, 2);
    EXPECT_EQ(bad.error, 2);
    EXPECT_EQ(Dump(bad.l.list), (Fields{{"A", "1"}}));   // kept for the caller

    // An empty first line is a finished header without fields: the result is 1 although no list
    // was made, so code after a good result must be ready for a null list.
    Read none("\r\nbody\r\n");
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.l.list, nullptr);
    EXPECT_EQ(HeaderValue("A", none.l.list), nullptr);
}

TEST(ReadHeaders, FieldsAgreeWithPythonEmail) {
    const std::string message =
        "Received: from a.example by b.example; Mon, 3 Mar 1997 09:05:07 +0100\r\n"
        "Received: from c.example\r\n"
        "\tby d.example; Mon, 3 Mar 1997 09:00:00 +0100\r\n"
        "From: \"Jan Novak\" <jan@example.cz> (work)\r\n"
        "To: a@example.com,\r\n"
        "    b@example.com,\r\n"
        "  c@example.com\r\n"
        "Subject: a folded\r\n"
        " subject line\r\n"
        "X-Long: " + std::string(900, 'z') + "\r\n"
        "Content-Type: multipart/mixed;\r\n"
        "\tboundary=\"==b1==\"\r\n"
        "MIME-Version: 1.0\r\n"
        "\r\n"
        "body line\r\n";
    zeqtest::TempDir dir("inet-hdr");
    zeqtest::WriteText(dir.file("m"), message);
    // The compat32 policy leaves folded values as they stand in the message. The script drops just
    // the line ends and keeps the blanks that follow them, which is how AddHeaderLine joins
    // continuations.
    const char* script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.compat32)\n"
        "for k, v in m.items():\n"
        "    sys.stdout.write(k + '\\x01' + v.replace('\\r\\n', '').replace('\\n', '') + '\\x02')\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script, dir.file("m")});
    ASSERT_EQ(r.status, 0) << r.err;
    Fields expected;
    // A record is name, \x01, value, \x02, since values hold colons, commas and blanks themselves.
    // For "A\x01" "1\x02" sep is 1 and end is 3, so the value is one character from index 2 and
    // the next record starts at 4.
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t sep = r.out.find('\x01', pos), end = r.out.find('\x02', pos);
        expected.emplace_back(r.out.substr(pos, sep - pos), r.out.substr(sep + 1, end - sep - 1));
        pos = end + 1;
    }
    Read got(message);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(Dump(got.l.list), expected);
    EXPECT_EQ(got.body, "body line");
}

TEST(ReadHeaders, ListFeedsTheStoreAddressParser) {
    Read r("From: Jan Novak <jan@example.cz>\r\nTo: a@example.com,\r\n b@example.com\r\ncc: c@example.com\r\n\r\n");
    ASSERT_EQ(r.result, 1);
    Collection* list = nullptr;
    MailAddressRec* sender = nullptr;
    CollectRecipients(r.l.list, &list, &sender, 1, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    std::vector<std::string> got;
    for (int i = 0; i < list->count; ++i) {
        auto* a = static_cast<MailAddressRec*>(CollAt(list, i));
        got.push_back(std::string(a->user) + "@" + a->domain + "/" + std::to_string(a->kind));
    }
    // The folded To field gives two recipients of kind 0 and cc gives one of kind 1. The From
    // address is not among them; it comes back through sender and is freed apart from the list.
    EXPECT_EQ(got, (std::vector<std::string>{"a@example.com/0", "b@example.com/0", "c@example.com/1"}));
    ASSERT_NE(sender, nullptr);
    EXPECT_STREQ(sender->user, "jan");
    FreeMailAddress(sender);
    CollFree(list);
}

TEST(HeaderLookups, FindValueCopyAndClean) {
    List l;
    for (const char* line : {"Received: first", "received: second", "Content-Type: text/plain (comment)",
                             "Subject: a (b (nested) c) d", "X-Q: \"in (quotes)\" (out)", "X-U: one (unclosed"})
        ASSERT_EQ(AddHeaderLine(line, &l.list), 0);
    // Case is ignored and the first match wins: "received" at index 1 would match as well.
    EXPECT_EQ(FindHeader("RECEIVED", l.list), 0);
    EXPECT_EQ(FindHeader("content-TYPE", l.list), 2);
    // Names must agree over their full length, so neither a shorter nor a longer name finds
    // "Content-Type".
    EXPECT_EQ(FindHeader("Content", l.list), -1);
    EXPECT_EQ(FindHeader("Content-Type-X", l.list), -1);
    EXPECT_STREQ(HeaderValue("received", l.list), "first");
    EXPECT_EQ(HeaderValue("Missing", l.list), nullptr);

    // A start value that is not null proves that the call itself writes null for a missing name.
    // The result is 1 in that case too, so callers have to test the pointer. A copy that is found
    // belongs to the caller.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(HeaderValueCopy(&out, "Missing", l.list), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HeaderValueCopy(&out, "Subject", l.list), 1);
    EXPECT_STREQ(out, "a (b (nested) c) d");
    std::free(out);

    // Comments are removed with their nesting, but not inside quotes. The blanks on both sides of
    // a removed comment stay, hence the two in "a  d", while blanks at the end go. An unclosed
    // bracket takes the rest of the value.
    struct Case {
        const char* name;
        const char* clean;
    } cases[] = {
        {"Subject", "a  d"},
        {"X-Q", "\"in (quotes)\""},
        {"Content-Type", "text/plain"},
        {"X-U", "one"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(HeaderValueClean(&out, c.name, l.list), 1);
        EXPECT_STREQ(out, c.clean) << c.name;
        std::free(out);
    }
    // Here out still holds the address freed in the last pass, so the null below must have been
    // written by this call.
    EXPECT_EQ(HeaderValueClean(&out, "Missing", l.list), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HeaderValueClean(&out, "Missing", nullptr), 1);
    EXPECT_EQ(FindHeader("A", nullptr), -1);

    // A field made with an empty value cleans to an empty text.
    ASSERT_EQ(AddHeaderField(l.list, "X-E", ""), 0);
    // A field with an empty value gives an allocated empty text that has to be freed, unlike the
    // null of a missing field.
    ASSERT_EQ(HeaderValueClean(&out, "X-E", l.list), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    std::free(out);
}

TEST(HeaderLookups, AppendAndWrite) {
    List l;
    l.list = NewHeaderFieldList();
    ASSERT_EQ(AddHeaderField(l.list, "Subject", "one"), 0);
    ASSERT_EQ(AddHeaderField(l.list, "X-Empty", nullptr), 0);
    // Appending an empty text succeeds, while an index past the two fields returns 0.
    EXPECT_EQ(AppendToHeaderAt(l.list, 0, " two"), 1);
    EXPECT_EQ(AppendToHeaderAt(l.list, 0, ""), 1);
    EXPECT_EQ(AppendToHeaderAt(l.list, 5, "x"), 0);
    auto* f = static_cast<HeaderField*>(CollAt(l.list, 0));
    EXPECT_STREQ(f->value, "one two");
    // Three letters of "one" and four characters of " two"; the closing zero is not counted, and
    // the blank comes from the caller.
    EXPECT_EQ(f->length, 7);
    auto* e = static_cast<HeaderField*>(CollAt(l.list, 1));
    EXPECT_EQ(e->value, nullptr);
    EXPECT_EQ(AppendHeaderValue(e, "now"), 1);
    EXPECT_STREQ(e->value, "now");
    EXPECT_EQ(e->length, 3);

    zeqtest::TempDir dir("inet-hdr");
    for (uint8_t crlf : {0, 1}) {
        int h = plat::OpenFile(dir.file("w"), O_WRONLY | O_CREAT | O_TRUNC);
        MailStream s;
        StreamInit(&s, STREAM_PLAIN);
        s.crlf = crlf;
        EXPECT_EQ(WriteHeaderField(f, h, &s), 1);
        // A null value is written as the name, a colon, a blank and the line end. A null field
        // writes nothing and still counts as success.
        HeaderField bare{const_cast<char*>("X-None"), nullptr, 0};
        EXPECT_EQ(WriteHeaderField(&bare, h, &s), 1);
        EXPECT_EQ(WriteHeaderField(nullptr, h, &s), 1);
        // The short text waits in the stream's buffer until this flush, so it must come before the
        // handle is closed.
        EXPECT_EQ(StreamFlush(h, &s), 1);
        plat::CloseFile(h);
        EXPECT_EQ(zeqtest::ReadText(dir.file("w")),
                  crlf ? "Subject: one two\r\nX-None: \r\n" : "Subject: one two\nX-None: \n");
    }
}

}  // namespace

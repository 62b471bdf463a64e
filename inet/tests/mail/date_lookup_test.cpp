// RFC 822 date texts (checked with Python's email.utils) and the MIME header
// value lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "inet/mail/mail_stream.h"
#include "tests/fixtures/testfix.h"

namespace {

// Sets TZ for the life of the object.
struct Zone {
    // Holds a copy of the earlier value and means something only when had is true. An unset TZ and
    // an empty one are different states, so an empty string here cannot stand for "was not set".
    std::string old;
    bool had;
    explicit Zone(const char* tz) {
        // The value is copied before setenv runs, because setenv may overwrite or release the
        // storage this pointer refers to.
        const char* o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        setenv("TZ", tz, 1);
        // The C library keeps its own zone data, and localtime_r need not read TZ again by itself,
        // so tzset has to follow every change of the variable.
        tzset();
    }
    // Puts the environment back for later tests, removing TZ again if it was not set. Objects must
    // end in the reverse order of their creation, which block scope ensures.
    ~Zone() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

// The date is taken by value so that a braced temporary has an address to pass. The result becomes
// a std::string before the local buffer goes away.
std::string DateText(DateTimeParts d) {
    char out[kDateTextSize];
    return Rfc822DateText(out, &d);
}

// The offset follows the date as well as the zone: St. John's gives -0330 in January and -0230 in
// July. The hour has no leading zero, while minutes and seconds have two digits. A day its month
// lacks, 30 Feb, keeps its number and gets dashes for the weekday.
TEST(Rfc822DateText, ZonesAndShape) {
    struct Case {
        const char* tz;
        DateTimeParts date;
        const char* text;
    } cases[] = {
        {"UTC", {1980, 1, 1, 0, 0, 0}, "Tue, 1 Jan 1980 0:00:00 +0000"},
        {"Europe/Prague", {1997, 3, 3, 9, 5, 7}, "Mon, 3 Mar 1997 9:05:07 +0100"},
        {"Europe/Prague", {2024, 7, 15, 14, 30, 0}, "Mon, 15 Jul 2024 14:30:00 +0200"},
        {"Europe/Prague", {2024, 1, 15, 23, 59, 59}, "Mon, 15 Jan 2024 23:59:59 +0100"},
        {"Asia/Kolkata", {2001, 9, 9, 1, 46, 40}, "Sun, 9 Sep 2001 1:46:40 +0530"},
        {"America/St_Johns", {2023, 1, 10, 8, 0, 0}, "Tue, 10 Jan 2023 8:00:00 -0330"},
        {"America/St_Johns", {2023, 7, 10, 8, 0, 0}, "Mon, 10 Jul 2023 8:00:00 -0230"},
        {"America/New_York", {2107, 12, 31, 23, 59, 58}, "Sat, 31 Dec 2107 23:59:58 -0500"},
        {"UTC", {2023, 2, 30, 1, 2, 3}, "---, 30 Feb 2023 1:02:03 +0000"},
    };
    for (const auto& c : cases) {
        // Lives for one row, so the text must be made inside the loop body; the next row starts
        // from the restored TZ.
        Zone z(c.tz);
        EXPECT_EQ(DateText(c.date), c.text) << c.tz;
    }
    Zone z("UTC");
    // Twelve characters reach just to the first digit of the year, so the comparison covers the
    // dashes for both weekday and month.
    EXPECT_EQ(DateText({2023, 13, 1, 0, 0, 0}).substr(0, 12), "---, 1 --- 2");   // no month name past 12
    char out[kDateTextSize];
    // In the DOS layout the high word 0x0021 is year 0 (1980), month 1, day 1, and the low word 0
    // is midnight. The +0000 comes from the UTC zone set above.
    EXPECT_STREQ(PackedDateText(out, 0x00210000), "Tue, 1 Jan 1980 0:00:00 +0000");
}

// Checks the written text with an independent parser. Offsets are in seconds east of UTC, so -0330
// is -(3 * 3600 + 30 * 60) = -12600.
TEST(Rfc822DateText, PythonReadsTheFieldsAndOffset) {
    struct Case {
        const char* tz;
        DateTimeParts date;
        int offset;
    } cases[] = {
        {"Europe/Prague", {1997, 3, 3, 9, 5, 7}, 3600},   {"Europe/Prague", {2010, 8, 1, 12, 0, 0}, 7200},
        {"Asia/Kolkata", {2015, 5, 5, 5, 5, 5}, 19800},   {"America/St_Johns", {2020, 2, 29, 22, 7, 1}, -12600},
        {"UTC", {1999, 12, 31, 23, 59, 59}, 0},
    };
    std::string input;
    for (const auto& c : cases) {
        Zone z(c.tz);
        input += DateText(c.date) + "\n";
    }
    // Element 9 of the parsed tuple is the offset. For an unreadable line parsedate_tz returns
    // None, so the subscript raises and the script ends with a nonzero status.
    const char* script =
        "import sys, email.utils\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    t = email.utils.parsedate_tz(line)\n"
        "    print(*t[:6], t[9])\n";
    auto r = zeqtest::Run({zeqtest::kPython, "-c", script}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    // Output lines carry no label and are matched to the cases by position alone, so both loops
    // must go through the table in the same order.
    for (const auto& c : cases) {
        int y, mo, d, h, mi, s, off;
        ASSERT_TRUE(out >> y >> mo >> d >> h >> mi >> s >> off);
        EXPECT_EQ(y, c.date.year);
        EXPECT_EQ(mo, c.date.month);
        EXPECT_EQ(d, c.date.day);
        EXPECT_EQ(h, c.date.hour);
        EXPECT_EQ(mi, c.date.minute);
        EXPECT_EQ(s, c.date.second);
        EXPECT_EQ(off, c.offset) << c.tz;
    }
}

// The casts are needed because braces refuse to narrow an int to int16_t. DOS times count seconds
// in twos, so an odd second such as 7 is stored as 6; expected values built here lose it too.
uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
    DateTimeParts p{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<int16_t>(d),
                    static_cast<int16_t>(h), static_cast<int16_t>(mi), static_cast<int16_t>(s)};
    uint32_t v;
    PackDosDateTime(&v, &p);
    return v;
}

// The offset in a text does not shift the result: the same clock time with +0100 or with no zone
// packs to the same value. Zero means refused. A year of 75 is read as 1975, before the 1980 start
// of the packed form.
TEST(ParseRfc822Date, AcceptedAndRefusedTexts) {
    struct Case {
        const char* text;
        uint32_t packed;
    } cases[] = {
        {"Mon, 3 Mar 1997 09:05:07 +0100", Pack(1997, 3, 3, 9, 5, 7)},
        {"3 Mar 1997 09:05:07 +0100", Pack(1997, 3, 3, 9, 5, 7)},
        {"Mon, 3 Mar 97 09:05:07 +0100", Pack(1997, 3, 3, 9, 5, 7)},
        {"Mon, 3 Mar 1997 9:05 +0100", Pack(1997, 3, 3, 9, 5, 0)},
        {"Mon, 3 mar 1997 9:05:07", Pack(1997, 3, 3, 9, 5, 7)},
        {"Tue,\t10 JAN 2023\t8:00:00 -0330 (NST)", Pack(2023, 1, 10, 8, 0, 0)},
        {"1 Jan 1980 00:00:00 GMT", 0x00210000},
        // Two-digit years below 50 are this century's.
        {"Sat, 1 Jan 05 10:00:00 +0000", Pack(2005, 1, 1, 10, 0, 0)},
        {"Mon, 3 Mar 1997", 0},               // no time
        {"Mon, 3 March 1997 09:05:07", 0},    // four-letter month
        {"Mon, 3 Mzr 1997 09:05:07", 0},
        {"Mon, 0 Mar 1997 09:05:07", 0},      // day 0
        {"no digits at all", 0},
        {"", 0},
        // Dates the packed form cannot hold come back as unreadable.
        {"1 Jan 1979 00:00:00", 0},
        {"1 Jan 2108 00:00:00", 0},
        {"1 Jan 75 00:00:00", 0},
        {"45 Mar 1997 09:05:07", 0},
        {"3 Mar 1997 25:05:07", 0},
        {"3 Mar 1997 09:75:07", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseRfc822Date(c.text), c.packed) << c.text;
    EXPECT_EQ(ParseRfc822Date(nullptr), 0u);
}

// Seconds are even here because an odd one could not survive packing. The last value lies in 2107,
// the final year that seven bits counted from 1980 can hold.
TEST(ParseRfc822Date, RoundTripOfTheWrittenText) {
    Zone z("Europe/Prague");
    for (uint32_t packed : {Pack(1980, 1, 1, 0, 0, 0), Pack(1997, 3, 3, 9, 5, 6), Pack(2038, 1, 19, 3, 14, 8),
                            Pack(2107, 12, 31, 23, 59, 58)}) {
        char out[kDateTextSize];
        EXPECT_EQ(ParseRfc822Date(PackedDateText(out, packed)), packed) << out;
    }
}

// --- lookups --------------------------------------------------------------------

struct List {
    // Starts null and is passed by address, so adding a line can set it. This object frees the
    // list, so it must not be copied, or the list would be freed twice.
    HeaderList* list = nullptr;
    explicit List(std::initializer_list<const char*> lines) {
        for (const char* l : lines) EXPECT_EQ(AddHeaderLine(l, &list), 0) << l;
    }
    ~List() {
        if (list) CollFree(list);
    }
};

// Takes ownership of a lookup's result and frees it. Null becomes "<null>", which lets the tables
// tell an absent value from an empty one.
std::string Take(char* text) {
    std::string s = text ? text : "<null>";
    std::free(text);
    return s;
}

TEST(HeaderValues, QuotedStrings) {
    struct Case {
        const char* in;
        const char* out;
        int closed;
    } cases[] = {
        {"a\"quoted\"b", "ab", 1},
        {"a\"with \\\" escaped\"b", "ab", 1},
        {"\"first\" stays", "\"first", 0},   // the first quote is kept; the second opens one
        {"x \"open; y", "x ", 0},
        {"", "", 1},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        // The function edits its argument in place, so it gets a writable, terminated copy instead
        // of the literal.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        EXPECT_EQ(StripQuotedStrings(buf.data()), c.closed) << c.in;
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
    // The semicolon at index 2 is inside quotes, so the one at 4 is found. In the next line the
    // escaped quote at 3 does not close the string, which ends at 5, giving 6. Here a quote at
    // index 0 does open a string, unlike in StripQuotedStrings.
    EXPECT_EQ(FindUnquotedChar("a\";\";b", ';'), 4);
    EXPECT_EQ(FindUnquotedChar("\"a\\\";\";b", ';'), 6);
    EXPECT_EQ(FindUnquotedChar("\"a;b\"", ';'), -1);
    EXPECT_EQ(FindUnquotedChar("abc", ';'), -1);
}

// A slash counts as the type separator only before the first semicolon, so "text; name=a/b" has no
// subtype. A parameter without a name, or a quote left open, hides the charset that follows it.
TEST(HeaderValues, TypesAndParameters) {
    struct Case {
        const char* contentType;
        const char* main;
        const char* sub;
        const char* charset;
        const char* name;
        const char* boundary;
    } cases[] = {
        {"text/plain; charset=\"iso-8859-2\"", "text", "plain", "\"iso-8859-2\"", "<null>", "<null>"},
        {"TEXT/Plain;CHARSET=us-ascii", "TEXT", "Plain", "us-ascii", "<null>", "<null>"},
        {"text/plain (comment; here)", "text", "plain", "<null>", "<null>", "<null>"},
        {"application/octet-stream; name=\"a;b.doc\"", "application", "octet-stream", "<null>",
         "\"a;b.doc\"", "<null>"},
        {"multipart/mixed; boundary=\"==b1==\"", "multipart", "mixed", "<null>", "<null>", "==b1=="},
        {"multipart/mixed; boundary=plain-b; x=y", "multipart", "mixed", "<null>", "<null>", "plain-b"},
        // A blank after the '=' stays in the value; a quoted boundary loses its quotes and blanks.
        {"multipart/mixed; boundary= \"b\" ; charset= x", "multipart", "mixed", " x", "<null>", "b"},
        {"text", "text", "<null>", "<null>", "<null>", "<null>"},
        {"text; name=a/b", "text", "<null>", "<null>", "a/b", "<null>"},
        {"text/plain charset=x", "text", "plain charset=x", "<null>", "<null>", "<null>"},
        {"text/\"pl/ain\"; x=1", "text", "", "<null>", "<null>", "<null>"},
        {"x/y; =novalue; charset=z", "x", "y", "<null>", "<null>", "<null>"},
        {"x/y; \"open; charset=z", "x", "y", "<null>", "<null>", "<null>"},
    };
    for (const auto& c : cases) {
        std::string line = std::string("Content-Type: ") + c.contentType;
        List l({line.c_str()});
        char* out = nullptr;
        // The return value is 1 even when nothing is found; absence shows only as a null pointer
        // in out.
        ASSERT_EQ(ContentMainType(&out, l.list), 1);
        EXPECT_EQ(Take(out), c.main) << c.contentType;
        ASSERT_EQ(ContentSubtype(&out, l.list), 1);
        EXPECT_EQ(Take(out), c.sub) << c.contentType;
        // Header and parameter names match in any case, which the differing spellings here and in
        // the NAME lookup exercise. The value comes back raw, with its quotes and leading blank.
        ASSERT_EQ(GetHeaderParameter(&out, "content-type", "charset", l.list), 1);
        EXPECT_EQ(Take(out), c.charset) << c.contentType;
        ASSERT_EQ(GetHeaderParameter(&out, "Content-Type", "NAME", l.list), 1);
        EXPECT_EQ(Take(out), c.name) << c.contentType;
        ASSERT_EQ(BoundaryParameter(&out, l.list), 1);
        EXPECT_EQ(Take(out), c.boundary) << c.contentType;
    }
}

TEST(HeaderValues, AbsentHeadersAndOtherLookups) {
    List l({"MIME-Version: 1.0 (produced by x)", "Content-Transfer-Encoding: Base64 "});
    // A non-null start value shows that the lookup itself stores null when the header is absent.
    char* out = reinterpret_cast<char*>(1);
    ASSERT_EQ(ContentMainType(&out, l.list), 1);
    EXPECT_EQ(out, nullptr);
    // A null list is accepted and gives the same answer as a list without the header.
    ASSERT_EQ(ContentSubtype(&out, nullptr), 1);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(GetHeaderParameter(&out, "Content-Type", "charset", nullptr), 1);
    EXPECT_EQ(out, nullptr);
    // The comment in parentheses and the blank before it are dropped from the version. The
    // encoding below loses its trailing blank but keeps its letter case, so callers must compare
    // it without regard to case.
    ASSERT_EQ(MimeVersionValue(&out, l.list), 1);
    EXPECT_EQ(Take(out), "1.0");
    ASSERT_EQ(TransferEncodingValue(&out, l.list), 1);
    EXPECT_EQ(Take(out), "Base64");
}

}  // namespace

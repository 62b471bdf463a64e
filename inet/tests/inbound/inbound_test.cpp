// The inbound processing in process: command files of both forms, the
// recipient look-ups, notices, the address files of a consignment, long
// letters, set-aside and renamed pairs, and split messages (joined in any
// order, kept waiting, and a part that could never be joined delivered as
// it came).
#include "inet/tests/inbound/inbound_support.h"

#include "inet/inbound/address_mapping.h"
#include "inet/inbound/command_file.h"
#include "inet/inbound/inbound.h"
#include "inet/inbound/mailbox_delivery.h"
#include "inet/inbound/split_messages.h"
#include "inet/outbound/notice_message.h"
#include "inet/settings/gateway_settings.h"
#include "store/util/log.h"

using namespace inboundtest;

namespace {

// The gateway session of the office with the receiver's incoming folder.
class Session {
public:
    // Declare a session after its InboundOffice: locals are destroyed in reverse order, so the
    // gateway then ends while the office and its temporary folder still exist.
    explicit Session(const InboundOffice& o) {
        // LogSink is a global, so the previous one is kept and put back by the destructor.
        savedSink_ = LogSink;
        LogSink = NullLogSink;
        InetGatewayStart();
        SetIncomingDir(o.incomingDos().c_str());
        // Sessions can follow one another in one process, as in the letter-limit test, which opens
        // two; the reset comes before anything is processed in the new one.
        ResetInboundLoadState();
    }
    ~Session() {
        // The gateway ends before the sink is restored, so anything logged on the way out still
        // goes to NullLogSink.
        InetGatewayEnd();
        LogSink = savedSink_;
    }
private:
    ZobrazFunction savedSink_;
};

// Shared by the tests of the process and never set back, so pairs keep distinct names. The first
// one is 0x101, giving "00000101.d" and "00000101.x".
uint32_t g_pair = 0x100;

size_t CountOfSubject(const std::vector<zeqtest::ReadConsignment>& list, const std::string& subject) {
    size_t n = 0;
    for (auto& c : list)
        if (Subject(c.cover) == subject) ++n;
    return n;
}

// A pair of the incoming folder: the message and an XFILE command file with
// the given lines after "XFILE"; its number.
uint32_t Pair(const InboundOffice& o, const std::string& message, const std::string& lines = "P PODLEADR tester\r\n") {
    // With the default P PODLEADR line the recipients come from the message's own header. Tests
    // that pass R lines, or another P line, override that.
    uint32_t n = ++g_pair;
    char name[16];
    std::snprintf(name, sizeof name, "%08x", n);
    WriteFile(o.incoming() + name + ".d", message);
    WriteFile(o.incoming() + name + ".x", "XFILE\r\n" + lines);
    return n;
}

// One command file and what both readers should make of it. The result field belongs to
// ReadCommandRecipients alone; ReadCommandFile is expected to return 1 in each case, even when it
// finds no data name.
struct CommandCase {
    const char* name;
    std::string text;
    // Empty when the command file yields no usable name for the message file.
    std::string dataName;
    std::string mailbox, user;
    std::vector<std::string> recipients;
    std::string sender;
    int result;
};

TEST(CommandFiles, BothFormsAreRead) {
    InboundOffice o;
    Session s(o);
    // The UUCP prefix of the settings record.
    std::string prefix = "host";
    // Copies 5 bytes, the terminating zero included. With this prefix "D.hostX0001" is reduced to
    // "X0001" and then becomes "0X0001.d".
    std::memcpy(InetConfig->bytes + kInetPrefixOffset, prefix.c_str(), prefix.size() + 1);
    std::string longLine = "C rmail";
    std::vector<std::string> many;
    // Sixty addresses make a C line of 1257 characters: 7 for "C rmail", then ten entries of 20
    // and fifty of 21. Reading it into a short fixed buffer would lose recipients.
    for (int i = 0; i < 60; ++i) {
        many.push_back("user" + std::to_string(i) + "@praha.example");
        longLine += " " + many.back();
    }
    const std::string longAddress = std::string(70, 'a') + "@praha.example";
    // The XFILE form takes the data name from the command file's own name, the other form from its
    // F line. A line starting with a tab continues the R line before it. XFILE counts only in
    // capitals. An S line without R lines gives result 0, yet mailbox, user and sender are still
    // filled in. An F line containing a folder path gives an empty data name, while its recipients
    // are still read.
    const std::vector<CommandCase> cases = {
        {"xfile-mailbox", "XFILE\r\nP 0000002a alice\r\n", "0000002a.d", "0000002a", "alice", {}, "", 1},
        {"xfile-by-address", "XFILE\r\nP PODLEADR bob\r\n", "0000002a.d", "PODLEADR", "bob", {}, "", 1},
        {"two-r-lines", "XFILE\r\nR jan@praha.example\r\nR petr@praha.example\r\nS alice@example.org\r\n", "0000002a.d",
         "", "", {"jan@praha.example", "petr@praha.example"}, "alice@example.org", 1},
        {"continued-r", "XFILE\nR jan@praha.example\n\tpetr@praha.example\n", "0000002a.d", "", "",
         {"jan@praha.example", "petr@praha.example"}, "", 1},
        {"uucp", "U uucp host\nF D.hostX0001\nC rmail jan@praha.example\n", "0X0001.d", "", "",
         {"jan@praha.example"}, "", 1},
        {"uucp-blanks-separate", "F D.hostX0001\nC rmail jan@praha.example petr@praha.example\n", "0X0001.d", "", "",
         {"jan@praha.example", "petr@praha.example"}, "", 1},
        {"uucp-long-c-line", "F D.hostab12c\n" + longLine + "\n", "iab12c.d", "", "", many, "", 1},
        {"long-r-line-whole", "XFILE\r\nR " + longAddress + "\r\n", "0000002a.d", "", "", {longAddress}, "", 1},
        {"lower-case-xfile", "xfile\r\nP 0000002a alice\r\n", "", "", "", {}, "", 0},
        {"sender-only", "XFILE\r\nP PODLEADR bob\r\nS alice@example.org\r\n", "0000002a.d", "PODLEADR", "bob", {},
         "alice@example.org", 0},
        {"f-line-with-folder", "F D.host/../../etc\nC rmail jan@praha.example\n", "", "", "", {"jan@praha.example"},
         "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same command file, which is why the XFILE cases expect
        // "0000002a.d".
        WriteFile(o.incoming() + "0000002a.x", c.text);
        const std::string path = o.incomingDos() + "0000002a.x";
        char dataName[kDataNameSize];
        EXPECT_EQ(ReadCommandFile(dataName, path.c_str()), 1);
        EXPECT_EQ(std::string(dataName), c.dataName);
        // Both start as null because a command file may name no recipients or no sender; the
        // checks below treat null as an empty list or an empty text.
        Collection* list = nullptr;
        MailAddressRec* sender = nullptr;
        char mailbox[kCommandTextSize], user[kCommandTextSize];
        EXPECT_EQ(ReadCommandRecipients(path.c_str(), &list, &sender, mailbox, user), c.result);
        EXPECT_EQ(std::string(mailbox), c.mailbox);
        EXPECT_EQ(std::string(user), c.user);
        std::vector<std::string> got;
        for (int32_t i = 0; list && i < list->count; ++i) {
            char* t = nullptr;
            // AddressText hands back allocated text through its first argument, and the caller
            // releases it with free. A null result is compared as an empty string.
            AddressText(&t, static_cast<MailAddressRec*>(list->items[i]));
            got.push_back(t ? t : "");
            std::free(t);
        }
        EXPECT_EQ(got, c.recipients);
        char* st = nullptr;
        if (sender) AddressText(&st, sender);
        EXPECT_EQ(std::string(st ? st : ""), c.sender);
        std::free(st);
        if (list) CollFree(list);
        FreeMailAddress(sender);
    }
    char out[kDataNameSize];
    // After the prefix is removed, one character is put in front that depends on the rest: "A1234"
    // gets 0, "ab12c" gets i and "abcdefg" gets u. The second call also shows blanks and tabs
    // trimmed and the prefix matched without regard to case; the third has no prefix and keeps
    // only seven characters of the name.
    EXPECT_STREQ(UucpDataFileName(out, "uunodeA1234", "uunode"), "0A1234.d");
    EXPECT_STREQ(UucpDataFileName(out, " uunodeab12c\t", "UUNODE"), "iab12c.d");
    EXPECT_STREQ(UucpDataFileName(out, "abcdefghij", ""), "uabcdefg.d");
    // Besides plain hexadecimal numbers, an S form and the word "nezaraze" are accepted. Length
    // alone does not decide: "../../x1" also has eight characters but is refused, as its text
    // could lead out of the mail folders.
    EXPECT_TRUE(IsMailboxIdText("0000002a"));
    EXPECT_TRUE(IsMailboxIdText("S000001F"));
    EXPECT_TRUE(IsMailboxIdText("nezaraze"));
    EXPECT_FALSE(IsMailboxIdText("../../x1"));
    EXPECT_FALSE(IsMailboxIdText("0000002"));
}

// The weights are 2, 3 and 1, and the sum is written as three hexadecimal digits: "A" gives 2x65 =
// 130 = 0x82. Characters count as signed, and a negative sum keeps its low twelve bits, so -126
// becomes f82. 395 is 0x18b.
TEST(SplitFolders, CodeIsTheWeightedSum) {
    char code[4];
    EXPECT_STREQ(SplitFolderCode(code, "A"), "082");
    EXPECT_STREQ(SplitFolderCode(code, "\xC1"), "f82");    // 2 x (-63) = -126
    EXPECT_STREQ(SplitFolderCode(code, "ABC"), "18b");     // 2x65 + 3x66 + 1x67 = 395
    EXPECT_STREQ(SplitFolderCode(code, ""), "000");
}

TEST(Recipients, ResolvedToMailboxesOfficesOrUnknown) {
    InboundOffice o;
    Session s(o);
    // What one look-up starts from and what it leaves in the address record; state is compared
    // with the record's flags.
    struct Case {
        std::string user, domain;
        int state;
        std::string mailbox, office, newDomain;
    };
    // User and domain match in either case, and the domain keeps its spelling. The postmaster gets
    // mailbox 00000001 although the directory lists just jan and petr. For BRNO only the domain is
    // matched: the office is filled in, the mailbox stays empty, and karel is not checked as a
    // user.
    const std::vector<Case> cases = {
        {"jan", "praha.example", RECIPIENT_RESOLVED, "0000001a", "", "praha.example"},
        {"JAN", "PRAHA.EXAMPLE", RECIPIENT_RESOLVED, "0000001a", "", "PRAHA.EXAMPLE"},
        {"nobody", "praha.example", RECIPIENT_UNKNOWN_USER, "", "", "praha.example"},
        {"postmaster", "praha.example", RECIPIENT_RESOLVED, "00000001", "", "praha.example"},
        {"karel", "Brno.Example", RECIPIENT_RESOLVED, "", "BRNO", "Brno.Example"},
        {"x", "example.org", RECIPIENT_NOT_LOCAL, "", "", "example.org"},
    };
    Collection* list = NewAddressList();
    for (auto& c : cases) CollAppend(list, NewMailAddress(c.user.c_str(), c.domain.c_str(), 0, 0, ""));
    // The same address resolves to 0000001a in the first case, so an empty mailbox afterwards
    // proves that the look-up passed this record over.
    MailAddressRec* skipped = NewMailAddress("jan", "praha.example", RECIPIENT_SKIPPED, 0, "");
    CollAppend(list, skipped);
    ResolveRecipients(list);
    // The records were appended in the order of the cases, so one index serves both; the skipped
    // record comes after them and is checked separately.
    for (size_t i = 0; i < cases.size(); ++i) {
        auto* r = static_cast<MailAddressRec*>(list->items[i]);
        SCOPED_TRACE(cases[i].user + "@" + cases[i].domain);
        EXPECT_EQ(r->flags, cases[i].state);
        EXPECT_EQ(std::string(r->mailboxId), cases[i].mailbox);
        EXPECT_EQ(std::string(r->office), cases[i].office);
        EXPECT_EQ(std::string(r->domain), cases[i].newDomain);
    }
    EXPECT_EQ(skipped->flags, RECIPIENT_SKIPPED);
    EXPECT_EQ(std::string(skipped->mailboxId), "");
    CollFree(list);

    // A "mzeq.ire" of the wrong length serves nobody.
    WriteFile(o.home() + "mzeq.ire", IreBytes({{"BRNO", "", "brno.example"}}) + "x");
    // One entry makes 11 + 2 + 265 = 278 bytes and the extra "x" makes 279, which does not fit the
    // count. The look-up sees the rewritten file within the same session.
    char office[10], replace[4], mailbox[9];
    EXPECT_EQ(ResolveRecipient("karel", "brno.example", replace, office, mailbox), RECIPIENT_NOT_LOCAL);
}

TEST(Notices, PairInTheIncomingFolder) {
    InboundOffice o;
    Session s(o);
    Collection* lines = NewColl(4, 4);
    // The lines come from DupString and are released with free, for which the null entry is
    // harmless.
    lines->freeItem = std::free;
    CollAppend(lines, DupString(sendtest::Cp852("Zpráva pro pana Nováka").c_str()));
    CollAppend(lines, nullptr);
    CollAppend(lines, DupString("    jan@praha.example: unknown user"));
    // The same list serves both calls, so building a notice must leave it intact. The empty
    // subject here leaves the Subject line out.
    EXPECT_EQ(BuildNoticeMessage("mailer@praha.example", "alice@example.org", "", lines), 1);
    EXPECT_EQ(BuildNoticeMessage("mailer@praha.example", "bob@example.org", "Non-Delivery Notification", lines), 1);
    CollFree(lines);
    auto notices = Notices(o.incomingDos());
    ASSERT_EQ(notices.size(), 2u);
    const std::string& first = notices[0].message;
    // Four header lines without a subject, then the lines without diacritics.
    EXPECT_EQ(first.rfind("Date: ", 0), 0u) << first;
    EXPECT_NE(first.find("\nMessage-ID: <"), std::string::npos);
    // The text also shows that the null entry adds no line, not even an empty one, and that the
    // indentation of the last line is kept.
    EXPECT_NE(first.find("@praha.example>\nFrom: mailer@praha.example\nTo: alice@example.org\n\n"
                         "Zprava pro pana Novaka\n    jan@praha.example: unknown user\n"),
              std::string::npos) << first;
    EXPECT_EQ(first.find("Subject:"), std::string::npos);
    EXPECT_NE(notices[1].message.find("\nSubject: Non-Delivery Notification\n\n"), std::string::npos);
    // The companions must differ although both notices were built from the same lines.
    EXPECT_NE(notices[0].companion, notices[1].companion);
}

// One record of an address file and its long text.
struct AdrEntry {
    // The long text comes from the ".ad3" file, the other two members from the ".adr" file.
    std::string address, longText;
    uint16_t flags;
};
// Walks both files side by side: the nth record of ".adr" belongs to the nth text of ".ad3", so
// both positions must advance in each round. The key is the mailbox owner's number, or 0 for the
// office's own folders.
std::vector<AdrEntry> AddressFile(const InboundOffice& o, const std::string& folder, const std::string& name,
                                  int32_t key) {
    std::string adr = o.File(folder, name + ".adr", key);
    std::string ad3 = o.File(folder, name + ".ad3", key);
    std::vector<AdrEntry> out;
    EXPECT_EQ(adr.substr(0, 3), "ADR");
    EXPECT_EQ(ad3.substr(0, 3), "AD3");
    size_t at = 3, at3 = 3;
    // A record is a 6-byte header of three little-endian words followed by 256 bytes, so records
    // start at 3, 265, 527 and so on. The loop ends when no whole header is left.
    while (at + 6 <= adr.size()) {
        // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended into the
        // other half of the word.
        uint16_t type = static_cast<uint8_t>(adr[at]) | static_cast<uint8_t>(adr[at + 1]) << 8;
        uint16_t length = static_cast<uint8_t>(adr[at + 2]) | static_cast<uint8_t>(adr[at + 3]) << 8;
        uint16_t extra = static_cast<uint8_t>(adr[at + 4]) | static_cast<uint8_t>(adr[at + 5]) << 8;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(type, 3);
        EXPECT_EQ(length, 256);
        AdrEntry e;
        e.flags = extra;
        e.address = adr.substr(at + 7, static_cast<uint8_t>(adr[at + 6]));
        // A length byte comes before each text, so a long text has at most 255 bytes.
        size_t n = static_cast<uint8_t>(ad3[at3]);
        e.longText = ad3.substr(at3 + 1, n);
        at3 += 1 + n;
        at += 6 + length;
        out.push_back(e);
    }
    return out;
}

TEST(Delivery, AddressFilesListEveryoneButBlindCopies) {
    InboundOffice o;
    Session s(o);
    Pair(o, "From: =?iso-8859-2?q?Ji=F8=ED?= <jiri@example.org>\nTo: Jan <jan@praha.example>\n"
            "Cc: petr@praha.example\nBcc: karel@brno.example\nSubject: Copies\nMIME-Version: 1.0\n\nText.\n");
    // Runs to the end in this process, so the mailboxes can be read as soon as it returns.
    ProcessInternetIN();
    auto jan = o.Mailbox(kJan);
    ASSERT_EQ(jan.size(), 1u);
    auto entries = AddressFile(o, o.tree().Mailbox(kJan), jan[0].name, kJan);
    // The To and Cc addresses come first and the sender last.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].address, "jan@praha.example");
    EXPECT_EQ(entries[0].flags, 0);
    EXPECT_EQ(entries[0].longText, "Jan <jan@praha.example>");
    EXPECT_EQ(entries[1].address, "petr@praha.example");
    // The "other" flag depends on whose copy it is: petr carries it in Jan's file, and jan carries
    // it in Petr's file below, where petr has the cc flag alone.
    EXPECT_EQ(entries[1].flags, ADDRESS_FLAG_CC | ADDRESS_FLAG_OTHER);
    EXPECT_EQ(entries[2].address, "jiri@example.org");
    EXPECT_EQ(entries[2].flags, ADDRESS_FLAG_SENDER);
    // The encoded ISO 8859-2 name is decoded and stored in code page 852.
    EXPECT_EQ(entries[2].longText, sendtest::Cp852("Jiří") + " <jiri@example.org>");
    auto petr = o.Mailbox(kPetr);
    ASSERT_EQ(petr.size(), 1u);
    auto petrEntries = AddressFile(o, o.tree().Mailbox(kPetr), petr[0].name, kPetr);
    ASSERT_EQ(petrEntries.size(), 3u);
    EXPECT_EQ(petrEntries[0].flags, ADDRESS_FLAG_OTHER);
    EXPECT_EQ(petrEntries[1].flags, ADDRESS_FLAG_CC);
    // The blind copy went to the other office and is named in no address file.
    auto queue = o.Read(o.tree().outgoing, 0);
    // Exactly one consignment is queued, for BRNO; the two local recipients were served directly
    // in their mailboxes.
    ASSERT_EQ(queue.size(), 1u);
    for (auto& e : AddressFile(o, o.tree().outgoing, queue[0].name, 0)) EXPECT_NE(e.address, "karel@brno.example");
}

// A message whose letter (header and text with CR LF line ends) is exactly size bytes.
std::string MessageWithLetter(size_t size) {
    std::string head = "From: alice@example.org\nTo: jan@praha.example\nSubject: Big\n\n";
    // The head has 60 bytes with plain LF, so the letter starts at 64.
    size_t letter = head.size() + 4;   // four lines, each one byte longer with CR LF
    std::string body;
    // Each round adds 99 bytes to the message but 100 to the letter, because LF becomes CR LF.
    while (letter + 100 <= size) {
        body += std::string(98, 'x') + "\n";
        letter += 100;
    }
    // The last line fills the rest, two bytes of it being CR LF. For size 1000 nine full lines
    // reach 964, and 34 letters y make up the other 36. The rest must be at least 2, since the
    // subtraction is unsigned.
    body += std::string(size - letter - 2, 'y') + "\n";
    return head + body;
}

TEST(Delivery, LetterAboveItsLimitBecomesAnAttachment) {
    // The limit itself must still fit as a letter; one byte more must not.
    for (size_t size : {size_t{kLetterMax}, size_t{kLetterMax} + 1}) {
        SCOPED_TRACE(size);
        // A new office for each size, so each mailbox holds just the one message.
        InboundOffice o;
        Session s(o);
        Pair(o, MessageWithLetter(size));
        ProcessInternetIN();
        auto jan = o.Mailbox(kJan);
        ASSERT_EQ(jan.size(), 1u);
        if (size == kLetterMax) {
            EXPECT_EQ(jan[0].letter.size(), size);
            EXPECT_EQ(static_cast<uint32_t>(jan[0].cover.AttachmentCount), 0u);
            EXPECT_TRUE(jan[0].cover.Flags & COVER_LETTER);
        } else {
            EXPECT_TRUE(jan[0].letter.empty());
            EXPECT_EQ(static_cast<uint32_t>(jan[0].cover.AttachmentCount), 1u);
            EXPECT_FALSE(jan[0].cover.Flags & COVER_LETTER);
            auto files = o.Attachments(o.tree().Mailbox(kJan), jan[0], kJan);
            // Checked before files["MESSAGE"] is used, because the map's operator would silently
            // add an empty entry for a missing name.
            ASSERT_EQ(files.count("MESSAGE"), 1u);
            // The attachment is the whole letter, header included and with CR LF line ends;
            // nothing is cut off at the limit.
            EXPECT_EQ(files["MESSAGE"].size(), size);
        }
    }
}

TEST(Inbound, CommandFileRecipientsGetANonDeliveryNotice) {
    InboundOffice o;
    Session s(o);
    // The R lines decide, not the header: jan is in both and gets the message, nobody is in both
    // but unknown, extra is in the R lines only, and petr in the header only.
    Pair(o, "From: alice@example.org\nTo: jan@praha.example, nobody@praha.example, petr@praha.example\n"
            "Subject: Hi\nMessage-ID: <x1@example.org>\n\nText\n",
         "R jan@praha.example\r\nR nobody@praha.example\r\nR extra@praha.example\r\n");
    ProcessInternetIN();
    EXPECT_EQ(o.Mailbox(kJan).size(), 1u);
    EXPECT_TRUE(o.Mailbox(kPetr).empty());   // in the header only: not for this copy
    auto notices = Notices(o.incomingDos());
    ASSERT_EQ(notices.size(), 1u);
    const std::string& n = notices[0].message;
    EXPECT_NE(n.find("\nTo: alice@example.org\nSubject: Non-Delivery Notification\n"), std::string::npos) << n;
    // Unknown users are listed in the order of the R lines, and the notice quotes the id and
    // subject of the original message.
    EXPECT_NE(n.find("\nYour message with id: <x1@example.org>\nwith subject: Hi\ncould not be delivered to:\n"
                     "    nobody@praha.example: unknown user\n    extra@praha.example: unknown user\n"),
              std::string::npos) << n;
    // The handled pair is gone; the notice itself remains as ".dat" and ".xq", which these
    // patterns do not match.
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.x").empty());
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.d").empty());
}

TEST(Inbound, BrokenHeaderIsSetAsideAndMissingDataRenamed) {
    InboundOffice o;
    Session s(o);
    uint32_t bad = Pair(o, "From: alice@example.org\nThis is no header line\n\nText\n");
    uint32_t lone = Pair(o, "x");
    char name[16];
    std::snprintf(name, sizeof name, "%08x", lone);
    // Leaves a command file without its message.
    std::filesystem::remove(o.incoming() + name + ".d");
    ProcessInternetIN();
    char badName[16];
    std::snprintf(badName, sizeof badName, "%08x", bad);
    // The message is moved byte for byte, and its command file goes with it.
    EXPECT_EQ(ReadFile(o.incoming() + "odlozeno/" + badName + ".d"),
              "From: alice@example.org\nThis is no header line\n\nText\n");
    EXPECT_FALSE(ReadFile(o.incoming() + "odlozeno/" + badName + ".x").empty());
    EXPECT_TRUE(zeqtest::FilesIn(o.incomingDos(), "*.d").empty());
    EXPECT_EQ(zeqtest::FilesIn(o.incomingDos(), "*.x").size(), 0u);
    // Under the new extension the lone command file no longer matches "*.x", and it stays in the
    // folder.
    EXPECT_EQ(zeqtest::FilesIn(o.incomingDos(), "*.xxx").size(), 1u);
    EXPECT_TRUE(o.Mailbox(kJan).empty());
    // A mailbox text that could name another folder puts the message into
    // the unsorted mail.
    Pair(o, "From: alice@example.org\nTo: jan@praha.example\n\nText\n", "P ../../x1 tester\r\n");
    ProcessInternetIN();
    // The header names jan, but a P line other than PODLEADR takes the header's place, so the
    // message must not reach him.
    EXPECT_TRUE(o.Mailbox(kJan).empty());
    EXPECT_EQ(o.Read(o.tree().unsorted, 0).size(), 1u);
}

// A total of 0 leaves the parameter out, as a part may do. The id is quoted because it contains an
// at sign.
std::string Part(int number, int total, const std::string& id, const std::string& body) {
    std::string t = total ? "; total=" + std::to_string(total) : "";
    return "From: alice@example.org\nTo: jan@praha.example\nSubject: Part " + std::to_string(number) +
           "\nMIME-Version: 1.0\nContent-Type: message/partial; number=" + std::to_string(number) + t + ";\n\tid=\"" +
           id + "\"\n\n" + body;
}

// Counts one ".x" file for each waiting part, over the "split." folders inside the incoming
// folder.
size_t WaitingParts(const InboundOffice& o) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(o.incoming()))
        if (e.is_directory() && e.path().filename().string().rfind("split.", 0) == 0)
            for (auto& f : std::filesystem::directory_iterator(e.path())) n += f.path().extension() == ".x";
    return n;
}

TEST(SplitMessages, JoinedInOrderWhateverTheArrival) {
    InboundOffice o;
    Session s(o);
    const std::string inner1 = "Subject: Whole\nContent-Type: text/plain\n\nfirst part\n";
    // The last part arrives first and is the one that states the total. For the other id further
    // down, with the weights repeating, l to n adds 3x2 = 6 and g to d takes away 2x3 = 6, so the
    // sum stays equal.
    Pair(o, Part(3, 3, "id-1@example.org", "third part\n"));
    Pair(o, Part(1, 0, "id-1@example.org", inner1));
    // Another message whose id shares the folder code waits on its own.
    Pair(o, Part(1, 2, "id-1@exampne.ord", "Subject: Other\n\nother\n"));
    ProcessInternetIN();
    EXPECT_TRUE(o.Mailbox(kJan).empty());
    // Parts 3 and 1 of the first message and the single part of the other.
    EXPECT_EQ(WaitingParts(o), 3u);
    Pair(o, Part(2, 0, "id-1@example.org", "second part\n"));
    ProcessInternetIN();
    auto jan = o.Mailbox(kJan);
    ASSERT_EQ(jan.size(), 1u);
    // The subject comes from the header inside part 1, not from the one around it.
    EXPECT_EQ(Subject(jan[0].cover), "Whole");
    EXPECT_NE(jan[0].letter.find("first part\r\nsecond part\r\nthird part\r\n"), std::string::npos) << jan[0].letter;
    // The outer Subject and Content-Type of part 1 are not in the joined header.
    EXPECT_EQ(jan[0].letter.find("Subject: Part"), std::string::npos) << jan[0].letter;
    EXPECT_EQ(jan[0].letter.find("message/partial"), std::string::npos) << jan[0].letter;
    // The inner header has no From line, so this one was taken over from the outer header of part
    // 1.
    EXPECT_NE(jan[0].letter.find("From: alice@example.org\r\n"), std::string::npos);
    // Only the other message's part is left; joining the first did not touch it despite the shared
    // code.
    EXPECT_EQ(WaitingParts(o), 1u);
}

TEST(SplitMessages, PartsThatCouldNeverJoinAreDeliveredAsTheyCame) {
    InboundOffice o;
    Session s(o);
    Pair(o, Part(1, 3, "id-2@example.org", "Subject: Whole\n\none\n"));
    Pair(o, Part(2, 0, "id-2@example.org", "two\n"));
    Pair(o, Part(4, 0, "id-2@example.org", "four\n"));         // beyond the total
    Pair(o, Part(2, 0, "id-2@example.org", "two again\n"));    // already waiting
    // One above the highest part number accepted, so it is delivered at once instead of waiting
    // for the rest.
    Pair(o, Part(kSplitPartsMax + 1, 0, "id-3@example.org", "far\n"));
    ProcessInternetIN();
    // Of the five parts, 1 and 2 wait; the other three are delivered singly.
    EXPECT_EQ(WaitingParts(o), 2u);
    EXPECT_EQ(o.Mailbox(kJan).size(), 3u);
    Pair(o, Part(3, 0, "id-2@example.org", "three\n"));
    ProcessInternetIN();
    EXPECT_EQ(WaitingParts(o), 0u);
    auto jan = o.Mailbox(kJan);
    // The three single parts and the joined message. The single ones keep their "Part" subjects,
    // so exactly one "Whole" means the message was joined once.
    ASSERT_EQ(jan.size(), 4u);
    EXPECT_EQ(CountOfSubject(jan, "Whole"), 1u);
}

}  // namespace

// The merge of a destination's ".gin", ".gou" and ".gid" (written by the
// independent Python writer) with this office's parameter block.
#include "conninfo_fixture.h"

#include <functional>

#include "tests/officebuilder/destination_files.h"

namespace {

using namespace conninfotest;

// What the remote office said (".gin") and what this office says (".gou").
const std::vector<uint8_t> kGinAnswer = Pattern(21), kGinCall = Pattern(22);
// Each of the four schedules has its own Pattern argument, and GinFields and GouFields use
// different flags, limits and waits, so an expected value shows which of the two files it came
// from.
const std::vector<uint8_t> kGouAnswer = Pattern(23), kGouCall = Pattern(24);

// gidOnly 1 makes a ".gin" that counts only beside a ".gid". The waits 11 to 13 written here
// appear in no expected result: the merge takes them from the ".gou" or, without one, from the
// parameter block. A summary that shows them has read the wrong record.
std::string GinFields(int kind, int gidOnly = 0, int send = 6000, int receive = 2000) {
    return "\"gid_only\": " + std::to_string(gidOnly) + ", \"version\": \"2.00\", \"kind\": " + std::to_string(kind) +
           ", \"answer\": \"" + HexOf(kGinAnswer) + "\", \"call\": \"" + HexOf(kGinCall) +
           "\", \"flags\": 1, \"send_limit\": " + std::to_string(send) + ", \"receive_limit\": " +
           std::to_string(receive) + ", \"min_pocet\": 11, \"normal_wait\": 12, \"low_wait\": 13";
}
// more is appended after a comma, so it must come without a leading one. The kind 4 row uses it
// for the three texts that the ".gou" itself carries.
std::string GouFields(int kind, const std::string& more = "") {
    return "\"version\": \"2.00\", \"kind\": " + std::to_string(kind) + ", \"answer\": \"" + HexOf(kGouAnswer) +
           "\", \"call\": \"" + HexOf(kGouCall) +
           "\", \"flags\": 4, \"send_limit\": 8000, \"receive_limit\": 900, \"min_pocet\": 21, \"normal_wait\": 22, "
           "\"low_wait\": 23" + (more.empty() ? "" : ", " + more);
}

// The rows fill this by position, so the order of the members matters: in {kGouAnswer, kGouCall,
// 4, 5000, 900, 21, 22, 23} the 4 is the flags, 5000 the send limit and 900 the receive limit.
struct Expect {
    std::vector<uint8_t> answer, call;
    uint16_t flags;
    int32_t sendLimit, receiveLimit;
    uint16_t minPocet, normalWait, lowWait;
};
// The schedule expected where no file supplies one, with each byte 1. Without a ".gou" the answer
// schedule is this one, and with a ".gid" alone in the merge both are.
const std::vector<uint8_t> kAll(kWeekScheduleSize, 1);

// Compares the merged part of the summary; the entries and texts depend on the kind and are left
// to the rows. The unary plus hands the macro a value instead of a reference into the record.
void CheckCommon(const ConnectionSummary* s, uint16_t kind, const Expect& e) {
    EXPECT_EQ(+s->Kind, kind);
    EXPECT_EQ(Bytes(s->AnswerSchedule, kWeekScheduleSize), e.answer);
    EXPECT_EQ(Bytes(s->CallSchedule, kWeekScheduleSize), e.call);
    EXPECT_EQ(+s->Flags, e.flags);
    EXPECT_EQ(+s->SendLimit, e.sendLimit);
    EXPECT_EQ(+s->ReceiveLimit, e.receiveLimit);
    EXPECT_EQ(+s->MinPocet, e.minPocet);
    EXPECT_EQ(+s->NormalWait, e.normalWait);
    EXPECT_EQ(+s->LowWait, e.lowWait);
    // Nothing is filled outside the fields of the summary.
    const auto* raw = reinterpret_cast<const uint8_t*>(s);
    // The ranges are bytes 0 to 316 and 1926 to 2093. If the record's layout changes, the same
    // numbers in the random test have to change with them.
    EXPECT_EQ(Bytes(raw, 317), std::vector<uint8_t>(317, 0));
    EXPECT_EQ(Bytes(raw + 1926, 168), std::vector<uint8_t>(168, 0));
    EXPECT_EQ(+s->Reserved991, 0);
}

// One row of the table. The loop reads files as pairs, an extension followed by the fields of that
// file, and derives the record type from the extension: "gid" for a ".gid", "info" for the other
// two.
struct Case {
    const char* name;
    std::vector<std::string> files;   // {extension, type, fields}... flattened below
    int keepOwnFlags;
    // A nullptr in the table becomes an empty function, which the loop tests before it looks at
    // the summary.
    std::function<void(const ConnectionSummary*)> check;   // empty: no summary
};

// Each TEST_F gets a fresh folder and office, so files of one test cannot turn up in another.
// Within a test, destinations are kept apart by their names.
class ConnectionSummaryMerge : public ::testing::Test {
protected:
    // Must stay declared before office_, which is built from it; destruction runs the other way
    // round, so the office goes before its folder.
    zeqtest::TempDir dir_{"zeq-summary"};
    zeqtest::ConfiguredOffice office_{dir_, OfficeOptions()};
    std::string Gate(const std::string& name) const { return zeqtest::OfficeTree::Linux(office_.tree().gate + name); }
};

TEST_F(ConnectionSummaryMerge, Cases) {
    // The backslash in the "lan" row is escaped twice, once for C++ and once for the field text,
    // so that row's text starts with the same three characters as this one.
    const std::string longLan = "L:\\" + std::string(252, 'R');   // 255 characters
    // The first two rows expect no summary: one has no files at all, the other a ".gin" that
    // depends on a ".gid" which is not there.
    const Case cases[] = {
        {"none", {}, 0, nullptr},
        {"gin-needs-gid", {"gin", GinFields(0, 1)}, 0, nullptr},
        {"gin-with-gid-only", {"gin", GinFields(0, 1), "gid",
          "\"kind\": 1, \"isdn\": [\"5551\", \"\", \"5553\"], \"phones\": [\"111\"], \"retry\": 25, \"reverse\": 1, "
          "\"list_name\": \"SEZ\", \"text\": \"text z gid\""}, 0,
         [](const ConnectionSummary* s) {
             // A ".gin" usable only with a ".gid" takes no part in the merge:
             // the ".gid" gives the kind, and none of the ".gin" values is taken.
             CheckCommon(s, 1, {kAll, kAll, kIsdn.flags, -1, -1, kIsdn.minPocet, kIsdn.normalWait, kIsdn.lowWait});
             EXPECT_STREQ(s->IsdnEntries[0], "5551");
             // An empty number keeps its place: the third number stays in the third entry and does
             // not move up.
             EXPECT_STREQ(s->IsdnEntries[1], "");
             EXPECT_STREQ(s->IsdnEntries[2], "5553");
             EXPECT_STREQ(s->CallEntries, "");   // telephone entries are not for kind 1
             EXPECT_EQ(+s->RetryMinutes, 25);
             EXPECT_EQ(+s->ReverseCharge, 1);
             EXPECT_STREQ(s->ListName, "SEZ");
             EXPECT_STREQ(s->Text, "text z gid");
         }},
        {"gou-only", {"gou", GouFields(0)}, 0,
         [](const ConnectionSummary* s) {
             // Schedules from the file; limits the smaller of the file's and the block's.
             CheckCommon(s, 0, {kGouAnswer, kGouCall, 4, 5000, 900, 21, 22, 23});
         }},
        {"gin-and-gou", {"gin", GinFields(0), "gou", GouFields(0)}, 0,
         [](const ConnectionSummary* s) {
             // Calls only when the remote answers and this office calls; what
             // the remote receives bounds what is sent, and the other way round.
             CheckCommon(s, 0, {kGouAnswer, Both(kGinAnswer, kGouCall), 1, 2000, 900, 21, 22, 23});
         }},
        {"gin-and-gou-own-flags", {"gin", GinFields(0), "gou", GouFields(0)}, 1,
         [](const ConnectionSummary* s) {
             // Same files as the row before, with keepOwnFlags 1. The flags change from the
             // ".gin"'s 1 to the ".gou"'s 4 and nothing else does.
             CheckCommon(s, 0, {kGouAnswer, Both(kGinAnswer, kGouCall), 4, 2000, 900, 21, 22, 23});
         }},
        {"gin-only", {"gin", GinFields(1)}, 0,
         [](const ConnectionSummary* s) {
             // The limits cross over: the ".gin"'s receive limit 2000 becomes the send limit here,
             // and its send limit 6000 the receive limit. Likewise the hours when the remote
             // answers become the hours to call.
             CheckCommon(s, 1, {kAll, kGinAnswer, 1, 2000, 6000, kIsdn.minPocet, kIsdn.normalWait, kIsdn.lowWait});
         }},
        {"gin-only-own-flags", {"gin", GinFields(1)}, 1,
         [](const ConnectionSummary* s) {
             // With no ".gou" to take own flags from, keepOwnFlags 1 falls back to the flags of
             // the parameter block.
             CheckCommon(s, 1, {kAll, kGinAnswer, kIsdn.flags, 2000, 6000, kIsdn.minPocet, kIsdn.normalWait,
                                kIsdn.lowWait});
         }},
        {"gin-only-zero-limit", {"gin", GinFields(0, 0, -1, 0)}, 0,
         [](const ConnectionSummary* s) {
             // 0 is a limit; only a negative one is none.
             EXPECT_EQ(+s->SendLimit, 0);
             // The crossing again, with the ".gin"'s send limit -1 and receive limit 0: the -1
             // arrives here as "no limit", and the 0 must survive as the send limit.
             EXPECT_EQ(+s->ReceiveLimit, -1);
         }},
        {"gin-gid-only-beside-gou", {"gin", GinFields(0, 1), "gou", GouFields(0), "gid", "\"kind\": 0"}, 0,
         [](const ConnectionSummary* s) {
             // The same values as in "gou-only": the ".gid" is present, yet the ".gin" marked
             // gid_only still adds nothing. The file's send limit is 8000, so the 5000 is the
             // block's; 900 is the file's.
             CheckCommon(s, 0, {kGouAnswer, kGouCall, 4, 5000, 900, 21, 22, 23});
         }},
        {"minimal", {"gou", GouFields(4, "\"transit\": \"BRNO\", \"text2\": \"ABCDEFGH\", "
                                         "\"text3\": \"dvacet znaku textu..\"")}, 0,
         [](const ConnectionSummary* s) {
             // Kind 4 has no block of its own: its limits are 0 before the merge.
             CheckCommon(s, 4, {kGouAnswer, kGouCall, 4, 0, 0, 21, 22, 23});
             // Kind 4 divides CallEntries into three texts of 18 bytes, at offsets 0, 18 and 36,
             // in the order transit, text2, text3.
             EXPECT_STREQ(s->CallEntries, "BRNO");
             EXPECT_STREQ(s->CallEntries + 18, "ABCDEFGH");
             // The file holds 20 characters; 17 are kept and the 18th byte is the terminator.
             EXPECT_STREQ(s->CallEntries + 36, "dvacet znaku text");   // cut to its 18 bytes
         }},
        {"tcp", {"gou", GouFields(6), "gid", "\"kind\": 1, \"tcp_host\": \"mail.example.cz\", \"tcp_port\": \"7000\", "
                                              "\"phones\": [\"111\"]"}, 0,
         [](const ConnectionSummary* s) {
             // The ".gou" says 6 and the ".gid" says 1: the ".gou" decides. The host and port
             // still come from the ".gid", while its telephone number is dropped, because for kind
             // 6 the host occupies that space.
             EXPECT_EQ(+s->Kind, 6);
             EXPECT_STREQ(s->CallEntries, "mail.example.cz");
             EXPECT_STREQ(s->CallEntries + kSummaryTcpPortOffset, "7000");
         }},
        {"lan", {"gou", GouFields(3), "gid", "\"kind\": 3, \"lan\": \"" + std::string("L:\\\\") +
                                              std::string(252, 'R') + "\", \"isdn\": [\"5551\"]"}, 0,
         [longLan](const ConnectionSummary* s) {
             // Kind 3 uses the LAN block for the send limit, so the expected value is computed
             // from that block and the file's 8000.
             CheckCommon(s, 3, {kGouAnswer, kGouCall, 4, SmallerLimit(kX25Lan.sendLimit, 8000), 900, 21, 22, 23});
             EXPECT_EQ(std::string(s->CallEntries), longLan);
             // The ".gid" does contain an ISDN number, but kind 3 does not take it over.
             EXPECT_STREQ(s->IsdnEntries[0], "");
         }},
        {"telephone-and-isdn", {"gou", GouFields(5), "gid", "\"phones\": [\"111\", \"\", \"333\"], "
                                                            "\"isdn\": [\"5551\"]"}, 0,
         [](const ConnectionSummary* s) {
             // Kind 5 takes the telephone block, unmerged.
             CheckCommon(s, 5, {kGouAnswer, kGouCall, 4, 5000, 900, 21, 22, 23});
             // Telephone entries are 41 bytes apart, 40 characters and a terminator, so the three
             // start at 0, 41 and 82. As with ISDN, the empty second one keeps its place.
             EXPECT_STREQ(s->CallEntries, "111");
             EXPECT_STREQ(s->CallEntries + 41, "");
             EXPECT_STREQ(s->CallEntries + 82, "333");
             EXPECT_STREQ(s->IsdnEntries[0], "5551");
         }},
        {"lengths-capped", {"gou", GouFields(0), "gid", "\"phones\": [[200, \"" + std::string(40, 'A') +
                                                        "\"]], \"list_name\": [100, \"ABCDEFGH\"], "
                                                        "\"text\": [255, \"" + std::string(80, 'T') + "\"]"}, 0,
         [](const ConnectionSummary* s) {
             // A pair such as [200, "AAA..."] gives a length of its own beside the text. The 200
             // exceeds the 40 characters an entry can hold, so the copy has to stop at 40 and
             // leave the next entry, at 41, empty.
             EXPECT_EQ(std::string(s->CallEntries), std::string(40, 'A'));
             EXPECT_STREQ(s->CallEntries + 41, "");
             EXPECT_STREQ(s->ListName, "ABCDEFGH");
             EXPECT_EQ(std::string(s->Text), std::string(80, 'T'));
             EXPECT_EQ(+s->Kind, 0);
         }},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new destination name for each row, ofc0, ofc1 and so on, keeps the files of earlier
        // rows out of the merge.
        std::string office = "ofc" + std::to_string(n++);
        std::vector<std::string> specs;
        for (size_t i = 0; i + 1 < k.files.size(); i += 2)
            specs.push_back(FileSpec(Gate(office + "." + k.files[i]), k.files[i] == "gid" ? "gid" : "info",
                                     k.files[i + 1]));
        // The "none" row has nothing to write, so the Python writer is not started for it.
        if (!specs.empty()) WriteWithPython(specs);
        Owned<ConnectionSummary> s(BuildConnectionSummary(office.c_str(), k.keepOwnFlags));
        if (!k.check) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        // A fatal check, since the row's function dereferences the pointer; it ends the whole
        // test, so later rows do not run.
        ASSERT_TRUE(s);
        k.check(s.get());
    }
}

TEST_F(ConnectionSummaryMerge, DamagedFilesCountAsMissing) {
    // A cut ".gou" beside a good ".gin": the summary is made from the ".gin".
    WriteWithPython({FileSpec(Gate("cut.gin"), "info", GinFields(1)),
                     FileSpec(Gate("cut.gou"), "info", GouFields(0), "\"truncate\": 1000"),
                     FileSpec(Gate("cut.gid"), "gid", "\"kind\": 0", "\"truncate\": 600")});
    // The damaged ".gou" and ".gid" both say kind 0 and the ".gin" says 1. Kind 1, kAll and the
    // crossed limits together show that neither damaged file contributed.
    Owned<ConnectionSummary> s(BuildConnectionSummary("cut", 0));
    ASSERT_TRUE(s);
    CheckCommon(s.get(), 1, {kAll, kGinAnswer, 1, 2000, 6000, kIsdn.minPocet, kIsdn.normalWait, kIsdn.lowWait});
    // Both cut: no summary.
    WriteWithPython({FileSpec(Gate("cut2.gin"), "info", GinFields(1), "\"truncate\": 0"),
                     FileSpec(Gate("cut2.gou"), "info", GouFields(0), "\"truncate\": 1638")});
    EXPECT_EQ(BuildConnectionSummary("cut2", 0), nullptr);
    // Names that would leave the gateway folder find nothing.
    WriteWithPython({FileSpec(zeqtest::OfficeTree::Linux(office_.home() + "up.gou"), "info", GouFields(0))});
    // "up.gou" is written uncut, so the missing summary is due to the name and not to the file.
    // Both separators are tried.
    EXPECT_EQ(BuildConnectionSummary("..\\up", 0), nullptr);
    EXPECT_EQ(BuildConnectionSummary("../up", 0), nullptr);
}

TEST_F(ConnectionSummaryMerge, TcpBlockComesFromTheTcpLinkFile) {
    // "mzeq.tcp" of the home folder gives the block of kind 6 (without a
    // ".gou" its limits are not used).
    std::vector<uint8_t> tcp(3071, 0);
    ServiceBlock b{};
    // The limits 777 and 888 must not show up in the result, while the flags 0x0040 and the waits
    // 4, 5 and 6 must.
    FillBlock(b, {31, 32, 0x0040, 777, 888, 4, 5, 6});
    std::memcpy(tcp.data(), &b, sizeof b);
    zeqtest::WriteBytes(zeqtest::OfficeTree::Linux(office_.home() + "mzeq.tcp"), tcp);
    WriteWithPython({FileSpec(Gate("net.gin"), "info", GinFields(6))});
    Owned<ConnectionSummary> s(BuildConnectionSummary("net", 1));
    ASSERT_TRUE(s);
    // Flags 0x0040 come from the block because keepOwnFlags is 1 and there is no ".gou"; the
    // limits 2000 and 6000 are the ".gin"'s, crossed.
    CheckCommon(s.get(), 6, {kAll, kGinAnswer, 0x0040, 2000, 6000, 4, 5, 6});
}

}  // namespace

namespace {

using namespace conninfotest;

// Records of random bytes (length bytes beyond their fields, any kind, any
// flag): every summary made from them holds texts that end inside their
// fields, and nothing is read or written out of bounds.
TEST_F(ConnectionSummaryMerge, RandomRecordsGiveBoundedTexts) {
    // A fixed seed makes each run produce the same records, so a failing round can be repeated.
    // Adding or removing a call of next changes all the bytes that follow.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
        // steps.
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> gin(kConnectionInfoSize), gou(kConnectionInfoSize), gid(kGidRecordSize);
        for (auto* v : {&gin, &gou, &gid})
            for (uint8_t& b : *v) b = next();
        // Kinds that select each branch of the merge, and a usable ".gin" now and then.
        gou[76] = static_cast<uint8_t>(round % 8), gou[77] = 0;
        // The second byte is cleared so that the kind stays the small number in the first. The
        // remainders 8 and 7 differ, so the two files mostly disagree about the kind.
        gid[270] = static_cast<uint8_t>(round % 7), gid[271] = 0;
        if (round % 3 == 0) gin[0] = 0;
        std::string office = "rnd" + std::to_string(round);
        // The remainders vary which files exist: rounds 1, 5, 9 have no ".gin", rounds 2, 6, 10 no
        // ".gou", and each fifth round, starting with 0, no ".gid".
        if (round % 4 != 1) zeqtest::WriteBytes(Gate(office + ".gin"), gin);
        if (round % 4 != 2) zeqtest::WriteBytes(Gate(office + ".gou"), gou);
        if (round % 5 != 0) zeqtest::WriteBytes(Gate(office + ".gid"), gid);
        for (int keep : {0, 1}) {
            Owned<ConnectionSummary> s(BuildConnectionSummary(office.c_str(), keep));
            // No summary is a valid result for random files; the test is about those that are
            // made.
            if (!s) continue;
            // strnlen returns the full size when it finds no terminator, so "less than" means that
            // the text ends inside its field.
            EXPECT_LT(strnlen(s->ListName, sizeof s->ListName), sizeof s->ListName);
            EXPECT_LT(strnlen(s->Text, sizeof s->Text), sizeof s->Text);
            for (const auto& e : s->IsdnEntries) EXPECT_LT(strnlen(e, sizeof e), sizeof e);
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(s.get());
            EXPECT_EQ(Bytes(raw, 317), std::vector<uint8_t>(317, 0));
            EXPECT_EQ(Bytes(raw + 1926, 168), std::vector<uint8_t>(168, 0));
            const char* e = s->CallEntries;
            // CallEntries has a different layout for each kind, so the bounds to check depend on
            // the kind the merge chose.
            switch (s->Kind) {
            case 0:
            case 5:
                for (size_t i = 0; i < kConnectionEntries; ++i)
                    EXPECT_LT(strnlen(e + i * 41, 41), 41u);
                break;
            case 3:
                EXPECT_LT(strnlen(e, kSummaryLanEntrySize), kSummaryLanEntrySize);
                break;
            case 4:
                for (size_t i = 0; i < 3; ++i) EXPECT_LT(strnlen(e + i * 18, 18), 18u);
                break;
            case 6:
                EXPECT_LT(strnlen(e, kSummaryTcpHostSize), kSummaryTcpHostSize);
                EXPECT_LT(strnlen(e + kSummaryTcpPortOffset, kSummaryTcpPortSize), kSummaryTcpPortSize);
                break;
            default:
                break;
            }
        }
    }
}

}  // namespace

namespace {

using namespace conninfotest;

// The builder's destination files, as other parts' tests use them.
TEST_F(ConnectionSummaryMerge, DestinationFilesOfTheOfficeBuilder) {
    zeqtest::DestinationFiles d;
    d.name = "Jihlava";
    d.kind = 6;
    d.gid = true;
    d.tcpHost = "127.0.0.1";
    d.tcpPort = "7000";
    d.listName = "SEZ";
    d.ginFlags = 0x0002;
    d.gouFlags = 0x0004;
    d.ginReceiveLimit = 100;
    d.gouSendLimit = 50;
    d.gouCall = Pattern(3);
    zeqtest::WriteDestinationFiles(office_.tree(), d);
    // The files were written for "Jihlava"; asking in capitals must find them too.
    Owned<ConnectionSummary> s(BuildConnectionSummary("JIHLAVA", 0));
    ASSERT_TRUE(s);
    EXPECT_EQ(+s->Kind, 6);
    EXPECT_STREQ(s->CallEntries, "127.0.0.1");
    EXPECT_STREQ(s->CallEntries + kSummaryTcpPortOffset, "7000");
    EXPECT_STREQ(s->ListName, "SEZ");
    EXPECT_EQ(+s->Flags, 0x0002);
    // The smaller of the 100 the remote receives and the 50 this office sends. The flags above are
    // the ".gin"'s 0x0002, since keepOwnFlags is 0.
    EXPECT_EQ(+s->SendLimit, 50);
    EXPECT_EQ(Bytes(s->CallSchedule, kWeekScheduleSize), Pattern(3));
}

}  // namespace

// The Velmora service's node points of a directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

// Turns a counted string into std::string: s[0] is the length and the text starts at s + 1.
std::string Text(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

TEST(NodePoints, NodesWithTheirNumbersInOrderAndFieldsCut) {
    zeqtest::TempDir dir("zeq-trv");
    auto d = zeqtest::ShortString(dir.path());
    Kalvex32TrilvoNode* list = reinterpret_cast<Kalvex32TrilvoNode*>(1);
    EXPECT_EQ(ReadTrilvoConnectData(d.data(), &list), KALVEX32_NO_CONFIG);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(NabizetSpojeniPresTrilvo(d.data()), 0);
    // Each line tests one rule. The empty number between the commas is dropped, the lines without
    // a separator or without a name give no node, 90 letters are cut to 80 and 50 digits to 40,
    // and "Brno=" stays as a node without numbers. The lines end in CRLF as well as in a bare LF.
    zeqtest::WriteText(dir.file("mzeq.trv"), "Praha=1,,2\r\nno separator\r\n=3\r\n" + std::string(90, 'N') + "=" +
                                                 std::string(50, '9') + "\nBrno=\n");
    ASSERT_EQ(ReadTrilvoConnectData(d.data(), &list), 0);
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> numbers;
    for (const Kalvex32TrilvoNode* n = list; n; n = n->next) {
        names.push_back(Text(n->name));
        numbers.emplace_back();
        for (const Kalvex32TrilvoNumber* k = n->numbers; k; k = k->next) numbers.back().push_back(Text(k->number));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Praha", std::string(80, 'N'), "Brno"}));
    EXPECT_EQ(numbers[0], (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(numbers[1], (std::vector<std::string>{std::string(40, '9')}));
    EXPECT_TRUE(numbers[2].empty());
    DisposeTrilvoNodeInfoList(list);
    EXPECT_EQ(NabizetSpojeniPresTrilvo(d.data()), 1);
    // A file that is there but yields no node counts the same as the missing file at the start: 0.
    zeqtest::WriteText(dir.file("mzeq.trv"), "no nodes\r\n");
    EXPECT_EQ(NabizetSpojeniPresTrilvo(d.data()), 0);
}

}  // namespace

// Message lists of the signed-in directory: 0, 1 and many nodes in file
// order, requests queued and removed, files of a wrong size refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kalvex32/kalvex32.h"
#include "tests/fixtures/testfix.h"

namespace {

// Counts the nodes up to the null next pointer, so a null list gives 0.
size_t Length(const Kalvex32MessageNode* p) {
    size_t n = 0;
    for (; p; p = p->next) ++n;
    return n;
}

TEST(MessageList, ListsFollowTheFilesAndTheQueueTakesRequests) {
    zeqtest::TempDir dir("zeq-msglist");
    setenv("ZEQ_KALVEX32_STATE", dir.file("k32").c_str(), 1);
    // Signs out whatever an earlier test in this process left behind. The first GetMessageList
    // below has to find nobody signed in.
    DoneMailZeq();
    zeqtest::Run({"mkdir", "-p", dir.file("po")});
    zeqtest::WriteText(dir.file("po/MZEQ.EMI"), "Type=RM\r\nLoggedUser=R,00000001\r\n");
    // A junk address that is not null, so the null check shows that the failing call itself clears
    // the pointer.
    Kalvex32MessageNode* list = reinterpret_cast<Kalvex32MessageNode*>(8);
    EXPECT_EQ(GetMessageList(&list), KALVEX32_NOT_SIGNED_IN);
    EXPECT_EQ(list, nullptr);
    // The directory goes in as a length byte followed by its characters, so the path must not
    // exceed 255 bytes.
    std::string d(1, static_cast<char>(dir.file("po").size()));
    d += dir.file("po");
    ASSERT_EQ(InitMailZeqLoggedUser(reinterpret_cast<const uint8_t*>(d.data())), 0);

    EXPECT_EQ(GetMessageList(&list), 0);  // no file: no nodes
    EXPECT_EQ(list, nullptr);
    for (size_t count : {1u, 3u}) {
        std::vector<uint8_t> data(count * KALVEX32_MESSAGE_RECORD_SIZE);
        // Byte 5 of each record gets its own mark (A0, A1, A2), so records out of order or read at
        // a wrong offset would show.
        for (size_t i = 0; i < count; ++i) data[i * KALVEX32_MESSAGE_RECORD_SIZE + 5] = static_cast<uint8_t>(0xA0 + i);
        zeqtest::WriteBytes(dir.file("po/mzeqlist.dat"), data);
        ASSERT_EQ(GetMessageList(&list), 0);
        ASSERT_EQ(Length(list), count);
        size_t i = 0;
        for (auto* p = list; p; p = p->next, ++i) {
            EXPECT_EQ(p->record[5], 0xA0 + i);
            EXPECT_EQ(p->head[0], i);
        }
        DisposeMessageList(list);
    }
    // One byte more than a whole record, so the size is no multiple of the record size.
    zeqtest::WriteBytes(dir.file("po/mzeqlist.dat"), std::vector<uint8_t>(KALVEX32_MESSAGE_RECORD_SIZE + 1));
    EXPECT_EQ(GetMessageList(&list), KALVEX32_BAD_LIST_FILE);
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(SendGBATFromRMMessageList(0x0103, 0, reinterpret_cast<const uint8_t*>("\0"), 0x11112222, 0xEF9FBF7D, 1),
              0);
    ASSERT_EQ(SendGBATFromRMMessageList(0x0001, 0, reinterpret_cast<const uint8_t*>("\0"), 1, 2, 1), 0);
    ASSERT_EQ(GetMessageListInQueue(0, 0, &list), 0);
    ASSERT_EQ(Length(list), 2u);
    // The arguments lie little-endian one after another: 0x0103 as 03 01, 0x11112222 as 22 22 11
    // 11, 0xEF9FBF7D as 7D BF 9F EF and the last argument 1 as 01 00.
    const uint8_t want[] = {0x03, 0x01, 0x22, 0x22, 0x11, 0x11, 0x7D, 0xBF, 0x9F, 0xEF, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(list->record, want, sizeof want), 0);
    // The request to delete is named by its record bytes. The fetched list is still readable after
    // the deletion, which lets the second call ask for the same record again.
    EXPECT_EQ(DeleteMessageInQueX(0, list->record), 0);
    EXPECT_EQ(DeleteMessageInQueX(0, list->record), KALVEX32_BAD_ARGUMENT);  // gone already
    DisposeMessageList(list);
    ASSERT_EQ(GetMessageListInQueue(0, 0, &list), 0);
    ASSERT_EQ(Length(list), 1u);
    EXPECT_EQ(list->record[0], 0x01);
    DisposeMessageList(list);
    DoneMailZeq();
    unsetenv("ZEQ_KALVEX32_STATE");
}

}  // namespace

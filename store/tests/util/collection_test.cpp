/*
 * Exercises the growable pointer collection: its default callbacks, inserting, removing,
 * searching, resizing and error reports. The collection calls plain function pointers for errors
 * and for freeing items, so the tests record those calls in globals that SetUp clears. Most of the
 * work is in one table whose steps run in order on a single collection, each starting from the
 * state the previous one left. Tests that keep the default callbacks need heap strings as items,
 * while the others use addresses inside the fixture.
 */
#include "store/util/collection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/util/log.h"

namespace {

std::vector<std::string> g_lines;
void Hook(const char* line) { g_lines.push_back(line); }

std::vector<std::pair<int, int>> g_errors;
void RecordError(int32_t code, int32_t index) { g_errors.emplace_back(code, index); }
std::vector<void*> g_freed;
// Only notes the pointer. The recorded items are addresses inside the fixture and must not reach a
// real free.
void RecordFree(void* item) { g_freed.push_back(item); }

class CollectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        g_errors.clear();
        g_freed.clear();
        DisplayHook = Hook;
        LogSink = NullLogSink;
        DebugMask = 0;   // the default error line is written whatever the mask
    }
    void TearDown() override {
        DisplayHook = nullptr;
        LogSink = nullptr;
    }
    // A collection whose items are the addresses of tags_[i].
    Collection* Recording(int32_t capacity, int32_t grow) {
        // The callbacks are replaced after creation, so from here on errors and freed items land
        // in the global lists.
        Collection* c = NewColl(capacity, grow);
        c->error = RecordError;
        c->freeItem = RecordFree;
        return c;
    }
    void* Item(int i) { return &tags_[i]; }
    std::vector<void*> Items(Collection* c) { return std::vector<void*>(c->items, c->items + c->count); }
    // Only the addresses matter; the values stay 0 and are not read.
    int tags_[16] = {};
};

TEST_F(CollectionTest, NewCollSetsDefaults) {
    Collection* c = NewColl(0, 10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->items, nullptr);
    EXPECT_EQ(c->capacity, 0);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->growStep, 10);
    EXPECT_EQ(c->error, CollDefaultError);
    EXPECT_EQ(c->freeItem, CollDefaultFreeItem);
    EXPECT_EQ(c->destroy, CollFree);
    EXPECT_EQ(c->find, CollIndexOf);
    EXPECT_EQ(c->insert, CollAppend);
    EXPECT_EQ(c->compare, nullptr);
    // A heap copy, because the default callback really frees the item when the collection is
    // destroyed.
    char* text = DupString("polozka");
    EXPECT_EQ(c->insert(c, text), 0);
    EXPECT_EQ(c->capacity, 10);   // the first insert grows by the step
    EXPECT_EQ(c->find(c, text), 0);
    c->destroy(c);                // frees the string too (leak check)
}

TEST_F(CollectionTest, OperationsTable) {
    enum Op { Insert, Append, Remove, At, FreeAt, SetLimit, IndexOf };
    // One operation with the whole state expected after it. The rows depend on each other, so
    // adding or moving one changes what the later rows must expect. Tag 9 is never inserted and
    // serves as the item that is not found.
    struct Step {
        Op op;
        int index;      // index, or limit for SetLimit
        int item;       // tag number, -1 none
        int result;     // result code, or item tag for At (-1 = null)
        std::vector<int> after;
        int capacity;
        std::vector<std::pair<int, int>> errors;
        std::vector<int> freed;
    } steps[] = {
        {Append, 0, 0, 0, {0}, 2, {}, {}},
        {Append, 0, 1, 0, {0, 1}, 2, {}, {}},
        {Insert, 0, 2, 0, {2, 0, 1}, 5, {}, {}},          // full: grows by 3
        {Insert, 3, 3, 0, {2, 0, 1, 3}, 5, {}, {}},       // at count = append
        {Insert, 5, 4, -1, {2, 0, 1, 3}, 5, {{-1, 5}}, {}},
        {Insert, -1, 4, -1, {2, 0, 1, 3}, 5, {{-1, -1}}, {}},
        {Insert, 2, 4, 0, {2, 0, 4, 1, 3}, 5, {}, {}},
        {At, 2, -1, 4, {2, 0, 4, 1, 3}, 5, {}, {}},
        {At, -1, -1, -1, {2, 0, 4, 1, 3}, 5, {{-1, -1}}, {}},
        {At, 5, -1, -1, {2, 0, 4, 1, 3}, 5, {{-1, 5}}, {}},
        {IndexOf, 0, 1, 3, {2, 0, 4, 1, 3}, 5, {}, {}},
        {IndexOf, 0, 9, -1, {2, 0, 4, 1, 3}, 5, {}, {}},
        {Remove, 0, -1, 0, {0, 4, 1, 3}, 5, {}, {}},
        {Remove, 4, -1, 1, {0, 4, 1, 3}, 5, {{-1, 4}}, {}},
        {FreeAt, 1, -1, 0, {0, 1, 3}, 5, {}, {4}},
        {FreeAt, 7, -1, 0, {0, 1, 3}, 5, {{-1, 7}, {-1, 7}}, {}},   // reported twice, nothing freed
        {SetLimit, 0, -1, 0, {0, 1, 3}, 3, {}, {}},       // never below the count
        {SetLimit, 8, -1, 0, {0, 1, 3}, 8, {}, {}},
    };
    // Room for 2 items and a step of 3, so the third insert must grow the array to 5.
    Collection* c = Recording(2, 3);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        g_errors.clear();
        g_freed.clear();
        // Stays 0 for FreeAt, whose rows therefore expect 0 even when the index is bad.
        int result = 0;
        switch (s.op) {
        case Insert: result = CollInsertAt(c, s.index, Item(s.item)); break;
        case Append: result = CollAppend(c, Item(s.item)); break;
        // Takes the item out without freeing it. A bad index gives 1 here, where CollInsertAt
        // gives -1.
        case Remove: result = CollRemoveAt(c, s.index); break;
        case At: {
            void* p = CollAt(c, s.index);
            // The distance from the start of the array turns the pointer back into its tag number.
            result = p ? static_cast<int>(static_cast<int*>(p) - tags_) : -1;
            break;
        }
        case FreeAt: CollFreeAt(c, s.index); break;
        case SetLimit: result = CollSetLimit(c, s.index); break;
        case IndexOf: result = CollIndexOf(c, Item(s.item)); break;
        }
        EXPECT_EQ(result, s.result);
        std::vector<void*> expected;
        for (int t : s.after) expected.push_back(Item(t));
        EXPECT_EQ(Items(c), expected);
        EXPECT_EQ(c->capacity, s.capacity);
        EXPECT_EQ(g_errors, s.errors);
        std::vector<void*> freed;
        for (int t : s.freed) freed.push_back(Item(t));
        EXPECT_EQ(g_freed, freed);
    }
    // Forgets what the last step recorded, so the list below shows only what CollFreeAll frees, in
    // index order.
    g_freed.clear();
    CollFreeAll(c);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->capacity, 8);   // the array stays
    EXPECT_EQ(g_freed, (std::vector<void*>{Item(0), Item(1), Item(3)}));
    CollFree(c);
}

TEST_F(CollectionTest, GrowStepZeroOnAFullArray) {
    Collection* c = Recording(1, 0);
    EXPECT_EQ(CollAppend(c, Item(0)), 0);
    // A full array that may not grow gives its own code, -2, and the report names the index asked
    // for. The collection stays as it was.
    EXPECT_EQ(CollInsertAt(c, 0, Item(1)), -2);
    EXPECT_EQ(g_errors, (std::vector<std::pair<int, int>>{{-2, 0}}));
    EXPECT_EQ(Items(c), std::vector<void*>{Item(0)});
    EXPECT_EQ(c->capacity, 1);
    CollFree(c);
}

TEST_F(CollectionTest, EmptyCollectionLimitFreesTheArray) {
    Collection* c = Recording(4, 4);
    // A capacity above 0 allocates the array at once, unlike NewColl(0, 10) above.
    ASSERT_NE(c->items, nullptr);
    EXPECT_EQ(CollSetLimit(c, 0), 0);
    EXPECT_EQ(c->items, nullptr);
    EXPECT_EQ(c->capacity, 0);
    // The collection stays usable without an array: the next insert allocates one of growStep
    // slots.
    EXPECT_EQ(CollAppend(c, Item(0)), 0);
    EXPECT_EQ(c->capacity, 4);
    CollFree(c);
    // CollFree also hands the items still held to freeItem. The list can be read afterwards
    // because it holds addresses from the fixture, not from the collection.
    EXPECT_EQ(g_freed, std::vector<void*>{Item(0)});
}

TEST_F(CollectionTest, DefaultErrorWritesTheLogLine) {
    Collection* c = NewColl(0, 1);
    EXPECT_EQ(CollAt(c, -1), nullptr);
    // The collection is empty, so index 3 lies past the end and is refused.
    EXPECT_EQ(CollInsertAt(c, 3, nullptr), -1);
    // Each number is right-aligned in six columns.
    EXPECT_EQ(g_lines, (std::vector<std::string>{"Co Error:    -1    -1\n", "Co Error:    -1     3\n"}));
    CollFreeAt(c, 0);   // bad index with the default slots: two lines, no crash
    EXPECT_EQ(g_lines.size(), 4u);
    CollFree(c);
}

TEST_F(CollectionTest, ManyItemsKeepTheirOrder) {
    Collection* c = NewColl(0, 7);
    std::vector<char*> mine;
    for (int i = 0; i < 1000; ++i) {
        char* s = DupString(std::to_string(i).c_str());
        // Keeps just the pointer for the comparison below. The collection owns the string, and
        // CollFree releases it.
        mine.push_back(s);
        ASSERT_EQ(CollAppend(c, s), 0);
    }
    EXPECT_EQ(c->count, 1000);
    // 142 steps would give 994 slots, too few for 1000 items.
    EXPECT_EQ(c->capacity, 1001);   // 143 steps of 7
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(CollAt(c, i), mine[i]);
    EXPECT_EQ(CollIndexOf(c, mine[999]), 999);
    CollFree(c);
}

}  // namespace

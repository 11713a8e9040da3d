// The ring behind the packet and frame queues: entries leave in the order
// they came, one put back in front comes out next, and growing a ring whose
// entries wrap past its end keeps that order.
#include <gtest/gtest.h>

#include <vector>

#include "base/ring.h"

namespace {

struct Item {
    int value;
};

std::vector<int> drain(PtrRing<Item>& ring) {
    std::vector<int> out;
    while (!ring.empty()) out.push_back(ring.pop_front()->value);
    return out;
}

TEST(PtrRing, GivesEntriesInOrderAcrossItsEndAndThroughGrowing) {
    std::vector<Item> items(40);
    for (int i = 0; i < 40; ++i) items[i].value = i;
    PtrRing<Item> ring{};
    // Wrap the head round the first 8 places: push 6, take 5, push 6 more.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(ring.push_back(&items[i]));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ring.pop_front()->value, i);
    for (int i = 6; i < 12; ++i) ASSERT_TRUE(ring.push_back(&items[i]));
    EXPECT_EQ(ring.cap, 8);
    EXPECT_EQ(ring.front()->value, 5);
    EXPECT_EQ(ring.back()->value, 11);
    // Full while wrapped: the next entries make it grow.
    for (int i = 12; i < 40; ++i) ASSERT_TRUE(ring.push_back(&items[i]));
    EXPECT_EQ(ring.cap, 64);
    ASSERT_EQ(ring.count, 35);
    for (int i = 0; i < ring.count; ++i) EXPECT_EQ(ring.at(i)->value, 5 + i);
    std::vector<int> want;
    for (int i = 5; i < 40; ++i) want.push_back(i);
    EXPECT_EQ(drain(ring), want);
    ring.release([](Item**) {});
    EXPECT_EQ(ring.items, nullptr);
    EXPECT_EQ(ring.cap, 0);
}

TEST(PtrRing, PutsAnEntryBackInFrontOfTheOldest) {
    std::vector<Item> items(10);
    for (int i = 0; i < 10; ++i) items[i].value = i;
    PtrRing<Item> ring{};
    for (int i = 1; i < 9; ++i) ASSERT_TRUE(ring.push_back(&items[i]));  // full at 8
    ASSERT_TRUE(ring.push_front(&items[0]));                             // grows past it
    ASSERT_TRUE(ring.push_back(&items[9]));
    EXPECT_EQ(drain(ring), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_TRUE(ring.push_front(&items[3]));  // into an empty ring whose head is not at 0
    EXPECT_EQ(ring.front()->value, 3);
    int freed = 0;
    ring.clear([&freed](Item** item) {
        ++freed;
        *item = nullptr;
    });
    EXPECT_EQ(freed, 1);
    EXPECT_TRUE(ring.empty());
    EXPECT_NE(ring.items, nullptr) << "clear keeps the memory for the next entries";
    ring.release([](Item**) {});
}

}  // namespace

// Custom-shadow colours and dynamic-shadow styles of patch pairs: colour
// merging, growth, cursor look-ups, and lists that do not depend on the
// order in which threads delivered their pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "radtest.h"

namespace {

struct ShadowColours : testing::Test {
    void SetUp() override
    {
        radtest::ResetSettings();
        FreeTransparencyArrays();
        FreeStyleArrays();
    }
    void TearDown() override
    {
        FreeTransparencyArrays();
        FreeStyleArrays();
    }
};

std::vector<float> Colour(uint32_t p1, uint32_t p2, uint32_t& cursor)
{
    float c[3];
    GetTransparency(p1, p2, c, cursor);
    return {c[0], c[1], c[2]};
}

TEST_F(ShadowColours, PairsFoundInBothOrdersAndCursorMovesForwardOnly)
{
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    const float red[3] = {1.0f, 0.2f, 0.2f};
    AddTransparencyToRawArray(5, 9, grey);
    AddTransparencyToRawArray(2, 5, red);
    kztest::Capture([] { CreateFinalTransparencyArrays("custom shadow array"); });
    EXPECT_EQ(ShadowSortedCount(), 4u);  // (2,5) (5,2) (5,9) (9,5)

    const std::vector<float> white = {1, 1, 1}, g = {0.5f, 0.5f, 0.5f}, r = {1.0f, 0.2f, 0.2f};
    struct Ask {
        uint32_t p1, p2;
        std::vector<float> colour;
        uint32_t cursor_after;
    };
    uint32_t cursor = 0;
    const Ask walk[] = {
        {0, 1, white, 0},  // before every entry: cursor stays on the first
        {2, 5, r, 1},
        {5, 2, r, 2},
        {5, 3, white, 2},  // between entries: stops on the next one
        {5, 9, g, 3},
        {2, 5, white, 3},  // below the cursor: default, no move back
        {9, 5, g, 4},
        {9, 6, white, 4},  // cursor at the count: default at once
    };
    for (const Ask& a : walk) {
        EXPECT_EQ(Colour(a.p1, a.p2, cursor), a.colour) << a.p1 << "," << a.p2;
        EXPECT_EQ(cursor, a.cursor_after) << a.p1 << "," << a.p2;
    }
    uint32_t fresh = 0;
    EXPECT_EQ(Colour(9, 5, fresh), g);  // a new cursor finds pairs far ahead
}

TEST_F(ShadowColours, NearColoursShareOneEntry)
{
    const float colours[][3] = {
        {0.5f, 0.5f, 0.5f}, {0.503f, 0.5f, 0.499f}, {0.505f, 0.5f, 0.5f}, {0.998f, 1.0f, 1.0f},
    };
    for (uint32_t i = 0; i < 4; i++)
        AddTransparencyToRawArray(i, 10 + i, colours[i]);
    // White (entry 0), 0.5 grey shared by the first two, 0.505 on its own;
    // the near-white colour merges into entry 0.
    EXPECT_EQ(ShadowColourCount(), 3u);
    kztest::Capture([] { CreateFinalTransparencyArrays("custom shadow array"); });
    uint32_t cursor = 0;
    EXPECT_EQ(Colour(1, 11, cursor), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(Colour(2, 12, cursor), (std::vector<float>{0.505f, 0.5f, 0.5f}));
    EXPECT_EQ(Colour(3, 13, cursor), (std::vector<float>{1, 1, 1}));
}

TEST_F(ShadowColours, GrowthAndItsLimit)
{
    EXPECT_EQ(GrowShadowRoom(0, "x"), 64u);
    EXPECT_EQ(GrowShadowRoom(64, "x"), 90u);
    EXPECT_EQ(GrowShadowRoom(1000, "x"), 1410u);
}

TEST_F(ShadowColours, GrowthLimitEndsTheRun)
{
    std::string out = kztest::ExpectExit(
        [] { GrowShadowRoom(1523160000u, "AddStyleToStyleArray: array size exceeded INT_MAX"); });
    EXPECT_NE(out.find("AddStyleToStyleArray: array size exceeded INT_MAX"), std::string::npos) << out;
    for (int i = 0; i < 65; i++)
        AddStyleToStyleArray(1, 2 + i, 3);
    EXPECT_EQ(ShadowStyleRoom(), 90u);
    AddStyleToStyleArray(1, 100, -1);
    EXPECT_EQ(ShadowStyleCount(), 65u);
}

// Pairs of many work items whose colours chain within the merging
// tolerance: the first of 0.500, 0.503, 0.506 to arrive decides the
// entries. Items produced on 8 threads and merged in item order give what
// one thread gives.
TEST_F(ShadowColours, BatchesMergedInItemOrderMatchOneThread)
{
    const int items = 200;
    auto pairsOf = [](int item) {
        transparencybatch_t batch;
        for (int k = 0; k < 3; k++) {
            float v = 0.5f + 0.003f * (float)((item * 7 + k) % 3);
            batch.push_back({(uint32_t)(item * 4 + k), (uint32_t)(item * 4 + k + 1000), {v, v, v}});
        }
        return batch;
    };
    auto lookups = [&] {
        std::vector<float> all;
        uint32_t cursor = 0;
        for (int item = 0; item < items; item++)
            for (int k = 0; k < 3; k++) {
                std::vector<float> c = Colour((uint32_t)(item * 4 + k), (uint32_t)(item * 4 + k + 1000), cursor);
                all.insert(all.end(), c.begin(), c.end());
            }
        return all;
    };

    for (int item = 0; item < items; item++)
        MergeTransparencyBatch(pairsOf(item));
    unsigned single_colours = ShadowColourCount();
    kztest::Capture([] { CreateFinalTransparencyArrays("custom shadow array"); });
    std::vector<float> single = lookups();
    FreeTransparencyArrays();

    g_numthreads = 8;
    std::vector<transparencybatch_t> batches(items);
    kztest::Capture([&] {
        RunThreadsOnIndividual(items, false, [&](int item) { batches[item] = pairsOf(item); });
    });
    for (const transparencybatch_t& b : batches)
        MergeTransparencyBatch(b);
    EXPECT_EQ(ShadowColourCount(), single_colours);
    kztest::Capture([] { CreateFinalTransparencyArrays("custom shadow array"); });
    EXPECT_EQ(lookups(), single);
}

TEST_F(ShadowColours, StylesInShuffledOrderGiveTheSameList)
{
    std::vector<style_pair_t> pairs;
    for (uint32_t p = 0; p < 50; p++)
        pairs.push_back({p % 7, 100 + p, (int)(p % 5) + 32});
    auto lookups = [&] {
        std::vector<int> all;
        uint32_t cursor = 0;
        for (uint32_t p1 = 0; p1 < 7; p1++)
            for (uint32_t p2 = 99; p2 < 151; p2++) {
                int s;
                GetStyle(p1, p2, s, cursor);
                all.push_back(s);
            }
        return all;
    };
    std::vector<int> first;
    std::mt19937 shuffle(7);
    for (int round = 0; round < 3; round++) {
        FreeStyleArrays();
        std::shuffle(pairs.begin(), pairs.end(), shuffle);
        for (const style_pair_t& s : pairs)
            AddStyleToStyleArray(s.p1, s.p2, s.style);
        std::string out = kztest::Capture([] { CreateFinalStyleArrays("dynamic shadow array"); });
        EXPECT_NE(out.find("dynamic shadow array"), std::string::npos);
        std::vector<int> got = lookups();
        if (round == 0) {
            first = got;
            EXPECT_EQ(std::count(got.begin(), got.end(), -1), 7 * 52 - 50);
        } else {
            EXPECT_EQ(got, first);
        }
    }
}

}  // namespace

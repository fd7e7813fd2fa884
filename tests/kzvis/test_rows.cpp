#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "runcapture.h"
#include "testutil.h"
#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

// Three cells in a row, each covering the given numbers of visible leaves,
// joined by full windows; a closed fourth cell.
std::string ThreeCells(std::vector<int> counts)
{
    return PortalText(4, {{0, 1, 0, 64, 0, 64, 0, 64}, {1, 2, 0, 128, 0, 64, 0, 64}}, counts);
}

// A drawing tree of one node splitting x at 64: leaf 1 below, leaf 2 above.
void OneNodeTree()
{
    g_numplanes = 1;
    g_dplanes[0] = dplane_t{{1, 0, 0}, 64, 0};
    g_numnodes = 1;
    g_dnodes[0] = bspnode_t{0, {-3, -2}, {0, 0, 0}, {0, 0, 0}, 0, 0};
}

void SetEntities(const std::string& text)
{
    FreeEntities();
    memcpy(g_dentdata, text.c_str(), text.size() + 1);
    g_entdatasize = (int)text.size() + 1;
    testing::internal::CaptureStdout();
    ParseEntities();
    testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(VisRows, PortalLeafRowsCoverAllTheirLeaves)
{
    // Portal leaf 1 covers visible leaves 2, 3 and 4 (level leaves 3-5).
    SetLevel(7);
    RunVis(ThreeCells({2, 3, 1, 1}), kNormal);
    EXPECT_EQ(g_dleafs[3].visofs, g_dleafs[4].visofs);
    EXPECT_EQ(g_dleafs[4].visofs, g_dleafs[5].visofs);
    EXPECT_EQ(g_dleafs[1].visofs, g_dleafs[2].visofs);
    EXPECT_NE(g_dleafs[1].visofs, g_dleafs[3].visofs);
    using R = std::vector<bool>;
    EXPECT_EQ(Row(0), (R{true, true, true, true, true, true, false}));
    // The closed cell sees only itself; equal rows are not shared.
    EXPECT_EQ(Row(6), (R{false, false, false, false, false, false, true}));
    EXPECT_EQ(g_dleafs[0].visofs, -1);
    EXPECT_EQ(totalvis, 3 + 3 + 3 + 1);
    FreePortals();
}

TEST(VisRows, SelfSightWarningsInLeafOrderWhateverTheThreadCount)
{
    // Rows are built on the pool: a portal whose set holds its own leaf is
    // reported once per leaf (the first such portal of the leaf's list), in
    // leaf order, and the lump is the same on any thread count.
    std::string firstout;
    std::vector<uint8_t> firstlump;
    for (int threads : {1, 7}) {
        SetLevel(4);
        RunVis(ThreeCells({1, 1, 1, 1}), kFast, threads);
        ResetRows();
        totalvis = 0;
        SetBit(g_leafs[2].portals[0]->visbits, 2);
        SetBit(g_leafs[1].portals[1]->visbits, 1);
        SetBit(g_leafs[1].portals[0]->visbits, 1);
        testing::internal::CaptureStdout();
        BuildAllRows();
        const std::string out = testing::internal::GetCapturedStdout();
        g_visdatasize = (int)(vismap_p - g_dvisdata);
        const size_t one = out.find("Problem at portal between leaves 1 and 0:");
        const size_t two = out.find("Problem at portal between leaves 2 and 1:");
        EXPECT_NE(one, std::string::npos) << out;
        EXPECT_NE(two, std::string::npos) << out;
        EXPECT_LT(one, two) << out;
        EXPECT_EQ(out.find("between leaves 1 and 2"), std::string::npos) << out;
        EXPECT_EQ(totalvis, 3 + 3 + 3 + 1);
        if (firstlump.empty()) {
            firstout = out;
            firstlump = Output();
        } else {
            EXPECT_EQ(out, firstout) << threads << " threads";
            EXPECT_EQ(Output(), firstlump) << threads << " threads";
        }
    }
    FreePortals();
}

TEST(VisRows, OverviewPointsOpenRows)
{
    SetLevel(4);
    OneNodeTree();
    const float below[3] = {10, 0, 0}, above[3] = {100, 0, 0};
    EXPECT_EQ(VisLeafnumForPoint(below), 0);
    EXPECT_EQ(VisLeafnumForPoint(above), 1);

    // A point without "reverse" in visible leaf 0 (portal leaf 0) makes it
    // see everything; with "reverse" in visible leaf 1 (portal leaf 1) makes
    // that leaf seen from everywhere; a classname in other case is ignored.
    SetEntities("{ \"classname\" \"worldspawn\" }\n"
                "{ \"classname\" \"info_overview_point\" \"origin\" \"10 0 0\" }\n"
                "{ \"classname\" \"info_overview_point\" \"origin\" \"100 0 0\" \"reverse\" \"1\" }\n"
                "{ \"classname\" \"Info_Overview_Point\" \"origin\" \"100 0 0\" }\n");
    GatherOverviewPoints();
    ASSERT_EQ(g_overview_count, 2);
    // Four closed cells.
    std::string text = PortalText(4, {});
    g_numthreads = 1;
    g_fastvis = true;
    std::string copy = text;
    testing::internal::CaptureStdout();
    LoadPortalText(copy.data(), (int)copy.size());
    FastVisFinish();
    BuildAllRows();
    testing::internal::GetCapturedStdout();
    g_visdatasize = (int)(vismap_p - g_dvisdata);
    EXPECT_EQ(g_leafinfos[0][0], 1);
    EXPECT_EQ(g_leafinfos[1][1], 1);
    using R = std::vector<bool>;
    EXPECT_EQ(Row(0), (R{true, true, true, true}));
    EXPECT_EQ(Row(2), (R{false, true, true, false}));
    EXPECT_EQ(Row(3), (R{false, true, false, true}));
    g_overview_count = 0;
    FreeEntities();
    FreePortals();
}

TEST(VisRows, DamagedTreeEndsWithAMessage)
{
    struct Case {
        const char* what;
        void (*damage)();
        const char* message;
    };
    const Case cases[] = {
        {"no nodes", [] { g_numnodes = 0; }, "tree walk: head node 0, but the nodes lump is empty"},
        {"a loop", [] { g_dnodes[0].children[1] = 0; },
         "node 0 of the nodes lump: the tree walk met more nodes than the lump holds (1): the tree has a loop"},
        {"a child past the table", [] { g_dnodes[0].children[1] = 5; },
         "node 0 of the nodes lump: child 5 outside 0..0"},
        {"a leaf past the table", [] { g_dnodes[0].children[1] = -10; },
         "node 0 of the nodes lump: leaf 9 outside 0..2"},
        {"a plane past the table", [] { g_dnodes[0].planenum = 7; },
         "node 0 of the nodes lump: plane 7 outside 0..0"},
    };
    const float point[3] = {0, 0, 0};
    for (const Case& c : cases) {
        SetLevel(2);
        OneNodeTree();
        c.damage();
        const std::string out = kztest::ExpectExit([&] { VisLeafnumForPoint(point); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
    }
}

TEST(VisRows, UncutFileHoldsTheLumpAndEveryOffset)
{
    SetLevel(4);
    RunVis(ThreeCells({1, 1, 1, 1}), kNormal);
    kztest::TempDir dir;
    SaveVisData(dir.file("x.vdt").c_str());
    std::vector<uint8_t> bytes = kztest::ReadBytes(dir.file("x.vdt"));
    int lump = (int)(vismap_p - g_dvisdata);
    ASSERT_EQ(bytes.size(), (size_t)lump + 4 * 5);
    EXPECT_EQ(0, memcmp(bytes.data(), g_dvisdata, (size_t)lump));
    for (int i = 0; i < 5; i++) {
        int32_t ofs;
        memcpy(&ofs, bytes.data() + lump + 4 * i, 4);
        EXPECT_EQ(ofs, g_dleafs[i].visofs) << i;
    }
    // A file that cannot be created is skipped without a message.
    testing::internal::CaptureStdout();
    SaveVisData("/nonexistent/dir/x.vdt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    FreePortals();
}

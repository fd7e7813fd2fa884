// The level checks before any lighting stage: a table of broken levels, each
// refused with a message naming the table and the record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "radtest.h"
#include "testutil.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

// Each test starts from a level that passes ValidateLevel, changes global lump tables directly and
// runs the check again. The tables are shared globals, so SetUp rebuilds them before each test and
// no test depends on the order of the others.
class ValidateLevelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        radtest::ResetSettings();
        radtest::SetSoundLevel();
    }
    void TearDown() override { radtest::SetTextureLump({}); }
};

TEST_F(ValidateLevelTest, SoundLevelAndTextureMinusOnePass)
{
    Capture([] { ValidateLevel(); });
    g_texinfo[0].miptex = -1;  // no texture
    Capture([] { ValidateLevel(); });
    // Two more accepted edge values: a visible leaf count of 0, the low end of 0..1, and a
    // visibility offset of -1, a value below the 0..1 range. The texture is still -1 from the step
    // above.
    g_dmodels[0].visleafs = 0;
    g_dleafs[1].visofs = -1;
    Capture([] { ValidateLevel(); });
}

// A level that never went through the visibility stage (or leaked, so no
// portal file was written) has an empty visibility lump and zero-filled
// leaf offsets: it is lit with every leaf visible, whatever the offsets.
TEST_F(ValidateLevelTest, LevelWithoutVisDataPasses)
{
    g_visdatasize = 0;
    for (int i = 0; i < g_numleafs; i++)
        g_dleafs[i].visofs = 0;
    Capture([] { ValidateLevel(); });
    // With the lump size still 0 the offset is not checked. In a level with visibility data even
    // offset 2 is refused, as the table in BrokenLevels shows.
    g_dleafs[1].visofs = 12345;
    Capture([] { ValidateLevel(); });
}

// Edge 0 holds the place of index 0 and is read only through a surfedge: a
// level without faces has it without any vertexes.
TEST_F(ValidateLevelTest, UnusedEdgeZeroIsNotChecked)
{
    // Vertex 4 is one past the range 0..3, but no surfedge of the sound level names edge 0.
    g_dedges[0].v[0] = g_dedges[0].v[1] = 4;
    Capture([] { ValidateLevel(); });
}

TEST_F(ValidateLevelTest, BrokenLevels)
{
    struct Case {
        const char* what;
        std::function<void()> breakit;
        // Matched as a substring, so an entry may leave out the end of the full message.
        const char* message;
    };
    // Ranges in the messages are inclusive. A negative child n stands for leaf -1 - n, so -3 is
    // leaf 2. For a run of faces the upper bound is the last first face that still fits: 2 faces
    // in a table of 1 give 1 - 2 = -1, hence "0..-1".
    const std::vector<Case> cases = {
        {"face plane", [] { g_dfaces[0].planenum = 2; }, "face 0 has plane 2 outside 0..1"},
        {"negative face plane", [] { g_dfaces[0].planenum = -1; }, "face 0 has plane -1 outside 0..1"},
        {"face texinfo", [] { g_dfaces[0].texinfo = 1; }, "face 0 has texinfo 1 outside 0..0"},
        {"face edges past the table", [] { g_dfaces[0].firstedge = 1; }, "face 0 has first edge 1 outside 0..0"},
        {"face edge count", [] { g_dfaces[0].numedges = -4; }, "face 0 has edge count -4"},
        {"surfedge", [] { g_dsurfedges[2] = -5; }, "surfedge 2 has edge 5 outside 0..4"},
        {"surfedge of the lowest int", [] { g_dsurfedges[1] = INT32_MIN; }, "surfedge 1 has edge 2147483648"},
        {"edge vertex", [] { g_dedges[3].v[1] = 4; }, "edge 3 has vertex 4 outside 0..3"},
        {"vertex of edge 0 that a surfedge names",
         [] {
             g_dedges[0].v[0] = 4;
             // Without this surfedge the bad vertex would pass, as in UnusedEdgeZeroIsNotChecked.
             g_dsurfedges[3] = 0;
         },
         "edge 0 has vertex 4 outside 0..3"},
        {"texinfo texture", [] { g_texinfo[0].miptex = 1; }, "texinfo 0 has texture 1 outside 0..0"},
        {"texinfo texture -2", [] { g_texinfo[0].miptex = -2; }, "texinfo 0 has texture -2"},
        {"node plane", [] { g_dnodes[0].planenum = 7; }, "node 0 has plane 7 outside 0..1"},
        {"node child node", [] { g_dnodes[0].children[1] = 1; }, "node 0 has child node 1 outside 0..0"},
        {"node child leaf", [] { g_dnodes[0].children[0] = -3; }, "node 0 has child leaf 2 outside 0..1"},
        {"node faces", [] { g_dnodes[0].numfaces = 2; }, "node 0 has first face 0 outside 0..-1"},
        {"node cycle",
         [] {
             // The second node must exist first; with one node, child 1 is refused as outside 0..0
             // and the cycle is not reached.
             g_numnodes = 2;
             g_dnodes[1] = g_dnodes[0];
             g_dnodes[0].children[1] = 1;
             g_dnodes[1].children[0] = 0;
         },
         "node 1 of model 0 leads back to node 0"},
        {"self cycle", [] { g_dnodes[0].children[0] = 0; }, "node 0 of model 0 leads back to node 0"},
        {"visibility offset", [] { g_dleafs[1].visofs = 2; }, "leaf 1 has visibility offset 2 outside 0..1"},
        {"leaf faces", [] { g_dleafs[1].firstmarksurface = 1; }, "leaf 1 has first marksurface 1 outside 0..0"},
        {"marksurface", [] { g_dmarksurfaces[0] = 1; }, "marksurface 0 has face 1 outside 0..0"},
        {"model faces", [] { g_dmodels[0].numfaces = 2; }, "model 0 has first face 0 outside 0..-1"},
        {"model head node", [] { g_dmodels[0].headnode[0] = 1; }, "model 0 has head node 1 outside 0..0"},
        {"model head leaf", [] { g_dmodels[0].headnode[0] = -3; }, "model 0 has head leaf 2 outside 0..1"},
        {"visible leaves", [] { g_dmodels[0].visleafs = 2; }, "model 0 has visible leaf count 2 outside 0..1"},
        {"no models", [] { g_nummodels = 0; }, "the level has no models"},
    };
    for (const Case& c : cases) {
        // Rebuilt for each case, so that a message can only come from the one break applied next.
        radtest::SetSoundLevel();
        c.breakit();
        std::string out = ExpectExit([] { ValidateLevel(); });
        EXPECT_NE(out.find("Invalid level file 'test.bsp': "), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
        // Cleared after each refusal, so the next case starts with the flag down.
        fatal = false;
    }
}

}  // namespace

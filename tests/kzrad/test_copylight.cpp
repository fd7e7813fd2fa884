// Floor light copied to entities ("vorq_copylight"): the light lump bytes
// of the floor sample below the target, per style both floors have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radtest.h"

using kztest::Capture;

namespace {

// Bytes of one sample: 5 x 5 samples per style block of either face.
constexpr int kBlock = 25 * 3;

class CopyLight : public ::testing::Test {
protected:
    // Two 64 x 64 floor faces at z = 0 on node 0: face 0 (x 0..64, styles 0
    // and 5) and face 1 (x 64..128, style 0 only), every lump byte distinct
    // from its neighbours.
    void SetUp() override
    {
        radtest::ResetSettings();
        radtest::SetSoundLevel();
        g_dvertexes[4].point[0] = 128, g_dvertexes[4].point[1] = 0, g_dvertexes[4].point[2] = 0;
        g_dvertexes[5].point[0] = 128, g_dvertexes[5].point[1] = 64, g_dvertexes[5].point[2] = 0;
        g_numvertexes = 6;
        g_dedges[5] = bspedge_t{{1, 4}};
        g_dedges[6] = bspedge_t{{4, 5}};
        g_dedges[7] = bspedge_t{{5, 2}};
        g_numedges = 8;
        const int surf[4] = {5, 6, 7, -2};
        for (int i = 0; i < 4; i++)
            g_dsurfedges[4 + i] = surf[i];
        g_numsurfedges = 8;
        g_dfaces[0] = dface_t{0, 0, 0, 4, 0, {0, 5, 255, 255}, 0};
        g_dfaces[1] = dface_t{0, 0, 4, 4, 0, {0, 255, 255, 255}, 2 * kBlock};
        g_numfaces = 2;
        g_dnodes[0].numfaces = 2;
        g_dmodels[0].numfaces = 2;
        g_lightdatasize = 3 * kBlock;
        ReserveLightData(g_lightdatasize);
        for (int b = 0; b < g_lightdatasize; b++)
            g_dlightdata[b] = (uint8_t)(b * 7 + 1);
        before.assign(g_dlightdata, g_dlightdata + g_lightdatasize);
    }
    void TearDown() override { radtest::SetTextureLump({}); }

    // Lump offset of sample (s, t) of a face in its style slot.
    static int At(int face, int slot, int s, int t) { return g_dfaces[face].lightofs + slot * kBlock + (s + 5 * t) * 3; }
    // Bytes of the lump that changed.
    std::vector<int> Changed() const
    {
        std::vector<int> changed;
        for (int b = 0; b < g_lightdatasize; b++)
            if (g_dlightdata[b] != before[(size_t)b])
                changed.push_back(b);
        return changed;
    }
    void ExpectCopied(int to, int from) const
    {
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(g_dlightdata[to + c], before[(size_t)(from + c)]) << "byte " << to + c;
    }
    static std::string Entity(const std::string& keys) { return "{\n\"classname\" \"info_null\"\n" + keys + "}\n"; }

    std::vector<uint8_t> before;
};

TEST_F(CopyLight, DestinationSampleGetsTheTargetFloorsLightPerSharedStyle)
{
    struct Case {
        const char* what;
        const char* from;  // target origin
        const char* to;    // copying entity's origin
        int fromface, fs, ft, toface, ts, tt;
        bool style5;  // both floors have style 5
    };
    const Case cases[] = {
        {"both on face 0: styles 0 and 5", "40 56 32", "8 8 32", 0, 2, 3, 0, 0, 0, true},
        {"onto face 1: style 0 only", "40 56 32", "100 24 40", 0, 2, 3, 1, 2, 1, false},
        {"from face 1 onto face 0: style 0 only", "127 63 8", "17 33 1", 1, 3, 3, 0, 1, 2, false},
    };
    for (const Case& c : cases) {
        SetUp();
        radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" +
                             Entity("\"targetname\" \"spot\"\n\"origin\" \"" + std::string(c.from) + "\"\n") +
                             Entity("\"vorq_copylight\" \"spot\"\n\"origin\" \"" + std::string(c.to) + "\"\n"));
        std::string out = Capture([] { MdlLightHack(); });
        EXPECT_NE(out.find("Adjust mdl light: modified 1 samples for 1 entities"), std::string::npos)
            << c.what << "\n" << out;
        ExpectCopied(At(c.toface, 0, c.ts, c.tt), At(c.fromface, 0, c.fs, c.ft));
        std::vector<int> expected;
        for (int k = 0; k < 3; k++)
            expected.push_back(At(c.toface, 0, c.ts, c.tt) + k);
        if (c.style5) {
            ExpectCopied(At(c.toface, 1, c.ts, c.tt), At(c.fromface, 1, c.fs, c.ft));
            for (int k = 0; k < 3; k++)
                expected.push_back(At(c.toface, 1, c.ts, c.tt) + k);
        }
        EXPECT_EQ(Changed(), expected) << c.what;
    }
}

TEST_F(CopyLight, TwoEntitiesOneTargetAndTheWarnings)
{
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" +
                         Entity("\"targetname\" \"spot\"\n\"origin\" \"40 56 32\"\n") +
                         Entity("\"targetname\" \"deep\"\n\"origin\" \"40 56 2049\"\n") +
                         Entity("\"vorq_copylight\" \"spot\"\n\"origin\" \"8 8 32\"\n") +
                         Entity("\"vorq_copylight\" \"nobody\"\n\"origin\" \"8 8 32\"\n") +
                         Entity("\"vorq_copylight\" \"deep\"\n\"origin\" \"8 40 32\"\n") +
                         Entity("\"vorq_copylight\" \"spot\"\n\"origin\" \"100 24 40\"\n"));
    std::string out = Capture([] { MdlLightHack(); });
    EXPECT_NE(out.find("target entity 'nobody' not found"), std::string::npos) << out;
    // The floor of "deep" is more than 2048 units below it.
    EXPECT_NE(out.find("can not copy light from (40.000000,56.000000,2049.000000)"), std::string::npos) << out;
    EXPECT_NE(out.find("Adjust mdl light: modified 2 samples for 2 entities"), std::string::npos) << out;
    ExpectCopied(At(0, 0, 0, 0), At(0, 0, 2, 3));
    ExpectCopied(At(1, 0, 2, 1), At(0, 0, 2, 3));
    EXPECT_EQ(Changed().size(), 9u);  // styles 0 and 5 on face 0, style 0 on face 1
}

TEST_F(CopyLight, SkyFloorsAndUnlitFacesAreNoFloor)
{
    radtest::SetTextureLump({"WALL", "sky_blue"});
    g_texinfo[1] = g_texinfo[0];
    g_texinfo[1].miptex = 1;
    g_numtexinfo = 2;
    g_dfaces[0].texinfo = 1;  // a sky floor below the target
    g_dfaces[1].lightofs = -1;  // an unlit floor below the entity
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" +
                         Entity("\"targetname\" \"spot\"\n\"origin\" \"40 56 32\"\n") +
                         Entity("\"vorq_copylight\" \"spot\"\n\"origin\" \"100 24 40\"\n"));
    std::string out = Capture([] { MdlLightHack(); });
    EXPECT_NE(out.find("can not copy light from (40.000000,56.000000,32.000000)"), std::string::npos) << out;
    EXPECT_NE(out.find("Adjust mdl light: modified 0 samples for 0 entities"), std::string::npos) << out;
    EXPECT_TRUE(Changed().empty());
}

TEST_F(CopyLight, NodesLeadingRoundInACircleEndTheTrace)
{
    // The world's head is a leaf, so the level checks pass, yet node 0
    // (where the floor trace starts) leads to itself on both sides.
    g_dmodels[0].headnode[0] = -2;
    g_dnodes[0].children[0] = 0;
    g_dnodes[0].children[1] = 0;
    Capture([] { ValidateLevel(); });
    radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n" +
                         Entity("\"targetname\" \"spot\"\n\"origin\" \"40 56 32\"\n") +
                         Entity("\"vorq_copylight\" \"spot\"\n\"origin\" \"8 8 32\"\n"));
    EXPECT_EQ(MLH_CopyLight(std::vector<vec_t>{40, 56, 32}.data(), std::vector<vec_t>{8, 8, 32}.data()), -1);
    std::string out = Capture([] { MdlLightHack(); });
    EXPECT_NE(out.find("can not copy light from"), std::string::npos) << out;
    EXPECT_TRUE(Changed().empty());
}

}  // namespace

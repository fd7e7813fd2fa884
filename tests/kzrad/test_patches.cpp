// Cutting faces into patches, and the patches of faces lying on the floor
// of the hand-made world's open room.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "worldfixture.h"

namespace {

// Cuts windings and whole faces into patches and compares counts, areas, positions and light with
// values worked out by hand. The plain cutting test needs only a rectangle and no world. The
// Patches fixture adds three floor faces to the test world, and its Make then sets the entities
// and makes, places, sorts and links the patches, in that order. The tests read the outcome from
// the global patch table, the per-face lists and the captured log. Because these are globals,
// TearDown frees the patches and detaches the textures.
Winding Rect(float x0, float y0, float x1, float y1)
{
    Winding w(4);
    // The corners run the same way round as those of the fixture's floor faces, which face up.
    const float pts[4][3] = {{x0, y0, 0}, {x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}};
    for (int i = 0; i < 4; i++)
        VectorCopy(pts[i], w.m_Points[i]);
    return w;
}

TEST(PatchCutting, StripsAlongOneDirection)
{
    struct Case {
        const char* what;
        float length;
        float chop;
        size_t strips;
        float first;  // length along y of the first strip
    };
    // The counts follow ceil((length - 1.2) / chop), at least 1 and at most 64: 1000 at chop 64
    // gives ceil(15.6) = 16. The first strip is shorter than a chop or longer because the two ends
    // share what the whole strips leave: (1000 - 14 * 64) / 2 = 52, and for 10 at chop 1, (10 - 7)
    // / 2 = 1.5. At the cap of 64 the strips are equal.
    const Case cases[] = {
        {"one chop long", 64, 64, 1, 64},
        {"two chops long", 128, 64, 2, 64},
        {"1000 units", 1000, 64, 16, 52},
        {"10000 units: 64 strips of extent / 64", 10000, 64, 64, 10000.0f / 64},
        {"shorter than the 1.2 allowance", 0.5f, 64, 1, 0.5f},
        {"a chop of 1", 10, 1, 9, 1.5f},
        {"far beyond any level's bounds", 1e12f, 64, 64, 1e12f / 64},
    };
    const float along[3] = {0, 1, 0};
    for (const Case& c : cases) {
        const Winding w = Rect(0, 0, 8, c.length);
        std::vector<Winding*> pieces;
        // The pieces are new windings that the caller owns and deletes below; w stays whole, as
        // its area is still needed for the comparison.
        CutPieces(w, along, c.chop, pieces);
        EXPECT_EQ(pieces.size(), c.strips) << c.what;
        double area = 0;
        for (Winding* p : pieces) {
            area += p->getArea();
        }
        // The tolerance is relative because the areas run from 4 to 8e12 square units.
        EXPECT_NEAR(area, w.getArea(), 1e-3 * w.getArea()) << c.what;
        if (!pieces.empty()) {
            float mins[3], maxs[3];
            pieces[0]->getBounds(mins, maxs);
            EXPECT_NEAR(maxs[1] - mins[1], c.first, 1e-4 * c.first) << c.what;
        }
        for (Winding* p : pieces)
            delete p;
    }
}

// Holds a world whose three faces differ in how they are cut: one into many patches, one into a
// single patch and one into none.
class Patches : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace worldtest;
        BuildWorld();
        SetTextures({"wall", "sky", "tiny"});
        // The names and sizes are filled in by hand, and the global table is then pointed at tex_.
        // Texinfo numbers 0, 1 and 2 below index this array and chopscales alike.
        for (auto& t : tex_) {
            t = {};
            t.width = t.height = 16;
            VectorFill(t.reflectivity, 0.5f);
        }
        strcpy(tex_[0].name, "wall");
        strcpy(tex_[1].name, "sky");
        strcpy(tex_[2].name, "tiny");
        g_textures = tex_;
        g_numtextures = 3;
        // The sliver's texture cuts at a tenth of the chop: 5 units.
        chopscales = {1, 1, 0.1f};
        const int floor = AddPlane(0, 0, 1, 0, PLANE_Z);
        const int wall = AddTexinfo(0);
        const int special = AddTexinfo(1, TEX_SPECIAL);
        const int tiny = AddTexinfo(2);
        // Face order: a long strip, a sliver, a special face, all at z = 0
        // facing up inside the open room (0 < x < 64).
        long_ = AddFace({{{2, 0, 0}, {2, 1000, 0}, {62, 1000, 0}, {62, 0, 0}}}, floor, 0, wall);
        sliver_ = AddFace({{{30, 1100, 0}, {30, 1108, 0}, {30.0625f, 1108, 0}, {30.0625f, 1100, 0}}}, floor, 0, tiny);
        special_ = AddFace({{{2, 1300, 0}, {2, 1400, 0}, {62, 1400, 0}, {62, 1300, 0}}}, floor, 0, special);
        // Set after the AddFace calls, so that the world model covers all the faces just added.
        g_dmodels[0].firstface = 0;
        g_dmodels[0].numfaces = g_numfaces;
        g_rad.chop = 50;
        g_developer = DEVELOPER_LEVEL_WARNING;
        kztest::Capture([] { PrepareTracing(); });
    }
    void TearDown() override
    {
        FreePatches();
        // tex_ dies with the fixture object, so the global pointer must not outlive it.
        g_textures = nullptr;
        g_numtextures = 0;
        chopscales.clear();
        g_developer = DEVELOPER_LEVEL_ALWAYS;
    }
    // Runs the patch stages in their required order and returns what they logged. A test may call
    // it repeatedly without freeing the patches: each call starts the table afresh, so counts do
    // not add up over the calls.
    std::string Make(const std::string& entities = "{\"classname\" \"worldspawn\"}")
    {
        worldtest::SetEntities(entities);
        return kztest::Capture([] {
            BuildOpaqueList();
            MakePatches();
            PlacePatches();
            SortAndLinkPatches();
        });
    }
    // Follows the linked list of one face, so it is only meaningful after SortAndLinkPatches. A
    // face without patches has a null head and counts 0.
    int CountOf(int face) const
    {
        int n = 0;
        for (const patch_s* p = g_face_patches[face]; p; p = p->next) {
            EXPECT_EQ(p->facenum, face);
            n++;
        }
        return n;
    }

    radtexture_t tex_[3];
    int long_ = 0, sliver_ = 0, special_ = 0;
};

TEST_F(Patches, FacesAreCutPlacedAndLinked)
{
    const std::string out = Make();
    // 60 x 1000 at chop 50: ceil(998.8 / 50) = 20 strips along t (y), two
    // along s (x).
    EXPECT_EQ(CountOf(long_), 40);
    // The sliver stays in one piece although it is 8 units long and its chop is 5.
    EXPECT_EQ(CountOf(sliver_), 1);
    EXPECT_EQ(CountOf(special_), 0);
    EXPECT_EQ(g_num_patches, 41);
    // 60 * 1000 for the strip plus 0.0625 * 8 = 0.5 for the sliver; the special face adds nothing.
    EXPECT_NEAR(totalarea, 60000.5, 0.01);
    EXPECT_NE(out.find("tiny area"), std::string::npos) << out;
    double area = 0;
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        area += p.area;
        EXPECT_EQ(p.outside, 0) << i;
        EXPECT_FLOAT_EQ(p.exposure, 1) << i;
        // Patch origins sit half a unit off the face, which lies at z = 0.
        EXPECT_NEAR(p.origin[2], 0.5, 1e-5) << i;
        EXPECT_EQ(p.leaf_number, 1) << i;
        EXPECT_TRUE(p.emitter_level >= 5 && p.emitter_level <= 7) << i;
        EXPECT_GT(p.emitter_range, 0) << i;
        EXPECT_FLOAT_EQ(p.chop, p.facenum == sliver_ ? 5 : 50) << i;
        // The world sends on what its texture reflects.
        EXPECT_FLOAT_EQ(p.bounce_reflectivity[0], 0.5f) << i;
        if (i > 0) {
            EXPECT_LE(g_patches[i - 1].facenum, p.facenum);
        }
    }
    EXPECT_NEAR(area, 60000.5, 0.01);
    // The table ends with one zeroed record.
    EXPECT_EQ(g_patches[g_num_patches].winding, nullptr);
}

// The values are compared exactly, not within a tolerance, so placing must not depend on which
// thread handles a patch or in what order.
TEST_F(Patches, TheSameWithOneOrManyThreads)
{
    g_numthreads = 1;
    Make();
    std::vector<std::array<float, 5>> one;
    for (int i = 0; i < g_num_patches; i++)
        one.push_back({g_patches[i].origin[0], g_patches[i].origin[1], g_patches[i].origin[2],
                       g_patches[i].exposure, g_patches[i].emitter_range});
    g_numthreads = 7;
    Make();
    ASSERT_EQ((size_t)g_num_patches, one.size());
    for (int i = 0; i < g_num_patches; i++)
        EXPECT_EQ(one[i], (std::array<float, 5>{g_patches[i].origin[0], g_patches[i].origin[1],
                                                g_patches[i].origin[2], g_patches[i].exposure,
                                                g_patches[i].emitter_range}))
            << i;
}

TEST_F(Patches, LightSurfaceLightValues)
{
    const char* bad = "light at (30.000000,500.000000,10.000000) has bad or missing '_light' value : '";
    const char* bright = "Warning: texture light on face 0 (texture 'wall') is brighter than 1e+30; it gives no light";
    struct Case {
        const char* light;
        float expect[3];
        const char* message;  // logged ("" for no message)
    };
    // One number sets all three channels, and a fourth scales them by itself / 255: 128 * 128 /
    // 255 = 64.25. Two numbers, or any that is not finite, are reported and give no light, while a
    // negative channel becomes 0 and an empty value gives 0, both silently. For the last two rows,
    // 1e28 * 60000 * 0.5 = 3e32 is above the 1e30 limit and 1e24 gives 3e28, below it.
    const Case cases[] = {
        {"200", {200, 200, 200}, ""},
        {"10 20 30", {10, 20, 30}, ""},
        {"255 128 0 128", {128, 64.250980f, 0}, ""},
        {"1 2", {0, 0, 0}, bad},
        {"-5 3 3", {0, 3, 3}, ""},
        {"", {0, 0, 0}, ""},
        {"inf", {0, 0, 0}, bad},
        {"1 nan 1", {0, 0, 0}, bad},
        {"255 255 255 1e38", {0, 0, 0}, bad},
        // Finite, but the 60000-unit face's light (half reflected) is not.
        {"1e28", {0, 0, 0}, bright},
        {"1e24", {1e24f, 1e24f, 1e24f}, ""},
    };
    for (const Case& c : cases) {
        const std::string out =
            Make(std::string("{\"classname\" \"worldspawn\"}{\"classname\" \"light_surface\" \"_tex\" \"wall\" "
                             "\"origin\" \"30 500 10\" \"_light\" \"") +
                 c.light + "\"}");
        const patch_s* p = g_face_patches[long_];
        ASSERT_NE(p, nullptr);
        // The absolute 1e-3 is there for expected zeros, where the relative part vanishes.
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(p->emit_light[k], c.expect[k], 1e-5 * c.expect[k] + 1e-3) << c.light;
        if (*c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << c.light << out;
        } else {
            EXPECT_EQ(out.find("bad or missing '_light' value"), std::string::npos) << c.light << out;
            EXPECT_EQ(out.find("gives no light"), std::string::npos) << c.light << out;
        }
        // Entity 0 is worldspawn, so entity 1 is the light_surface. The face stays tied to it even
        // when its value was refused.
        EXPECT_EQ(g_face_texlights[long_], &g_entities[1]) << c.light;
    }
}

TEST_F(Patches, SortedByFaceKeepingTheCutOrderWithinAFace)
{
    // A brush model whose face comes first in the face table: its patches
    // are made after the world's and sorted in front of them.
    g_dmodels[0].firstface = 1;
    g_dmodels[0].numfaces = 2;
    // The copy supplies the remaining model fields; only the face range and the head node are then
    // changed. Model 1 gets the long strip, and the world keeps the sliver and the special face.
    g_dmodels[1] = g_dmodels[0];
    g_dmodels[1].firstface = 0;
    g_dmodels[1].numfaces = 1;
    g_dmodels[1].headnode[0] = 0;
    g_nummodels = 2;
    worldtest::SetEntities("{\"classname\" \"worldspawn\"}{\"classname\" \"func_wall\" \"model\" \"*1\"}");
    std::vector<std::array<float, 2>> made;
    kztest::Capture([&] {
        BuildOpaqueList();
        MakePatches();
        PlacePatches();
        // The order must be noted between placing and sorting: before that the origins are not
        // final, and afterwards the table has been rearranged.
        for (int i = 0; i < g_num_patches; i++)
            if (g_patches[i].facenum == long_)
                made.push_back({g_patches[i].origin[0], g_patches[i].origin[1]});
        SortAndLinkPatches();
    });
    ASSERT_EQ(made.size(), 40u);
    EXPECT_EQ(g_patches[0].facenum, long_);
    size_t k = 0;
    for (const patch_s* p = g_face_patches[long_]; p; p = p->next, k++) {
        // Stops before made is read past its end if the list is too long; the check after the loop
        // catches one that is too short.
        ASSERT_LT(k, made.size());
        EXPECT_EQ(made[k], (std::array<float, 2>{p->origin[0], p->origin[1]})) << k;
    }
    EXPECT_EQ(k, made.size());
    EXPECT_EQ(g_patches[40].facenum, sliver_);
    // A brush entity that is neither the world, nor opaque, nor lit by a
    // light_bounce sends nothing on.
    EXPECT_EQ(g_patches[0].bounce_reflectivity[0], 0);
    EXPECT_EQ(g_patches[40].bounce_reflectivity[0], 0.5f);
}

TEST_F(Patches, AlternateOriginOnThePartInFrontOfTheReceiver)
{
    Make();
    const patch_s* p = g_face_patches[long_];
    ASSERT_NE(p, nullptr);
    float mins[3], maxs[3];
    p->winding->getBounds(mins, maxs);
    // For a patch from y = 0 to 50, midy is 25, the part in front of the receiver runs from 25 to
    // 50, and its centre is at 37.5.
    const float cx = (mins[0] + maxs[0]) / 2, midy = (mins[1] + maxs[1]) / 2;
    // A receiver whose plane cuts the patch: the centre of the part in
    // front of it, half a unit above the face.
    const float pos[3] = {cx, midy, 10}, across[3] = {0, 1, 0};
    float origin[3];
    GetAlternateOrigin(pos, across, p, origin);
    EXPECT_NEAR(origin[0], cx, 1e-3);
    EXPECT_NEAR(origin[1], (midy + maxs[1]) / 2, 1e-3);
    EXPECT_NEAR(origin[2], 0.5f, 1e-5);
    // A receiver the whole patch lies behind: the patch's own origin.
    const float up[3] = {0, 0, 1};
    GetAlternateOrigin(pos, up, p, origin);
    // Compared byte for byte, as the origin is taken over unchanged and not computed again.
    EXPECT_EQ(0, memcmp(origin, p->origin, sizeof origin));
}

TEST_F(Patches, AssumeMessage27AtTheLimits)
{
    struct Case {
        eVisMethods method;
        int patches;
        bool ok;
    };
    // The vismatrix limit is inclusive and binds only eMethodVismatrix, while MAX_PATCHES is
    // exclusive: exactly that many patches already end the run.
    const Case cases[] = {
        {eMethodVismatrix, MAX_VISMATRIX_PATCHES, true},
        {eMethodVismatrix, MAX_VISMATRIX_PATCHES + 1, false},
        {eMethodSparseVismatrix, MAX_VISMATRIX_PATCHES + 1, true},
        {eMethodSparseVismatrix, MAX_PATCHES - 1, true},
        {eMethodSparseVismatrix, MAX_PATCHES, false},
        {eMethodNoVismatrix, MAX_PATCHES, false},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            // Nothing is asserted here: the case passes when the call returns instead of ending
            // the run.
            kztest::Capture([&] { CheckPatchLimit(c.method, c.patches); });
        } else {
            const std::string out = kztest::ExpectExit([&] { CheckPatchLimit(c.method, c.patches); });
            EXPECT_NE(out.find("Exceeded MAX_PATCHES"), std::string::npos) << c.patches << out;
        }
    }
}

}  // namespace

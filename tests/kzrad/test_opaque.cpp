// Opaque entities on the hand-made world: two walls as brush models, one
// plain (two coplanar faces that merge) and one masked (two faces with
// different projections that do not).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "worldfixture.h"

namespace {

using V = std::array<float, 3>;

// Model 1: a wall in the plane x=32, faces y -32..0 and 0..32, z 0..32;
// its bounds are narrower in y (-16..16) than its faces. Model 2: a masked
// wall in the plane x=48, same faces, whose texels are see-through where
// (y mod 16) < 8.
class Opaque : public ::testing::Test {
protected:
    // Builds the two-wall world in dependency order: textures, texinfos, planes, leaves, faces,
    // the nodes that index those faces, then the models that index both. PrepareTracing comes last
    // because it has to see the finished tables.
    void SetUp() override
    {
        using namespace worldtest;
        BuildWorld();
        SetTextures({"wall", "{fence"});
        tex_[0] = {};
        strcpy(tex_[0].name, "wall");
        tex_[1] = {};
        strcpy(tex_[1].name, "{fence");
        // Columns 0 to 7 hold index 255 and columns 8 to 15 hold index 0. Both textures share this
        // canvas, so the plain wall has 255 texels too, yet the tests expect it to block at y = 0.
        // That shows the index matters just for the masked texture.
        canvas_.assign(16 * 16, 0);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++)
                canvas_[y * 16 + x] = 255;
        for (auto& t : tex_) {
            t.width = t.height = 16;
            t.canvas = canvas_.data();
        }
        g_textures = tex_;
        g_numtextures = 2;

        const int wall = AddTexinfo(0);
        const float s[3] = {0, 1, 0}, t[3] = {0, 0, 1};
        // The s axis is world y, so the texel column is y mod 16. Both calls pass the same
        // vectors, which keeps the pattern continuous across y = 0, but each fence face takes the
        // result of its own call.
        const int fenceA = AddTexinfo(1, 0, s, t);
        const int fenceB = AddTexinfo(1, 0, s, t);
        const int px32 = AddPlane(1, 0, 0, 32, PLANE_X);
        const int px48 = AddPlane(1, 0, 0, 48, PLANE_X);
        const int empty = AddLeaf(CONTENTS_EMPTY);
        const int solid = AddLeaf(CONTENTS_SOLID);
        const int first = g_numfaces;
        // The pass order matters: x = 32 adds faces first and first + 1, x = 48 adds first + 2 and
        // first + 3. The nodes and models below rely on exactly this numbering.
        for (float x : {32.0f, 48.0f}) {
            const int plane = x == 32 ? px32 : px48;
            AddFace({{{x, -32, 0}, {x, -32, 32}, {x, 0, 32}, {x, 0, 0}}}, plane, 0, x == 32 ? wall : fenceA);
            AddFace({{{x, 0, 0}, {x, 0, 32}, {x, 32, 32}, {x, 32, 0}}}, plane, 0, x == 32 ? wall : fenceB);
        }
        // The plane normals point along +x, so the empty leaf lies in front of the wall (greater
        // x) and the solid leaf behind it.
        SetNode(4, px32, LeafChild(empty), LeafChild(solid), first, 2);
        SetNode(5, px48, LeafChild(empty), LeafChild(solid), first + 2, 2);
        for (int m = 1; m <= 2; m++) {
            dmodel_t& model = g_dmodels[m];
            model = dmodel_t{};
            const float x = m == 1 ? 32 : 48;
            // The box is thin in x and stops at y = 16 while the faces run on to y = 32. This gap
            // lets a test hit a face outside the box and tell the box check from the face check.
            const float mins[3] = {x - 1, -16, 0}, maxs[3] = {x + 1, 16, 32};
            for (int k = 0; k < 3; k++) {
                model.mins[k] = mins[k];
                model.maxs[k] = maxs[k];
            }
            model.headnode[0] = m == 1 ? 4 : 5;
            // Two faces per model: model 1 starts at first, model 2 at first + 2.
            model.firstface = first + 2 * (m - 1);
            model.numfaces = 2;
        }
        g_nummodels = 3;
        kztest::Capture([] { PrepareTracing(); });
    }
    void TearDown() override
    {
        // The globals point into this fixture object, which is destroyed after the test, so they
        // must not outlive it.
        g_textures = nullptr;
        g_numtextures = 0;
    }
    // Makes a list record by hand, without going through BuildOpaqueList. The defaults describe a
    // plain wall that stops light: no offset, no tint, no style.
    static opaqueentry_t Entry(int model, V origin = {0, 0, 0}, V transparency = {0, 0, 0}, int style = -1)
    {
        opaqueentry_t e;
        e.model = model;
        e.style = style;
        for (int k = 0; k < 3; k++) {
            e.origin[k] = origin[k];
            e.transparency[k] = transparency[k];
        }
        e.transparent = transparency != V{0, 0, 0};
        // A tint or a style lets light through in some form, so such an entry does not block
        // points by default. A test can still override the flag afterwards.
        e.blockopaque = !e.transparent && style == -1;
        return e;
    }

    radtexture_t tex_[2];
    // The texture records keep raw pointers into this buffer, so it must not be resized once SetUp
    // has stored them.
    std::vector<uint8_t> canvas_;
};

TEST_F(Opaque, PlainCoplanarFacesMergeMaskedOnesWithOtherProjectionsDoNot)
{
    EXPECT_EQ(CountOpaqueFaces(1), 1);
    EXPECT_EQ(CountOpaqueFaces(2), 2);
    // Opaque nodes are looked up by the same numbers as the nodes set up above: 4 for the plain
    // wall, 5 for the masked one.
    const opaqueface_t& merged = opaquefaces[opaquenodes[4].firstface];
    ASSERT_TRUE(merged.winding);
    // The two squares meet at y = 0. Four points means that the vertices left in the middle of the
    // long edges were dropped; the joined wall spans y -32..32 and z 0..32.
    EXPECT_EQ(merged.winding->m_NumPoints, 4u);
    EXPECT_NEAR(merged.winding->getArea(), 64 * 32, 1e-3);
    EXPECT_EQ(merged.numedges, 4);
    EXPECT_FALSE(merged.transparent);
    EXPECT_TRUE(opaquefaces[opaquenodes[5].firstface].transparent);
    // The records behind the kept faces are cleared.
    EXPECT_FALSE(opaquefaces[opaquenodes[4].firstface + 1].winding);
    // The widened model box.
    EXPECT_EQ(opaquemodels[1].mins[1], -17);
    // One unit is added on each side checked: -16 - 1 = -17 and 32 + 1 = 33.
    EXPECT_EQ(opaquemodels[1].maxs[2], 33);
}

// Runs one segment per case against a list and checks three results: the return value, the light
// left per channel, and the shadow style, with -1 for none. A blocked segment is expected to
// report scale 0 and style -1, even if it met a tint or a style on the way.
TEST_F(Opaque, SegmentsAgainstTheList)
{
    struct Case {
        const char* what;
        std::vector<opaqueentry_t> list;
        V start, stop;
        int blocked;
        V scale;
        int style;
    };
    const V one = {1, 1, 1}, zero = {0, 0, 0};
    // Worked values: the tints give 0.5 * 0.5, 0.5 * 1 and 0.5 * 0.2. On the fence, y = -4 wraps
    // to column 12 (solid) and y = -12 to column 4 (see-through). With the box widened to y = 17,
    // 16.5 is tested against the face and 17.5 is not. At z = 32.03 and 32.1 the box still
    // contains the segment, so the face's edge tolerance decides.
    const Case cases[] = {
        {"no entity crossed", {Entry(1)}, {10, 0, 10}, {20, 0, 10}, 0, one, -1},
        {"a plain wall", {Entry(1)}, {10, 0, 10}, {40, 0, 10}, 1, zero, -1},
        {"two tints multiply", {Entry(1, {0, 0, 0}, {0.5f, 0.5f, 0.5f}), Entry(1, {8, 0, 0}, {0.5f, 1, 0.2f})},
         {10, 0, 10}, {50, 0, 10}, 0, {0.25f, 0.5f, 0.1f}, -1},
        {"a styled wall", {Entry(1, {0, 0, 0}, {0, 0, 0}, 3)}, {10, 0, 10}, {40, 0, 10}, 0, one, 3},
        {"two styles block", {Entry(1, {0, 0, 0}, {0, 0, 0}, 3), Entry(1, {8, 0, 0}, {0, 0, 0}, 4)},
         {10, 0, 10}, {50, 0, 10}, 1, zero, -1},
        {"a plain wall after a tint", {Entry(1, {0, 0, 0}, {0.5f, 0.5f, 0.5f}), Entry(1, {8, 0, 0})},
         {10, 0, 10}, {50, 0, 10}, 1, zero, -1},
        {"a see-through texel", {Entry(2)}, {40, 4, 10}, {56, 4, 10}, 0, one, -1},
        {"a solid texel", {Entry(2)}, {40, 12, 10}, {56, 12, 10}, 1, zero, -1},
        {"texels wrap below zero: solid", {Entry(2)}, {40, -4, 10}, {56, -4, 10}, 1, zero, -1},
        {"texels wrap below zero: see-through", {Entry(2)}, {40, -12, 10}, {56, -12, 10}, 0, one, -1},
        {"inside the box margin", {Entry(1)}, {10, 16.5f, 10}, {40, 16.5f, 10}, 1, zero, -1},
        {"beyond the box margin, on the face", {Entry(1)}, {10, 17.5f, 10}, {40, 17.5f, 10}, 0, one, -1},
        {"0.03 beyond the face's edge", {Entry(1)}, {10, 0, 32.03f}, {40, 0, 32.03f}, 1, zero, -1},
        {"0.1 beyond the face's edge", {Entry(1)}, {10, 0, 32.1f}, {40, 0, 32.1f}, 0, one, -1},
        {"lying in the face's plane", {Entry(1)}, {32, -10, 10}, {32.03f, 10, 10}, 0, one, -1},
        {"a moved model", {Entry(1, {0, 0, 100})}, {10, 0, 110}, {40, 0, 110}, 1, zero, -1},
    };
    for (const Case& c : cases) {
        g_opaque_face_list = c.list;
        // No case expects -1 or -7, so an output that the call leaves unwritten makes the test
        // fail.
        float scale[3] = {-1, -1, -1};
        int style = -7;
        EXPECT_EQ(TestSegmentAgainstOpaqueList(c.start.data(), c.stop.data(), scale, style), c.blocked) << c.what;
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(scale[k], c.scale[k], 1e-6) << c.what;
        EXPECT_EQ(style, c.style) << c.what;
    }
}

TEST_F(Opaque, PointsInsideAnOpaqueEntityAreNotInTheWorld)
{
    const dplane_t floor = {{0, 0, 1}, 0, PLANE_Z};
    const float none[3] = {0, 0, 0};
    struct Case {
        const char* what;
        bool blockopaque;
        V point;
        bool found;
    };
    // The box, widened by one, spans x 30..34 and z -1..33, so z = 40 misses it. The point at
    // 32.05 is slightly in front of the plane but still counts as touching the wall, even with
    // blockopaque off.
    const Case cases[] = {
        {"behind the wall, solid leaves count", true, {31, 0, 0}, false},
        {"behind the wall, solid leaves do not count", false, {31, 0, 0}, true},
        {"on the wall's face", false, {32.05f, 0, 0}, false},
        {"in front of the wall", true, {33, 0, 0}, true},
        {"outside the model's box", true, {31, 0, 40}, true},
    };
    for (const Case& c : cases) {
        g_opaque_face_list = {Entry(1)};
        // Entry(1) always sets this flag for a plain wall, so the case's value has to be written
        // over it.
        g_opaque_face_list[0].blockopaque = c.blockopaque;
        V p = c.point;
        const dplane_t* plane = &floor;
        EXPECT_EQ(HuntForWorld(p.data(), none, plane, 1, 0, p[2] + 0.5f) != nullptr, c.found) << c.what;
    }
    // With no opaque entities only the world decides.
    g_opaque_face_list.clear();
    // The same point that the first case rejects is accepted once the list is empty.
    V p = {31, 0, 0};
    EXPECT_NE(HuntForWorld(p.data(), none, &floor, 1, 0, 0.5f), nullptr);
}

TEST_F(Opaque, TheListFromTheEntities)
{
    struct Case {
        const char* what;
        std::string keys;  // of the wall entity (model *1)
        bool allow;
        bool listed;
        V transparency;
        bool transparent;
        int style;
        bool blockopaque;
        const char* warning;
    };
    const V zero = {0, 0, 0};
    // Flag value 10 is 2 + 8: still opaque, but no longer blocking points. The light_shadow entity
    // targets "w", so it affects just the cases that give the wall that targetname; its style -261
    // is expected as 5, which is 261 - 256. When a shadow colour is also set, the colour wins and
    // the style falls back to -1.
    const Case cases[] = {
        {"not marked opaque", "\"vorq_lightflags\" \"1\"", true, false, zero, false, -1, false, nullptr},
        {"opaque", "\"vorq_lightflags\" \"2\"", true, true, zero, false, -1, true, nullptr},
        {"opaque with -nopaque", "\"vorq_lightflags\" \"2\"", false, false, zero, false, -1, false, nullptr},
        {"opaque, not blocking points", "\"vorq_lightflags\" \"10\"", true, true, zero, false, -1, false, nullptr},
        {"one shadow value", "\"vorq_lightflags\" \"2\" \"vorq_customshadow\" \"0.5\"", true, true,
         {0.5f, 0.5f, 0.5f}, true, -1, false, nullptr},
        {"three shadow values, negative ones 0", "\"vorq_lightflags\" \"2\" \"vorq_customshadow\" \"-1 0.5 2\"", true,
         true, {0, 0.5f, 2}, true, -1, false, nullptr},
        {"a shadow style", "\"vorq_lightflags\" \"2\" \"targetname\" \"w\"", true, true, zero, false, 5, false,
         nullptr},
        {"a style with a shadow colour",
         "\"vorq_lightflags\" \"2\" \"targetname\" \"w\" \"vorq_customshadow\" \"0.5 0.5 0.5\"", true, true,
         {0.5f, 0.5f, 0.5f}, true, -1, false, "Dynamic shadow is not allowed"},
    };
    for (const Case& c : cases) {
        worldtest::SetEntities("{\"classname\" \"worldspawn\"}\n{\"classname\" \"func_wall\" \"model\" \"*1\" " +
                               c.keys + "}\n{\"classname\" \"light_shadow\" \"target\" \"w\" \"style\" \"-261\"}\n");
        g_rad.allow_opaques = c.allow;
        const std::string out = kztest::Capture([] { BuildOpaqueList(); });
        // An assertion that stops the test, since element 0 is read below.
        ASSERT_EQ(g_opaque_face_list.size(), c.listed ? 1u : 0u) << c.what;
        // One face is reported, not two, because the wall's coplanar faces were merged.
        EXPECT_NE(out.find(c.listed ? "1 opaque models\n1 opaque faces\n" : "0 opaque models\n0 opaque faces\n"),
                  std::string::npos)
            << c.what << ": " << out;
        if (c.warning) {
            EXPECT_NE(out.find(c.warning), std::string::npos) << c.what;
        }
        if (!c.listed)
            continue;
        const opaqueentry_t& e = g_opaque_face_list[0];
        EXPECT_EQ(e.entity, 1) << c.what;
        EXPECT_EQ(e.model, 1) << c.what;
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(e.transparency[k], c.transparency[k]) << c.what;
        EXPECT_EQ(e.transparent, c.transparent) << c.what;
        EXPECT_EQ(e.style, c.style) << c.what;
        EXPECT_EQ(e.blockopaque, c.blockopaque) << c.what;
    }
}

TEST_F(Opaque, ModelOffsetFromLightOrigin)
{
    worldtest::SetEntities(
        "{\"classname\" \"worldspawn\"}\n"
        "{\"classname\" \"func_door\" \"model\" \"*1\" \"origin\" \"1 2 3\"}\n"
        "{\"classname\" \"func_door\" \"model\" \"*2\" \"origin\" \"1 2 3\" \"light_origin\" \"spot\" "
        "\"model_center\" \"10 10 10\"}\n"
        "{\"classname\" \"info_null\" \"targetname\" \"spot\" \"origin\" \"15 20 25\"}\n");
    float o[3];
    ModelOffset(&g_entities[1], o);
    EXPECT_EQ((V{o[0], o[1], o[2]}), (V{1, 2, 3}));
    ModelOffset(&g_entities[2], o);
    // With a light_origin the offset is the target's origin minus model_center: 15 - 10, 20 - 10,
    // 25 - 10. The door's own origin of 1 2 3 plays no part.
    EXPECT_EQ((V{o[0], o[1], o[2]}), (V{5, 10, 15}));
}

}  // namespace

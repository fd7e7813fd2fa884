// Texture projections: the axes and offsets of both map formats and of the
// editor's texture-vector comments, the flags, and the sharing of records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "texture_helpers.h"

namespace {

// Drives TexinfoForBrushTexture with planes and brush sides built by hand and reads the result
// back from g_texinfo at the index it returns. vecs[0] and vecs[1] hold the s and t projections,
// each made of three axis components and an offset. These tables are global and grow within a
// test, so the fixture empties them around each one; the index and count checks rest on that empty
// start. The default axes are also checked alone, through TextureAxisFromPlane.
const vec3_t kZero = {0, 0, 0};
const vec3_t kMoved = {10, 8, 0};

plane_t Plane(double nx, double ny, double nz, double dist)
{
    plane_t p;
    memset(&p, 0, sizeof(p));
    p.normal[0] = nx;
    p.normal[1] = ny;
    p.normal[2] = nz;
    p.dist = dist;
    return p;
}

// Zeroing first leaves txcommand at 0, so the side is read through its shift, rotation and scale
// and not as stored vectors. The name is copied with its terminator and must fit bt.name.
brush_texture_t OldSide(const char* name, double shiftx, double shifty, double rotate, double scalex,
                        double scaley)
{
    brush_texture_t bt;
    memset(&bt, 0, sizeof(bt));
    strcpy(bt.name, name);
    bt.vects.uv.shift[0] = shiftx;
    bt.vects.uv.shift[1] = shifty;
    bt.vects.uv.rotate = rotate;
    bt.vects.uv.scale[0] = scalex;
    bt.vects.uv.scale[1] = scaley;
    return bt;
}

class TexinfoTest : public ::testing::Test {
protected:
    void SetUp() override { csgtest::ResetTextureState(); }
    void TearDown() override { csgtest::ResetTextureState(); }
};

struct OldFormatCase {
    const char* what;
    double normal[3];
    double shift[2], rotate, scale[2];
    double origin[3];
    float s[4], t[4];
};

TEST_F(TexinfoTest, OldFormatAxesRotationScaleShiftAndOrigin)
{
    // Each expected vector is the default axis, rotated and divided by its scale, with the offset
    // axis dot origin plus shift. On the west wall (0, 1, 0) / 2 gives 0.5 and (0, 0, -1) / 4
    // gives -0.25. An origin of 100 on x adds 100 to s and nothing to t, whose axis has no x part.
    const OldFormatCase cases[] = {
        {"floor, no rotation", {0, 0, 1}, {0, 0}, 0, {1, 1}, {0, 0, 0}, {1, 0, 0, 0}, {0, -1, 0, 0}},
        {"floor, rotation 90 is exact", {0, 0, 1}, {0, 0}, 90, {1, 1}, {0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}},
        {"floor, rotation 180", {0, 0, 1}, {0, 0}, 180, {1, 1}, {0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}},
        {"floor, rotation 270", {0, 0, 1}, {0, 0}, 270, {1, 1}, {0, 0, 0}, {0, -1, 0, 0}, {-1, 0, 0, 0}},
        {"ceiling uses the floor axes", {0, 0, -1}, {0, 0}, 0, {1, 1}, {0, 0, 0}, {1, 0, 0, 0}, {0, -1, 0, 0}},
        {"west wall, scale 2 and 4", {1, 0, 0}, {0, 0}, 0, {2, 4}, {0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, -0.25f, 0}},
        {"south wall, shifts", {0, 1, 0}, {8, -3}, 0, {1, 1}, {0, 0, 0}, {1, 0, 0, 8}, {0, 0, -1, -3}},
        {"entity origin adds to the offset", {0, 0, 1}, {0, 0}, 0, {1, 1}, {100, 0, 0}, {1, 0, 0, 100},
         {0, -1, 0, 0}},
        {"negative scale flips the axis", {0, 0, 1}, {0, 0}, 0, {-1, 1}, {0, 0, 0}, {-1, 0, 0, 0},
         {0, -1, 0, 0}},
    };
    for (const OldFormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        plane_t p = Plane(c.normal[0], c.normal[1], c.normal[2], 0);
        brush_texture_t bt = OldSide("STONE", c.shift[0], c.shift[1], c.rotate, c.scale[0], c.scale[1]);
        int n = TexinfoForBrushTexture(&p, &bt, c.origin);
        ASSERT_GE(n, 0);
        for (int k = 0; k < 4; k++) {
            // The comparison is exact, so a quarter turn computed with cos(pi / 2), about 6e-17,
            // would fail. Minus zero still equals zero here.
            EXPECT_EQ(g_texinfo[n].vecs[0][k], c.s[k]) << "s[" << k << "]";
            EXPECT_EQ(g_texinfo[n].vecs[1][k], c.t[k]) << "t[" << k << "]";
        }
    }
}

TEST_F(TexinfoTest, OtherAnglesAreRotatedWithSineAndCosine)
{
    plane_t p = Plane(0, 0, 1, 0);
    brush_texture_t bt = OldSide("STONE", 0, 0, 45, 1, 1);
    int n = TexinfoForBrushTexture(&p, &bt, kZero);
    // At 45 degrees sine and cosine both equal h, about 0.7071: (1, 0) turns into (h, h) and (0,
    // -1) into (h, -h).
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(g_texinfo[n].vecs[0][0], h, 1e-6);
    EXPECT_NEAR(g_texinfo[n].vecs[0][1], h, 1e-6);
    EXPECT_NEAR(g_texinfo[n].vecs[1][0], h, 1e-6);
    EXPECT_NEAR(g_texinfo[n].vecs[1][1], -h, 1e-6);
}

TEST_F(TexinfoTest, ZeroScaleBecomesOneAndIsWrittenBack)
{
    plane_t p = Plane(0, 0, 1, 0);
    brush_texture_t bt = OldSide("STONE", 0, 0, 0, 0, 0);
    int n = TexinfoForBrushTexture(&p, &bt, kZero);
    // The side is changed through the pointer, so the caller sees scale 1 afterwards.
    EXPECT_EQ(bt.vects.uv.scale[0], 1);
    EXPECT_EQ(bt.vects.uv.scale[1], 1);
    EXPECT_EQ(g_texinfo[n].vecs[0][0], 1.0f);
    EXPECT_EQ(g_texinfo[n].vecs[1][1], -1.0f);
}

TEST_F(TexinfoTest, Format220UsesTheGivenAxesWithoutRotation)
{
    g_nMapFileVersion = 220;
    plane_t p = Plane(0, 0, 1, 0);
    brush_texture_t bt;
    memset(&bt, 0, sizeof(bt));
    strcpy(bt.name, "STONE");
    uvaxes_t& v = bt.vects.uv;
    // These axes differ from the floor's defaults (1, 0, 0) and (0, -1, 0), so a projection
    // derived from the plane would not pass.
    v.UAxis[0] = 0; v.UAxis[1] = 1; v.UAxis[2] = 0;
    v.VAxis[0] = 0; v.VAxis[1] = 0; v.VAxis[2] = -1;
    v.shift[0] = 5;
    v.shift[1] = 7;
    v.rotate = 0;  // the parser stores 0 for this format
    v.scale[0] = 0.5;
    v.scale[1] = 2;
    vec3_t origin = {0, 10, 20};
    int n = TexinfoForBrushTexture(&p, &bt, origin);
    const bsptexinfo_t& t = g_texinfo[n];
    EXPECT_EQ(t.vecs[0][0], 0.0f);
    EXPECT_EQ(t.vecs[0][1], 2.0f);
    EXPECT_EQ(t.vecs[0][2], 0.0f);
    // The origin goes through the scaled axis and the shift is added unscaled: 1 / 0.5 * 10 + 5 =
    // 25 for s, and -1 / 2 * 20 + 7 = -3 for t.
    EXPECT_EQ(t.vecs[0][3], 2.0f * 10 + 5);
    EXPECT_EQ(t.vecs[1][2], -0.5f);
    EXPECT_EQ(t.vecs[1][3], -0.5f * 20 + 7);
}

TEST_F(TexinfoTest, TextureCommandVectorsAreTakenAsStoredPlusOrigin)
{
    plane_t p = Plane(0, 0, 1, 0);
    brush_texture_t bt;
    memset(&bt, 0, sizeof(bt));
    strcpy(bt.name, "STONE");
    bt.txcommand = '2';
    float vecs[2][4] = {{0.5f, 0, 0, 3}, {0, -0.25f, 0, 1}};
    memcpy(bt.vects.st.vects, vecs, sizeof(vecs));

    int plain = TexinfoForBrushTexture(&p, &bt, kZero);
    // Compares bytes, which is stricter than comparing floats: even a zero that became minus zero
    // would fail.
    EXPECT_EQ(memcmp(g_texinfo[plain].vecs, vecs, sizeof(vecs)), 0);

    // Only the offsets move: 0.5 * 10 = 5 takes s from 3 to 8, and -0.25 * 8 = -2 takes t from 1
    // to -1.
    int moved = TexinfoForBrushTexture(&p, &bt, kMoved);
    EXPECT_EQ(g_texinfo[moved].vecs[0][3], 3 + 5.0f);
    EXPECT_EQ(g_texinfo[moved].vecs[1][3], 1 - 2.0f);
    EXPECT_EQ(g_texinfo[moved].vecs[0][0], 0.5f);
}

TEST_F(TexinfoTest, FlagsMarkTexturesWithoutLightmap)
{
    // The rows without a flag mark the borders of the matching: ENV_ alone is not enough, SK is
    // too short to count as SKY, and a leading ! is not treated like a leading *.
    struct FlagCase {
        const char* name;
        int flags;
    } cases[] = {
        {"*LAVA1", TEX_SPECIAL}, {"SKY", TEX_SPECIAL},       {"SKYBOX2", TEX_SPECIAL}, {"ENV_SKY", TEX_SPECIAL},
        {"ENV_SUN", TEX_SPECIAL}, {"ORIGIN", TEX_SPECIAL},   {"AAATRIGGER", TEX_SPECIAL}, {"STONE", 0},
        {"ENV_WALL", 0},          {"!WATER", 0},             {"SK", 0},
    };
    plane_t p = Plane(0, 0, 1, 0);
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        brush_texture_t bt = OldSide(c.name, 0, 0, 0, 1, 1);
        int n = TexinfoForBrushTexture(&p, &bt, kZero);
        ASSERT_GE(n, 0);
        EXPECT_EQ(g_texinfo[n].flags, c.flags);
    }
}

TEST_F(TexinfoTest, NullTexturesGetNoProjectionAndNoTexture)
{
    plane_t p = Plane(0, 0, 1, 0);
    for (const char* name : {"NULL", "null", "NULLNOCLIP"}) {
        brush_texture_t bt = OldSide(name, 0, 0, 0, 1, 1);
        EXPECT_EQ(TexinfoForBrushTexture(&p, &bt, kZero), -1) << name;
    }
    // Both counters stay at zero, so a null texture is turned away before its name or projection
    // is entered.
    EXPECT_EQ(g_numtexinfo, 0);
    EXPECT_EQ(g_nummiptex, 0);
}

TEST_F(TexinfoTest, RecordsAreSharedOnlyWhenNameFlagsAndFloatsAreIdentical)
{
    plane_t floor = Plane(0, 0, 1, 0);
    brush_texture_t a = OldSide("STONE", 0, 0, 0, 1, 1);
    const int first = TexinfoForBrushTexture(&floor, &a, kZero);

    // The third row's scale is the next float above 1; dividing by it gives an axis of about
    // 0.99999988, which must get its own record. Sharing therefore works without a tolerance.
    struct ShareCase {
        const char* what;
        const char* name;
        double scalex;
        bool shared;
    } cases[] = {
        {"identical side", "STONE", 1, true},
        {"other texture", "BRICK", 1, false},
        {"axis one float bit away", "STONE", (double)std::nextafter(1.0f, 2.0f), false},
        {"identical again after others", "STONE", 1, true},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.what);
        brush_texture_t bt = OldSide(c.name, 0, 0, 0, c.scalex, 1);
        // Taken anew for each case because earlier rows add records; a new record goes to the end,
        // so its index equals the old count.
        int before = g_numtexinfo;
        int n = TexinfoForBrushTexture(&floor, &bt, kZero);
        if (c.shared) {
            EXPECT_EQ(n, first);
            EXPECT_EQ(g_numtexinfo, before);
        } else {
            EXPECT_NE(n, first);
            EXPECT_EQ(n, before);
            EXPECT_EQ(g_numtexinfo, before + 1);
        }
    }
    // One name per projection record, one used texture per name.
    EXPECT_EQ(g_texmap.size(), (size_t)g_numtexinfo);
    EXPECT_EQ(g_nummiptex, 2);
    EXPECT_STREQ(GetTextureByNumber_CSG(first), "STONE");
    EXPECT_STREQ(GetTextureByNumber_CSG(-1), "");
}

TEST_F(TexinfoTest, DefaultAxesFollowTheClosestBaseDirection)
{
    // In the tie rows both components are the same literal, so the dot products are exactly equal
    // and the order of the base rows decides: a later row replaces the choice only if its product
    // is strictly greater.
    struct AxisCase {
        double normal[3];
        double s[3], t[3];
    } cases[] = {
        {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},
        {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
        // x and y tie: the earlier row (x) wins over y.
        {{0.70710678, 0.70710678, 0}, {0, 1, 0}, {0, 0, -1}},
        // z and x tie: the floor row comes first.
        {{0.70710678, 0, 0.70710678}, {1, 0, 0}, {0, -1, 0}},
        // no positive dot product at all: the first row.
        {{0, 0, 0}, {1, 0, 0}, {0, -1, 0}},
    };
    for (const AxisCase& c : cases) {
        plane_t p = Plane(c.normal[0], c.normal[1], c.normal[2], 0);
        vec3_t s, t;
        TextureAxisFromPlane(&p, s, t);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(s[k], c.s[k]) << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
            EXPECT_EQ(t[k], c.t[k]) << c.normal[0] << " " << c.normal[1] << " " << c.normal[2];
        }
    }
}

TEST_F(TexinfoTest, TooLongTextureNameEndsTheRun)
{
    plane_t p = Plane(0, 0, 1, 0);
    brush_texture_t bt = OldSide("ABCDEFGHIJKLMNOP", 0, 0, 0, 1, 1);
    testing::internal::CaptureStdout();
    // ResetTextureState has called KzThrowOnExit, so the end of the run arrives as an exception
    // and the test process lives on to read the message.
    EXPECT_THROW(TexinfoForBrushTexture(&p, &bt, kZero), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Texture name is too long (ABCDEFGHIJKLMNOP)"), std::string::npos) << out;

    // Fifteen characters are fine.
    brush_texture_t ok = OldSide("ABCDEFGHIJKLMNO", 0, 0, 0, 1, 1);
    EXPECT_GE(TexinfoForBrushTexture(&p, &ok, kZero), 0);
}

}  // namespace

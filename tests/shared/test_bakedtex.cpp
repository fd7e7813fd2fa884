#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bakedtex.h"
#include "bsp_fixture.h"
#include "bspfile.h"

using namespace bsptest;

namespace {

int AddTexinfo(int miptex)
{
    g_texinfo[g_numtexinfo] = {{{1, 0, 0, 0}, {0, 1, 0, 0}}, miptex, 0};
    return g_numtexinfo++;
}

void AddFace(int texinfo)
{
    g_dfaces[g_numfaces] = {0, 0, 0, 0, static_cast<int16_t>(texinfo), {0, 255, 255, 255}, -1};
    g_numfaces++;
}

std::vector<uint8_t> TexBytes()
{
    return std::vector<uint8_t>(g_dtexdata, g_dtexdata + g_texdatasize);
}

int32_t TexOffset(int i)
{
    int32_t ofs;
    memcpy(&ofs, g_dtexdata + 4 + 4 * i, 4);
    return ofs;
}

}  // namespace

TEST(IsBakedTextureName, NameRule)
{
    struct Case {
        const char* name;
        bool baked;
    };
    const Case cases[] = {
        {"__rad12", true},   {"a_RAD3x", true},   {"x_RaD0", true},     {"__rad", false},
        {"__radx1", false},  {"_rad12", false},   {"__ra12", false},    {"", false},
        {"ab_rad1", false},  {"__rad-1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsBakedTextureName(c.name), c.baked) << c.name;

    char full[16];
    memcpy(full, "__rad7XXXXXXXXXX", 16);  // no NUL in the field
    EXPECT_TRUE(IsBakedTextureName(full));
}

TEST(ParseImplicitTexinfoFromTexture, ProjectionNumbers)
{
    ClearLevel();
    TexLump().Add("wall").Add("__rad12").Add("a_RAD3x").Add("__rad20").Add("__rad").Add("__radx1").AddMissing().Add("__rad00000000001").Install();
    for (int i = 0; i < 20; i++)
        AddTexinfo(0);
    struct Case {
        int texture;
        int result;
        const char* warning;  // null: silent
    };
    const Case cases[] = {
        {0, -1, nullptr},
        {1, 12, nullptr},
        {2, 3, nullptr},
        {3, -1, "Warning: Invalid index of original texinfo: 20 parsed from texture name '__rad20'."},
        {4, -1, nullptr},
        {5, -1, nullptr},
        {6, -1, nullptr},  // missing texture
        {7, 0, nullptr},  // the number is read from the first 15 characters only
        {8, -1, "Warning: ParseImplicitTexinfoFromTexture: internal error: invalid texture number 8."},
        {-1, -1, "invalid texture number -1."},
    };
    for (const Case& c : cases) {
        int result = 0;
        std::string out = Capture([&] { result = ParseImplicitTexinfoFromTexture(c.texture); });
        EXPECT_EQ(result, c.result) << "texture " << c.texture;
        if (c.warning)
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        else
            EXPECT_EQ(out, "") << "texture " << c.texture;
    }
}

TEST(ParseImplicitTexinfoFromTexture, RecordsInsideTheOffsetTableAreNotRead)
{
    ClearLevel();
    TexLump().Add("__rad0").Install();
    AddTexinfo(0);
    int32_t intable = 4;  // points at its own offset entry
    memcpy(g_dtexdata + 4, &intable, 4);
    EXPECT_EQ(ParseImplicitTexinfoFromTexture(0), -1);
    int32_t nearend = g_texdatasize - 39;  // fewer than 40 bytes left
    memcpy(g_dtexdata + 4, &nearend, 4);
    EXPECT_EQ(ParseImplicitTexinfoFromTexture(0), -1);
}

TEST(DeleteEmbeddedLightmaps, LevelWithoutBakedTexturesIsUnchanged)
{
    ClearLevel();
    TexLump().Add("wall").Add("floor").Add("__radx").Install();
    AddFace(AddTexinfo(0));
    AddFace(AddTexinfo(1));
    AddTexinfo(2);  // unused, texture not baked
    AddTexinfo(-1);
    std::vector<uint8_t> tex = TexBytes();
    std::string out = Capture(DeleteEmbeddedLightmaps);
    EXPECT_EQ(out, "");
    EXPECT_EQ(TexBytes(), tex);
    EXPECT_EQ(g_numtexinfo, 4);
    EXPECT_EQ(g_dfaces[0].texinfo, 0);
    EXPECT_EQ(g_dfaces[1].texinfo, 1);
}

TEST(DeleteEmbeddedLightmaps, RestoresFacesAndDropsTrailingBakedData)
{
    ClearLevel();
    TexLump base = TexLump().Add("wall").Add("floor", true);
    TexLump lump = base;
    lump.Add("__rad0").Add("__rad1").Install();
    AddTexinfo(0);       // 0
    AddTexinfo(1);       // 1
    AddTexinfo(2);       // 2: baked, back to 0
    AddTexinfo(3);       // 3: baked, back to 1
    AddFace(2);
    AddFace(3);
    AddFace(1);
    AddFace(2);
    std::string out = Capture(DeleteEmbeddedLightmaps);
    EXPECT_EQ(out, "DeleteEmbeddedLightmaps: restored 3 faces, removed 2 texinfos and 2 textures.\n");
    EXPECT_EQ(g_dfaces[0].texinfo, 0);
    EXPECT_EQ(g_dfaces[1].texinfo, 1);
    EXPECT_EQ(g_dfaces[2].texinfo, 1);
    EXPECT_EQ(g_dfaces[3].texinfo, 0);
    EXPECT_EQ(g_numtexinfo, 2);
    // The kept records follow the shortened table and their offsets point
    // at them: the lump is exactly what the two textures alone give.
    EXPECT_EQ(TexBytes(), base.Bytes());
    EXPECT_STREQ(GetTextureByNumber(1), "floor");

    // A second run finds nothing to do.
    EXPECT_EQ(Capture(DeleteEmbeddedLightmaps), "");
}

TEST(DeleteEmbeddedLightmaps, UsedBakedProjectionStopsTheDropping)
{
    ClearLevel();
    TexLump().Add("wall").Add("__rad0").Add("__rad2").Add("__rad0").Install();
    AddTexinfo(0);  // 0
    AddTexinfo(1);  // 1: baked, unused, but before a used one
    AddTexinfo(2);  // 2: names itself, so the face stays on it
    AddTexinfo(3);  // 3: baked, unused
    AddFace(2);
    std::vector<uint8_t> before = TexBytes();
    std::string out = Capture(DeleteEmbeddedLightmaps);
    EXPECT_EQ(out, "DeleteEmbeddedLightmaps: restored 0 faces, removed 1 texinfos and 1 textures.\n");
    EXPECT_EQ(g_numtexinfo, 3);
    EXPECT_EQ(g_dfaces[0].texinfo, 2);
    // Texture 3 went; textures 1 and 2 are still used by projections.
    EXPECT_EQ(GetTextureCount(), 3);
    EXPECT_EQ(g_texdatasize, static_cast<int>(before.size()) - 4 - 40);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(TexOffset(i), 16 + 40 * i) << i;
    EXPECT_STREQ(GetTextureByNumber(2), "__rad2");
}

TEST(DeleteEmbeddedLightmaps, RecordsOutOfOrderAreKept)
{
    // The kept texture's record lies after the baked one: cutting the lump
    // at the baked record would lose it, so textures stay.
    ClearLevel();
    TexLump().Add("wall").Add("__rad0").Install();
    int32_t a = TexOffset(0), b = TexOffset(1);
    memcpy(g_dtexdata + 4, &b, 4);
    memcpy(g_dtexdata + 8, &a, 4);
    // Swap the records too, so names stay with their numbers.
    std::vector<uint8_t> rec(g_dtexdata + a, g_dtexdata + a + 40);
    memmove(g_dtexdata + a, g_dtexdata + b, 40);
    memcpy(g_dtexdata + b, rec.data(), 40);
    AddTexinfo(0);
    AddTexinfo(1);
    AddFace(1);
    std::vector<uint8_t> before = TexBytes();
    std::string out = Capture(DeleteEmbeddedLightmaps);
    EXPECT_NE(out.find("restored 1 faces, removed 1 texinfos and 0 textures"), std::string::npos) << out;
    EXPECT_EQ(TexBytes(), before);
    EXPECT_STREQ(GetTextureByNumber(0), "wall");
}

// Lightmaps baked into textures: texture sizes per resolution, the baked
// record (levels, palette, name), which faces are baked, the palette of the
// median cut, and the limits of the queue and the texture lump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bakedtex.h"
#include "extents.h"
#include "radtest.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

constexpr int kSourceSize = 16;

int32_t TexOffset(int i)
{
    int32_t ofs;
    memcpy(&ofs, g_dtexdata + 4 + 4 * (size_t)i, 4);
    return ofs;
}

class Embed : public ::testing::Test {
protected:
    // The sound level's world face 0, and a brush entity (model 1) whose
    // faces are 16 x 16 squares (one luxel each way) on projection 1.
    void SetUp() override
    {
        radtest::ResetSettings();
        NewTextures_Free();
        radtest::SetSoundLevel();
        const float square[4][3] = {{0, 0, 0}, {16, 0, 0}, {16, 16, 0}, {0, 16, 0}};
        const float wide[4][3] = {{0, 0, 0}, {1100, 0, 0}, {1100, 16, 0}, {0, 16, 0}};
        for (int i = 0; i < 4; i++) {
            memcpy(g_dvertexes[4 + i].point, square[i], 12);
            memcpy(g_dvertexes[8 + i].point, wide[i], 12);
            g_dedges[5 + i] = bspedge_t{{(uint16_t)(4 + i), (uint16_t)(4 + (i + 1) % 4)}};
            g_dedges[9 + i] = bspedge_t{{(uint16_t)(8 + i), (uint16_t)(8 + (i + 1) % 4)}};
            g_dsurfedges[4 + i] = 5 + i;
            g_dsurfedges[8 + i] = 9 + i;
        }
        g_numvertexes = 12;
        g_numedges = 13;
        g_numsurfedges = 12;
        g_texinfo[1] = g_texinfo[0];
        g_numtexinfo = 2;
        g_dfaces[0].styles[0] = 0;
        g_nummodels = 2;
        g_dmodels[1] = dmodel_t{};
        g_dmodels[1].headnode[0] = -1;
        g_dmodels[1].firstface = 1;
        SetSource("WALL");
        Keys("\"vorq_embedlightmap\" \"1\"\n");
    }
    void TearDown() override
    {
        NewTextures_Free();
        FreeTextures();
        radtest::SetTextureLump({});
    }
    // The entity of model 1 with these keys.
    static void Keys(const std::string& keys)
    {
        radtest::SetEntities("{\n\"classname\" \"worldspawn\"\n}\n{\n\"classname\" \"func_wall\"\n\"model\" \"*1\"\n" +
                             keys + "}\n");
    }
    // The texture lump of one header-only record and its loaded texture: a
    // 16 x 16 pattern of five colours; a masked name gets see-through
    // (index 255) columns 0 to 3.
    static void SetSource(const char* name)
    {
        radtest::SetTextureLump({name});
        FreeTextures();
        g_numtextures = 1;
        g_textures = static_cast<radtexture_t*>(calloc(1, sizeof(radtexture_t)));
        radtexture_t& t = g_textures[0];
        strncpy(t.name, name, 15);
        t.width = t.height = kSourceSize;
        t.canvas = static_cast<uint8_t*>(malloc(kSourceSize * kSourceSize));
        for (int y = 0; y < kSourceSize; y++)
            for (int x = 0; x < kSourceSize; x++)
                t.canvas[y * kSourceSize + x] = name[0] == '{' && x < 4 ? 255 : (uint8_t)((x + 2 * y) % 5);
        for (int i = 0; i < 256; i++) {
            t.palette[i][0] = (uint8_t)(40 * (i % 6));
            t.palette[i][1] = (uint8_t)(250 - 30 * (i % 7));
            t.palette[i][2] = (uint8_t)(i * 13);
        }
    }
    // Model 1 gets `count` faces (the small square, or the 1100-unit strip
    // when wide), each with one style-0 block of `light` in every byte.
    static void AddFaces(int count, uint8_t light, bool wide = false)
    {
        int64_t at = 75;
        g_numfaces = 1 + count;
        g_dmodels[1].numfaces = count;
        for (int i = 1; i <= count; i++) {
            g_dfaces[i] = dface_t{0, 0, wide ? 8 : 4, 4, 1, {0, 255, 255, 255}, (int32_t)at};
            int mins[2], maxs[2];
            GetFaceExtents(i, mins, maxs);
            at += (int64_t)(maxs[0] - mins[0] + 1) * (maxs[1] - mins[1] + 1) * 3;
        }
        g_dfaces[0].lightofs = 0;
        ReserveLightData(at);
        memset(g_dlightdata, light, (size_t)at);
        g_lightdatasize = (int)at;
    }
    // Record of texture n of the lump.
    static const uint8_t* Record(int n) { return g_dtexdata + TexOffset(n); }
    static std::string Name(int n)
    {
        const char* name = reinterpret_cast<const char*>(Record(n));
        return std::string(name, strnlen(name, 16));
    }
};

TEST(EmbedSizes, TextureSizePerExtentAndResolution)
{
    struct Case {
        int luxels, r, size;
    };
    const Case cases[] = {
        {1, 1, 32},  {64, 1, 2048}, {64, 16, 128}, {3, 1, 64},  {4, 4, 32},
        {0, 16, 16}, {10, 2, 128},  {64, 8, 256},  {16, 1, 512}, {1, 16, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmbedTextureSize(c.luxels, c.r), c.size) << c.luxels << " luxels at resolution " << c.r;
}

TEST_F(Embed, LightOf188ReproducesTheTextureInAFullRecord)
{
    AddFaces(1, 188);
    std::string out = Capture([] { EmbedLightmapInTextures(); });
    // 32 x 32: levels of 1024, 256, 64 and 16 texels, then 772 bytes.
    const int size = 40 + 1024 + 256 + 64 + 16 + 772;
    EXPECT_NE(out.find("Embed Lightmap : "), std::string::npos) << out;
    EXPECT_NE(out.find("added 1 texinfos and textures (" + std::to_string(size) + " bytes)"), std::string::npos)
        << out;
    ASSERT_EQ(GetTextureCount(), 2);
    EXPECT_EQ(g_texdatasize, 4 + 8 + 40 + size);
    EXPECT_EQ(TexOffset(0), 12);  // the old record moved past the longer table
    EXPECT_EQ(TexOffset(1), 12 + 40);
    EXPECT_EQ(Name(0), "WALL");

    // The projection: a copy of projection 1 on the new texture.
    ASSERT_EQ(g_numtexinfo, 3);
    EXPECT_EQ(g_dfaces[1].texinfo, 2);
    EXPECT_EQ(g_dfaces[0].texinfo, 0);  // world faces are never baked
    EXPECT_EQ(g_texinfo[2].miptex, 1);
    EXPECT_EQ(memcmp(g_texinfo[2].vecs, g_texinfo[1].vecs, sizeof g_texinfo[1].vecs), 0);

    miptex_t mt;
    ASSERT_TRUE(GetTextureRecord(1, mt));
    EXPECT_EQ(mt.width, 32u);
    EXPECT_EQ(mt.height, 32u);
    EXPECT_EQ(std::vector<uint32_t>(mt.offsets, mt.offsets + 4), (std::vector<uint32_t>{40, 1064, 1320, 1384}));
    const uint8_t* rec = Record(1);
    uint16_t palettesize;
    memcpy(&palettesize, rec + 1400, 2);
    EXPECT_EQ(palettesize, 256);
    const uint8_t* palette = rec + 1402;
    EXPECT_EQ(rec[size - 2], 0);
    EXPECT_EQ(rec[size - 1], 0);
    // Texel (x, y) of level 0 shows the source at (x mod 16, y mod 16): the
    // 8-unit border wraps onto the texture's far side.
    const radtexture_t& src = g_textures[0];
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            const uint8_t* want = src.palette[src.canvas[(y % 16) * 16 + x % 16]];
            const uint8_t* got = palette + 3 * rec[40 + y * 32 + x];
            ASSERT_EQ(std::vector<int>(got, got + 3), std::vector<int>(want, want + 3)) << x << "," << y;
        }

    // The name: "_", "_rad", projection 1 in five digits, three hash
    // characters (the first a letter, so the number ends there), the count.
    const std::string name = Name(1);
    ASSERT_EQ(name.size(), 15u);
    EXPECT_EQ(name.substr(0, 10), "__rad00001");
    EXPECT_EQ(name.substr(13), "00");
    std::vector<uint8_t> copy(rec, rec + size);
    memset(copy.data() + 10, 0, 6);
    uint32_t h = 0;
    for (uint8_t b : copy)
        h = h * 31 + b;
    const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(name[10], alphabet[h / 3844 % 52 + 10]);
    EXPECT_EQ(name[11], alphabet[h / 62 % 62]);
    EXPECT_EQ(name[12], alphabet[h % 62]);
    EXPECT_TRUE(IsBakedTextureName(name.c_str()));
    EXPECT_EQ(ParseImplicitTexinfoFromTexture(1), 1);
}

TEST_F(Embed, DarkerLightAndHigherResolution)
{
    // Light 94 of 188: each colour times 0.5^1.05; at resolution 4 the
    // texture shrinks, the projection is scaled and its offsets moved.
    g_texinfo[1].vecs[0][3] = 8;
    AddFaces(1, 94);
    Keys("\"vorq_embedlightmap\" \"1\"\n\"vorq_embedlightmapresolution\" \"4\"\n");
    Capture([] { EmbedLightmapInTextures(); });
    miptex_t mt;
    ASSERT_TRUE(GetTextureRecord(1, mt));
    EXPECT_EQ(mt.width, (uint32_t)EmbedTextureSize(1, 4));
    EXPECT_EQ(mt.width, 16u);
    const bsptexinfo_t& ti = g_texinfo[g_dfaces[1].texinfo];
    EXPECT_FLOAT_EQ(ti.vecs[0][0], 0.25f);
    EXPECT_FLOAT_EQ(ti.vecs[0][3], 8 / 4.0f + 0.5f);
    EXPECT_FLOAT_EQ(ti.vecs[1][1], 0.25f);
    EXPECT_FLOAT_EQ(ti.vecs[1][3], 0.5f);
    // Every opaque texel is darker than every source colour it could mix.
    const uint8_t* rec = Record(1);
    const uint8_t* palette = rec + mt.offsets[3] + 2 * 2 + 2;
    for (int i = 0; i < 16 * 16; i++)
        for (int c = 0; c < 3; c++)
            EXPECT_LE(palette[3 * rec[40 + i] + c], 0.49 * 250 + 1) << i;
}

TEST_F(Embed, ResolutionsOtherThanPowersOfTwoUpTo16AreRefused)
{
    AddFaces(1, 188);
    for (const char* r : {"3", "32", "-2"}) {
        Keys("\"vorq_embedlightmap\" \"1\"\n\"vorq_embedlightmapresolution\" \"" + std::string(r) + "\"\n");
        std::string out = ExpectExit([] { EmbedLightmapInTextures(); });
        EXPECT_NE(out.find("resolution cannot be " + std::string(r) + "; valid values are 1, 2, 4 ... 16."),
                  std::string::npos)
            << out;
    }
}

TEST_F(Embed, MaskedTexturesKeepTheirSeeThroughTexels)
{
    SetSource("{FENCE");
    AddFaces(1, 188);
    Capture([] { EmbedLightmapInTextures(); });
    ASSERT_EQ(GetTextureCount(), 2);
    EXPECT_EQ(Name(1).substr(0, 10), "{_rad00001");
    miptex_t mt;
    ASSERT_TRUE(GetTextureRecord(1, mt));
    const uint8_t* rec = Record(1);
    const uint8_t* palette = rec + mt.offsets[3] + 16 + 2;
    EXPECT_EQ(std::vector<int>(palette + 765, palette + 768),
              std::vector<int>(g_textures[0].palette[255], g_textures[0].palette[255] + 3));
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            const uint8_t index = rec[40 + y * 32 + x];
            if (x % 16 < 4)
                ASSERT_EQ(index, 255) << x << "," << y;
            else
                ASSERT_LT(index, 255) << x << "," << y;
        }
    // The smaller levels keep the see-through columns.
    const uint8_t* level1 = rec + mt.offsets[1];
    EXPECT_EQ(level1[0], 255);   // columns 0, 1
    EXPECT_LT(level1[2], 255);   // columns 4, 5
}

TEST_F(Embed, OnlyLitFacesOfMarkedBrushEntitiesAreBaked)
{
    struct Case {
        const char* what;
        const char* keys;
        const char* texture;
        int flags;
        bool baked;
    };
    const Case cases[] = {
        {"marked", "\"vorq_embedlightmap\" \"1\"\n", "WALL", 0, true},
        {"not marked", "", "WALL", 0, false},
        {"marked 0", "\"vorq_embedlightmap\" \"0\"\n", "WALL", 0, false},
        {"sky", "\"vorq_embedlightmap\" \"1\"\n", "sky_day", 0, false},
        {"Sky is not sky", "\"vorq_embedlightmap\" \"1\"\n", "SKY_day", 0, true},
        {"no lightmap", "\"vorq_embedlightmap\" \"1\"\n", "WALL", TEX_SPECIAL, false},
        {"already baked", "\"vorq_embedlightmap\" \"1\"\n", "x_RaDy", 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        SetSource(c.texture);
        AddFaces(1, 100);
        g_texinfo[1].flags = c.flags;
        Keys(c.keys);
        std::string out = Capture([] { EmbedLightmapInTextures(); });
        EXPECT_EQ(GetTextureCount(), c.baked ? 2 : 1) << c.what;
        EXPECT_EQ(g_dfaces[1].texinfo, c.baked ? 2 : 1) << c.what;
        EXPECT_EQ(out.find("Embed Lightmap") != std::string::npos, c.baked) << c.what << out;
    }
    // -notextures bakes nothing; nor does a level without light data.
    SetUp();
    AddFaces(1, 100);
    g_rad.notextures = true;
    Capture([] { EmbedLightmapInTextures(); });
    EXPECT_EQ(GetTextureCount(), 1);
    g_rad.notextures = false;
    g_lightdatasize = 0;
    Capture([] { EmbedLightmapInTextures(); });
    EXPECT_EQ(GetTextureCount(), 1);
}

TEST_F(Embed, OversizedFacesAreSkippedAndNamesCountTheTexturesMade)
{
    AddFaces(66, 120);
    g_dfaces[2].firstedge = 8;  // 1100 units: 69 luxels along s
    const std::vector<uint8_t> unbaked(g_dtexdata, g_dtexdata + g_texdatasize);
    std::string out = Capture([] { EmbedLightmapInTextures(); });
    EXPECT_NE(out.find("skipped a face with bad surface extents @ (550.000 8.000 0.000)"), std::string::npos) << out;
    ASSERT_EQ(GetTextureCount(), 66);
    EXPECT_EQ(g_dfaces[2].texinfo, 1);
    EXPECT_NE(out.find("added 65 texinfos and textures"), std::string::npos) << out;
    // Texture 1 + n is the n-th made: its last two characters count 62s and ones.
    const std::pair<int, const char*> counts[] = {{0, "00"}, {10, "0A"}, {36, "0a"}, {61, "0z"}, {62, "10"}, {63, "11"}};
    for (const auto& [n, tail] : counts)
        EXPECT_EQ(Name(1 + n).substr(13), tail) << n;

    // kzrad's start on the baked level restores the unbaked lump exactly.
    Capture([] { DeleteEmbeddedLightmaps(); });
    EXPECT_EQ(std::vector<uint8_t>(g_dtexdata, g_dtexdata + g_texdatasize), unbaked);
    EXPECT_EQ(g_numtexinfo, 2);
    for (int i = 1; i <= 66; i++)
        EXPECT_EQ(g_dfaces[i].texinfo, 1) << i;
}

TEST(EmbedPalette, MedianCutAndNearestEntry)
{
    // Few colours: each becomes an entry and maps to itself.
    uint8_t few[6][3] = {{10, 20, 30}, {200, 0, 0}, {10, 20, 30}, {0, 0, 255}, {5, 250, 5}, {200, 0, 0}};
    uint8_t palette[256][3];
    std::vector<cq_searchnode_s> tree = CQ_CreatePalette(few, 6, 256, palette);
    EXPECT_EQ(tree.size(), 7u);  // four leaves
    for (auto& c : few) {
        int i = CQ_MapPoint(tree, palette, c);
        EXPECT_EQ(std::vector<int>(palette[i], palette[i] + 3), std::vector<int>(c, c + 3));
    }
    for (int i = 4; i < 256; i++)
        EXPECT_EQ(palette[i][0] + palette[i][1] + palette[i][2], 0) << i;

    // Many colours into 255 entries: the search gives the nearest entry,
    // the lowest index on ties, for colours in the set and outside it.
    std::vector<uint8_t> many;
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        x = x * 1103515245u + 12345u;
        many.push_back((uint8_t)(x >> 24));
        many.push_back((uint8_t)(x >> 16) & 0xF0);
        many.push_back((uint8_t)((x >> 8) / 3));
    }
    tree = CQ_CreatePalette(reinterpret_cast<uint8_t(*)[3]>(many.data()), 20000, 255, palette);
    EXPECT_EQ(tree.size(), 2u * 255 - 1);
    for (int i = 0; i < 3000; i++) {
        uint8_t probe[3];
        for (int c = 0; c < 3; c++) {
            x = x * 1103515245u + 12345u;
            probe[c] = (uint8_t)(x >> 24);
        }
        int best = 0, bestdist = 1 << 30;
        for (int e = 0; e < 255; e++) {
            int d = 0;
            for (int c = 0; c < 3; c++)
                d += (probe[c] - palette[e][c]) * (probe[c] - palette[e][c]);
            if (d < bestdist)
                bestdist = d, best = e;
        }
        ASSERT_EQ(CQ_MapPoint(tree, palette, probe), best) << i;
    }
    EXPECT_TRUE(CQ_CreatePalette(few, 0, 256, palette).empty());
}

TEST_F(Embed, QueueAndLumpStayWithinTheLoadersLimits)
{
    // The lump after appending must stay below the limit itself (the loader
    // refuses a lump of the limit).
    AddFaces(1, 188);
    const int size = 40 + 1024 + 256 + 64 + 16 + 772;
    g_max_map_miptex = 4 + 8 + 40 + size;
    std::string out = ExpectExit([] { EmbedLightmapInTextures(); });
    EXPECT_NE(out.find("Exceeded MAX_MAP_MIPTEX"), std::string::npos) << out;
    SetUp();
    AddFaces(1, 188);
    g_max_map_miptex = 4 + 8 + 40 + size + 1;
    Capture([] { EmbedLightmapInTextures(); });
    EXPECT_EQ(g_texdatasize, g_max_map_miptex - 1);
    // With room for one texture, the run ends at the second face, before
    // its projection is added.
    SetUp();
    AddFaces(3, 188);
    g_max_map_miptex = 4 + 4 + 40 + 8 + 2 * size - 1;
    out = ExpectExit([] { EmbedLightmapInTextures(); });
    EXPECT_NE(out.find("Exceeded MAX_MAP_MIPTEX"), std::string::npos) << out;
    EXPECT_EQ(g_numtexinfo, 3);

    // 2047 textures in all.
    SetUp();
    std::vector<std::string> names(2046, "WALL");
    radtest::SetTextureLump(names);
    const uint8_t record[40] = {'_', '_', 'r', 'a', 'd', '0'};
    NewTextures_PushTexture(40, record);
    EXPECT_EQ(NewTextures_GetCurrentMiptexIndex(), 2047);
    Capture([] { NewTextures_Write(); });
    EXPECT_EQ(GetTextureCount(), 2047);
    NewTextures_PushTexture(40, record);
    out = ExpectExit([] { NewTextures_Write(); });
    EXPECT_NE(out.find("Exceeded MAX_MAP_TEXTURES"), std::string::npos) << out;

    // The queue holds 2048 textures.
    SetUp();
    for (int i = 0; i < MAX_NEW_TEXTURES; i++)
        NewTextures_PushTexture(40, record);
    out = ExpectExit([&] { NewTextures_PushTexture(40, record); });
    EXPECT_NE(out.find("the number of textures created by kzrad has exceeded its internal limit(2048)."),
              std::string::npos)
        << out;
}

}  // namespace

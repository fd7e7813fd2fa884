/*
 * Checks the texture extents of faces, the extent file, the count of lightmap blocks, the search
 * for the wad key and the table of file sizes. A test calls ClearLevel and then builds a tiny
 * level in the global arrays, mostly with AddTexinfo and AddQuad, which append a row, advance the
 * counters and return the new index. The function under test reads those same arrays, so the level
 * must be complete before the call. Capture and ExpectExit hand back what was printed, for normal
 * runs and for runs that must end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsp_fixture.h"
#include "bspfile.h"
#include "extents.h"
#include "filelib.h"
#include "testutil.h"

using namespace bsptest;

namespace {

// Projection with s along x and t along y, shifted by the offsets.
int AddTexinfo(int miptex, float soffset = 0, float toffset = 0, int flags = 0)
{
    // The fourth number of each vector is added after the product with the point, so s = x +
    // soffset and t = y + toffset.
    bsptexinfo_t& t = g_texinfo[g_numtexinfo];
    t = {{{1, 0, 0, soffset}, {0, 1, 0, toffset}}, miptex, flags};
    return g_numtexinfo++;
}

// A rectangle in the plane z = 0 from (x0, y0) to (x1, y1), with its own
// vertices and edges; the second pair of edges is walked backwards.
int AddQuad(float x0, float y0, float x1, float y1, int texinfo)
{
    // Indexes of the new vertices and edges start from the current counters, so several quads can
    // stand in one level without sharing anything.
    int v = g_numvertexes;
    const float pts[4][3] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    for (const auto& p : pts) {
        memcpy(g_dvertexes[g_numvertexes].point, p, sizeof(p));
        g_numvertexes++;
    }
    int e = g_numedges;
    g_dedges[e] = {{static_cast<uint16_t>(v), static_cast<uint16_t>(v + 1)}};
    g_dedges[e + 1] = {{static_cast<uint16_t>(v + 1), static_cast<uint16_t>(v + 2)}};
    // Stored from v+3 to v+2, against the walk around the face. The negative entry in g_dsurfedges
    // makes up for that by reading the edge from its end.
    g_dedges[e + 2] = {{static_cast<uint16_t>(v + 3), static_cast<uint16_t>(v + 2)}};
    g_dedges[e + 3] = {{static_cast<uint16_t>(v), static_cast<uint16_t>(v + 3)}};
    g_numedges += 4;
    int se = g_numsurfedges;
    g_dsurfedges[se] = e;
    g_dsurfedges[se + 1] = e + 1;
    // Only the third and fourth edges are negated. Their indexes are at least 2, which matters
    // because edge 0 has no negative form and could not be marked as walked backwards.
    g_dsurfedges[se + 2] = -(e + 2);
    g_dsurfedges[se + 3] = -(e + 3);
    g_numsurfedges += 4;
    dface_t& f = g_dfaces[g_numfaces];
    // The face uses light style 0, with 255 for the unused slots, and the offset of -1 says that
    // it has no light data.
    f = {0, 0, se, 4, static_cast<int16_t>(texinfo), {0, 255, 255, 255}, -1};
    return g_numfaces++;
}

// Extents in units of 16 texels, s first and t second. It is a type of its own so that EXPECT_EQ
// can compare all four numbers at once.
struct Extents {
    int mins[2], maxs[2];
    bool operator==(const Extents& o) const
    {
        return mins[0] == o.mins[0] && mins[1] == o.mins[1] && maxs[0] == o.maxs[0] && maxs[1] == o.maxs[1];
    }
};
// Lets a failed EXPECT_EQ print the numbers. It has to be in the same namespace as Extents for
// gtest to find it.
std::ostream& operator<<(std::ostream& os, const Extents& e)
{
    return os << e.mins[0] << " " << e.mins[1] << " " << e.maxs[0] << " " << e.maxs[1];
}

Extents FaceExtents(int face)
{
    Extents e;
    GetFaceExtents(face, e.mins, e.maxs);
    return e;
}

}  // namespace

TEST(CalcFaceExtents_test, PassesSilently)
{
    std::string out = Capture([] { EXPECT_TRUE(CalcFaceExtents_test()); });
    EXPECT_EQ(out, "");
}

TEST(CalculatePointVecsProduct, AddsInTheFixedOrderInDouble)
{
    // Products that cancel only when x*a is added before y*b and z*c and
    // the offset last: a float or reordered evaluation gives another value.
    const float point[3] = {1, 1, 1};
    // From 2^24 on a float can't hold odd whole numbers. In double the sum runs 16777216,
    // 16777217, 1 and finally 1.5; in float the second step would round back to 16777216 and the
    // result would be 0.5.
    const float big = 16777216.0f;  // 2^24
    const float vec[4] = {big, 1, -big, 0.5f};
    EXPECT_EQ(CalculatePointVecsProduct(point, vec), 1.5f);
    const float vec2[4] = {0.1f, 0.2f, 0.3f, -0.6f};
    // The casts keep every step in double; only the finished sum is rounded to float.
    double exact = ((double)0.1f + (double)0.2f + (double)0.3f) + (double)-0.6f;
    EXPECT_EQ(CalculatePointVecsProduct(point, vec2), (float)exact);
}

TEST(GetFaceExtents, SixteenTexelUnits)
{
    struct Case {
        const char* what;
        float x0, y0, x1, y1, soffset, toffset;
        Extents expected;
    };
    // The lower bound is rounded down and the upper one up: s from -8 to 40 is -0.5 to 2.5 units
    // and becomes -1 to 3. Exact multiples gain nothing, so 0 to 64 is 0 to 4. With offsets 8 and
    // -8, s runs from 8 to 72 and gives 0 to 5, t runs from -8 to 56 and gives -1 to 4.
    const Case cases[] = {
        {"s from -8 to 40", -8, 0, 40, 16, 0, 0, {{-1, 0}, {3, 1}}},
        {"exact multiples", 0, 0, 64, 64, 0, 0, {{0, 0}, {4, 4}}},
        {"offsets shift both axes", 0, 0, 64, 64, 8, -8, {{0, -1}, {5, 4}}},
        {"negative square", -64, -64, -32, -32, 0, 0, {{-4, -4}, {-2, -2}}},
    };
    for (const Case& c : cases) {
        ClearLevel();
        int t = AddTexinfo(-1, c.soffset, c.toffset);
        int f = AddQuad(c.x0, c.y0, c.x1, c.y1, t);
        EXPECT_EQ(FaceExtents(f), c.expected) << c.what;
    }

    // A face without edges keeps the start values.
    ClearLevel();
    AddTexinfo(-1);
    g_numfaces = 1;
    g_dfaces[0] = {0, 0, 0, 0, 0, {0, 0, 0, 0}, -1};
    // No vertex narrows the range, so the lower bounds remain above the upper ones.
    EXPECT_EQ(FaceExtents(0), (Extents{{62499, 62499}, {-6249, -6249}}));
}

TEST(GetFaceExtents, BakedFaceUsesItsOriginalProjection)
{
    ClearLevel();
    TexLump().Add("wall").Add("__rad0").Install();
    AddTexinfo(0, 0, 0);      // the original projection
    AddTexinfo(1, 512, 512);  // the baked one, far away in texture space
    int f = AddQuad(0, 0, 32, 32, 1);
    // With the baked projection s would run from 512 to 544 and the result would be 32 to 34, so 0
    // to 2 can only come from texinfo 0.
    EXPECT_EQ(FaceExtents(f), (Extents{{0, 0}, {2, 2}}));
}

TEST(GetFaceExtents, IndexesOutsideTheTablesAreRefused)
{
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer; they can do their
        // damage because the level is global.
        void (*spoil)();
        const char* message;
    };
    // The level has 4 vertexes, 4 edges, 4 signed edges and 1 texinfo. The message names the first
    // index out of range: a face starting at 2 reads entries 2 and 3 and fails at 4, and a count
    // of 30000 also gets no further than 4. The magnitude of INT32_MIN does not fit in 32 bits, so
    // it must be worked out in a wider type to be reported as 2147483648.
    const Case cases[] = {
        {"first edge beyond the signed edges", [] { g_dfaces[0].firstedge = 2; }, "signed edge index 4 outside the 4"},
        {"negative first edge", [] { g_dfaces[0].firstedge = -1; }, "signed edge index -1 outside"},
        {"huge edge count", [] { g_dfaces[0].numedges = 30000; }, "signed edge index 4 outside"},
        {"edge beyond the edges", [] { g_dsurfedges[1] = 9; }, "edge 9 outside the 4 edges"},
        {"most negative signed edge", [] { g_dsurfedges[2] = INT32_MIN; }, "edge 2147483648 outside"},
        {"vertex beyond the vertexes", [] { g_dedges[0].v[0] = 60000; }, "vertex 60000 outside the 4 vertexes"},
        {"texinfo beyond the table", [] { g_dfaces[0].texinfo = 3; }, "texinfo 3 outside the 1 texinfos"},
        {"no texinfo", [] { g_dfaces[0].texinfo = -1; }, "texinfo -1 outside"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that the damage of one does not reach the next.
        ClearLevel();
        AddQuad(0, 0, 16, 16, AddTexinfo(-1));
        c.spoil();
        std::string out = ExpectExit([] { FaceExtents(0); });
        EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        // Counting blocks meets the same bad index on the same level and must also end the run,
        // naming the face.
        out = ExpectExit([] { CountBlocks(); });
        EXPECT_NE(out.find("Face 0"), std::string::npos) << c.what << ": " << out;
    }
    // An empty level has no face 0, so here the face number itself is refused.
    ClearLevel();
    std::string out = ExpectExit([] { FaceExtents(0); });
    EXPECT_NE(out.find("face 0 outside the 0 faces"), std::string::npos) << out;
}

TEST(GetFaceExtents, HugeCoordinatesDoNotOverflow)
{
    ClearLevel();
    int t = AddTexinfo(-1);
    int f = AddQuad(-1e30f, -1e30f, 1e30f, 1e30f, t);
    Extents e = FaceExtents(f);
    // 1e30 / 16 is far outside the int range, where a plain conversion from floating point is
    // undefined. The bounds must stop at the limits of int instead.
    EXPECT_EQ(e.mins[0], INT32_MIN);
    EXPECT_EQ(e.maxs[0], INT32_MAX);
}

TEST(WriteExtentFile, FaceCountThenOneLinePerFace)
{
    kztest::TempDir dir;
    ClearLevel();
    // A level without faces still gets a file, holding only the count.
    WriteExtentFile(dir.file("none.ext").c_str());
    EXPECT_EQ(kztest::ReadText(dir.file("none.ext")), "0\n");

    int t = AddTexinfo(-1);
    AddQuad(-8, 0, 40, 16, t);
    AddQuad(0, -32, 16, 0, t);
    WriteExtentFile(dir.file("two.ext").c_str());
    // Each line gives the lower s and t, then the upper s and t. The second face covers s from 0
    // to 16 and t from -32 to 0, which makes 0 -2 1 0.
    EXPECT_EQ(kztest::ReadText(dir.file("two.ext")), "2\n-1 0 3 1\n0 -2 1 0\n");

    // The folder does not exist, so opening fails, and the message must carry the full path.
    std::string path = dir.file("no/such/dir.ext");
    std::string out = ExpectExit([&] { WriteExtentFile(path.c_str()); });
    EXPECT_NE(out.find("Error opening " + path + ": "), std::string::npos) << out;
}

TEST(WriteExtentFile, FailureKeepsTheOldFile)
{
    // The second face reaches outside the signed edges: the write fails
    // after the count line, and the old extent file must stay whole.
    kztest::TempDir dir;
    std::string path = dir.file("level.ext");
    kztest::WriteText(path, "1\n0 0 1 1\n");
    ClearLevel();
    int t = AddTexinfo(-1);
    AddQuad(0, 0, 16, 16, t);
    AddQuad(0, 0, 16, 16, t);
    // The first face stays valid, so the failure comes in the middle of the output and not before
    // it.
    g_dfaces[1].firstedge = 100;
    std::string out = ExpectExit([&] { WriteExtentFile(path.c_str()); });
    EXPECT_NE(out.find("outside"), std::string::npos) << out;
    EXPECT_EQ(kztest::ReadText(path), "1\n0 0 1 1\n");
    // Nothing else may be left in the folder either, such as a half-written file under another
    // name.
    EXPECT_EQ(kztest::FolderNames(dir.path()), std::vector<std::string>{"level.ext"});
}

TEST(CountBlocks, LitFacesFillLightmapBlocks)
{
    struct Face {
        const char* texture;
        float size;  // square face of this many units
        int flags;
    };
    struct Case {
        const char* what;
        std::vector<Face> faces;
        int blocks;
        const char* warning;  // expected in the output, or null for none
    };
    // A face counts unless its texture name or its flag says it has no lightmap. The sky name is
    // matched in lower case only, the water and laser names in any case. A side of 1024 is 64
    // units and still accepted; 1040 is 65 units, so that face gets a warning and no block.
    const Case cases[] = {
        {"no faces", {}, 0, nullptr},
        {"a 64 x 64 face", {{"wall", 64, 0}}, 1, nullptr},
        {"sky is not lit", {{"sky", 64, 0}}, 0, nullptr},
        {"the sky test is case-sensitive", {{"SKYBLUE", 64, 0}}, 1, nullptr},
        {"water in capitals is not lit", {{"WATER1", 64, 0}}, 0, nullptr},
        {"laser in any case", {{"LaSeR", 64, 0}}, 0, nullptr},
        {"a '!' texture", {{"!slime", 64, 0}}, 0, nullptr},
        {"no lightmap flag", {{"wall", 64, TEX_SPECIAL}}, 0, nullptr},
        {"largest face fits", {{"wall", 1024, 0}}, 1, nullptr},
        {"two largest faces need two blocks", {{"wall", 1024, 0}, {"wall", 1024, 0}}, 2, nullptr},
        {"small faces share a block", {{"wall", 256, 0}, {"wall", 256, 0}, {"wall", 256, 0}}, 1, nullptr},
        {"too large", {{"wall", 1040, 0}}, 0, "Bad surface extents 1040/1040 at position (0,0,0)"},
    };
    for (const Case& c : cases) {
        ClearLevel();
        TexLump lump;
        for (const Face& f : c.faces)
            lump.Add(f.texture);
        lump.Install();
        // Texture, texinfo and face share the index i, which is why all textures are added to the
        // lump before the first face is built.
        for (size_t i = 0; i < c.faces.size(); i++)
            AddQuad(0, 0, c.faces[i].size, c.faces[i].size, AddTexinfo(static_cast<int>(i), 0, 0, c.faces[i].flags));
        // Not a possible count, so a result that was never assigned would show up.
        int blocks = -1;
        std::string out = Capture([&] { blocks = CountBlocks(); });
        EXPECT_EQ(blocks, c.blocks) << c.what;
        if (c.warning)
            EXPECT_NE(out.find(c.warning), std::string::npos) << c.what << ": " << out;
        else
            EXPECT_EQ(out, "") << c.what;
    }
}

TEST(FindWadValue, FirstEntityOnly)
{
    struct Case {
        const char* what;
        const char* text;
        // There are three outcomes: the value, an empty string when the first entity was read to
        // its end without a wad key, and null when the text could not be followed.
        const char* value;  // null: no result
    };
    // The search goes line by line and expects a pair to have a line of its own with exactly four
    // quotes. That is why an entity on one line, a fifth quote or text after the value gives null,
    // although the key is there.
    const Case cases[] = {
        {"one pair per line", "{\n\"classname\" \"worldspawn\"\n\"wad\" \"a.wad;b.wad\"\n}\n", "a.wad;b.wad"},
        {"carriage returns", "\r\n{\r\n\"wad\" \"x.wad\"\r\n}\r\n", "x.wad"},
        {"no wad key", "{\n\"classname\" \"worldspawn\"\n}\n{\n\"wad\" \"late.wad\"\n}\n", ""},
        {"all on one line", "{ \"wad\" \"a.wad;b.wad\" }", nullptr},
        {"key differs in case", "{\n\"WAD\" \"a.wad\"\n}\n", ""},
        {"key longer", "{\n\"wads\" \"a.wad\"\n}\n", ""},
        {"text after the value", "{\n\"wad\" \"a.wad\" x\n}\n", nullptr},
        {"five quotes", "{\n\"wad\" \"a\"b.wad\"\n}\n", nullptr},
        {"second brace", "{\n{\n\"wad\" \"a.wad\"\n}\n", nullptr},
        {"text ends", "{\n\"classname\" \"worldspawn\"\n", nullptr},
        {"empty text", "", nullptr},
    };
    for (const Case& c : cases) {
        ClearLevel();
        SetEntities(c.text);
        char* value = FindWadValue();
        if (!c.value) {
            EXPECT_EQ(value, nullptr) << c.what;
        } else {
            ASSERT_NE(value, nullptr) << c.what;
            EXPECT_STREQ(value, c.value) << c.what;
        }
        // The caller owns the result, even an empty one, and must release it with Free.
        if (value)
            Free(value);
    }
}

TEST(NoWadTextures, TexturesWithoutPixels)
{
    struct Case {
        const char* what;
        TexLump lump;
        bool none;
    };
    // The second argument of Add says whether the texture carries its pixels. One texture without
    // them is enough for false; a missing entry is passed over.
    const Case cases[] = {
        {"empty lump", TexLump(), true},
        {"all textures have pixels", TexLump().Add("a", true).Add("b", true), true},
        {"missing textures do not count", TexLump().Add("a", true).AddMissing(), true},
        {"one without pixels", TexLump().Add("a", true).Add("b", false), false},
    };
    for (const Case& c : cases) {
        ClearLevel();
        // The empty case installs nothing, so it runs on the level just as ClearLevel left it.
        if (!c.lump.textures.empty())
            c.lump.Install();
        EXPECT_EQ(NoWadTextures(), c.none) << c.what;
    }
}

namespace {

// Level behind the numbers in kChartTable; a change here must be made there too. The two quads
// share nothing, which gives 8 vertexes, 8 edges, 8 signed edges and 2 faces.
void BuildChartLevel()
{
    ClearLevel();
    TexLump().Add("wall").Install();  // 48 bytes
    int t = AddTexinfo(0);
    AddQuad(0, 0, 64, 64, t);
    AddQuad(0, 0, 64, 64, t);
    g_numplanes = 1;
    g_numleafs = 2;
    g_nummarksurfaces = 2;
    g_nummodels = 1;
    g_dmodels[0].numfaces = 2;
    // One less than g_numleafs, so the rows for all leaves and for world leaves show different
    // numbers, 2 and 1.
    g_dmodels[0].visleafs = 1;
    g_lightdatasize = 300;
    g_visdatasize = 1;
}

// Memory is the count times the size of one item: 8 vertexes of 12 bytes make 96, and 65535 of
// them 786420. Rows with a star show 0/0 because they are counts without a lump of their own.
// AllocBlock at 1 of 1024 is the only row full enough to show 0.1%. Expected replaces the words
// ENTDATA, TOTAL and WAD.
const char kChartTable[] =
    "\n"
    "Object names  Objects/Maxobjs  Memory / Maxmem  Fullness\n"
    "------------  ---------------  ---------------  --------\n"
    "models              1/4096          64/262144   ( 0.0%)\n"
    "planes              1/65535         20/1310700  ( 0.0%)\n"
    "vertexes            8/65535         96/786420   ( 0.0%)\n"
    "nodes               0/32768          0/786432   ( 0.0%)\n"
    "texinfos            1/32767         40/1310680  ( 0.0%)\n"
    "faces               2/65535         40/1310700  ( 0.0%)\n"
    "* worldfaces        2/65535          0/0        ( 0.0%)\n"
    "clipnodes           0/32768          0/262144   ( 0.0%)\n"
    "leaves              2/65536         56/1835008  ( 0.0%)\n"
    "* worldleaves       1/65536          0/0        ( 0.0%)\n"
    "marksurfaces        2/65535          4/131070   ( 0.0%)\n"
    "surfedges           8/512000        32/2048000  ( 0.0%)\n"
    "edges               8/256000        32/1024000  ( 0.0%)\n"
    "texdata          [variable]         48/67108864 ( 0.0%)\n"
    "lightdata        [variable]        300/67108864 ( 0.0%)\n"
    "visdata          [variable]          1/67108864 ( 0.0%)\n"
    "entdata          [variable]         ENTDATA\n"
    "* AllocBlock        1/1024           0/0        ( 0.1%)\n"
    "1 textures referenced\n"
    "=== Total BSP file data space used: TOTAL bytes ===\n"
    "Wad files required to run the map: WAD\n";

std::string Expected(const std::string& entdata, const std::string& total, const std::string& wad)
{
    std::string text = kChartTable;
    // The search is case-sensitive, so "entdata", "Total" and "Wad" in the fixed text are not
    // touched. Each word is replaced once.
    for (auto [token, value] : {std::pair<std::string, std::string>{"ENTDATA", entdata}, {"TOTAL", total}, {"WAD", wad}})
        text.replace(text.find(token), token.size(), value);
    return text;
}

}  // namespace

TEST(PrintBSPFileSizes, TableRowsAndWadLine)
{
    // Fixed lumps 64+20+96+40+40+56+4+32+32 = 384, variable 48+300+1+entities.
    const char* wadlevel = "{\n\"wad\" \"a.wad;b.wad\"\n}\n";  // 24 bytes + NUL
    BuildChartLevel();
    SetEntities(wadlevel);
    EXPECT_EQ(Capture(PrintBSPFileSizes),
              Expected("25/2097152  ( 0.0%)", "758", "\"a.wad;b.wad\""));

    BuildChartLevel();
    // The same pair on one line takes 23 bytes and the NUL, one less than before, so the total
    // drops from 758 to 757. FindWadValue can't read this layout, which gives the other closing
    // line.
    SetEntities("{ \"wad\" \"a.wad;b.wad\" }");
    EXPECT_EQ(Capture(PrintBSPFileSizes), Expected("24/2097152  ( 0.0%)", "757",
                                                   "(Couldn't parse wad keyvalue from entity data)"));

    BuildChartLevel();
    // Replaces the lump by one whose only texture has its pixels. No wad file is needed then, and
    // the table says (None) even though the entity still has a wad key.
    TexLump().Add("wall", true).Install();  // 64 bytes with its pixels
    SetEntities(wadlevel);
    std::string out = Capture(PrintBSPFileSizes);
    EXPECT_NE(out.find("texdata          [variable]         64/67108864 ( 0.0%)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Wad files required to run the map: (None)\n"), std::string::npos) << out;
}

TEST(PrintBSPFileSizes, ZeroLimitsAndNoModels)
{
    ClearLevel();
    // Limits of zero would be the divisor of the fullness column; the row must still print 0.0%.
    g_max_map_miptex = 0;
    g_max_map_lightdata = 0;
    std::string out = Capture(PrintBSPFileSizes);
    EXPECT_NE(out.find("texdata          [variable]          0/0        ( 0.0%)\n"), std::string::npos) << out;
    // Without models there is no world to take the face count from, so the row must show 0.
    EXPECT_NE(out.find("* worldfaces        0/65535"), std::string::npos) << out;
    EXPECT_NE(out.find("* AllocBlock        0/1024"), std::string::npos) << out;
    EXPECT_NE(out.find("0 textures referenced\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(None)"), std::string::npos) << out;
    ClearLevel();
}

TEST(PrintBSPFileSizes, LoadedLevelPrintsItsTableAndWritesBackUnchanged)
{
    kztest::TempDir dir;
    BuildChartLevel();
    SetEntities("{\n\"wad\" \"a.wad;b.wad\"\n}\n");
    WriteBSPFile(dir.file("a.bsp").c_str());

    // Empties the arrays before loading, so the table below can only come from what the file
    // holds.
    ClearLevel();
    LoadBSPFile(dir.file("a.bsp").c_str());
    EXPECT_EQ(Capture(PrintBSPFileSizes), Expected("25/2097152  ( 0.0%)", "758", "\"a.wad;b.wad\""));
    WriteBSPFile(dir.file("b.bsp").c_str());
    // Writing the loaded level again must give the same bytes, which shows that loading changed
    // and lost nothing that the writer stores.
    EXPECT_EQ(kztest::ReadBytes(dir.file("a.bsp")), kztest::ReadBytes(dir.file("b.bsp")));
}

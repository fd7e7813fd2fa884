// Brush CSG and the face, detail-brush, hull-size and point files.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <tuple>

#include "csg_helpers.h"

using csgtest::Box;
using csgtest::CsgRun;
using csgtest::FaceRecord;
using csgtest::World;

namespace {

// A face described by its plane normal and its bounds, for comparing sets.
struct Piece {
    int normal[3];
    int mins[3], maxs[3];
    int contents;
    bool operator<(const Piece& o) const
    {
        return std::tie(normal[0], normal[1], normal[2], mins[0], mins[1], mins[2], maxs[0], maxs[1], maxs[2],
                        contents) < std::tie(o.normal[0], o.normal[1], o.normal[2], o.mins[0], o.mins[1], o.mins[2],
                                             o.maxs[0], o.maxs[1], o.maxs[2], o.contents);
    }
    bool operator==(const Piece& o) const { return !(*this < o) && !(o < *this); }
};
std::ostream& operator<<(std::ostream& s, const Piece& p)
{
    return s << "n(" << p.normal[0] << "," << p.normal[1] << "," << p.normal[2] << ") [" << p.mins[0] << ","
             << p.mins[1] << "," << p.mins[2] << "]-[" << p.maxs[0] << "," << p.maxs[1] << "," << p.maxs[2]
             << "] c" << p.contents;
}

Piece ToPiece(const FaceRecord& r)
{
    Piece p;
    for (int k = 0; k < 3; k++) {
        p.normal[k] = (int)std::lround(r.normal()[k]);
        p.mins[k] = (int)std::lround(r.mins[k]);
        p.maxs[k] = (int)std::lround(r.maxs[k]);
    }
    p.contents = r.contents;
    return p;
}

// The first record of every written pair (the face as kept).
std::multiset<Piece> FrontPieces(const std::vector<FaceRecord>& recs)
{
    std::multiset<Piece> out;
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i].separator)
            continue;
        out.insert(ToPiece(recs[i]));
        i++;  // skip the turned-round record
    }
    return out;
}

// Every pair: the second record is the first turned round.
void ExpectPairsTurnedRound(const std::vector<FaceRecord>& recs, int backcontents)
{
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i].separator)
            continue;
        ASSERT_LT(i + 1, recs.size());
        const FaceRecord& a = recs[i];
        const FaceRecord& b = recs[i + 1];
        ASSERT_FALSE(b.separator);
        EXPECT_EQ(b.planenum, a.planenum ^ 1);
        EXPECT_EQ(b.detail, a.detail);
        if (backcontents != 0) {
            EXPECT_EQ(b.contents, backcontents);
        }
        ASSERT_EQ(a.points.size(), b.points.size());
        for (size_t k = 0; k < a.points.size(); k++)
            EXPECT_EQ(a.points[k], b.points[a.points.size() - 1 - k]);
        i++;
    }
}

Piece P(int nx, int ny, int nz, int x0, int y0, int z0, int x1, int y1, int z1, int contents = -1)
{
    return Piece{{nx, ny, nz}, {x0, y0, z0}, {x1, y1, z1}, contents};
}

class BrushCsgTest : public ::testing::Test {
protected:
    void SetUp() override { g_tiny_threshold = 0; }
    void TearDown() override
    {
        g_viewsurface = false;
        g_tiny_threshold = 0;
        g_verbose = false;
        ResetCsgForTest();
    }
    kztest::TempDir dir;
    CsgRun run{dir};
};

TEST_F(BrushCsgTest, FaceFileLayoutOfOneBox)
{
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64)))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::string text = run.FaceText(0);

    // Header "%i %i %i %i %u", points "%5.8f %5.8f %5.8f", an empty line
    // after each record, the end-of-entity line last.
    std::regex record(R"((0 \d+ \d+ -[12] 4\n(-?\d+\.\d{8} -?\d+\.\d{8} -?\d+\.\d{8}\n){4}\n){12}-1 -1 -1 -1 -1\n)");
    EXPECT_TRUE(std::regex_match(text, record)) << text;

    std::vector<FaceRecord> recs = run.Faces(0);
    ExpectPairsTurnedRound(recs, CONTENTS_SOLID);
    std::multiset<Piece> expect = {
        P(-1, 0, 0, 0, 0, 0, 0, 64, 64),  P(1, 0, 0, 64, 0, 0, 64, 64, 64), P(0, -1, 0, 0, 0, 0, 64, 0, 64),
        P(0, 1, 0, 0, 64, 0, 64, 64, 64), P(0, 0, -1, 0, 0, 0, 64, 64, 0),  P(0, 0, 1, 0, 0, 64, 64, 64, 64),
    };
    EXPECT_EQ(FrontPieces(recs), expect);
    for (const FaceRecord& r : recs) {
        if (!r.separator) {
            EXPECT_GE(r.texinfo, 0);
        }
    }

    // The clip hulls have the grown box, without texture projections.
    std::vector<FaceRecord> hull1 = run.Faces(1);
    std::multiset<Piece> grown = {
        P(-1, 0, 0, -16, -16, -36, -16, 80, 100), P(1, 0, 0, 80, -16, -36, 80, 80, 100),
        P(0, -1, 0, -16, -16, -36, 80, -16, 100), P(0, 1, 0, -16, 80, -36, 80, 80, 100),
        P(0, 0, -1, -16, -16, -36, 80, 80, -36),  P(0, 0, 1, -16, -16, 100, 80, 80, 100),
    };
    EXPECT_EQ(FrontPieces(hull1), grown);
    for (const FaceRecord& r : hull1) {
        if (!r.separator) {
            EXPECT_EQ(r.texinfo, -1);
        }
    }

    // No detail brushes: only the end-of-entity line.
    for (int h = 0; h < NUM_HULLS; h++)
        EXPECT_EQ(run.DetailText(h), "-1\n");
}

TEST_F(BrushCsgTest, OverlappingBoxesKeepOnlyTheOuterPieces)
{
    // Brush 0 spans x 0..64, brush 1 x 32..96. The shared side planes keep
    // the face of the later brush whole and cut the earlier one's.
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64) + Box(32, 0, 0, 96, 64, 64)))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::vector<FaceRecord> recs = run.Faces(0);
    ExpectPairsTurnedRound(recs, CONTENTS_SOLID);
    std::multiset<Piece> expect = {
        P(-1, 0, 0, 0, 0, 0, 0, 64, 64),   P(0, -1, 0, 0, 0, 0, 32, 0, 64),   P(0, 1, 0, 0, 64, 0, 32, 64, 64),
        P(0, 0, -1, 0, 0, 0, 32, 64, 0),   P(0, 0, 1, 0, 0, 64, 32, 64, 64),  P(1, 0, 0, 96, 0, 0, 96, 64, 64),
        P(0, -1, 0, 32, 0, 0, 96, 0, 64),  P(0, 1, 0, 32, 64, 0, 96, 64, 64), P(0, 0, -1, 32, 0, 0, 96, 64, 0),
        P(0, 0, 1, 32, 0, 64, 96, 64, 64),
    };
    EXPECT_EQ(FrontPieces(recs), expect);
}

TEST_F(BrushCsgTest, TouchingBoxesLoseTheSharedFaces)
{
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64) + Box(64, 0, 0, 128, 64, 64)))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::multiset<Piece> pieces = FrontPieces(run.Faces(0));
    EXPECT_EQ(pieces.size(), 10u);
    for (const Piece& p : pieces)
        EXPECT_FALSE(p.normal[0] != 0 && p.mins[0] == 64) << p;
}

TEST_F(BrushCsgTest, HigherCoplanarPriorityKeepsTheLowerIndexFace)
{
    // The world brush (index 0) has priority 1, the merged func_detail brush
    // priority 0: the world's coplanar faces now survive whole.
    std::string map = World(Box(0, 0, 0, 64, 64, 64), "\"vorq_coplanarpriority\" \"1\"\n") +
                      "{\n\"classname\" \"func_detail\"\n" + Box(32, 0, 0, 96, 64, 64) + "}\n";
    ASSERT_TRUE(run.Load(map)) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::multiset<Piece> pieces = FrontPieces(run.Faces(0));
    EXPECT_EQ(pieces.count(P(0, -1, 0, 0, 0, 0, 64, 0, 64)), 1u);
    EXPECT_EQ(pieces.count(P(0, -1, 0, 64, 0, 0, 96, 0, 64)), 1u);
    EXPECT_EQ(pieces.count(P(0, -1, 0, 32, 0, 0, 96, 0, 64)), 0u);
}

TEST_F(BrushCsgTest, LiquidAndSolidInsideEachOther)
{
    // Water inside a solid leaves no water faces.
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 128, 128, 128) + Box(32, 32, 32, 96, 96, 96, "!WATER")))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::vector<FaceRecord> recs = run.Faces(0);
    std::multiset<Piece> pieces = FrontPieces(recs);
    EXPECT_EQ(pieces.size(), 6u);
    for (const Piece& p : pieces)
        EXPECT_EQ(p.contents, CONTENTS_EMPTY) << p;

    // A solid inside water faces the water; the water's own faces face the
    // empty outside with water behind.
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 128, 128, 128, "!WATER") + Box(32, 32, 32, 96, 96, 96)))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    recs = run.Faces(0);
    int water_front = 0, empty_front = 0;
    for (size_t i = 0; i + 1 < recs.size(); i += 2) {
        if (recs[i].separator)
            break;
        if (recs[i].contents == CONTENTS_WATER) {
            water_front++;
            EXPECT_EQ(recs[i + 1].contents, CONTENTS_SOLID);
            EXPECT_EQ(recs[i].mins[0] >= 32 - 0.01, true);
        } else {
            EXPECT_EQ(recs[i].contents, CONTENTS_EMPTY);
            EXPECT_EQ(recs[i + 1].contents, CONTENTS_WATER);
            // In the world a liquid surface keeps its projection on both sides.
            EXPECT_GE(recs[i + 1].texinfo, 0);
            empty_front++;
        }
    }
    EXPECT_EQ(water_front, 6);
    EXPECT_EQ(empty_front, 6);
}

TEST_F(BrushCsgTest, LiquidSurfaceOfABrushEntityHasNoProjectionBehind)
{
    std::string map = World(Box(0, 0, -64, 256, 256, -48)) + "{\n\"classname\" \"func_water\"\n" +
                      Box(0, 0, 0, 64, 64, 64, "!WATER") + "}\n";
    ASSERT_TRUE(run.Load(map)) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::vector<FaceRecord> recs = run.Faces(0);
    // World: 6 faces, separator, func_water: 6 faces, separator.
    ASSERT_EQ(recs.size(), 26u);
    EXPECT_TRUE(recs[12].separator);
    EXPECT_TRUE(recs[25].separator);
    for (size_t i = 13; i < 25; i += 2) {
        EXPECT_GE(recs[i].texinfo, 0);
        EXPECT_EQ(recs[i].contents, CONTENTS_EMPTY);
        EXPECT_EQ(recs[i + 1].texinfo, -1);
        EXPECT_EQ(recs[i + 1].contents, CONTENTS_WATER);
    }
}

TEST_F(BrushCsgTest, HintBrushFacesSeparateEmptyFromEmpty)
{
    // SKIP decides the contents (-32); its STONE side loses the projection
    // on the turned-round record, HINT and SKIP sides keep it.
    std::vector<std::string> tex = {"HINT", "SKIP", "HINT", "STONE", "HINT", "HINT"};
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 256, 256, 256) + Box(300, 64, 64, 364, 128, 128, tex)))) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::vector<FaceRecord> recs = run.Faces(0);
    int hintfaces = 0;
    for (size_t i = 0; i + 1 < recs.size() && !recs[i].separator; i += 2) {
        if (recs[i].mins[0] < 299)
            continue;  // the solid box
        hintfaces++;
        EXPECT_EQ(recs[i].contents, CONTENTS_EMPTY);
        EXPECT_EQ(recs[i + 1].contents, CONTENTS_EMPTY);
        ASSERT_GE(recs[i].texinfo, 0);
        bool stone = !strcmp(GetTextureByNumber_CSG(recs[i].texinfo), "STONE");
        bool up = g_mapplanes[recs[i].planenum].normal[2] > 0.5;
        EXPECT_EQ(stone, up);
        if (stone) {
            EXPECT_EQ(recs[i + 1].texinfo, -1);
        } else {
            EXPECT_EQ(recs[i + 1].texinfo, recs[i].texinfo);
        }
    }
    EXPECT_EQ(hintfaces, 6);
}

TEST_F(BrushCsgTest, DetailBrushes)
{
    // A solid detail brush goes whole to the detail-brush file and is still
    // cut and written as faces.
    std::string map = World(Box(0, 0, 0, 64, 64, 64)) + "{\n\"classname\" \"func_detail\"\n\"vorq_detaillevel\" \"1\"\n" +
                      Box(32, 0, 0, 96, 64, 64) + "}\n";
    ASSERT_TRUE(run.Load(map)) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::string detail = run.DetailText(0);
    std::regex layout(R"(0\n(\d+ 4\n(-?\d+\.\d{8} -?\d+\.\d{8} -?\d+\.\d{8}\n){4}){6}-1 -1\n-1\n)");
    EXPECT_TRUE(std::regex_match(detail, layout)) << detail;
    // Hull 1 uses the clip-node detail level (0): no record.
    EXPECT_EQ(run.DetailText(1), "-1\n");
    std::vector<FaceRecord> recs = run.Faces(0);
    int level1 = 0;
    for (const FaceRecord& r : recs)
        if (!r.separator && r.detail == 1)
            level1++;
    EXPECT_GT(level1, 0);

    // A detail liquid ends the run, naming the contents.
    map = World(Box(0, 0, 0, 64, 64, 64)) + "{\n\"classname\" \"func_detail\"\n\"vorq_detaillevel\" \"1\"\n" +
          Box(0, 0, 64, 64, 64, 128, "!WATER") + "}\n";
    // (func_detail joins the world, whose brushes are cut on the pool: with
    // more than one thread the records go through the writer thread, which
    // stops at the failed brush.)
    for (int threads : {1, 4}) {
        ASSERT_TRUE(run.Load(map)) << run.output;
        run.output.clear();
        EXPECT_FALSE(run.Csg(threads));
        EXPECT_NE(run.output.find("Entity 1, Brush 0: WATER brushes not allowed in detail"), std::string::npos)
            << threads << " threads: " << run.output;
    }
}

TEST_F(BrushCsgTest, DetailBrushDoesNotCutLessDetailedBrushes)
{
    // The world brush keeps all six faces whole; the detail brush loses what
    // lies inside the world brush, including its coplanar face parts.
    std::string map = World(Box(0, 0, 0, 64, 64, 64)) + "{\n\"classname\" \"func_detail\"\n\"vorq_detaillevel\" \"1\"\n" +
                      Box(32, 0, 0, 96, 64, 64) + "}\n";
    ASSERT_TRUE(run.Load(map)) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::multiset<Piece> expect = {
        P(-1, 0, 0, 0, 0, 0, 0, 64, 64),   P(1, 0, 0, 64, 0, 0, 64, 64, 64),  P(0, -1, 0, 0, 0, 0, 64, 0, 64),
        P(0, 1, 0, 0, 64, 0, 64, 64, 64),  P(0, 0, -1, 0, 0, 0, 64, 64, 0),   P(0, 0, 1, 0, 0, 64, 64, 64, 64),
        P(1, 0, 0, 96, 0, 0, 96, 64, 64),  P(0, -1, 0, 64, 0, 0, 96, 0, 64),  P(0, 1, 0, 64, 64, 0, 96, 64, 64),
        P(0, 0, -1, 64, 0, 0, 96, 64, 0),  P(0, 0, 1, 64, 0, 64, 96, 64, 64),
    };
    std::vector<FaceRecord> recs = run.Faces(0);
    EXPECT_EQ(FrontPieces(recs), expect);
    for (const FaceRecord& r : recs) {
        if (!r.separator) {
            EXPECT_GE(r.texinfo, 0);
        }
    }
}

TEST_F(BrushCsgTest, SolidHintFaces)
{
    // Brush 0's +x side is SOLIDHINT. Against the touching brush 1 it is kept
    // as a face between two solids, with its projection; brush 2's SOLIDHINT
    // side facing the open keeps no projection on either record.
    std::vector<std::string> tex = {"STONE", "STONE", "STONE", "STONE", "STONE", "SOLIDHINT"};
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64, tex) + Box(64, 0, 0, 128, 64, 64) +
                               Box(0, 200, 0, 64, 264, 64, tex))))
        << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::vector<FaceRecord> recs = run.Faces(0);
    int between = 0, open = 0;
    for (size_t i = 0; i + 1 < recs.size() && !recs[i].separator; i += 2) {
        if (std::lround(recs[i].mins[0]) != 64 || std::lround(recs[i].maxs[0]) != 64)
            continue;
        if (recs[i].mins[1] > 100) {
            open++;
            EXPECT_EQ(recs[i].contents, CONTENTS_EMPTY);
            EXPECT_EQ(recs[i].texinfo, -1);
            EXPECT_EQ(recs[i + 1].texinfo, -1);
        } else {
            between++;
            EXPECT_EQ(recs[i].contents, CONTENTS_SOLID);
            EXPECT_EQ(recs[i + 1].contents, CONTENTS_SOLID);
            ASSERT_GE(recs[i].texinfo, 0);
            EXPECT_STREQ(GetTextureByNumber_CSG(recs[i].texinfo), "SOLIDHINT");
            EXPECT_EQ(recs[i + 1].texinfo, recs[i].texinfo);
        }
    }
    EXPECT_EQ(between, 1);
    EXPECT_EQ(open, 1);
}

TEST_F(BrushCsgTest, TinyPiecesAreDroppedAndCounted)
{
    // Pieces of area 32 go, the whole 8x8 faces (area 64) stay.
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 8, 8, 8) + Box(4, 0, 0, 12, 8, 8)))) << run.output;
    g_tiny_threshold = 40;
    g_verbose = true;
    ResetCSGState();
    ASSERT_TRUE(run.Csg()) << run.output;
    std::multiset<Piece> expect = {
        P(-1, 0, 0, 0, 0, 0, 0, 8, 8),   P(1, 0, 0, 12, 0, 0, 12, 8, 8), P(0, -1, 0, 4, 0, 0, 12, 0, 8),
        P(0, 1, 0, 4, 8, 0, 12, 8, 8),   P(0, 0, -1, 4, 0, 0, 12, 8, 0), P(0, 0, 1, 4, 0, 8, 12, 8, 8),
    };
    EXPECT_EQ(FrontPieces(run.Faces(0)), expect);
    EXPECT_EQ(c_tiny, 4);
    EXPECT_EQ(c_tiny_clip, 4);
    EXPECT_NE(run.output.find("Entity 0, Brush 0: tiny fragment"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Entity 0, Brush 0: tiny penetration"), std::string::npos) << run.output;
}

TEST_F(BrushCsgTest, OutputIsTheSameWhateverTheThreadCount)
{
    std::string brushes;
    for (int x = 0; x < 6; x++)
        for (int y = 0; y < 6; y++)
            brushes += Box(x * 48, y * 48, (x + y) % 3 * 8, x * 48 + 64, y * 48 + 64, 64 + (x * y) % 5 * 8,
                           (x + y) % 4 == 0 ? "!WATER" : "STONE");
    ASSERT_TRUE(run.Load(World(brushes))) << run.output;
    ASSERT_TRUE(run.Csg(1)) << run.output;
    std::string single[NUM_HULLS];
    for (int h = 0; h < NUM_HULLS; h++)
        single[h] = run.FaceText(h);
    for (int threads : {3, 8}) {
        ASSERT_TRUE(run.Csg(threads)) << run.output;
        for (int h = 0; h < NUM_HULLS; h++)
            EXPECT_EQ(run.FaceText(h), single[h]) << "hull " << h << ", " << threads << " threads";
    }
}

TEST_F(BrushCsgTest, LargeWorldIsTheSameWhateverTheThreadCount)
{
    // Enough brushes for the index to be built on the pool: rows of
    // overlapping boxes in two layers, with liquids among them.
    std::string brushes;
    for (int x = 0; x < 46; x++)
        for (int y = 0; y < 46; y++)
            for (int z = 0; z < 2; z++)
                brushes += Box(x * 56, y * 56, z * 48, x * 56 + 64, y * 56 + 64, z * 48 + 56 + (x * y) % 3 * 8,
                               (x + y + z) % 7 == 0 ? "!WATER" : "STONE");
    ASSERT_TRUE(run.Load(World(brushes))) << run.output;
    ASSERT_GE(g_entities[0].numbrushes, 4096);
    ASSERT_TRUE(run.Csg(1)) << run.output;
    std::string single[NUM_HULLS];
    for (int h = 0; h < NUM_HULLS; h++)
        single[h] = run.FaceText(h);
    ASSERT_TRUE(run.Csg(6)) << run.output;
    for (int h = 0; h < NUM_HULLS; h++)
        EXPECT_EQ(run.FaceText(h), single[h]) << "hull " << h;
}

TEST_F(BrushCsgTest, IndexedSearchGivesTheSameFilesAsComparingEveryPair)
{
    // Stacked, touching and overlapping boxes across several index cells,
    // liquids among them, a floor wide enough to be compared with every
    // brush, and a brush far away from the rest.
    std::string brushes = Box(-40000, -40000, -64, 40000, 40000, -16);
    for (int x = 0; x < 7; x++)
        for (int y = 0; y < 7; y++) {
            int x0 = x * 120 - 200, y0 = y * 136 - 240;
            for (int slab = 0; slab < 1 + (x + y) % 3; slab++)
                brushes += Box(x0, y0, slab * 24 - 16, x0 + 96 + (x % 2) * 40, y0 + 64, slab * 24 + 8,
                               (x * 7 + y) % 5 == 0 ? "!WATER" : "STONE");
        }
    brushes += Box(-250, -250, -30, 520, -230, 90);
    brushes += Box(9000, 9000, 0, 9064, 9064, 64);
    // touching within the epsilon across a cell border (x = 768)
    brushes += Box(700, 600, 0, 767.98, 664, 64);
    brushes += Box(768.01, 600, 0, 840, 664, 64);
    // a brush starting just past a border that every cell size has
    // (x = 4096), overlapping one that starts before it
    brushes += Box(4000, 1000, 0, 4120, 1064, 64);
    brushes += Box(4096.05, 1000, 0, 4160, 1064, 64);
    // the same across a border in z (z = 256), a column through several
    // cells in z, and boxes stacked on it across those borders
    brushes += Box(1000, 1000, 200, 1064, 1064, 255.98);
    brushes += Box(1000, 1000, 256.01, 1064, 1064, 300);
    brushes += Box(1040, 1040, -100, 1080, 1080, 900);
    for (int z = 0; z < 4; z++)
        brushes += Box(1050 + z * 4, 1020, z * 256 - 20, 1120, 1100, z * 256 + 20, z % 2 ? "!WATER" : "STONE");
    // Once more with a brush far away on every axis, for which the grid's
    // cells grow (and the borders above are no longer borders).
    for (bool far : {false, true}) {
        SCOPED_TRACE(far ? "with a far brush" : "cells of the first size");
        if (far)
            brushes += Box(-60000, -60000, -30000, -59936, -59936, -29936);
        ASSERT_TRUE(run.Load(World(brushes))) << run.output;
        ASSERT_TRUE(run.Csg(4)) << run.output;
        std::string indexed[NUM_HULLS];
        for (int h = 0; h < NUM_HULLS; h++)
            indexed[h] = run.FaceText(h);
        SetCSGIndexMinBrushes(1 << 30);
        bool ok = run.Csg(4);
        SetCSGIndexMinBrushes(32);
        ASSERT_TRUE(ok) << run.output;
        for (int h = 0; h < NUM_HULLS; h++) {
            EXPECT_GT(indexed[h].size(), 1000u) << "hull " << h;
            EXPECT_EQ(run.FaceText(h), indexed[h]) << "hull " << h;
        }
    }
}

TEST_F(BrushCsgTest, ViewSurfaceDrawsEverySecondFace)
{
    ASSERT_TRUE(run.Load(World(Box(0, 0, 0, 64, 64, 64)))) << run.output;
    g_viewsurface = true;
    ResetCSGState();
    ASSERT_TRUE(run.Csg()) << run.output;
    std::string pts = kztest::ReadText(run.Path("v", 0));
    // 12 face writes, 6 drawn, each 1 + 3 x 4 + 2 lines.
    std::regex layout(R"((( *-?\d+\.\d{2} +-?\d+\.\d{2} +-?\d+\.\d{2}\n){15}){6})");
    EXPECT_TRUE(std::regex_match(pts, layout)) << pts;
    // The first drawing starts at the first face's centre plus its normal.
    std::vector<FaceRecord> recs = run.Faces(0);
    double c[3] = {0, 0, 0};
    for (const auto& p : recs[0].points)
        for (int k = 0; k < 3; k++)
            c[k] += p[k] / recs[0].points.size();
    char first[128];
    snprintf(first, sizeof(first), "%5.2f %5.2f %5.2f\n", c[0] + recs[0].normal()[0], c[1] + recs[0].normal()[1],
             c[2] + recs[0].normal()[2]);
    EXPECT_EQ(pts.substr(0, strlen(first)), first);
}

TEST_F(BrushCsgTest, HullSizeFile)
{
    ResetCsgForTest();
    std::string path = dir.file("map.hsz");
    WriteHullSizeFile(path.c_str());
    EXPECT_EQ(kztest::ReadText(path), "0 0 0 0 0 0\n-16 -16 -36 16 16 36\n-32 -32 -32 32 32 32\n-16 -16 -18 16 16 18\n");

    g_hull_size[2][0][0] = -10.1;  // rounded to single precision first
    WriteHullSizeFile(path.c_str());
    EXPECT_NE(kztest::ReadText(path).find("\n-10.1 -32 -32 32 32 32\n"), std::string::npos);

    KzThrowOnExit();
    testing::internal::CaptureStdout();
    EXPECT_THROW(WriteHullSizeFile(dir.file("no/such/dir/map.hsz").c_str()), KzExitError);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Couldn't open " + dir.file("no/such/dir/map.hsz")), std::string::npos) << out;
}

TEST_F(BrushCsgTest, EntitiesWithoutBrushesWriteNothing)
{
    std::string map = World(Box(0, 0, 0, 64, 64, 64)) + "{\n\"classname\" \"info_player_start\"\n\"origin\" \"0 0 0\"\n}\n";
    ASSERT_TRUE(run.Load(map)) << run.output;
    ASSERT_TRUE(run.Csg()) << run.output;
    std::string text = run.FaceText(0);
    EXPECT_EQ(text.find("-1 -1 -1 -1 -1\n"), text.size() - 15);
}

}  // namespace

namespace {

// The part behind a plane, cut in place, against the back result of the
// three-way Clip: the same points bit for bit, or nothing in both. Polygons
// cut by random planes, lying on the plane, grazing it within the epsilon,
// and wholly on either side.
TEST(ClipWindingToBack, MatchesTheBackOfTheThreeWayClip)
{
    ResetPlanes();
    uint64_t s = 0x9e3779b97f4a7c15ull;
    auto next = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (double)(s >> 11) / 9007199254740992.0;  // [0, 1)
    };
    int kept = 0, gone = 0;
    for (int i = 0; i < 3000; i++) {
        vec3_t n = {next() - 0.5, next() - 0.5, next() - 0.5};
        if (i % 3 == 0)
            n[i % 2] = 0;  // some axial components
        if (i % 7 == 0)
            VectorClear(n), n[i % 3] = 1;  // axial planes
        VectorNormalize(n);
        Winding w(n, 0.0);
        for (int k = 0; k < 5; k++) {  // a polygon of a few points around the origin
            vec3_t c = {next() - 0.5, next() - 0.5, next() - 0.5};
            VectorNormalize(c);
            w.Chop(c, -64.0 - 64.0 * next(), 0.04);
        }
        // the cutting plane through a point near the polygon
        vec3_t pn = {next() - 0.5, next() - 0.5, next() - 0.5};
        VectorNormalize(pn);
        vec3_t point = {(next() - 0.5) * 160, (next() - 0.5) * 160, (next() - 0.5) * 160};
        switch (i % 5) {
        case 0:  // the polygon's own plane, or its opposite
            VectorCopy(n, pn);
            if (i % 2)
                VectorScale(pn, -1, pn);
            VectorScale(n, 0.02 * (next() - 0.5), point);
            break;
        case 1:  // through a point of the polygon, within the epsilon
            VectorMA(w.m_Points[0], 0.03 * (next() - 0.5), pn, point);
            break;
        default:
            break;
        }
        int planenum = FindIntPlane(pn, point);
        const plane_t& plane = g_mapplanes[planenum];
        Winding *front = nullptr, *back = nullptr;
        w.Clip(plane.normal, plane.dist, &front, &back, 0.04);
        Winding mine = w;
        bool left = ClipWindingToBack(mine, planenum);
        ASSERT_EQ(left, back != nullptr) << "case " << i;
        if (back) {
            ASSERT_EQ(mine.m_NumPoints, back->m_NumPoints) << "case " << i;
            EXPECT_EQ(std::memcmp(mine.m_Points, back->m_Points, sizeof(vec3_t) * back->m_NumPoints), 0)
                << "case " << i;
            kept++;
        } else {
            gone++;
        }
        delete front;
        delete back;
    }
    EXPECT_GT(kept, 100);
    EXPECT_GT(gone, 100);
    ResetPlanes();
}

TEST(FormatFixed8, MatchesPrintfExactly)
{
    std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 64.0, -131072.0, 0.5, -0.25, 1e-9, -1e-9, 5e-9, -5e-9,
                                  0.1, 1.0 / 3, -2.0 / 3, 12345.678901234, 123456789.123456789, 1e11, 1e12,
                                  -9.999999995e3, 0.123456785, 1e20, -1e300, 80000.00000001, 0.000000015,
                                  0.001953125, 0.005859375, -0.001953125, 3e-9, -7e-9, 11258999068426.0};
    uint64_t s = 88172645463325252ull;
    for (int i = 0; i < 20000; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        double r = (double)(int64_t)(s % 4000000) - 2000000;
        switch (i % 4) {
        case 0: values.push_back(r); break;
        case 1: values.push_back(r / 64); break;
        case 2: values.push_back(r / 1000.0); break;
        default: values.push_back(r / 7.0 + (double)(s >> 40) * 1e-9); break;
        }
    }
    // Values whose scaled form lies exactly on or within a few units in the
    // last place of a half (q / 512 with q odd is an exact half), around the
    // largest value formatted without snprintf (2^23), tiny and subnormal
    // values, and raw bit patterns of every exponent.
    for (int q = -4001; q <= 4001; q += 2) {
        double half = q / 512.0;
        values.push_back(half);
        values.push_back(std::nextafter(half, 1e9));
        values.push_back(std::nextafter(half, -1e9));
        double near = std::floor(q * 1000.0) / 1e8 + 5e-9;  // a half in decimal, not in binary
        for (int k = -3; k <= 3; k++) {
            double w = near;
            for (int j = 0; j < (k < 0 ? -k : k); j++)
                w = std::nextafter(w, k < 0 ? -1e9 : 1e9);
            values.push_back(w);
        }
    }
    for (double edge : {8388608.0, 4194304.0, 1.0, 0.5}) {
        double w = edge;
        for (int j = 0; j < 8; j++) {
            values.push_back(w);
            values.push_back(-w);
            w = std::nextafter(w, 0.0);
        }
        values.push_back(std::nextafter(edge, 1e9));
    }
    for (double tiny : {5e-324, 2.2250738585072014e-308, 1e-300, 4.9999999e-9, 5.0000001e-9})
        values.push_back(tiny);
    for (int i = 0; i < 20000; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        uint64_t bits = s;
        if (i % 2) {  // exponents of the range that is formatted without snprintf
            uint64_t exponent = 1023 - 40 + (s >> 20) % 63;
            bits = (bits & ~(UINT64_C(0x7ff) << 52)) | (exponent << 52);
        }
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        values.push_back(v);
    }
    for (double v : values) {
        char mine[400], want[400];
        int n = FormatFixed8(mine, v);
        snprintf(want, sizeof(want), "%5.8f", v);
        ASSERT_STREQ(mine, want) << v;
        ASSERT_EQ(n, (int)strlen(want));
    }
}

}  // namespace

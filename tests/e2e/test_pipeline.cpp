// Runs kzcsg and kzbsp on the example maps and generated grid maps, and
// checks the level files they write with the structural checker.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

// The fixture tests examine one shared compile of the example map, while the CompiledLevels tests
// compile in temporary folders of their own. Either way the archives and the map go into the
// folder first, then kzcsg runs, then kzbsp on what kzcsg left there. The checkers return lists of
// problems that are joined into one string, so an empty string means a pass and a failed
// comparison prints the problems themselves.
const std::vector<std::string> kCompile = {"kzcsg", "kzbsp"};

// The example map compiled once for all tests of this suite.
class ExampleLevel : public ::testing::Test {
protected:
    // Outcomes are only stored here. SetUp asserts them before each test, so a failed compile
    // shows up as a failure of every test of the suite.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        kze2e::WriteExampleArchives(s_dir->path());
        kze2e::CopyExampleMap("example.map", s_dir->path());
        s_runs = kze2e::Compile(s_dir->path(), "example", kCompile);
        std::string error;
        s_read = kztest::ReadLevel(s_dir->file("example.bsp"), s_level, error);
    }
    static void TearDownTestSuite()
    {
        // The tests look up files through s_dir, so it has to live until the last of them is done.
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        std::string why;
        // A fatal failure in SetUp makes googletest skip the test body, so the bodies can use
        // s_level without checking it again.
        ASSERT_TRUE(kze2e::AllSucceeded(s_runs, why)) << why;
        ASSERT_TRUE(s_read);
    }
    static int Contents(int hull, double x, double y, double z)
    {
        const double p[3] = {x, y, z};
        return kztest::PointContents(s_level, hull, p);
    }

    // Static because googletest builds a new fixture object for each test. The tests share this
    // state and must only read it, or their results would depend on their order.
    static TempDir* s_dir;
    static std::vector<kze2e::StageRun> s_runs;
    static kztest::LevelData s_level;
    static bool s_read;
};
TempDir* ExampleLevel::s_dir = nullptr;
std::vector<kze2e::StageRun> ExampleLevel::s_runs;
kztest::LevelData ExampleLevel::s_level;
bool ExampleLevel::s_read = false;

TEST_F(ExampleLevel, PassesStructuralCheck)
{
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevel(s_level)), "");
    EXPECT_FALSE(kztest::FileExists(s_dir->file("example.err")));
    // Sealed: the portal file is written and no leak files are.
    ASSERT_TRUE(kztest::FileExists(s_dir->file("example.prt")));
    EXPECT_FALSE(kztest::FileExists(s_dir->file("example.pts")));
    EXPECT_FALSE(kztest::FileExists(s_dir->file("example.lin")));
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckPortalFile(s_level, s_dir->file("example.prt"))), "");
}

TEST_F(ExampleLevel, EveryBrushEntityHasItsModel)
{
    // The world, the door and the func_wall.
    EXPECT_EQ(s_level.models.size(), 3u);
    // Model 0 is the world and no entity names it, so three models leave "*1" and "*2" for the
    // brush entities.
    EXPECT_NE(s_level.entities.find("\"model\" \"*1\""), std::string::npos);
    EXPECT_NE(s_level.entities.find("\"model\" \"*2\""), std::string::npos);
    // The closing quote is part of the search, so the key has to hold this one archive and nothing
    // after it.
    EXPECT_NE(s_level.entities.find("\"wad\" \"example.wad;\""), std::string::npos);
    // kzbsp deletes kzcsg's intermediate files.
    for (const char* ext : {".p0", ".p1", ".p2", ".p3", ".b0", ".b3", ".hsz", ".pln"})
        EXPECT_FALSE(kztest::FileExists(s_dir->file(std::string("example") + ext))) << ext;
}

TEST_F(ExampleLevel, PointContentsOfEachHull)
{
    struct Case {
        int hull;
        double x, y, z;
        int contents;
        const char* where;
    };
    // The clip hulls hold the walls grown by half the hull's width. The wall's face is at x = 8
    // (18 - 10), so for the 32 units wide standing hull solid reaches to 8 + 16 = 24 and x = 18 is
    // inside it, while hull 0 still finds the same point empty.
    const Case cases[] = {
        {0, 256, 256, 128, kztest::kContentsEmpty, "middle of the first room"},
        {0, 0, 100, 128, kztest::kContentsSolid, "inside the west wall"},
        {0, -2000, 256, 128, kztest::kContentsSolid, "outside the level"},
        {0, 632, 280, 24, kztest::kContentsWater, "in the pool"},
        {0, 768, 768, 300, kztest::kContentsSolid, "above the sky ceiling"},
        {1, 256, 256, 128, kztest::kContentsEmpty, "middle of the first room, standing hull"},
        {1, 18, 256, 128, kztest::kContentsSolid, "10 units from the west wall, standing hull"},
        {2, 18, 256, 128, kztest::kContentsSolid, "10 units from the west wall, large hull"},
        {3, 18, 256, 128, kztest::kContentsSolid, "10 units from the west wall, crouching hull"},
        {0, 18, 256, 128, kztest::kContentsEmpty, "10 units from the west wall, point hull"},
        {1, -2000, 256, 128, kztest::kContentsSolid, "outside the level, standing hull"},
        // The clip brush blocks the clip hulls but not the drawing hull.
        {0, 264, 370, 40, kztest::kContentsEmpty, "in the clip brush, point hull"},
        {1, 264, 370, 40, kztest::kContentsSolid, "in the clip brush, standing hull"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Contents(c.hull, c.x, c.y, c.z), c.contents) << c.where;
}

// Compiles a map in a fresh folder (with `args` for kzbsp) and returns the
// problems found.
std::string CompileAndCheck(const std::string& map, const std::vector<std::string>& args, bool grid = false,
                            const std::string& format = "220", int size = 0, int slabs = 1)
{
    // A folder for each call keeps a portal file of an earlier compile from being taken for this
    // one's.
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    if (grid) {
        if (!kze2e::GenerateGridMap(dir.path(), map, size, size, format, slabs))
            return "genmap failed";
    } else {
        kze2e::CopyExampleMap(map + ".map", dir.path());
    }
    // kzcsg runs in a call of its own so that `args` reaches kzbsp alone.
    auto runs = kze2e::Compile(dir.path(), map, {"kzcsg"});
    std::string why;
    if (!kze2e::AllSucceeded(runs, why))
        return why;
    runs = kze2e::Compile(dir.path(), map, {"kzbsp"}, args);
    if (!kze2e::AllSucceeded(runs, why))
        return why;
    std::string problems = kztest::JoinProblems(kztest::CheckLevelFile(dir.file(map + ".bsp")));
    // These maps are expected to be sealed, so a missing portal file counts as a problem even when
    // the level itself passes.
    if (kztest::FileExists(dir.file(map + ".prt"))) {
        kztest::LevelData level;
        std::string error;
        if (!kztest::ReadLevel(dir.file(map + ".bsp"), level, error))
            return error;
        problems += kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file(map + ".prt")));
    } else {
        problems += "no portal file";
    }
    return problems;
}

TEST(CompiledLevels, PassStructuralCheckWithEveryVariant)
{
    struct Case {
        const char* map;
        std::vector<std::string> args;
    };
    // The example map without switches is left out because the ExampleLevel tests already check
    // it.
    const Case cases[] = {
        {"room_classic", {}},
        {"example", {"-notjunc"}},
        {"example", {"-noopt"}},
        {"example", {"-noclipnodemerge"}},
        {"example", {"-nobrink"}},
    };
    for (const Case& c : cases) {
        // Joined only to name the failing variant in the message.
        std::string args;
        for (const auto& a : c.args)
            args += a + " ";
        EXPECT_EQ(CompileAndCheck(c.map, c.args), "") << c.map << " " << args;
    }
}

TEST(CompiledLevels, GeneratedGridMapsPassStructuralCheck)
{
    EXPECT_EQ(CompileAndCheck("grid", {}, true, "220", 5), "");
    EXPECT_EQ(CompileAndCheck("gridc", {}, true, "classic", 3), "");
}

// room_classic.map with every face NULL: kzbsp writes a world without
// faces, vertexes or surfedges, and its edge table holds only edge 0. Every
// later tool takes the level, and it stays sound.
TEST(CompiledLevels, WorldWithoutFacesIsSoundThroughEveryTool)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    std::string text = kztest::ReadText(std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map");
    for (const char* name : {"FLOOR_TILE", "CEIL_PLAIN", "STONE_WALL", "BRICK_RED", "WOOD_CRATE"})
        for (size_t at; (at = text.find(name)) != std::string::npos;)
            text.replace(at, strlen(name), "NULL");
    kztest::WriteText(dir.file("nullroom.map"), text);
    auto runs = kze2e::Compile(dir.path(), "nullroom", {"kzcsg", "kzbsp", "kzvis", "kzrad"});
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(dir.file("nullroom.bsp"), level, error)) << error;
    EXPECT_TRUE(level.faces.empty());
    EXPECT_TRUE(level.vertexes.empty());
    EXPECT_EQ(level.edges.size(), 1u);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevel(level)), "");
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckPortalFile(level, dir.file("nullroom.prt"))), "");
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLightLump(level)), "");
}

// The largest map of the pipeline benchmark: ~47 000 brushes.
TEST(CompiledLevels, LargestBenchmarkMapPassesStructuralCheck)
{
    EXPECT_EQ(CompileAndCheck("large", {}, true, "220", 25, 10), "");
}

// Every file a stage writes, as bytes, by extension.
std::map<std::string, std::vector<uint8_t>> Outputs(const TempDir& dir, const std::string& map,
                                                    const std::vector<std::string>& exts)
{
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& e : exts)
        out[e] = kztest::ReadBytes(dir.file(map + e));
    return out;
}

// Every stage's files, its output and the log, whatever the thread count.
TEST(CompiledLevels, FilesAndLogsDoNotDependOnThreadCount)
{
    const std::vector<std::string> csgFiles = {".p0", ".p1", ".p2", ".p3", ".b0", ".b1", ".b2", ".b3",
                                               ".hsz", ".pln", ".wa_", ".bsp"};
    const std::map<std::string, std::vector<std::string>> stageFiles = {
        {"kzcsg", csgFiles}, {"kzbsp", {".bsp", ".prt"}}, {"kzvis", {".bsp"}}, {"kzrad", {".bsp"}}};
    struct Case {
        const char* map;
        std::vector<std::string> tools;
        std::vector<const char*> threads;
    };
    const Case cases[] = {
        // Stacked wall slabs, so brushes of the world overlap and cut each
        // other, and enough clip-hull planes to search them on the pool.
        {"grid", {"kzcsg", "kzbsp", "kzvis"}, {"1", "15", "7", "1"}},
        // Brush entities, water, a clip brush and lights, through every tool.
        {"example", {"kzcsg", "kzbsp", "kzvis", "kzrad"}, {"1", "15"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        const std::string map = c.map;
        std::map<std::string, std::vector<uint8_t>> first;
        std::map<std::string, std::string> firsttext;
        for (const char* threads : c.threads) {
            TempDir dir;
            kze2e::WriteExampleArchives(dir.path());
            if (map == "grid")
                ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), map, 6, 6, "220", 3));
            else
                kze2e::CopyExampleMap(map + ".map", dir.path());
            std::map<std::string, std::vector<uint8_t>> files;
            std::map<std::string, std::string> text;
            for (const std::string& tool : c.tools) {
                auto runs = kze2e::Compile(dir.path(), map, {tool}, {"-threads", threads});
                std::string why;
                ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
                for (auto& [ext, bytes] : Outputs(dir, map, stageFiles.at(tool)))
                    files[tool + ext] = bytes;
                text[tool + " output"] = kze2e::WithoutRunDetails(runs.back().result.output);
            }
            text["log"] = kze2e::WithoutRunDetails(kztest::ReadText(dir.file(map + ".log")));
            if (first.empty()) {
                first = files;
                firsttext = text;
                continue;
            }
            for (auto& [what, bytes] : files) {
                EXPECT_FALSE(bytes.empty()) << what;
                EXPECT_TRUE(bytes == first[what]) << what << " differs with -threads " << threads;
            }
            for (auto& [what, t] : text)
                EXPECT_EQ(t, firsttext[what]) << what << " with -threads " << threads;
        }
    }
}

}  // namespace

// lumpex on level files compiled from the example map: exporting and
// importing without edits leaves the level byte for byte as it was, and
// edits come back through the import.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_util.h"
#include "levelcheck.h"

using kztest::TempDir;

namespace {

// Compiles the example map (kzcsg, kzbsp, kzvis) and renames the level to
// lvl.bsp, so that lumpex's side files cannot meet the map's own archives.
void CompileExample(const TempDir& dir, const std::vector<std::string>& csgArgs = {})
{
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("example.map", dir.path());
    std::string why;
    auto runs = kze2e::Compile(dir.path(), "example", {"kzcsg"}, csgArgs);
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    runs = kze2e::Compile(dir.path(), "example", {"kzbsp", "kzvis"});
    ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
    std::filesystem::rename(dir.file("example.bsp"), dir.file("lvl.bsp"));
}

kztest::RunResult Lumpex(const TempDir& dir, std::vector<std::string> args)
{
    args.push_back("lvl");
    return kztest::RunTool("lumpex", args, dir.path());
}

TEST(LumpexOnCompiledLevels, UneditedRoundTripsKeepTheLevelIdentical)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(CompileExample(dir, {"-nowadtextures"}));
    const auto original = kztest::ReadBytes(dir.file("lvl.bsp"));
    const std::vector<std::vector<std::string>> roundTrips = {
        {"-export"}, {"-import"},
        {"-export", "-parse"}, {"-import", "-parse"},
        {"-textureexport"}, {"-textureimport"},
        {"-textureexport", "-textureparse"}, {"-textureimport", "-textureparse"},
    };
    for (const auto& args : roundTrips) {
        kztest::RunResult r = Lumpex(dir, args);
        ASSERT_EQ(r.exit_code, 0) << args[0] << ":\n" << r.output;
        EXPECT_TRUE(kztest::ReadBytes(dir.file("lvl.bsp")) == original) << "after " << args[0];
    }
    // The exported archive holds every texture of the level with its pixels.
    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(dir.file("lvl.bsp"), level, error)) << error;
    const auto wad = kztest::ReadBytes(dir.file("lvl.wad"));
    ASSERT_GE(wad.size(), 12u);
    EXPECT_EQ(std::string(wad.begin(), wad.begin() + 4), "WAD3");
    EXPECT_EQ(wad[4] | (wad[5] << 8), level.TextureCount());
    EXPECT_GT(level.TextureCount(), 5);
}

TEST(LumpexOnCompiledLevels, EditedEntityTextComesBack)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(CompileExample(dir));
    ASSERT_EQ(Lumpex(dir, {"-export"}).exit_code, 0);
    std::string ents = kztest::ReadText(dir.file("lvl.ent"));
    const std::string from = "\"_light\" \"300\"";
    size_t at = ents.find(from);
    ASSERT_NE(at, std::string::npos) << ents;
    ents.replace(at, from.size(), "\"_light\" \"450\"");
    // The export ends with the lump's NUL; the new entity goes before it.
    ASSERT_FALSE(ents.empty());
    ASSERT_EQ(ents.back(), '\0');
    ents.insert(ents.size() - 1, "{\n\"classname\" \"info_null\"\n\"origin\" \"10 20 30\"\n}\n");
    kztest::WriteText(dir.file("lvl.ent"), ents);
    kztest::RunResult r = Lumpex(dir, {"-import"});
    ASSERT_EQ(r.exit_code, 0) << r.output;

    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(dir.file("lvl.bsp"), level, error)) << error;
    EXPECT_NE(level.entities.find("\"_light\" \"450\""), std::string::npos);
    EXPECT_NE(level.entities.find("\"origin\" \"10 20 30\""), std::string::npos);
    EXPECT_EQ(kztest::JoinProblems(kztest::CheckLevel(level)), "");
}

TEST(LumpexOnCompiledLevels, BrokenEditsLeaveTheLevelAsItWas)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(CompileExample(dir));
    const auto original = kztest::ReadBytes(dir.file("lvl.bsp"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string ent;
    };
    const Case cases[] = {
        {"missing brace", {"-import", "-parse"}, "{\n\"classname\" \"worldspawn\"\n"},
        {"NUL in the text", {"-import", "-parse"}, std::string("{\n\"classname\" \"world\0spawn\"\n}\n", 29)},
        {"value of 10 MB", {"-import", "-parse"}, "{\n\"message\" \"" + std::string(10 << 20, 'x') + "\"\n}\n"},
    };
    for (const Case& c : cases) {
        kztest::WriteText(dir.file("lvl.ent"), c.ent);
        kztest::RunResult r = Lumpex(dir, c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what << ":\n" << r.output.substr(0, 2000);
        EXPECT_TRUE(kztest::ReadBytes(dir.file("lvl.bsp")) == original) << c.what;
    }
    // A truncated level file is refused and left alone.
    std::vector<uint8_t> cut(original.begin(), original.begin() + original.size() / 2);
    kztest::WriteBytes(dir.file("lvl.bsp"), cut);
    kztest::RunResult r = Lumpex(dir, {"-export"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(kztest::ReadBytes(dir.file("lvl.bsp")) == cut);
}

}  // namespace

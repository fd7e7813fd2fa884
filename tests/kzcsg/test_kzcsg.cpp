// The kzcsg program as a whole: its command line, reproducible output with
// any thread count, the map path forms, entity updates, and failed runs
// that leave no output files behind. Skipped when the tool is not built.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "testutil.h"
#include "wadgen.h"

namespace {

using kztest::FileExists;
using kztest::ReadBytes;
using kztest::RunTool;
using kztest::TempDir;

// Runs the built tool as a separate program in a temporary folder and judges it by its exit code,
// its printed text and the files it leaves. Most tests first call Prepare to lay out the texture
// archives and a map, then run the tool with that folder as its working directory. Tests of
// updates and failures run it again in the same folder and compare the files with those of the
// earlier run.
class KzcsgRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so the tests need no check of
        // their own.
        if (!FileExists(kztest::ToolPath("kzcsg")))
            GTEST_SKIP() << "kzcsg is not built";
    }
    // A folder with the example archives and a copy of a map.
    void Prepare(const TempDir& dir, const std::string& source, const std::string& name)
    {
        // The ASSERT macros return without a value, so this helper has to stay void.
        ASSERT_TRUE(wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures()));
        ASSERT_TRUE(wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures()));
        kztest::WriteText(dir.file(name), kztest::ReadText(source));
    }
};

// Serves two opposite checks: after a good run these files must exist and hold data, after a
// failed first run none may exist. The .err file is not listed because it stays after a failure.
const char* const kOutputs[] = {".p0", ".p1", ".p2", ".p3", ".b0", ".b1", ".b2", ".b3", ".hsz", ".pln", ".bsp", ".wa_"};

TEST_F(KzcsgRunTest, CommandLineWithoutMapPrintsTheOptionList)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The first argument that is not an option becomes the map, so a second one is reported as
    // unknown. In each case the option list follows and the exit code is 1.
    const Case cases[] = {
        {{}, "-= kzcsg Options =-"},
        {{"-noclip"}, "No mapfile specified\n"},
        {{"a.map", "b.map"}, "Unknown option \"b.map\"\n"},
        {{"-cliptype"}, "Error: -cliptype: incorrect usage of parameter\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        kztest::RunResult r = RunTool("kzcsg", c.args, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("    mapfile          : The mapfile to compile\n"), std::string::npos);
    }
}

TEST_F(KzcsgRunTest, ExampleMapGivesTheSameFilesWithAnyThreadCount)
{
    // Two folders let both runs use the same map name, so a name stored in an output cannot cause
    // a difference.
    TempDir one, many;
    Prepare(one, std::string(KZ_SOURCE_DIR) + "/examples/example.map", "example.map");
    Prepare(many, std::string(KZ_SOURCE_DIR) + "/examples/example.map", "example.map");
    kztest::RunResult r1 = RunTool("kzcsg", {"-threads", "1", "example.map"}, one.path());
    kztest::RunResult r2 = RunTool("kzcsg", {"-threads", "6", "example.map"}, many.path());
    ASSERT_EQ(r1.exit_code, 0) << r1.output;
    ASSERT_EQ(r2.exit_code, 0) << r2.output;
    for (const char* ext : kOutputs) {
        SCOPED_TRACE(ext);
        std::vector<uint8_t> a = ReadBytes(one.file(std::string("example") + ext));
        // Without this, two empty files would pass as equal.
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == ReadBytes(many.file(std::string("example") + ext)));
    }
    // the plane file holds whole 64-byte records
    EXPECT_EQ(ReadBytes(one.file("example.pln")).size() % 64, 0u);
}

TEST_F(KzcsgRunTest, MapPathWithBackslashesAndNoExtension)
{
    TempDir dir;
    // The folder must exist before Prepare copies the map into it.
    ASSERT_EQ(system(("mkdir -p '" + dir.file("sub") + "'").c_str()), 0);
    Prepare(dir, std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", "sub/room.map");
    // Prepare puts the archives in the top folder; these copies lie beside the map.
    ASSERT_TRUE(wadgen::WriteWad(dir.file("sub/vorq.wad"), wadgen::SpecialTextures()));
    ASSERT_TRUE(wadgen::WriteWad(dir.file("sub/example.wad"), wadgen::ExampleTextures()));
    // The argument holds a single backslash. The tool has to turn it into a slash and find
    // room.map, and its output goes next to the map, not into the working directory.
    kztest::RunResult r = RunTool("kzcsg", {"sub\\room"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(FileExists(dir.file("sub/room.bsp")));
    EXPECT_TRUE(FileExists(dir.file("sub/room.p0")));
}

TEST_F(KzcsgRunTest, EntityUpdateRewritesEntitiesAndKeepsTheWadKey)
{
    TempDir dir;
    Prepare(dir, std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", "room.map");
    // A full run comes first, because -onlyents only replaces the entity text of an existing
    // level.
    ASSERT_EQ(RunTool("kzcsg", {"room.map"}, dir.path()).exit_code, 0);
    std::vector<uint8_t> before = ReadBytes(dir.file("room.bsp"));
    std::string map = kztest::ReadText(dir.file("room.map"));
    size_t at = map.find("\"classname\" \"worldspawn\"");
    // Inserting at npos would throw, so a map without this text must stop here.
    ASSERT_NE(at, std::string::npos);
    // Placed just before the class name, the new key lands inside the worldspawn entity.
    map.insert(at, "\"message\" \"updated entities\"\n");
    kztest::WriteText(dir.file("room.map"), map);
    kztest::RunResult r = RunTool("kzcsg", {"-onlyents", "room.map"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Wad files required to run the map: \""), std::string::npos) << r.output;
    std::vector<uint8_t> after = ReadBytes(dir.file("room.bsp"));
    // The level is binary, but its entities are stored as plain text, so a string search finds
    // them.
    std::string text(after.begin(), after.end());
    EXPECT_NE(text.find("updated entities"), std::string::npos);
    std::string old(before.begin(), before.end());
    size_t w1 = old.find("\"wad\" \""), w2 = text.find("\"wad\" \"");
    ASSERT_NE(w1, std::string::npos);
    ASSERT_NE(w2, std::string::npos);
    // Compares from the key to the end of its line. The update must carry over the archive list of
    // the full run.
    EXPECT_EQ(old.substr(w1, old.find('\n', w1) - w1), text.substr(w2, text.find('\n', w2) - w2));
    // the face files of the first run are untouched
    EXPECT_TRUE(FileExists(dir.file("room.p0")));
}

TEST_F(KzcsgRunTest, FailedRunsLeaveNoOutputFiles)
{
    struct Case {
        std::string source;
        const char* message;
    };
    const Case cases[] = {
        {kztest::DataPath("fixtures/kzcsg/detail_water.map"), "Entity 1, Brush 0: WATER brushes not allowed in detail"},
        {std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", "ParseEntity: EOF without closing brace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TempDir dir;
        Prepare(dir, c.source, "m.map");
        if (std::string(c.message).find("EOF") != std::string::npos) {
            std::string text = kztest::ReadText(dir.file("m.map"));
            // Keeps whole lines up to the last line break in the first half of the text: with 100
            // characters and a break at index 47, the first 48 remain. The cut leaves an entity
            // open, which gives the EOF error.
            kztest::WriteText(dir.file("m.map"), text.substr(0, text.rfind('\n', text.size() / 2) + 1));
        }
        kztest::RunResult r = RunTool("kzcsg", {"m.map"}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        for (const char* ext : kOutputs)
            EXPECT_FALSE(FileExists(dir.file(std::string("m") + ext))) << ext;
        // The error file is the one result that must outlive a failed run.
        EXPECT_TRUE(FileExists(dir.file("m.err")));
    }
}

TEST_F(KzcsgRunTest, FailedRunsKeepTheFilesOfEarlierRuns)
{
    // Only files this run created are removed when it fails: an entity
    // update that cannot write the level, and a run without logging that
    // fails on its archives, keep the earlier level and archive.
    TempDir dir;
    Prepare(dir, std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", "room.map");
    ASSERT_EQ(RunTool("kzcsg", {"room.map"}, dir.path()).exit_code, 0);
    const std::vector<uint8_t> level = ReadBytes(dir.file("room.bsp"));
    const std::vector<uint8_t> archive = ReadBytes(dir.file("room.wa_"));
    ASSERT_FALSE(level.empty());

    // Files may grow to half the level only (a full disk).
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = level.size() / 2;
    // Going over the limit raises SIGXFSZ, which ends a process by default. When it is ignored the
    // write fails with an error instead, which the tool can report. Child processes inherit both
    // the ignored signal and the limit.
    auto oldhandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    kztest::RunResult r = RunTool("kzcsg", {"-onlyents", "room.map"}, dir.path());
    // The limit also binds the test process, so it is lifted before anything else is written.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldhandler);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("File write failure"), std::string::npos) << r.output;
    // Half the level size is too little for the new file, so equality here means the failed update
    // did not damage or remove the old level.
    EXPECT_EQ(ReadBytes(dir.file("room.bsp")), level);

    // With this archive gone the full compile stops while opening its archives, after an earlier
    // run has already left room.wa_ behind.
    ASSERT_EQ(remove(dir.file("example.wad").c_str()), 0);
    r = RunTool("kzcsg", {"-nolog", "room.map"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Could not open wad file"), std::string::npos) << r.output;
    EXPECT_EQ(ReadBytes(dir.file("room.wa_")), archive);
    EXPECT_EQ(ReadBytes(dir.file("room.bsp")), level);

    // A hull-size file that cannot be created (a link into a missing
    // folder) was never this run's: the link stays.
    ASSERT_TRUE(wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures()));
    // symlink() fails if the name is taken, so the file of the first run has to go first.
    unlink(dir.file("room.hsz").c_str());
    ASSERT_EQ(symlink("missing/folder/room.hsz", dir.file("room.hsz").c_str()), 0);
    r = RunTool("kzcsg", {"-nolog", "room.map"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Couldn't open room.hsz"), std::string::npos) << r.output;
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the missing target and fail even
    // though the link is still there.
    EXPECT_EQ(lstat(dir.file("room.hsz").c_str(), &st), 0);
}

}  // namespace

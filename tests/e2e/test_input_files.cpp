// Inputs that are not regular files (a FIFO in place of the map, an
// archive, the level, the portal file, the settings file or lumpex's side
// files) are refused at once with a message, never waited on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "testutil.h"

namespace {

using kztest::TempDir;

// Long enough for any of these runs; only a tool that waits for ever on
// its input reaches it.
const int kHangLimit = 60;

kztest::RunResult Run(const std::string& tool, const std::vector<std::string>& args, const std::string& cwd)
{
    return kztest::RunProgram(kztest::ToolPath(tool), args, cwd, kHangLimit);
}

// Puts a FIFO in place of `path` for the duration of one run.
class FifoInPlace {
public:
    explicit FifoInPlace(const std::string& path) : m_path(path), m_aside(path + ".aside")
    {
        m_had = kztest::FileExists(path);
        if (m_had) {
            EXPECT_EQ(rename(path.c_str(), m_aside.c_str()), 0);
        }
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    ~FifoInPlace()
    {
        unlink(m_path.c_str());
        if (m_had)
            rename(m_aside.c_str(), m_path.c_str());
    }

private:
    std::string m_path, m_aside;
    bool m_had = false;
};

struct Case {
    const char* tool;
    const char* fifo;  // file name in the map's folder
    std::vector<std::string> args;
    const char* message;
};

void RunCases(const TempDir& dir, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " with a FIFO as " + c.fifo);
        FifoInPlace fifo(dir.file(c.fifo));
        kztest::RunResult r = Run(c.tool, c.args, dir.path());
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

}  // namespace

TEST(InputFiles, NonRegularInputsAreRefusedWithoutWaiting)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    std::filesystem::rename(dir.file("room_classic.map"), dir.file("m.map"));

    RunCases(dir, {
                      {"kzcsg", "m.map", {"-nolog", "m"}, "Error opening m.map: not a regular file"},
                      {"kzcsg", "example.wad", {"-nolog", "m"}, "Could not open wad file"},
                  });
    std::string why;
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "m", {"kzcsg"}), why)) << why;
    RunCases(dir, {{"kzbsp", "m.bsp", {"-nolog", "m"}, "Error opening m.bsp: not a regular file"}});
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "m", {"kzbsp"}), why)) << why;
    RunCases(dir, {
                      {"kzvis", "m.bsp", {"-nolog", "m"}, "Error opening m.bsp: not a regular file"},
                      {"kzvis", "m.prt", {"-nolog", "m"}, "Error opening m.prt: not a regular file"},
                      {"lumpex", "m.bsp", {"-export", "m"}, "Error opening m.bsp: not a regular file"},
                      {"lumpex", "m.ent", {"-import", "m"}, "Error opening m.ent: not a regular file"},
                      {"lumpex", "m.wad", {"-textureimport", "m"}, "Error opening m.wad: not a regular file"},
                  });
    // kzrad's transfers file is read past (reported like a missing file),
    // and cannot be written in place of a FIFO: the run ends without
    // touching the level.
    ASSERT_TRUE(kze2e::AllSucceeded(kze2e::Compile(dir.path(), "m", {"kzvis"}), why)) << why;
    const std::vector<uint8_t> unlit = kztest::ReadBytes(dir.file("m.bsp"));
    RunCases(dir, {{"kzrad",
                    "m.inc",
                    {"-nolog", "-incremental", "-bounce", "1", "m"},
                    "Failed to open incremenetal file [m.inc] for writing"}});
    EXPECT_TRUE(kztest::ReadBytes(dir.file("m.bsp")) == unlit);

    // The settings file beside the program: a FIFO there is passed over
    // like a missing file, and the run goes on with its arguments as typed.
    std::string program = dir.file("kzcsg");
    std::filesystem::copy_file(kztest::ToolPath("kzcsg"), program);
    FifoInPlace settings(dir.file("settings.txt"));
    kztest::RunResult r = kztest::RunProgram(program, {}, dir.path(), kHangLimit);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("-= kzcsg Options =-"), std::string::npos) << r.output;
}

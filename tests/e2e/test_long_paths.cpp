// Map paths too long for the names built from them are refused by every
// tool before it opens any file; the longest accepted path compiles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "testutil.h"

namespace {

using kztest::TempDir;

// A path of exactly `length` characters naming "m" in the current folder:
// "././.../m" (length odd) or "././.../mm" (even).
std::string PathOfLength(size_t length)
{
    std::string path;
    while (path.size() + 2 < length || (length - path.size()) > 2)
        path += "./";
    path += std::string(length - path.size(), 'm');
    return path;
}

}  // namespace

TEST(LongPaths, TooLongMapPathsAreRefusedBeforeAnyFileIsOpened)
{
    TempDir dir;
    kze2e::WriteExampleArchives(dir.path());
    kze2e::CopyExampleMap("room_classic.map", dir.path());
    std::filesystem::rename(dir.file("room_classic.map"), dir.file("m.map"));
    const std::vector<std::string> before = kztest::FolderNames(dir.path());

    // 4064 is one more than the longest path accepted; from 4092 on the
    // map source's name alone would not fit its buffer.
    for (size_t length : {4064u, 4092u, 4095u, 5000u}) {
        std::string path = PathOfLength(length);
        ASSERT_EQ(path.size(), length);
        for (const char* tool : {"kzcsg", "kzbsp", "kzvis", "lumpex"}) {
            SCOPED_TRACE(std::string(tool) + " with a map path of " + std::to_string(length) + " characters");
            std::vector<std::string> args = {path};
            if (std::string(tool) == "lumpex")
                args.insert(args.begin(), "-export");
            kztest::RunResult r = kztest::RunTool(tool, args, dir.path());
            EXPECT_EQ(r.exit_code, 1) << r.output.substr(0, 2000);
            EXPECT_NE(r.output.find("The map path is too long: " + std::to_string(length) + " characters, at most 4063"),
                      std::string::npos)
                << r.output.substr(0, 2000);
            EXPECT_EQ(kztest::FolderNames(dir.path()), before);
        }
    }

    // The longest path accepted names the map's files in full.
    kztest::RunResult r = kztest::RunTool("kzcsg", {PathOfLength(4063)}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.output.substr(0, 2000);
    EXPECT_TRUE(kztest::FileExists(dir.file("m.bsp")));
    EXPECT_TRUE(kztest::FileExists(dir.file("m.log")));
}

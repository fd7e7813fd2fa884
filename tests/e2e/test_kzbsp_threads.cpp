// kzbsp builds the hulls of the world at once on the pool: its files, its
// messages and their order must not depend on the thread count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e_util.h"

using kztest::TempDir;

namespace {

// Copied aside after kzcsg and put back before each kzbsp run; copy_file throws if one is absent,
// so kzcsg has to write them all.
const std::vector<std::string> kCsgFiles = {".p0", ".p1", ".p2", ".p3", ".b0", ".b1",
                                            ".b2", ".b3", ".hsz", ".pln", ".bsp"};
// What is compared between thread counts. ".bsp" is in both lists because kzbsp reads it and
// leaves its result under the same name.
const std::vector<std::string> kBspFiles = {".bsp", ".prt", ".ext", ".pts", ".lin", ".err"};

// A file that cannot be opened gives an empty string, which the searches on the result then report
// as text not found.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// room_classic.map without its west wall: every hull leaks.
void WriteLeakyRoom(const std::string& dir)
{
    std::string text = ReadText(std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map");
    const std::string wall = "( 8 520 256 ) ( 8 520 0 ) ( 8 -8 0 ) STONE_WALL";
    const size_t at = text.find(wall);
    ASSERT_NE(at, std::string::npos);
    // The nearest braces around the plane line bound its brush. The + 1 takes the closing one too:
    // braces at 100 and 300 erase 201 characters.
    const size_t open = text.rfind('{', at), close = text.find('}', at);
    text.erase(open, close - open + 1);
    std::ofstream(dir + "/leaky.map", std::ios::binary) << text;
}

// `map` also picks how the map is made; `args` go to kzbsp alone.
struct Case {
    const char* map;
    std::vector<std::string> args;
};

// kzcsg runs once per map, then kzbsp runs twice from the same inputs, and the single-thread run
// is the reference for the 15-thread one.
TEST(KzbspThreads, FilesAndMessagesDoNotDependOnThreadCount)
{
    const Case cases[] = {
        // Brush entities, water and a clip brush, with every message.
        {"example", {"-verbose", "-dev", "4"}},
        // Every hull leaks: the leak files are hull 0's, the warnings in order.
        {"leaky", {"-verbose"}},
        // A world large enough to share out its face merging.
        {"grid", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        TempDir dir;
        kze2e::WriteExampleArchives(dir.path());
        const std::string map = c.map;
        if (map == "example")
            kze2e::CopyExampleMap("example.map", dir.path());
        else if (map == "leaky")
            WriteLeakyRoom(dir.path());
        else
            ASSERT_TRUE(kze2e::GenerateGridMap(dir.path(), map, 8, 8, "220", 2));
        auto runs = kze2e::Compile(dir.path(), map, {"kzcsg"});
        std::string why;
        ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
        // kzbsp consumes kzcsg's files: keep them for every run.
        const std::string kept = dir.file("kept");
        std::filesystem::create_directory(kept);
        for (const auto& ext : kCsgFiles)
            std::filesystem::copy_file(dir.file(map + ext), kept + "/" + map + ext);

        std::map<std::string, std::vector<uint8_t>> first;
        std::string firstoutput;
        for (const char* threads : {"1", "15"}) {
            // Old outputs must go before the inputs come back: in the reverse order this loop
            // would delete the restored ".bsp". Removing them also keeps a file of the previous
            // run from passing as this one's.
            for (const auto& ext : kBspFiles)
                std::filesystem::remove(dir.file(map + ext));
            // Any log left by earlier runs goes too, so the closing line looked for below can only
            // come from this run.
            std::filesystem::remove(dir.file(map + ".log"));
            for (const auto& ext : kCsgFiles)
                std::filesystem::copy_file(kept + "/" + map + ext, dir.file(map + ext),
                                           std::filesystem::copy_options::overwrite_existing);
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-threads", threads});
            runs = kze2e::Compile(dir.path(), map, {"kzbsp"}, args);
            ASSERT_TRUE(kze2e::AllSucceeded(runs, why)) << why;
            std::map<std::string, std::vector<uint8_t>> files;
            for (const auto& ext : kBspFiles)
                files[ext] = kztest::ReadBytes(dir.file(map + ext));
            const std::string output = kze2e::WithoutRunDetails(runs.back().result.output);
            const std::string log = kze2e::WithoutRunDetails(ReadText(dir.file(map + ".log")));
            EXPECT_NE(log.find("-----   END   kzbsp -----"), std::string::npos) << log;
            // `files` gets an entry for every extension, even one with no bytes, so `first` is
            // empty only on the first pass.
            if (first.empty()) {
                first = files;
                firstoutput = output;
                EXPECT_FALSE(files[".bsp"].empty());
                if (map == "leaky") {
                    EXPECT_FALSE(files[".pts"].empty());
                    EXPECT_NE(output.find("=== LEAK in hull 0 ==="), std::string::npos) << output;
                    EXPECT_NE(output.find("=== LEAK in hull 3 ==="), std::string::npos) << output;
                } else {
                    EXPECT_FALSE(files[".prt"].empty());
                }
                continue;
            }
            for (const auto& [ext, bytes] : files)
                EXPECT_TRUE(bytes == first[ext]) << ext << " differs with -threads " << threads;
            // Comparing the whole text checks the order of the messages as well as their wording;
            // the command line, thread count and times were taken out above because they may
            // differ between runs.
            EXPECT_EQ(output, firstoutput) << "-threads " << threads;
        }
    }
}

}  // namespace

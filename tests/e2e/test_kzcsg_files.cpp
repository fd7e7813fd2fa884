// kzcsg on the example map: the face, detail-brush and hull-size files, the
// level file's entity text and texture lump, the ".wa_" archive, and the
// same bytes again on a second run and with another thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "testutil.h"
#include "wadgen.h"

namespace {

using kztest::ReadBytes;
using kztest::ReadText;
using kztest::TempDir;

// Copies the four bytes out with memcpy, so `at` need not be aligned. There is no bounds check:
// the caller must first make sure that `at` + 4 lies within the buffer.
int32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    int32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

struct FaceCounts {
    int records = 0;
    int separators = 0;
};

// Walks the text record by record, trusting the fifth number of each header to say how many lines
// to skip. A header that does not parse records a test failure and returns the counts so far.
FaceCounts CountFaceFile(const std::string& text)
{
    FaceCounts c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // This test must come before the sscanf: the separator also parses as five numbers, its
        // last -1 turning into the largest unsigned value, and the skipping loop below would then
        // never end.
        if (line == "-1 -1 -1 -1 -1") {
            c.separators++;
            continue;
        }
        int d, p, t, ct;
        unsigned n;
        if (sscanf(line.c_str(), "%d %d %d %d %u", &d, &p, &t, &ct, &n) != 5) {
            ADD_FAILURE() << "bad face header: " << line;
            return c;
        }
        // The bound is inclusive, so n + 1 lines are passed over: a header ending in 4 takes five
        // more lines with it.
        for (unsigned i = 0; i <= n; i++)
            std::getline(in, line);
        c.records++;
    }
    return c;
}

class KzcsgFiles : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so no test sees another's files. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures()));
        ASSERT_TRUE(wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures()));
        std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/example.map", dir.file("example.map"));
    }
    kztest::RunResult Run(const std::vector<std::string>& args)
    {
        kztest::RunResult r = kztest::RunTool("kzcsg", args, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r;
    }
    // Each run writes to the same names, so the bytes are held in memory before the next run
    // replaces them.
    std::map<std::string, std::vector<uint8_t>> Outputs()
    {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const char* ext : {".p0", ".p1", ".p2", ".p3", ".b0", ".b1", ".b2", ".b3", ".hsz", ".pln", ".bsp", ".wa_"})
            out[ext] = ReadBytes(dir.file(std::string("example") + ext));
        return out;
    }
    TempDir dir;
};

TEST_F(KzcsgFiles, ExampleMapFilesAndLevel)
{
    Run({"-threads", "4", "example"});

    // Every entity with brushes ends its records in every hull's files.
    std::vector<uint8_t> bsp = ReadBytes(dir.file("example.bsp"));
    // 124 is 4 + 15 * 8, the version and fifteen pairs of offset and length, so the header reads
    // below stay inside the buffer.
    ASSERT_GE(bsp.size(), 124u);
    EXPECT_EQ(Get32(bsp, 0), 30);
    // The first pair locates the entity text; its last byte, the closing null, is left out.
    std::string ents(reinterpret_cast<const char*>(bsp.data()) + Get32(bsp, 4), Get32(bsp, 8) - 1);
    int models = 0;
    for (size_t p = ents.find("\"model\" \"*"); p != std::string::npos; p = ents.find("\"model\" \"*", p + 1))
        models++;
    EXPECT_GT(models, 0);
    EXPECT_NE(ents.find("\"wad\" \"example.wad;\""), std::string::npos) << ents;
    EXPECT_NE(ents.find("\"classname\" \"worldspawn\""), std::string::npos);

    for (int h = 0; h < 4; h++) {
        FaceCounts c = CountFaceFile(ReadText(dir.file("example.p" + std::to_string(h))));
        EXPECT_GT(c.records, 0) << "hull " << h;
        EXPECT_EQ(c.records % 2, 0) << "faces are written in pairs";
        // The world has no "*" model key yet ends its records too, hence the one added: three
        // brush entities give four separators.
        EXPECT_EQ(c.separators, models + 1) << "hull " << h;
        std::string detail = ReadText(dir.file("example.b" + std::to_string(h)));
        int ends = 0;
        for (size_t p = 0; (p = detail.find("-1\n", p)) != std::string::npos; p += 3)
            if (p == 0 || detail[p - 1] == '\n')
                ends++;
        EXPECT_EQ(ends, models + 1) << detail;
    }
    EXPECT_EQ(ReadText(dir.file("example.hsz")),
              "0 0 0 0 0 0\n-16 -16 -36 16 16 36\n-32 -32 -32 32 32 32\n-16 -16 -18 16 16 18\n");
    EXPECT_EQ(ReadBytes(dir.file("example.pln")).size() % 64, 0u);

    // Texture lump: headers only (example.wad is referenced), names of the
    // example archive, in name order.
    std::map<std::string, wadgen::Texture> source;
    for (const wadgen::Texture& t : wadgen::ExampleTextures())
        source[t.name] = t;
    // Pair i starts at 4 + 8 * i, so pair 2 has its offset at byte 20 and its length at byte 24.
    const int32_t texofs = Get32(bsp, 4 + 8 * 2), texlen = Get32(bsp, 8 + 8 * 2);
    ASSERT_GE(texlen, 4);
    const int32_t count = Get32(bsp, texofs);
    ASSERT_GT(count, 0);
    std::vector<std::string> lumpnames;
    for (int i = 0; i < count; i++) {
        // Offsets in the table count from the start of the lump, not of the file.
        int32_t ofs = Get32(bsp, texofs + 4 + 4 * i);
        ASSERT_GE(ofs, 0);
        const uint8_t* rec = bsp.data() + texofs + ofs;
        // A name that fills all 16 bytes has no closing null, so the length is capped.
        std::string name(reinterpret_cast<const char*>(rec), strnlen(reinterpret_cast<const char*>(rec), 16));
        ASSERT_TRUE(source.count(name)) << name;
        uint32_t w, h, mip0;
        memcpy(&w, rec + 16, 4);
        memcpy(&h, rec + 20, 4);
        memcpy(&mip0, rec + 24, 4);
        EXPECT_EQ((int)w, source[name].width);
        EXPECT_EQ((int)h, source[name].height);
        EXPECT_EQ(mip0, 0u) << name;
        lumpnames.push_back(name);
    }
    EXPECT_TRUE(std::is_sorted(lumpnames.begin(), lumpnames.end()));

    // ".wa_": the same textures whole, byte for byte as in the archive.
    std::vector<uint8_t> wa = ReadBytes(dir.file("example.wa_"));
    ASSERT_GE(wa.size(), 12u);
    EXPECT_EQ(memcmp(wa.data(), "WAD3", 4), 0);
    ASSERT_EQ(Get32(wa, 4), count);
    const int32_t dirofs = Get32(wa, 8);
    // The directory of 32-byte entries must end the file exactly: three textures leave 96 bytes
    // after dirofs.
    ASSERT_EQ((size_t)dirofs + 32 * (size_t)count, wa.size());
    for (int i = 0; i < count; i++) {
        int32_t pos = Get32(wa, dirofs + 32 * i), size = Get32(wa, dirofs + 32 * i + 4);
        std::string name(reinterpret_cast<const char*>(wa.data() + dirofs + 32 * i + 16));
        // Compared index by index, so the archive must keep the order of the level's lump.
        EXPECT_EQ(name, lumpnames[i]);
        std::vector<uint8_t> lump(wa.begin() + pos, wa.begin() + pos + size);
        EXPECT_EQ(lump, wadgen::MiptexBytes(source[name])) << name;
    }
}

TEST_F(KzcsgFiles, SameBytesOnASecondRunAndWithAnotherThreadCount)
{
    Run({"-threads", "4", "example"});
    auto first = Outputs();
    Run({"-threads", "4", "example"});
    auto second = Outputs();
    Run({"-threads", "1", "example"});
    auto single = Outputs();
    for (const auto& [ext, bytes] : first) {
        // Two empty files would compare equal, so emptiness is ruled out first.
        EXPECT_FALSE(bytes.empty()) << ext;
        EXPECT_TRUE(bytes == second[ext]) << ext << " differs on a second run";
        EXPECT_TRUE(bytes == single[ext]) << ext << " differs with one thread";
    }
}

}  // namespace

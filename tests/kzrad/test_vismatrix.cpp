// Run packing of transfer emitters and the Sparse column storage, at the
// sizes where off-by-one faults live: no entry, one, two, and full runs;
// and the three visibility methods lighting a level alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "radtest.h"
#include "testutil.h"
#include "visrle.h"
#include "wadgen.h"
#include "worldfixture.h"

namespace {

// Writes the example map and its texture archives into `dir` and runs
// kzcsg, kzbsp and kzvis on it.
void CompileExample(const kztest::TempDir& dir)
{
    std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/example.map", dir.file("example.map"));
    wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures());
    wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures());
    for (const char* tool : {"kzcsg", "kzbsp", "kzvis"}) {
        const kztest::RunResult r = kztest::RunTool(tool, {"example"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
    }
}

// Checks how sorted patch numbers are packed into runs and how visible patches are packed into
// sparse column entries. This helper packs a list, unpacks the result into pairs of first number
// and length, frees the block and expects a null block exactly when the list is empty. The tests
// compare such results with tables written by hand, and the column test also looks up groups that
// are present and absent.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const std::vector<uint32_t>& numbers)
{
    // A wrong starting value shows up if the packer fails to set the count for an empty list.
    uint32_t count = 99;
    transfer_index_t* runs = CompressTransferIndicies(numbers.data(), (uint32_t)numbers.size(), count);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < count; i++)
        out.push_back({runs[i].first_patch(), runs[i].run_length_minus_one() + 1});
    if (runs)
        FreeBlock(runs);
    EXPECT_EQ(runs == nullptr, numbers.empty());
    return out;
}

TEST(TransferRuns, PackingOfSortedEmitters)
{
    radtest::ResetSettings();
    std::vector<uint32_t> many(5000);
    std::iota(many.begin(), many.end(), 100u);
    std::vector<uint32_t> high = {1048559};
    struct Case {
        std::vector<uint32_t> numbers;
        // A run holds at most 4096 numbers, so 5000 from 100 on split into 4096 at 100 and 904 at
        // 4196.
        std::vector<std::pair<uint32_t, uint32_t>> runs;  // first, length
    } cases[] = {
        {{}, {}},
        {{7}, {{7, 1}}},
        {{7, 8}, {{7, 2}}},
        {{7, 9}, {{7, 1}, {9, 1}}},
        {{5, 6, 7, 9}, {{5, 3}, {9, 1}}},
        {many, {{100, 4096}, {4196, 904}}},
        {high, {{1048559, 1}}},
    };
    for (const Case& c : cases) {
        // The byte counter is global, so it is zeroed to measure this case alone, at four bytes a
        // run.
        g_transfer_index_bytes = 0;
        EXPECT_EQ(Runs(c.numbers), c.runs) << c.numbers.size() << " numbers";
        EXPECT_EQ(g_transfer_index_bytes, (int64_t)(4 * c.runs.size()));
    }
}

TEST(SparseColumns, PackingAndHalfOpenSearch)
{
    radtest::ResetSettings();
    struct Case {
        uint32_t patch;
        std::vector<uint32_t> visible;
        // The low 24 bits hold the patch number divided by 8, the high 8 bits a mask of the
        // patches in that group. Patch 17 is group 2, bit 1, hence 2 | (1u << 25); patches 1, 2
        // and 7 share group 0 with mask 0x86.
        std::vector<uint32_t> entries;
    } cases[] = {
        {3, {}, {}},
        {3, {4}, {0 | (1u << 28)}},
        {3, {4, 17}, {0 | (1u << 28), 2 | (1u << 25)}},
        {0, {1, 2, 7, 8}, {0 | (0x86u << 24), 1 | (1u << 24)}},
    };
    for (const Case& c : cases) {
        uint32_t count = 99;
        uint32_t* entries = MakeSparseColumn(c.patch, c.visible, count);
        std::vector<uint32_t> got(entries, entries + count);
        EXPECT_EQ(got, c.entries) << c.visible.size() << " visible";
        // Every group is found or not, an empty column included: the search
        // never reads outside the column.
        for (uint32_t group = 0; group < 4; group++) {
            uint32_t entry = 0;
            bool want = false;
            for (uint32_t e : c.entries)
                want = want || (e & 0xFFFFFF) == group;
            EXPECT_EQ(SparseColumnFind(entries, count, group, entry), want) << group;
        }
        if (entries)
            FreeBlock(entries);
    }
    // A column takes only patches from its own number upwards, so 2 in column 3 must end the
    // program.
    std::vector<uint32_t> below = {2};
    uint32_t count;
    std::string out = kztest::ExpectExit([&] { MakeSparseColumn(3, below, count); });
    EXPECT_NE(out.find("SetVisColumn: invalid parameter: m < patchnum"), std::string::npos) << out;
}

// The methods differ only in how the visible pairs are kept, so the lit
// level is the same whichever is chosen. The example map has patches that
// cross the plane of far patches, where a different choice of alternate
// point changes a few light bytes.
TEST(VisibilityMethods, LightTheExampleMapAlike)
{
    kztest::TempDir dir;
    CompileExample(dir);
    const std::vector<uint8_t> unlit = kztest::ReadBytes(dir.file("example.bsp"));
    auto light = [&](const char* method, const char* threads) {
        kztest::WriteBytes(dir.file("example.bsp"), unlit);
        const kztest::RunResult r =
            kztest::RunTool("kzrad", {"-vismatrix", method, "-threads", threads, "example"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << method << ": " << r.output;
        return kztest::ReadBytes(dir.file("example.bsp"));
    };
    const std::vector<uint8_t> sparse = light("sparse", "1");
    ASSERT_GT(sparse.size(), unlit.size());
    EXPECT_TRUE(light("normal", "1") == sparse) << "Normal and Sparse light the level differently";
    EXPECT_TRUE(light("off", "3") == sparse) << "None and Sparse light the level differently";
    EXPECT_TRUE(light("sparse", "3") == sparse);
}

// The Sparse columns of the example map hold exactly the pairs a walk over
// every later face and every patch of it finds: P in a leaf with a row, Q
// on a later face in a leaf that row lets P's leaf see, and the pair test
// passing. The builder keeps its walks to the faces and patches of the
// visible leaves; this asks every pair.
TEST(VisibilityMethods, SparseColumnsHoldEveryPairOfTheFullWalk)
{
    kztest::TempDir dir;
    CompileExample(dir);
    g_numthreads = 3;
    worldtest::LoadLevelPatches(dir.file("example"));
    const int visleafs = g_dmodels[0].visleafs;
    ASSERT_GT(visleafs, 10);
    ASSERT_GT(g_visdatasize, 0);
    ASSERT_GT(g_num_patches, 500);
    kztest::Capture([] { BuildSparseVismatrix(); });

    std::vector<std::vector<uint8_t>> rows((size_t)visleafs + 1);
    for (int leaf = 1; leaf <= visleafs; leaf++) {
        if (g_dleafs[leaf].visofs == -1)
            continue;
        rows[(size_t)leaf].assign(MAX_MAP_LEAFS / 8 + 1, 0);
        DecompressVis(&g_dvisdata[g_dleafs[leaf].visofs], rows[(size_t)leaf].data(),
                      (unsigned)rows[(size_t)leaf].size());
    }
    int visible = 0, hidden = 0, unseenleaf = 0;
    for (uint32_t a = 0; a < (uint32_t)g_num_patches; a++) {
        const patch_s& P = g_patches[a];
        for (uint32_t b = a + 1; b < (uint32_t)g_num_patches; b++) {
            const patch_s& Q = g_patches[b];
            bool want = false;
            if (P.leaf_number >= 1 && P.leaf_number <= visleafs && !rows[(size_t)P.leaf_number].empty() &&
                Q.facenum > P.facenum && Q.leaf_number >= 1 && Q.leaf_number <= visleafs) {
                const int ql = Q.leaf_number - 1;
                if (rows[(size_t)P.leaf_number][(size_t)ql >> 3] & (1 << (ql & 7))) {
                    float colour[3];
                    int style;
                    want = TestPatchPair(&P, &Q, colour, style);
                } else {
                    unseenleaf++;
                }
            }
            float colour[3];
            uint32_t cursor = 0;
            const bool got = CheckVisBitSparse(a, b, colour, cursor);
            ASSERT_EQ(got, want) << "patches " << a << " (face " << P.facenum << ", leaf " << P.leaf_number
                                 << ") and " << b << " (face " << Q.facenum << ", leaf " << Q.leaf_number << ")";
            (got ? visible : hidden)++;
        }
    }
    // Both kinds of pair occur, and rows that leave leaves out.
    EXPECT_GT(visible, 1000);
    EXPECT_GT(hidden, 1000);
    EXPECT_GT(unseenleaf, 1000);
    FreeSparseVismatrix();
    FreeStyleArrays();
    FreePatches();
    FreeTextures();
}

}  // namespace

// Transfers on a compiled box room: form factors are reciprocal between
// distant patches, no receiver gathers more than all the light around it,
// and the three visibility methods agree where they make the same test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "testutil.h"
#include "wadgen.h"
#include "worldfixture.h"

namespace {

// value[i][j]: the decoded transfer from emitter j to receiver i.
std::vector<std::map<uint32_t, float>> Decoded()
{
    std::vector<std::map<uint32_t, float>> rows((size_t)g_num_patches);
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        uint32_t k = 0;
        for (uint32_t r = 0; r < p.index_count; r++) {
            const transfer_index_t run = p.index_runs[r];
            for (uint32_t j = run.first_patch(); j <= run.first_patch() + run.run_length_minus_one(); j++, k++)
                rows[(size_t)i][j] = float_decompress((float_type_e)g_rad.transfer_compress_type,
                                                      static_cast<const uint8_t*>(p.transfer_data) + k * 2);
        }
        EXPECT_EQ(k, p.transfer_count) << i;
    }
    return rows;
}

TEST(TransfersLevel, BoxRoomPhysicsAndMethods)
{
    kztest::TempDir dir;
    wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures());
    wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures());
    std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", dir.file("room.map"));
    for (const char* tool : {"kzcsg", "kzbsp", "kzvis"}) {
        const kztest::RunResult r = kztest::RunTool(tool, {"room"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
    }
    worldtest::BuildWorld();
    // Per-texture settings left by other tests would change the cones.
    chopscales.clear();
    g_smoothvalues.clear();
    g_translucenttextures.clear();
    g_lightingconeinfo.clear();
    g_rad.notextures = true;
    g_rad.chop = 128;
    safe_strncpy(g_Mapname, dir.file("room").c_str(), sizeof g_Mapname);
    kztest::Capture([&] {
        LoadBSPFile(dir.file("room.bsp").c_str());
        ParseEntities();
        LoadTextures();
        worldtest::PrepareTracing();
        BuildOpaqueList();
        MakePatches();
        PlacePatches();
        SortAndLinkPatches();
    });
    ASSERT_GT(g_num_patches, 20);

    std::vector<std::vector<std::map<uint32_t, float>>> methods;
    for (eVisMethods m : {eMethodVismatrix, eMethodSparseVismatrix, eMethodNoVismatrix}) {
        g_rad.method = m;
        std::string out = kztest::Capture([&] {
            switch (m) {
            case eMethodVismatrix: MakeScalesVismatrix(); break;
            case eMethodSparseVismatrix: MakeScalesSparseVismatrix(); break;
            case eMethodNoVismatrix: MakeScalesNoVismatrix(); break;
            }
        });
        EXPECT_NE(out.find("Transfer Lists"), std::string::npos) << out;
        methods.push_back(Decoded());
        FreeTransfers();
        FreeStyleArrays();
    }
    // Normal and None make the same pair test: the same transfers.
    EXPECT_EQ(methods[0], methods[2]);

    const auto& rows = methods[1];
    int far = 0;
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& pi = g_patches[i];
        double sum = 0;
        for (const auto& [j, v] : rows[(size_t)i]) {
            EXPECT_TRUE(std::isfinite(v) && v > 0) << i << " " << j;
            sum += v;
            const patch_s& pj = g_patches[j];
            double d = 0;
            for (int k = 0; k < 3; k++)
                d += (pi.origin[k] - pj.origin[k]) * (pi.origin[k] - pj.origin[k]);
            d = std::sqrt(d);
            auto back = rows[j].find((uint32_t)i);
            if (d < 2 * std::max(pi.emitter_range, pj.emitter_range) || pi.exposure != 1 || pj.exposure != 1)
                continue;
            ASSERT_NE(back, rows[j].end()) << "pair seen one way only: " << i << " " << j;
            far++;
            // The stored value is the form factor times the emitter's area,
            // so A_i V_ij = A_i A_j F = A_j V_ji.
            const double a = pi.area * v, b = pj.area * back->second;
            EXPECT_NEAR(a, b, 0.05 * std::max(a, b))
                << "patches " << i << " and " << j << ", areas " << pi.area << " and " << pj.area;
        }
        EXPECT_LE(sum, 1.1) << "receiver " << i;
    }
    EXPECT_GT(far, 0);
    FreePatches();
}

}  // namespace

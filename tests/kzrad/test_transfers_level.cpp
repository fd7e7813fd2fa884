// Transfers on compiled rooms: form factors are reciprocal between distant
// patches, no receiver gathers more than all the light around it, a pillar
// hides exactly the pairs behind it, tints and translucency weigh the
// values as the builders say, and the three visibility methods agree where
// they make the same test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "testutil.h"
#include "wadgen.h"
#include "worldfixture.h"

namespace {

// Compiles a map (kzcsg, kzbsp, kzvis) and loads it up to linked patches,
// as the run order does, with the per-texture settings of its entities.
void CompileAndLoad(const kztest::TempDir& dir, int chop)
{
    wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures());
    wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures());
    for (const char* tool : {"kzcsg", "kzbsp", "kzvis"}) {
        const kztest::RunResult r = kztest::RunTool(tool, {"room"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
    }
    worldtest::LoadLevelPatches(dir.file("room"), (float)chop);
}

std::string Brush(float x0, float y0, float z0, float x1, float y1, float z1, const char* tex)
{
    return kztest::BoxBrush(x0, y0, z0, x1, y1, z1, tex);
}

// A sealed room of 512 x 512 x 256 units with extra world brushes and
// extra entities after the player start and the light.
void WriteRoom(const kztest::TempDir& dir, const std::string& brushes, const std::string& entities = "")
{
    std::string map = "{\n\"classname\" \"worldspawn\"\n\"wad\" \"vorq.wad;example.wad\"\n";
    map += Brush(-16, -16, -16, 528, 528, 0, "FLOOR_TILE");
    map += Brush(-16, -16, 256, 528, 528, 272, "CEIL_PLAIN");
    map += Brush(-16, -16, 0, 0, 528, 256, "STONE_WALL");
    map += Brush(512, -16, 0, 528, 528, 256, "STONE_WALL");
    map += Brush(0, -16, 0, 512, 0, 256, "BRICK_RED");
    map += Brush(0, 512, 0, 512, 528, 256, "BRICK_RED");
    map += brushes;
    map += "}\n{\n\"classname\" \"info_player_start\"\n\"origin\" \"64 64 40\"\n}\n";
    map += "{\n\"classname\" \"light\"\n\"origin\" \"400 400 200\"\n\"_light\" \"300\"\n}\n";
    map += entities;
    std::ofstream(dir.file("room.map")) << map;
}

// value[i][j]: the decoded transfer from emitter j to receiver i (the
// mean of the three channels with coloured transfers; `rgb` gets them).
using Rows = std::vector<std::map<uint32_t, float>>;
using RgbRows = std::vector<std::map<uint32_t, std::array<float, 3>>>;
Rows Decoded(RgbRows* rgb = nullptr)
{
    Rows rows((size_t)g_num_patches);
    if (rgb)
        rgb->assign((size_t)g_num_patches, {});
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        uint32_t k = 0;
        for (uint32_t r = 0; r < p.index_count; r++) {
            const transfer_index_t run = p.index_runs[r];
            for (uint32_t j = run.first_patch(); j <= run.first_patch() + run.run_length_minus_one(); j++, k++) {
                if (g_rad.rgb_transfers) {
                    const size_t elem = vector_size[g_rad.rgbtransfer_compress_type];
                    std::array<float, 3> c;
                    vector_decompress((vector_type_e)g_rad.rgbtransfer_compress_type,
                                      static_cast<const uint8_t*>(p.transfer_rgb_data) + k * elem, c[0], c[1], c[2]);
                    rows[(size_t)i][j] = (c[0] + c[1] + c[2]) / 3;
                    if (rgb)
                        (*rgb)[(size_t)i][j] = c;
                } else {
                    const size_t elem = float_size[g_rad.transfer_compress_type];
                    rows[(size_t)i][j] = float_decompress((float_type_e)g_rad.transfer_compress_type,
                                                          static_cast<const uint8_t*>(p.transfer_data) + k * elem);
                }
            }
        }
        EXPECT_EQ(k, p.transfer_count) << i;
    }
    return rows;
}

// The transfers of one visibility method's driver, decoded.
Rows RunMethod(eVisMethods m, RgbRows* rgb = nullptr)
{
    g_rad.method = m;
    std::string out = kztest::Capture([&] {
        switch (m) {
        case eMethodVismatrix: MakeScalesVismatrix(); break;
        case eMethodSparseVismatrix: MakeScalesSparseVismatrix(); break;
        case eMethodNoVismatrix: MakeScalesNoVismatrix(); break;
        }
    });
    EXPECT_NE(out.find("Transfer Lists"), std::string::npos) << out;
    Rows rows = Decoded(rgb);
    FreeTransfers();
    FreeStyleArrays();
    return rows;
}

TEST(TransfersLevel, BoxRoomPhysicsAndMethods)
{
    kztest::TempDir dir;
    std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/room_classic.map", dir.file("room.map"));
    CompileAndLoad(dir, 128);
    ASSERT_GT(g_num_patches, 20);

    std::vector<Rows> methods;
    for (eVisMethods m : {eMethodVismatrix, eMethodSparseVismatrix, eMethodNoVismatrix})
        methods.push_back(RunMethod(m));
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
    FreeTextures();
}

double Distance(const vec_t* a, const vec_t* b)
{
    double d = 0;
    for (int k = 0; k < 3; k++)
        d += ((double)a[k] - b[k]) * ((double)a[k] - b[k]);
    return std::sqrt(d);
}

const vec_t* Normal(const patch_s& p) { return getPlaneFromFaceNumber((unsigned)p.facenum)->normal; }

// Whether the segment a-b meets the box (slab test).
bool SegmentMeetsBox(const vec_t* a, const vec_t* b, const double lo[3], const double hi[3])
{
    double t0 = 0, t1 = 1;
    for (int k = 0; k < 3; k++) {
        const double d = (double)b[k] - a[k];
        if (std::fabs(d) < 1e-9) {
            if (a[k] < lo[k] || a[k] > hi[k])
                return false;
            continue;
        }
        double ta = (lo[k] - a[k]) / d, tb = (hi[k] - a[k]) / d;
        if (ta > tb)
            std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1)
            return false;
    }
    return true;
}

TEST(TransfersLevel, APillarHidesThePairsBehindIt)
{
    kztest::TempDir dir;
    WriteRoom(dir, Brush(224, 192, 0, 288, 320, 256, "WOOD_CRATE"));
    CompileAndLoad(dir, 64);
    ASSERT_GT(g_num_patches, 100);
    std::vector<Rows> methods;
    for (eVisMethods m : {eMethodVismatrix, eMethodSparseVismatrix, eMethodNoVismatrix})
        methods.push_back(RunMethod(m));
    // The three methods make the same pair test: all three agree.
    EXPECT_EQ(methods[0], methods[1]);
    EXPECT_EQ(methods[0], methods[2]);

    // Far pairs of patches that face each other, away from the pillar: the
    // pair is hidden exactly when the segment between them crosses it.
    const double inner_lo[3] = {225, 193, -1}, inner_hi[3] = {287, 319, 257};
    const double outer_lo[3] = {222, 190, -1}, outer_hi[3] = {290, 322, 257};
    const Rows& rows = methods[0];
    int hidden = 0, seen = 0;
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& a = g_patches[i];
        for (int j = 0; j < g_num_patches; j++) {
            const patch_s& b = g_patches[j];
            if (a.facenum == b.facenum || Distance(a.origin, b.origin) < 2 * std::max(a.emitter_range, b.emitter_range))
                continue;
            vec3_t ab = {b.origin[0] - a.origin[0], b.origin[1] - a.origin[1], b.origin[2] - a.origin[2]};
            if (!(DotProduct(ab, Normal(a)) > 1 && -DotProduct(ab, Normal(b)) > 1))
                continue;
            if (SegmentMeetsBox(a.origin, a.origin, outer_lo, outer_hi) ||
                SegmentMeetsBox(b.origin, b.origin, outer_lo, outer_hi))
                continue;  // on the pillar
            const bool visible = rows[(size_t)i].count((uint32_t)j) != 0;
            if (SegmentMeetsBox(a.origin, b.origin, inner_lo, inner_hi)) {
                EXPECT_FALSE(visible) << "patches " << i << " and " << j << " see through the pillar";
                hidden++;
            } else if (!SegmentMeetsBox(a.origin, b.origin, outer_lo, outer_hi)) {
                EXPECT_TRUE(visible) << "patches " << i << " and " << j << " should see each other";
                seen++;
            }
        }
    }
    EXPECT_GT(hidden, 500);
    EXPECT_GT(seen, 5000);
    FreePatches();
    FreeTextures();
}

// A room parted by a thin translucent wall (METAL_DOOR, 2 units thick, so
// the point behind a receiver lies beyond it) and a tinting glass block
// (a func_wall of WOOD_CRATE with a custom shadow colour).
void WriteTintedRoom(const kztest::TempDir& dir)
{
    std::string glass = "{\n\"classname\" \"func_wall\"\n\"vorq_lightflags\" \"2\"\n"
                        "\"vorq_customshadow\" \"0.5 0.25 1\"\n" +
                        Brush(96, 200, 0, 160, 312, 160, "WOOD_CRATE") + "}\n";
    std::string translucent = "{\n\"classname\" \"info_translucent\"\n\"METAL_DOOR\" \"0.2 0.4 0.6\"\n}\n";
    WriteRoom(dir, Brush(320, 128, 0, 322, 384, 192, "METAL_DOOR"), glass + translucent);
}

// Patches remade under the current translucency table; the numbering must
// not change with it.
void RemakePatches(int expected)
{
    FreePatches();
    kztest::Capture([] {
        MakePatches();
        PlacePatches();
        SortAndLinkPatches();
    });
    ASSERT_EQ(g_num_patches, expected);
}

bool Near(double a, double b, double rel) { return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b)) + 1e-12; }

TEST(TransfersLevel, TintsAndTranslucencyWeighTheValues)
{
    kztest::TempDir dir;
    WriteTintedRoom(dir);
    CompileAndLoad(dir, 64);
    const int n = g_num_patches;
    ASSERT_GT(n, 100);
    const std::array<float, 3> tint = {0.5f, 0.25f, 1.0f}, clear = {0.2f, 0.4f, 0.6f};
    const std::vector<std::array<float, 3>> translucency = g_translucenttextures;
    g_rad.transfer_compress_type = eFloat32;
    g_rad.rgbtransfer_compress_type = eVector96;

    // Untinted, opaque-walled: the base values.
    g_translucenttextures.assign(translucency.size(), {0, 0, 0});
    RemakePatches(n);
    const Rows base = RunMethod(eMethodVismatrix);

    // Tints: the same pairs, the scalar value scaled by the tint's mean and
    // each colour channel by the tint's channel, through the glass only.
    g_rad.customshadow_with_bouncelight = true;
    const Rows tinted = RunMethod(eMethodVismatrix);
    g_rad.rgb_transfers = true;
    RgbRows coloured;
    RunMethod(eMethodVismatrix, &coloured);
    g_rad.rgb_transfers = false;
    g_rad.customshadow_with_bouncelight = false;
    ASSERT_EQ(tinted.size(), base.size());
    int through = 0;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(tinted[(size_t)i].size(), base[(size_t)i].size()) << i;
        for (const auto& [j, v] : base[(size_t)i]) {
            const float t = tinted[(size_t)i].at(j);
            const std::array<float, 3> c = coloured[(size_t)i].at(j);
            const bool glass = !Near(t, v, 1e-5);
            if (glass) {
                through++;
                EXPECT_TRUE(Near(t, v * (0.5 + 0.25 + 1) / 3, 1e-5)) << i << " " << j << ": " << t << " " << v;
            }
            for (int k = 0; k < 3; k++)
                EXPECT_TRUE(Near(c[(size_t)k], v * (glass ? tint[(size_t)k] : 1), 1e-5)) << i << " " << j << " " << k;
        }
    }
    EXPECT_GT(through, 100);

    // Translucency: a receiver on the thin wall keeps its front pairs at
    // 1 - t of their value and gains pairs seen through its back, weighted
    // by t; in colour each channel by its own t.
    g_translucenttextures = translucency;
    RemakePatches(n);
    const Rows split = RunMethod(eMethodVismatrix);
    g_rad.rgb_transfers = true;
    RgbRows splitrgb;
    RunMethod(eMethodVismatrix, &splitrgb);
    g_rad.rgb_transfers = false;
    const float mean = (clear[0] + clear[1] + clear[2]) / 3;
    int receivers = 0, front = 0, behind = 0;
    for (int i = 0; i < n; i++) {
        if (!g_patches[i].translucent) {
            EXPECT_EQ(split[(size_t)i], base[(size_t)i]) << i;
            continue;
        }
        receivers++;
        for (const auto& [j, v] : split[(size_t)i]) {
            const std::array<float, 3> c = splitrgb[(size_t)i].at(j);
            auto seen = base[(size_t)i].find(j);
            if (seen != base[(size_t)i].end()) {
                front++;
                EXPECT_TRUE(Near(v, seen->second * (1 - mean), 1e-5)) << i << " " << j;
                for (int k = 0; k < 3; k++)
                    EXPECT_TRUE(Near(c[(size_t)k], seen->second * (1 - clear[(size_t)k]), 1e-5)) << i << " " << j;
            } else {
                behind++;
                EXPECT_GT(v, 0);
                for (int k = 0; k < 3; k++)
                    EXPECT_TRUE(Near(c[(size_t)k], v * clear[(size_t)k] / mean, 1e-5)) << i << " " << j;
            }
        }
    }
    EXPECT_GT(receivers, 4);
    EXPECT_GT(front, 50);
    EXPECT_GT(behind, 50);
    FreePatches();
    FreeTextures();
}

// Every patch's runs and encoded value bytes.
std::vector<std::vector<uint8_t>> TransferBytes()
{
    std::vector<std::vector<uint8_t>> all;
    const size_t elem = TransferElementSize();
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        std::vector<uint8_t> b((size_t)p.index_count * 4 + (size_t)p.transfer_count * elem);
        if (p.index_count)
            memcpy(b.data(), p.index_runs, (size_t)p.index_count * 4);
        const void* data = g_rad.rgb_transfers ? p.transfer_rgb_data : p.transfer_data;
        if (p.transfer_count)
            memcpy(b.data() + (size_t)p.index_count * 4, data, (size_t)p.transfer_count * elem);
        all.push_back(std::move(b));
    }
    return all;
}

// The stored methods list each receiver's visible emitters from their
// storage and its lower half instead of asking every pair: the list is what
// the pair test answers, and the transfers are the same bytes, with tints,
// translucent receivers and coloured values on.
TEST(TransfersLevel, ListedPairsMatchThePairTest)
{
    kztest::TempDir dir;
    WriteTintedRoom(dir);
    CompileAndLoad(dir, 64);
    const int n = g_num_patches;
    ASSERT_GT(n, 100);
    g_rad.customshadow_with_bouncelight = true;
    g_numthreads = 3;
    struct Method {
        const char* name;
        void (*build)();
        VisibleListFunc list;
        CheckVisBitFunc test;
        void (*release)();
    } methods[] = {
        {"Normal", BuildVismatrix, VismatrixVisibleList, CheckVisBitVismatrix, FreeVismatrix},
        {"Sparse", BuildSparseVismatrix, SparseVisibleList, CheckVisBitSparse, FreeSparseVismatrix},
    };
    for (const Method& m : methods) {
        for (bool rgb : {false, true}) {
            g_rad.rgb_transfers = rgb;
            kztest::Capture([&] {
                m.build();
                CreateFinalTransparencyArrays("custom shadow array");
            });
            std::vector<uint32_t> listed;
            uint64_t pairs = 0;
            for (int i = 0; i < n; i++) {
                m.list((uint32_t)i, listed);
                std::vector<uint32_t> asked;
                uint32_t cursor = 0;
                for (int j = 0; j < n; j++) {
                    float colour[3];
                    if (j != i && m.test((uint32_t)i, (uint32_t)j, colour, cursor))
                        asked.push_back((uint32_t)j);
                }
                ASSERT_EQ(listed, asked) << m.name << ", receiver " << i;
                pairs += listed.size();
            }
            EXPECT_GT(pairs, 10000u) << m.name;

            std::vector<std::vector<std::vector<uint8_t>>> made;
            for (VisibleListFunc list : {m.list, (VisibleListFunc) nullptr}) {
                g_VisibleList = list;
                kztest::Capture([] { RunTransferBuilders(); });
                made.push_back(TransferBytes());
                FreeTransfers();
            }
            g_VisibleList = nullptr;
            EXPECT_TRUE(made[0] == made[1]) << m.name << (rgb ? ": coloured" : ": scalar") << " transfers differ";
            m.release();
            FreeTransparencyArrays();
            FreeStyleArrays();
        }
    }
    FreePatches();
    FreeTextures();
}

// At 65535 patches the Normal method stops with assume message 27 before
// building anything, while Sparse goes on (all on one face here, so no
// pair is visible and the transfers stay empty).
TEST(TransfersLevel, NormalStopsAt65535PatchesWhileSparseGoesOn)
{
    kztest::TempDir dir;
    worldtest::BuildWorld();
    const int plane = worldtest::AddPlane(0, 0, 1, 0, PLANE_Z);
    const int face = worldtest::AddFace({{-64, -64, 0}, {64, -64, 0}, {64, 64, 0}, {-64, 64, 0}}, plane, 0,
                                        worldtest::AddTexinfo(0));
    g_dmodels[0].visleafs = 1;
    g_visdatasize = 0;
    safe_strncpy(g_Mapname, dir.file("big").c_str(), sizeof g_Mapname);
    std::vector<patch_s> patches(65535);
    for (size_t i = 0; i < patches.size(); i++) {
        patch_s& p = patches[i];
        memset(&p, 0, sizeof p);
        p.next = i + 1 < patches.size() ? &patches[i + 1] : nullptr;
        p.origin[0] = -63 + (float)(i % 256) * 0.5f;
        p.origin[1] = -63 + (float)(i / 256) * 0.5f;
        p.area = 0.25f;
        p.exposure = 1;
        p.leaf_number = 1;
        p.facenum = face;
        p.bounce_style = -1;
    }
    g_patches = patches.data();
    g_num_patches = (int)patches.size();
    g_face_patches.assign((size_t)g_numfaces, nullptr);
    g_face_patches[(size_t)face] = &patches[0];

    std::string out = kztest::ExpectExit([] { MakeScalesVismatrix(); });
    EXPECT_NE(out.find("Exceeded MAX_PATCHES"), std::string::npos) << out;
    EXPECT_EQ(out.find("BuildVisLeafs"), std::string::npos) << out;

    out = kztest::Capture([] { MakeScalesSparseVismatrix(); });
    EXPECT_NE(out.find("BuildVisLeafs"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer Lists :           0 transfers"), std::string::npos) << out;
    for (const patch_s& p : patches)
        ASSERT_TRUE(p.transfer_count == 0 && p.index_count == 0 && !p.transfer_data && !p.index_runs);
    FreeStyleArrays();
    g_patches = nullptr;
    g_num_patches = 0;
    std::fill(g_face_patches.begin(), g_face_patches.end(), nullptr);
}

}  // namespace

// Bounces between hand-made patches and transfers: the in-line decoders,
// the style rule and the slots a receiver keeps, the dropped-light maximum,
// values out of the float range, the bounce loop and its dump.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "filelib.h"
#include "radtest.h"
#include "testutil.h"

namespace {

struct Slot {
    int style;
    float light;  // grey
};
struct Transfer {
    int emitter;
    float r, g, b;
};

// A patch table of n patches (plus the zeroed one after them) with no
// light, no bounce style, full bounce reflectivity and no transfers.
struct BounceTable : testing::Test {
    std::vector<patch_s> patches;
    bouncebuffers_t bounce;  // the record a run of the bounces fills
    std::vector<std::vector<uint8_t>> blocks;  // transfer values, kept alive

    void SetUp() override
    {
        radtest::ResetSettings();
        KzThrowOnExit();
        g_numthreads = 2;
        g_maxdiscardedlight = 0;
        VectorClear(g_maxdiscardedpos);
        FreeStyleArrays();
    }
    void TearDown() override
    {
        for (patch_s& p : patches) {
            if (p.index_runs)
                FreeBlock(p.index_runs);
            delete p.winding;
        }
        g_patches = nullptr;
        g_num_patches = 0;
        FreeBounceArrays(bounce);
        FreeStyleArrays();
    }
    void Make(int n)
    {
        patches.resize((size_t)n + 1);
        for (int i = 0; i <= n; i++) {
            patch_s& p = patches[(size_t)i];
            memset(&p, 0, sizeof p);
            memset(p.total_styles, 255, sizeof p.total_styles);
            memset(p.direct_styles, 255, sizeof p.direct_styles);
            p.bounce_style = -1;
            p.origin[0] = (float)i;
            VectorFill(p.bounce_reflectivity, 1);
        }
        g_patches = patches.data();
        g_num_patches = n;
    }
    static void SetSlots(uint8_t* styles, vec3_t* light, const std::vector<Slot>& slots)
    {
        for (size_t k = 0; k < slots.size(); k++) {
            styles[k] = (uint8_t)slots[k].style;
            VectorFill(light[k], slots[k].light);
        }
    }
    void Own(int p, const std::vector<Slot>& slots) { SetSlots(patches[(size_t)p].total_styles, patches[(size_t)p].total_light, slots); }
    void Direct(int p, const std::vector<Slot>& slots)
    {
        SetSlots(patches[(size_t)p].direct_styles, patches[(size_t)p].direct_light, slots);
    }
    // Receiver r's transfers (emitters ascending), encoded as the settings say.
    void Transfers(int r, const std::vector<Transfer>& list)
    {
        patch_s& p = patches[(size_t)r];
        std::vector<uint32_t> numbers;
        for (const Transfer& t : list)
            numbers.push_back((uint32_t)t.emitter);
        uint32_t runs;
        p.index_runs = CompressTransferIndicies(numbers.data(), (uint32_t)numbers.size(), runs);
        p.index_count = runs;
        p.transfer_count = (uint32_t)list.size();
        const size_t elem = TransferElementSize();
        blocks.emplace_back(list.size() * elem + unused_size, 0);
        uint8_t* data = blocks.back().data();
        for (size_t k = 0; k < list.size(); k++) {
            if (g_rad.rgb_transfers)
                vector_compress((vector_type_e)g_rad.rgbtransfer_compress_type, data + k * elem, list[k].r,
                                list[k].g, list[k].b);
            else
                float_compress((float_type_e)g_rad.transfer_compress_type, data + k * elem, list[k].r);
        }
        (g_rad.rgb_transfers ? p.transfer_rgb_data : p.transfer_data) = data;
    }
    // One bounce with every patch emitting its own light.
    void OneBounce()
    {
        AllocBounceArrays(bounce);
        for (int i = 0; i < g_num_patches; i++)
            for (int k = 0; k < MAXLIGHTMAPS && patches[(size_t)i].total_styles[k] != 255; k++)
                VectorCopy(patches[(size_t)i].total_light[k], bounce.emitlight[(size_t)i].light[k]);
        GatherBounce(g_rad, bounce);
    }
    // Receiver r's slots after the bounce, as (style, red) pairs.
    std::vector<std::pair<int, float>> Slots(int r)
    {
        std::vector<std::pair<int, float>> out;
        for (int k = 0; k < MAXLIGHTMAPS && bounce.newstyles[(size_t)r].s[k] != 255; k++)
            out.emplace_back(bounce.newstyles[(size_t)r].s[k], bounce.addlight[(size_t)r].light[k][0]);
        return out;
    }
};

// Receiver 0 sees emitter 1 through one transfer of 0.5; the emitter
// reflects half: light L arrives as L / 4.
TEST_F(BounceTable, StyleRule)
{
    struct Case {
        const char* what;
        std::vector<Slot> direct, emitted;
        int bounce_style, pair_style;
        std::vector<std::pair<int, float>> slots;
    } cases[] = {
        {"plain light", {{0, 8}}, {{0, 4}}, -1, -1, {{0, 3}}},
        {"own styles kept apart", {{0, 8}, {2, 4}}, {{2, 8}}, -1, -1, {{0, 2}, {2, 3}}},
        {"bounce style takes 0 and 5, drops 3", {{0, 8}, {3, 16}}, {{5, 4}}, 5, -1, {{0, 0}, {5, 3}}},
        {"pair style turns 0 into 7", {{0, 8}}, {}, -1, 7, {{0, 0}, {7, 2}}},
        {"pair style passes 7, drops 3", {{3, 8}, {7, 4}}, {{0, 4}}, -1, 7, {{0, 0}, {7, 2}}},
        {"bounce and pair style agree", {{0, 8}}, {}, 5, 5, {{0, 0}, {5, 2}}},
        {"bounce style blocked by another pair style", {{0, 8}}, {{5, 8}}, 5, 7, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Make(2);
        Direct(1, c.direct);
        Own(1, c.emitted);
        patches[1].bounce_style = c.bounce_style;
        VectorFill(patches[1].bounce_reflectivity, 0.5f);
        g_rad.transfer_compress_type = eFloat32;
        Transfers(0, {{1, 0.5f, 0, 0}});
        if (c.pair_style != -1) {
            AddStyleToStyleArray(0, 1, c.pair_style);
            AddStyleToStyleArray(1, 0, c.pair_style);
            testing::internal::CaptureStdout();
            CreateFinalStyleArrays("dynamic shadow array");
            testing::internal::GetCapturedStdout();
        }
        OneBounce();
        EXPECT_EQ(Slots(0), c.slots);
        EXPECT_EQ(g_maxdiscardedlight, 0);
    }
}

TEST_F(BounceTable, SlotsKeptAndLightDropped)
{
    Make(4);
    // Without transfers a patch keeps its own light, strongest styles first.
    Own(0, {{0, 10}, {2, 5}, {3, 7}, {4, 6}});
    // Maxima within 1e-5 of each other: the lower style wins the slot.
    Own(1, {{0, 1}, {6, 3.000004f}, {2, 3}});
    // Five styles: the weakest besides style 0 is dropped and recorded
    // with the receiver's origin.
    Own(2, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    Direct(0, {{4, 20}});
    VectorFill(patches[0].bounce_reflectivity, 0.25f);
    g_rad.transfer_compress_type = eFloat32;
    Transfers(2, {{0, 1, 0, 0}});
    OneBounce();
    EXPECT_EQ(Slots(0), (std::vector<std::pair<int, float>>{{0, 10}, {3, 7}, {4, 6}, {2, 5}}));
    EXPECT_EQ(Slots(1), (std::vector<std::pair<int, float>>{{0, 1}, {2, 3}, {6, 3.000004f}}));
    // Patch 0 sends its direct and its own light on at a quarter.
    EXPECT_EQ(Slots(2), (std::vector<std::pair<int, float>>{{0, 1 + 2.5f}, {4, 5 + 6 * 0.25f}, {3, 4 + 7 * 0.25f},
                                                            {2, 3 + 5 * 0.25f}}));
    EXPECT_FLOAT_EQ(g_maxdiscardedlight, 2);
    EXPECT_EQ(g_maxdiscardedpos[0], 2);
    // A patch without light still gets style 0 in slot 0.
    EXPECT_EQ(Slots(3), (std::vector<std::pair<int, float>>{{0, 0}}));
}

TEST_F(BounceTable, ColourTransfersApplyEachChannel)
{
    // The same bounce with scalar and with colour transfers of equal
    // channels gives the same bytes; a coloured transfer tints.
    auto run = [&](bool rgb, float g, float b) {
        TearDown();
        SetUp();
        g_rad.rgb_transfers = rgb;
        g_rad.transfer_compress_type = eFloat32;
        g_rad.rgbtransfer_compress_type = eVector96;
        Make(3);
        Own(1, {{0, 8}, {3, 2}});
        Direct(2, {{0, 4}});
        VectorFill(patches[2].bounce_reflectivity, 0.75f);
        Transfers(0, {{1, 0.5f, g, b}, {2, 0.25f, 0.25f, 0.25f}});
        OneBounce();
        return bounce.addlight[0];
    };
    bouncelight_t scalar = run(false, 0, 0), grey = run(true, 0.5f, 0.5f), tinted = run(true, 0.25f, 0);
    EXPECT_EQ(memcmp(&scalar, &grey, sizeof scalar), 0);
    EXPECT_FLOAT_EQ(tinted.light[0][0], 8 * 0.5f + 4 * 0.75f * 0.25f);
    EXPECT_FLOAT_EQ(tinted.light[0][1], 8 * 0.25f + 4 * 0.75f * 0.25f);
    EXPECT_FLOAT_EQ(tinted.light[0][2], 4 * 0.75f * 0.25f);
    EXPECT_FLOAT_EQ(tinted.light[1][1], 2 * 0.25f);
}

TEST_F(BounceTable, OutOfRangeLightSkippedOrSaturated)
{
    g_rad.transfer_compress_type = eFloat32;
    g_verbose = true;
    Make(5);
    // Receiver 0: an emitter whose light times the transfer leaves the
    // float range is skipped, the bounced part with the verbose line.
    Own(0, {{0, 1}});
    Direct(1, {{0, FLT_MAX}});
    Own(2, {{0, FLT_MAX}});
    Own(3, {{0, 3}});
    Transfers(0, {{1, 2, 0, 0}, {2, 2, 0, 0}, {3, 0.5f, 0, 0}});
    // Receiver 4: finite parts whose sum leaves the range saturate.
    Transfers(4, {{1, 0.75f, 0, 0}, {2, 0.75f, 0, 0}, {3, 1, 0, 0}});
    std::string out = kztest::Capture([&] { OneBounce(); });
    EXPECT_EQ(Slots(0), (std::vector<std::pair<int, float>>{{0, 1 + 1.5f}}));
    EXPECT_NE(out.find("GatherLight, v ( inf  inf  inf)@(0.000 0.000 0.000)"), std::string::npos) << out;
    EXPECT_EQ(Slots(4), (std::vector<std::pair<int, float>>{{0, FLT_MAX}}));
    // The others are unchanged by the checked path.
    EXPECT_EQ(Slots(3), (std::vector<std::pair<int, float>>{{0, 3}}));
}

TEST_F(BounceTable, DroppedLightAndResultsSameForEveryThreadCount)
{
    // 300 receivers each drop a style-3 light of about 2 (within 1e-5 of
    // each other, rising with the patch number): the first receiver's is
    // the one reported, whichever thread finishes first. Patch 300 lights
    // them all in styles 0 and 4; for every third receiver a dynamic-shadow
    // style 9 takes its style-0 light and drops its style-4 light. Their
    // neighbours' transfers carry no light.
    const int n = 300;
    g_rad.transfer_compress_type = eFloat32;
    Make(n + 1);
    Direct(n, {{0, 16}, {4, 16}});
    VectorFill(patches[(size_t)n].bounce_reflectivity, 0.25f);
    for (int i = 0; i < n; i++) {
        Own(i, {{0, 1}, {1, 3}, {2, 3}, {3, 2 + (float)i * 1e-8f}});
        VectorClear(patches[(size_t)i].bounce_reflectivity);
        std::vector<Transfer> list;
        for (int j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); j++)
            if (j != i)
                list.push_back({j, 0.01f * (float)(1 + (i + j) % 5), 0, 0});
        list.push_back({n, 1 + (float)i * 1e-8f, 0, 0});
        Transfers(i, list);
        if (i % 3 == 0) {
            AddStyleToStyleArray((uint32_t)i, (uint32_t)n, 9);
            AddStyleToStyleArray((uint32_t)n, (uint32_t)i, 9);
        }
    }
    testing::internal::CaptureStdout();
    CreateFinalStyleArrays("dynamic shadow array");
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> first;
    for (int threads : {1, 7, 15}) {
        g_numthreads = threads;
        g_maxdiscardedlight = 0;
        VectorClear(g_maxdiscardedpos);
        OneBounce();
        EXPECT_NEAR(g_maxdiscardedlight, 2, 1e-5) << threads;
        EXPECT_EQ(g_maxdiscardedpos[0], 0) << threads << " threads: reported at patch " << g_maxdiscardedpos[0];
        std::vector<uint8_t> bytes((const uint8_t*)bounce.addlight.data(),
                                   (const uint8_t*)(bounce.addlight.data() + bounce.addlight.size()));
        bytes.insert(bytes.end(), (const uint8_t*)bounce.newstyles.data(),
                     (const uint8_t*)(bounce.newstyles.data() + bounce.newstyles.size()));
        if (first.empty())
            first = bytes;
        EXPECT_TRUE(bytes == first) << threads << " threads";
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(bounce.newstyles[(size_t)i].s[1], i % 3 == 0 ? 9 : 4) << i;
            ASSERT_NEAR(bounce.addlight[(size_t)i].light[0][0], i % 3 == 0 ? 1 : 5, 1e-4) << i;
        }
    }
}

// A closed box of eight patches: each sees the other seven. Light never
// falls as bounces are added and stays finite; with no reflectivity the
// patches' light is the same bytes after any number of bounces.
TEST_F(BounceTable, LoopNeverDarkensAndReflectingNothingChangesNothing)
{
    auto box = [&](float reflect, int bounces) {
        TearDown();
        SetUp();
        g_rad.numbounce = bounces;
        Make(8);
        for (int i = 0; i < 8; i++) {
            VectorFill(patches[(size_t)i].bounce_reflectivity, reflect);
            std::vector<Transfer> list;
            for (int j = 0; j < 8; j++)
                if (j != i)
                    list.push_back({j, 0.12f, 0, 0});
            Transfers(i, list);
            Own(i, {{0, 0}});
        }
        Direct(0, {{0, 100}, {5, 40}});
        Own(0, {{0, 100}, {5, 40}});
        Direct(3, {{0, 10}});
        Own(3, {{0, 10}});
        Own(6, {{0, 0}, {2, 0.5f}});
        testing::internal::CaptureStdout();
        BounceLight(g_rad, bounce);
        testing::internal::GetCapturedStdout();
        std::vector<bouncelight_t> light;
        for (int i = 0; i < 8; i++) {
            bouncelight_t l;
            memcpy(l.light, patches[(size_t)i].total_light, sizeof l.light);
            light.push_back(l);
        }
        return light;
    };
    std::vector<bouncelight_t> before = box(0.7f, 0);
    for (int bounces = 1; bounces <= 6; bounces++) {
        std::vector<bouncelight_t> now = box(0.7f, bounces);
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(patches[(size_t)i].total_styles[0], 0);
            for (int c = 0; c < 3; c++) {
                EXPECT_TRUE(std::isfinite(now[(size_t)i].light[0][c]));
                EXPECT_GE(now[(size_t)i].light[0][c], before[(size_t)i].light[0][c])
                    << "patch " << i << " darker after " << bounces << " bounces";
            }
        }
        // Style 5 light reached every patch.
        EXPECT_EQ(patches[7].total_styles[1], 5);
        before = now;
    }
    std::vector<bouncelight_t> none = box(0, 0), three = box(0, 3);
    EXPECT_EQ(memcmp(none.data(), three.data(), none.size() * sizeof(bouncelight_t)), 0);
}

TEST_F(BounceTable, DumpWritesOneFilePerBounce)
{
    kztest::TempDir dir;
    struct InDir {
        std::filesystem::path saved = std::filesystem::current_path();
        explicit InDir(const std::string& d) { std::filesystem::current_path(d); }
        ~InDir() { std::filesystem::current_path(saved); }
    } in(dir.path());
    g_rad.numbounce = 3;
    g_rad.dumppatches = true;
    Make(2);
    Own(0, {{0, 512}});
    Own(1, {{0, 256}});
    Transfers(0, {{1, 0.5f, 0, 0}});
    patches[0].winding = new Winding(3);
    const float pts[3][3] = {{0, 0, 0}, {64, 0, 0}, {0, 64.5f, -8}};
    for (int k = 0; k < 3; k++)
        VectorCopy(pts[k], patches[0].winding->m_Points[k]);
    std::string out = kztest::Capture([this] { BounceLight(g_rad, bounce); });
    EXPECT_NE(out.find("Bounce 1 GatherLight:"), std::string::npos) << out;
    EXPECT_NE(out.find("Bounce 3 GatherLight:"), std::string::npos) << out;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::filesystem::exists("bounce" + std::to_string(i) + ".txt")) << i;
    EXPECT_FALSE(std::filesystem::exists("bounce3.txt"));
    EXPECT_EQ(kztest::ReadText("bounce0.txt"), "3\n"
                                               " 0.00  0.00  0.00 2.000 2.000 2.000\n"
                                               "64.00  0.00  0.00 2.000 2.000 2.000\n"
                                               " 0.00 64.50 -8.00 2.000 2.000 2.000\n"
                                               "\n"
                                               "0\n"
                                               "\n");
    // A file that cannot be created ends the run.
    std::filesystem::remove("bounce1.txt");
    std::filesystem::create_directory("bounce1.txt");
    out = kztest::ExpectExit([this] { BounceLight(g_rad, bounce); });
    EXPECT_NE(out.find("Couldn't open bounce1.txt"), std::string::npos) << out;
}

}  // namespace

// TestLine on the compiled example map, checked against the structural
// checker's own point contents sampled along each segment, and against the
// shared segment trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "bsptrace.h"
#include "levelcheck.h"
#include "testutil.h"
#include "wadgen.h"
#include "worldfixture.h"

namespace {

// What a segment meets, read from point contents every quarter unit: the
// first non-solid contents fix the segment's; solid, sky or a second kind
// of contents end it.
struct Sampled {
    int result;
    double skyhit[3];
};

Sampled Classify(const kztest::LevelData& level, const double a[3], const double b[3])
{
    double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const int steps = std::max(1, (int)std::ceil(length / 0.25));
    int line = 0;
    for (int i = 0; i <= steps; i++) {
        const double t = (double)i / steps;
        const double p[3] = {a[0] + d[0] * t, a[1] + d[1] * t, a[2] + d[2] * t};
        const int c = kztest::PointContents(level, 0, p);
        if (c == line)
            continue;
        if (c == kztest::kContentsSolid)
            return {CONTENTS_SOLID, {}};
        if (c == kztest::kContentsSky)
            return {CONTENTS_SKY, {p[0], p[1], p[2]}};
        if (line != 0)
            return {CONTENTS_SOLID, {}};
        line = c;
    }
    return {CONTENTS_EMPTY, {}};
}

TEST(TraceLevel, TestLineAgreesWithTheCheckersPointContents)
{
    kztest::TempDir dir;
    wadgen::WriteWad(dir.file("vorq.wad"), wadgen::SpecialTextures());
    wadgen::WriteWad(dir.file("example.wad"), wadgen::ExampleTextures());
    std::filesystem::copy_file(std::string(KZ_SOURCE_DIR) + "/examples/example.map", dir.file("example.map"));
    for (const char* tool : {"kzcsg", "kzbsp"}) {
        const kztest::RunResult r = kztest::RunTool(tool, {"example"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << tool << ": " << r.output;
    }
    kztest::LevelData level;
    std::string error;
    ASSERT_TRUE(kztest::ReadLevel(dir.file("example.bsp"), level, error)) << error;

    worldtest::BuildWorld();
    kztest::Capture([&] {
        LoadBSPFile(dir.file("example.bsp").c_str());
        MakeTnodes(&g_dmodels[0]);
    });
    const dmodel_t& world = g_dmodels[0];

    // Segments between points of a fixed pseudo-random sequence inside the
    // world's bounds. A segment whose sampled answer changes when it is
    // moved by 0.15 units passes a plane too closely for sampling to
    // decide; it is left out.
    uint32_t state = 12345;
    auto next = [&state](double lo, double hi) {
        state = state * 1664525u + 1013904223u;
        return lo + (hi - lo) * ((state >> 8) / 16777216.0);
    };
    int compared = 0, kinds[3] = {0, 0, 0};
    for (int n = 0; n < 400; n++) {
        float a[3], b[3];
        for (int k = 0; k < 3; k++) {
            a[k] = (float)next(world.mins[k] + 8, world.maxs[k] - 8);
            b[k] = (float)next(world.mins[k] + 8, world.maxs[k] - 8);
        }
        // The shared trace follows the same rules over the level's own
        // tables: the same outcome and sky-hit point for every segment.
        {
            float hit[3];
            const int r = TestLine(a, b, hit);
            const traceresult_t t = TraceSegment(0, a, b);
            const int shared = t.outcome == TRACE_CLEAR ? CONTENTS_EMPTY
                               : t.outcome == TRACE_SKY ? CONTENTS_SKY
                                                        : CONTENTS_SOLID;
            ASSERT_EQ(r, shared) << "segment " << n;
            if (r == CONTENTS_SKY) {
                for (int k = 0; k < 3; k++)
                    EXPECT_EQ(hit[k], t.point[k]) << "segment " << n;
            }
        }
        const double da[3] = {a[0], a[1], a[2]}, db[3] = {b[0], b[1], b[2]};
        const Sampled s = Classify(level, da, db);
        bool stable = true;
        for (int axis = 0; axis < 3 && stable; axis++)
            for (double shift : {-0.15, 0.15}) {
                double sa[3] = {da[0], da[1], da[2]}, sb[3] = {db[0], db[1], db[2]};
                sa[axis] += shift;
                sb[axis] += shift;
                if (Classify(level, sa, sb).result != s.result)
                    stable = false;
            }
        if (!stable)
            continue;
        compared++;
        float hit[3];
        const int r = TestLine(a, b, hit);
        ASSERT_EQ(r, s.result) << "segment " << n << " (" << a[0] << " " << a[1] << " " << a[2] << ") -> (" << b[0]
                               << " " << b[1] << " " << b[2] << ")";
        kinds[r == CONTENTS_EMPTY ? 0 : r == CONTENTS_SOLID ? 1 : 2]++;
        if (r == CONTENTS_SKY) {
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(hit[k], s.skyhit[k], 0.5) << "segment " << n << " axis " << k;
        }
    }
    // The sequence meets every outcome, and most segments are decided.
    EXPECT_GT(compared, 300);
    EXPECT_GT(kinds[0], 0);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 0);
}

}  // namespace

// Map planes: pairs and orientation, snapping of near-axial normals, the
// search epsilons, the bucket index against a plain scan, the table limit
// and the plane file records.
#include <array>
#include <cstring>
#include <random>

#include "csg_test_helpers.h"
#include "testutil.h"

using namespace csgtest;

namespace {

class PlanesTest : public CsgTest {};

TEST_F(PlanesTest, PairsAreStoredPositiveFirstAndReturnedAsAsked)
{
    const vec3_t down = {0, 0, -1};
    const vec3_t p = {0, 0, 5};
    EXPECT_EQ(FindIntPlane(down, p), 1);
    ASSERT_EQ(g_nummapplanes, 2);
    EXPECT_EQ(g_mapplanes[0].normal[2], 1.0);
    EXPECT_EQ(g_mapplanes[0].dist, 5.0);
    EXPECT_EQ(g_mapplanes[1].normal[2], -1.0);
    EXPECT_EQ(g_mapplanes[1].dist, -5.0);
    EXPECT_EQ(g_mapplanes[0].type, PLANE_Z);
    EXPECT_EQ(g_mapplanes[1].type, PLANE_Z);
    // the negated zero components stay +0
    EXPECT_FALSE(std::signbit(g_mapplanes[1].normal[0]));
    // the same plane asked either way round gives the matching entry
    const vec3_t up = {0, 0, 1};
    EXPECT_EQ(FindIntPlane(up, p), 0);
    EXPECT_EQ(FindIntPlane(down, p), 1);
    EXPECT_EQ(g_nummapplanes, 2);
}

TEST_F(PlanesTest, TypesSnappingAndSearchEpsilons)
{
    struct Case {
        vec3_t normal;
        vec3_t point;
        int expect_planenum;  // -1: a new pair
        int expect_type;
        double expect_normal[3];  // of the returned plane
    };
    const Case cases[] = {
        // near-axial normals snap to the exact axis
        {{0.99995, 0.00005, 0}, {10, 0, 0}, -1, PLANE_X, {1, 0, 0}},
        // 0.03 off the plane finds it, 0.05 off does not
        {{1, 0, 0}, {10.03, 7, 7}, 0, PLANE_X, {1, 0, 0}},
        {{1, 0, 0}, {10.05, 0, 0}, -1, PLANE_X, {1, 0, 0}},
        // a normal differing by more than 0.0001 in a component is another plane
        {{0.6, 0.8, 0}, {0, 0, 0}, -1, PLANE_ANYY, {0.6, 0.8, 0}},
        {{0.6, 0.80005, 0}, {0, 0, 0}, 4, PLANE_ANYY, {0.6, 0.8, 0}},
        {{0.60012, 0.8, 0}, {0, 0, 0}, -1, PLANE_ANYY, {0.60012 / 1.000072, 0.8 / 1.000072, 0}},
        // ties of the largest magnitude go to the lower axis
        {{-0.70710678, -0.70710678, 0}, {0, 0, 0}, -1, PLANE_ANYX, {-0.70710678, -0.70710678, 0}},
        // negative along the main axis: the opposite entry comes first
        {{0, -0.6, -0.8}, {0, 0, 8}, -1, PLANE_ANYZ, {0, -0.6, -0.8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.normal[0] << " " << c.normal[1] << " " << c.normal[2]);
        int before = g_nummapplanes;
        int got = FindIntPlane(c.normal, c.point);
        if (c.expect_planenum >= 0) {
            EXPECT_EQ(got, c.expect_planenum);
            EXPECT_EQ(g_nummapplanes, before);
        } else {
            EXPECT_EQ(g_nummapplanes, before + 2);
            EXPECT_TRUE(got == before || got == before + 1);
        }
        const plane_t& pl = g_mapplanes[got];
        EXPECT_EQ(pl.type, c.expect_type);
        for (int i = 0; i < 3; i++)
            EXPECT_NEAR(pl.normal[i], c.expect_normal[i], 1e-4);
        // pair invariants: same origin and type, opposite normal and dist,
        // the even one non-negative on its main axis
        const plane_t& even = g_mapplanes[got & ~1];
        const plane_t& odd = g_mapplanes[got | 1];
        EXPECT_GE(even.normal[even.type % 3], 0);
        EXPECT_EQ(even.dist, -odd.dist);
        EXPECT_EQ(even.type, odd.type);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(even.normal[i], 0.0 - odd.normal[i]);
            EXPECT_EQ(even.origin[i], odd.origin[i]);
        }
    }
    // exact snapped values
    EXPECT_EQ(g_mapplanes[0].normal[0], 1.0);
    EXPECT_EQ(g_mapplanes[0].normal[1], 0.0);
    EXPECT_EQ(g_mapplanes[0].dist, 10.0);
}

TEST_F(PlanesTest, PlaneFromPointsRejectsLinesAndNonFinitePoints)
{
    const vec3_t a = {0, 0, 0}, b = {1, 1, 1}, c = {2, 2, 2};
    EXPECT_EQ(PlaneFromPoints(a, b, c), -1);
    const vec3_t same = {0, 0, 0};
    EXPECT_EQ(PlaneFromPoints(a, same, c), -1);
    const vec3_t inf = {INFINITY, 0, 0}, y = {0, 1, 0};
    EXPECT_EQ(PlaneFromPoints(inf, a, y), -1);
    const vec3_t nan = {NAN, 0, 0};
    EXPECT_EQ(PlaneFromPoints(nan, a, y), -1);
    // finite points whose cross product overflows
    const vec3_t h0 = {1e300, 0, 0}, h1 = {0, 0, 0}, h2 = {0, 1e300, 0};
    EXPECT_EQ(PlaneFromPoints(h0, h1, h2), -1);
    EXPECT_EQ(g_nummapplanes, 0);
    // normal = (p0 - p1) x (p2 - p1), through p0
    const vec3_t p0 = {0, 64, 16}, p1 = {0, 0, 16}, p2 = {64, 0, 16};
    int n = PlaneFromPoints(p0, p1, p2);
    ASSERT_GE(n, 0);
    EXPECT_EQ(g_mapplanes[n].normal[2], -1.0);
    EXPECT_EQ(g_mapplanes[n].dist, -16.0);
}

// The bucket index must return exactly what a scan from plane 0 returns,
// including normals next to cell borders and points far from the origin.
TEST_F(PlanesTest, IndexAgreesWithPlainScan)
{
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> coord(-131072, 131072);
    std::uniform_int_distribution<int> pick(0, 5);
    std::vector<std::pair<std::array<double, 3>, std::array<double, 3>>> queries;
    for (int i = 0; i < 3000; i++) {
        std::array<double, 3> n, p;
        int kind = pick(rng);
        if (kind == 0) {
            n = {0, 0, 0};
            n[(size_t)(i % 3)] = (i & 4) ? 1 : -1;
        } else if (kind == 1 && !queries.empty()) {
            // near an earlier query: just inside or outside the epsilons
            const auto& q = queries[(size_t)(rng() % queries.size())];
            n = q.first;
            p = q.second;
            for (double& v : n)
                v += unit(rng) * 0.00012;
            for (double& v : p)
                v += unit(rng) * 0.06;
            double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (double& v : n)
                v /= len;
            queries.push_back({n, p});
            continue;
        } else {
            // cell borders lie at multiples of 0.01
            for (double& v : n)
                v = std::round(unit(rng) * 100) / 100 + unit(rng) * 0.0002;
            double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (len < 0.1)
                n = {0.6, 0.8, 0}, len = 1;
            for (double& v : n)
                v /= len;
        }
        for (double& v : p)
            v = kind == 2 ? coord(rng) : std::round(unit(rng) * 512);
        queries.push_back({n, p});
    }
    for (const auto& q : queries) {
        // reference: the first plane of the table that matches
        int expect = -1;
        for (int i = 0; i < g_nummapplanes && expect < 0; i++) {
            const plane_t& pl = g_mapplanes[i];
            bool ok = true;
            for (int k = 0; k < 3; k++)
                if (!(std::fabs(pl.normal[k] - q.first[k]) < 0.0001))
                    ok = false;
            double d = DotProduct(pl.normal, q.second) - pl.dist;
            if (ok && d > -0.04 && d < 0.04)
                expect = i;
        }
        int got = FindIntPlane(q.first.data(), q.second.data());
        if (expect >= 0)
            ASSERT_EQ(got, expect);
        else
            ASSERT_GE(got, g_nummapplanes - 2);
    }
}

// Many queries resolved on the pool give exactly the table and the numbers
// of FindIntPlane called for each in turn; when the pool cannot prove that
// (a chain of planes 0.03 apart, where whether a query adds a plane depends
// on every query before it) the table is left as it was.
TEST_F(PlanesTest, PoolResolutionGivesTheSerialTableOrNothing)
{
    const vec3_t tilted = {0, 0.6, 0.8}, at = {0, 0, 0};
    for (bool chain : {false, true}) {
        SCOPED_TRACE(chain ? "chain" : "repeated planes");
        std::mt19937 rng(777);
        std::uniform_real_distribution<double> jitter(-0.01, 0.01);
        std::vector<std::array<double, 6>> queries;
        const int count = 6002;  // runs of 4 threads start at 0, 1500, 3001, 4501
        for (int i = 0; i < count; i++) {
            if (chain) {
                queries.push_back({1, 0, 0, 0.03 * i, 5, 5});
                continue;
            }
            const double dirs[6][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0.6, 0.8, 0}, {-0.8, 0, 0.6}, {0, 0, -1}};
            const double* d = dirs[rng() % 6];
            queries.push_back({d[0], d[1], d[2], 64.0 * (rng() % 8) + jitter(rng), 64.0 * (rng() % 8) + jitter(rng),
                               64.0 * (rng() % 8) + jitter(rng)});
        }

        ResetPlanes();
        FindIntPlane(tilted, at);
        std::vector<int> serial;
        for (const auto& q : queries)
            serial.push_back(FindIntPlane(&q[0], &q[3]));
        const std::vector<plane_t> serialtable(g_mapplanes, g_mapplanes + g_nummapplanes);

        ResetPlanes();
        FindIntPlane(tilted, at);
        std::vector<int> numbers((size_t)count, -1);
        std::vector<planequery_t> pq;
        for (int i = 0; i < count; i++)
            pq.push_back(planequery_t{&queries[i][0], &queries[i][3], &numbers[i]});
        g_numthreads = 4;
        bool pooled = false;
        Capture([&] { pooled = FindIntPlanesOnPool(pq); });
        EXPECT_EQ(pooled, !chain);
        if (!pooled) {
            EXPECT_EQ(g_nummapplanes, 2);
            EXPECT_EQ(numbers, std::vector<int>((size_t)count, -1));
            for (int i = 0; i < count; i++)
                numbers[i] = FindIntPlane(&queries[i][0], &queries[i][3]);
        }
        EXPECT_EQ(numbers, serial);
        ASSERT_EQ(g_nummapplanes, (int)serialtable.size());
        EXPECT_EQ(memcmp(g_mapplanes, serialtable.data(), sizeof(plane_t) * serialtable.size()), 0);
    }
}

TEST_F(PlanesTest, FullTableStopsWithAssumeMessage)
{
    g_nummapplanes = MAX_INTERNAL_MAP_PLANES;
    const vec3_t n = {0, 0, 1}, p = {0, 0, 3};
    bool exited = false;
    std::string out = Capture([&] { FindIntPlane(n, p); }, &exited);
    EXPECT_TRUE(exited);
    EXPECT_NE(out.find("MAX_INTERNAL_MAP_PLANES"), std::string::npos) << out;
    EXPECT_EQ(g_nummapplanes, MAX_INTERNAL_MAP_PLANES);
    // the last pair of the table still fits
    g_nummapplanes = MAX_INTERNAL_MAP_PLANES - 2;
    EXPECT_EQ(FindIntPlane(n, p), MAX_INTERNAL_MAP_PLANES - 2);
    EXPECT_EQ(g_nummapplanes, MAX_INTERNAL_MAP_PLANES);
}

TEST_F(PlanesTest, PlaneFileHoldsRawRecordsWithZeroPadding)
{
    const vec3_t n1 = {0, 0, -1}, p1 = {1, 2, 5};
    const vec3_t n2 = {0.6, 0.8, 0}, p2 = {3, 4, 0};
    FindIntPlane(n1, p1);
    FindIntPlane(n2, p2);
    g_mapplanes[0].pad = 0x5a5a5a5a;  // whatever memory holds, zero is written
    kztest::TempDir dir;
    std::string path = dir.file("m.pln");
    WritePlaneFile(path.c_str());
    std::vector<uint8_t> bytes = kztest::ReadBytes(path);
    ASSERT_EQ(bytes.size(), (size_t)64 * 4);
    for (int i = 0; i < 4; i++) {
        const uint8_t* r = bytes.data() + 64 * i;
        double v[7];
        memcpy(v, r, sizeof(v));
        int32_t type, pad;
        memcpy(&type, r + 56, 4);
        memcpy(&pad, r + 60, 4);
        const plane_t& pl = g_mapplanes[i];
        EXPECT_EQ(v[0], pl.normal[0]);
        EXPECT_EQ(v[2], pl.normal[2]);
        EXPECT_EQ(v[3], pl.origin[0]);
        EXPECT_EQ(v[5], pl.origin[2]);
        EXPECT_EQ(v[6], pl.dist);
        EXPECT_EQ(type, pl.type);
        EXPECT_EQ(pad, 0);
    }
    EXPECT_EQ(g_mapplanes[0].dist, 5.0);
    EXPECT_EQ(g_mapplanes[2].dist, 5.0);  // 0.6 * 3 + 0.8 * 4
}

}  // namespace

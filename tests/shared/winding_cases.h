// Winding and BoundingBox tests, compiled into both the double and the float
// test programs (the includer defines WSUITE to give the suites distinct
// names). Expected values are exact in both precisions unless a tolerance
// is given.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "messages.h"
#include "winding.h"

namespace {

struct P3 {
    vec_t x, y, z;
};

Winding MakeWinding(const std::vector<P3>& pts)
{
    Winding w((uint32_t)pts.size());
    for (size_t i = 0; i < pts.size(); i++) {
        w.m_Points[i][0] = pts[i].x;
        w.m_Points[i][1] = pts[i].y;
        w.m_Points[i][2] = pts[i].z;
    }
    return w;
}

std::vector<P3> PointsOf(const Winding& w)
{
    std::vector<P3> out;
    for (uint32_t i = 0; i < w.m_NumPoints; i++)
        out.push_back({w.m_Points[i][0], w.m_Points[i][1], w.m_Points[i][2]});
    return out;
}

std::string Describe(const std::vector<P3>& pts)
{
    std::string s;
    char buf[128];
    for (const P3& p : pts) {
        snprintf(buf, sizeof buf, "(%g %g %g) ", (double)p.x, (double)p.y, (double)p.z);
        s += buf;
    }
    return s;
}

void ExpectPoints(const Winding& w, const std::vector<P3>& expect, double tol = 0)
{
    ASSERT_EQ(w.m_NumPoints, expect.size()) << Describe(PointsOf(w));
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_NEAR(w.m_Points[i][0], expect[i].x, tol) << "point " << i << ": " << Describe(PointsOf(w));
        EXPECT_NEAR(w.m_Points[i][1], expect[i].y, tol) << "point " << i << ": " << Describe(PointsOf(w));
        EXPECT_NEAR(w.m_Points[i][2], expect[i].z, tol) << "point " << i << ": " << Describe(PointsOf(w));
    }
}

// A regular polygon of n points around the origin in the plane z = 0,
// counter-clockwise seen from +z.
Winding RegularPolygon(uint32_t n, double radius)
{
    Winding w(n);
    for (uint32_t i = 0; i < n; i++) {
        const double a = 2 * Q_PI * i / n;
        w.m_Points[i][0] = (vec_t)(radius * std::cos(a));
        w.m_Points[i][1] = (vec_t)(radius * std::sin(a));
        w.m_Points[i][2] = 0;
    }
    return w;
}

// Runs f, expecting an Error whose output contains `message`.
template <typename F>
void ExpectError(F f, const std::string& message)
{
    KzThrowOnExit();
    testing::internal::CaptureStdout();
    bool threw = false;
    try {
        f();
    } catch (const KzExitError& e) {
        threw = true;
        EXPECT_EQ(e.code, 1);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw) << "no error; expected " << message;
    EXPECT_NE(out.find(message), std::string::npos) << out;
}

const vec3_t kUpZ = {0, 0, 1};

}  // namespace

// ---------------------------------------------------------------------------
// The square made from a plane

TEST(WSUITE(WindingSquare), AxialPlaneHasExactCornersAndPlane)
{
    Winding w(kUpZ, 64);
    ExpectPoints(w, {{80000, 80000, 64}, {80000, -80000, 64}, {-80000, -80000, 64}, {-80000, 80000, 64}});
    vec3_t normal;
    vec_t dist;
    w.getPlane(normal, dist);
    EXPECT_EQ(normal[0], 0);
    EXPECT_EQ(normal[1], 0);
    EXPECT_EQ(normal[2], 1);
    EXPECT_EQ(dist, 64);
}

// The up vector of the square (p0 + p1) / 2 - origin shows which major axis
// was chosen: the plane's part removed from (0,0,1) for x and y, from
// (1,0,0) for z.
TEST(WSUITE(WindingSquare), MajorAxisPicksUpVectorAndPlaneRoundTrips)
{
    const double s = std::sqrt(0.5);
    struct Case {
        const char* name;
        double n[3];
        double dist;
        double up[3];
    } cases[] = {
        {"y major", {0.6, 0.8, 0}, 10, {0, 0, 1}},
        {"x major", {-1, 0, 0}, 32, {0, 0, 1}},
        {"x ties z: x wins", {s, 0, s}, 0, {-s, 0, s}},
        {"y ties z: y wins", {0, -s, s}, -5, {0, s, s}},
        {"z major", {0, 0, -1}, 16, {1, 0, 0}},
        {"z major skew", {0.6, 0, 0.8}, 100, {0.8, 0, -0.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vec3_t n = {(vec_t)c.n[0], (vec_t)c.n[1], (vec_t)c.n[2]};
        Winding w(n, (vec_t)c.dist);
        ASSERT_EQ(w.m_NumPoints, 4u);
        for (int j = 0; j < 3; j++) {
            const double up = ((double)w.m_Points[0][j] + w.m_Points[1][j]) / 2 - n[j] * c.dist;
            EXPECT_NEAR(up / BOGUS_RANGE, c.up[j], 1e-5) << "axis " << j;
        }
        vec3_t normal;
        vec_t dist;
        w.getPlane(normal, dist);
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(normal[j], n[j], 1e-6);
        EXPECT_NEAR(dist, c.dist, 0.02);
        EXPECT_NEAR(w.getArea(), 4.0 * BOGUS_RANGE * BOGUS_RANGE, 4.0 * BOGUS_RANGE * BOGUS_RANGE * 1e-5);
    }
}

TEST(WSUITE(WindingSquare), PlaneRecordFormsMatchTheVectorForm)
{
    dplane_t plane = {{0, 1, 0}, -8, 1};
    Winding a(plane);
    const vec3_t n = {0, 1, 0};
    Winding b(n, -8);
    ExpectPoints(a, PointsOf(b));

    dplane_t back = {{9, 9, 9}, 9, 7};
    a.getPlane(back);
    EXPECT_EQ(back.normal[0], 0);
    EXPECT_EQ(back.normal[1], 1);
    EXPECT_EQ(back.normal[2], 0);
    EXPECT_EQ(back.dist, -8);
    EXPECT_EQ(back.type, 7);  // only normal and distance are written
}

TEST(WSUITE(WindingSquare), NormalThatIsNotANumberEndsTheRun)
{
    const vec3_t n = {(vec_t)NAN, (vec_t)NAN, (vec_t)NAN};
    ExpectError([&] { Winding w(n, 0); }, "Winding::initFromPlane no major axis found");
}

// ---------------------------------------------------------------------------
// Queries

TEST(WSUITE(WindingQuery), DegeneratePolygonsGiveNeutralValues)
{
    Winding empty;
    vec3_t c = {5, 5, 5};
    empty.getCenter(c);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[1], 0);
    EXPECT_EQ(c[2], 0);
    EXPECT_EQ(empty.getArea(), 0);

    vec3_t mins, maxs;
    empty.getBounds(mins, maxs);
#ifdef KZ_DOUBLEVEC
    const vec_t emptymin = 999999999.999, emptymax = -999999999.999;
#else
    const vec_t emptymin = 1e9f, emptymax = -1e9f;
#endif
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mins[i], emptymin);
        EXPECT_EQ(maxs[i], emptymax);
    }
    BoundingBox box;
    box.add(kUpZ);
    empty.getBounds(box);  // resets the box
    EXPECT_TRUE(box.isEmpty());
    EXPECT_EQ(box.mins[1], emptymin);
    EXPECT_EQ(box.maxs[1], emptymax);

    Winding two = MakeWinding({{0, 0, 0}, {10, 0, 0}});
    EXPECT_EQ(two.getArea(), 0);
    vec3_t normal;
    vec_t dist = 3;
    two.getPlane(normal, dist);
    EXPECT_EQ(normal[0], 0);
    EXPECT_EQ(normal[2], 0);
    EXPECT_EQ(dist, 0);

    // Three points on one line: zero normal and distance (length below 1e-5).
    Winding line = MakeWinding({{0, 0, 7}, {1, 0, 7}, {2, 0, 7}});
    line.getPlane(normal, dist);
    EXPECT_EQ(normal[0], 0);
    EXPECT_EQ(normal[1], 0);
    EXPECT_EQ(normal[2], 0);
    EXPECT_EQ(dist, 0);
}

TEST(WSUITE(WindingQuery), AreaBoundsCenterAndPlaneOfAQuad)
{
    // Clockwise seen from +z, so the plane faces +z.
    Winding w = MakeWinding({{0, 0, 2}, {0, 4, 2}, {6, 4, 2}, {6, 0, 2}});
    EXPECT_EQ(w.getArea(), 24);
    vec3_t c;
    w.getCenter(c);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(c[1], 2);
    EXPECT_EQ(c[2], 2);
    BoundingBox box;
    w.getBounds(box);
    EXPECT_EQ(box.mins[0], 0);
    EXPECT_EQ(box.maxs[0], 6);
    EXPECT_EQ(box.maxs[1], 4);
    EXPECT_EQ(box.mins[2], 2);
    EXPECT_EQ(box.maxs[2], 2);
    vec3_t normal;
    vec_t dist;
    w.getPlane(normal, dist);
    EXPECT_EQ(normal[2], 1);
    EXPECT_EQ(dist, 2);
    // Reversed order: the plane faces the other way.
    Winding r = MakeWinding({{6, 0, 2}, {6, 4, 2}, {0, 4, 2}, {0, 0, 2}});
    r.getPlane(normal, dist);
    EXPECT_EQ(normal[2], -1);
    EXPECT_EQ(dist, -2);
}

TEST(WSUITE(WindingQuery), OnPlaneSide)
{
    struct Case {
        const char* name;
        std::vector<P3> pts;
        int side;
    } cases[] = {
        {"empty", {}, SIDE_ON},
        {"within epsilon", {{0, 0, 0.05f}, {1, 0, -0.05f}, {0, 1, 0}}, SIDE_ON},
        {"front and on", {{0, 0, 0}, {1, 0, 0}, {0, 1, 2}}, SIDE_FRONT},
        {"back and on", {{0, 0, 0}, {1, 0, -2}, {0, 1, 0}}, SIDE_BACK},
        {"crossing", {{0, 0, 1}, {1, 0, -1}, {0, 1, 0}}, SIDE_CROSS},
        {"crossing back first", {{0, 0, -1}, {1, 0, 0}, {0, 1, 1}}, SIDE_CROSS},
    };
    for (const Case& c : cases) {
        Winding w = MakeWinding(c.pts);
        EXPECT_EQ(w.WindingOnPlaneSide(kUpZ, 0, (vec_t)0.1), c.side) << c.name;
    }
}

TEST(WSUITE(WindingQuery), PrintLogsOneLinePerPoint)
{
    Winding w = MakeWinding({{1, 2.5f, -3}, {80000, 0, 0.125f}});
    testing::internal::CaptureStdout();
    w.Print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "( 1.00,  2.50, -3.00)\n(80000.00,  0.00,  0.12)\n");
}

// ---------------------------------------------------------------------------
// Copying

TEST(WSUITE(WindingCopy), CopiesAreDeepForSmallAndLargePolygons)
{
    for (uint32_t n : {3u, (uint32_t)WINDING_INLINE_POINTS, 40u}) {
        SCOPED_TRACE(n);
        Winding orig = RegularPolygon(n, 10);
        const std::vector<P3> before = PointsOf(orig);

        Winding copy(orig);
        std::unique_ptr<Winding> heap(orig.Copy());
        Winding assigned = MakeWinding({{1, 1, 1}});
        assigned = orig;
        Winding big = RegularPolygon(60, 3);
        big = orig;  // shrinking assignment
        orig.m_Points[0][0] = 99;
        for (const Winding* w : {&copy, heap.get(), &assigned, &big})
            ExpectPoints(*w, before);

        Winding moved(std::move(copy));
        ExpectPoints(moved, before);
        EXPECT_EQ(copy.m_NumPoints, 0u);
        Winding target = RegularPolygon(50, 1);
        target = std::move(moved);
        ExpectPoints(target, before);
        Winding& alias = target;
        target = alias;  // self-assignment keeps the points
        ExpectPoints(target, before);
    }
    Winding zeros(5);
    ExpectPoints(zeros, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
}

// ---------------------------------------------------------------------------
// RemoveColinearPoints

TEST(WSUITE(WindingColinear), RemovesPointsOnTheLineOfTheirNeighbours)
{
    struct Case {
        const char* name;
        std::vector<P3> in;
        vec_t epsilon;
        std::vector<P3> out;
    } cases[] = {
        {"mid-edge point",
         {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}},
         (vec_t)0.1,
         {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}},
        {"first point mid-edge",
         {{5, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}},
         (vec_t)0.1,
         {{10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {0, 0, 0}}},
        {"point just off the edge, inside epsilon",
         {{0, 0, 0}, {5, 0.05f, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}},
         (vec_t)0.1,
         {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}},
        {"point off the edge, beyond epsilon",
         {{0, 0, 0}, {5, -0.5f, 0}, {10, 0, 0}, {10, 10, 0}},
         (vec_t)0.1,
         {{0, 0, 0}, {5, -0.5f, 0}, {10, 0, 0}, {10, 10, 0}}},
        {"repeated point", {{0, 0, 0}, {0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, 0, {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}},
        {"three points on a line", {{0, 0, 0}, {1, 1, 1}, {3, 3, 3}}, (vec_t)0.01, {}},
        {"two points", {{0, 0, 0}, {8, 0, 0}}, 0, {}},
        {"one point", {{1, 2, 3}}, 0, {}},
        {"triangle smaller than epsilon", {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0}}, (vec_t)0.1, {}},
        {"empty", {}, (vec_t)0.1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Winding w = MakeWinding(c.in);
        w.RemoveColinearPoints(c.epsilon);
        ExpectPoints(w, c.out);
    }
}

// ---------------------------------------------------------------------------
// Splitting: the four operations on the same inputs

namespace {

// What each splitting form gives for one input, as point counts (-1 for a
// null result; "self" when Divide hands over the polygon itself).
struct SplitExpect {
    int clipFront, clipBack;  // three-way Clip
    bool inPlaceKept;         // in-place Clip with keepon off
    bool inPlaceKeptOn;       // in-place Clip with keepon on
    int inPlaceCount;         // points left after the in-place Clip (keepon off)
    bool chopKept;
    enum { NONE, SELF, NEW } divFront, divBack;
};

void CheckSplits(const char* name, const std::vector<P3>& pts, const vec_t* normal, vec_t dist, vec_t eps,
                 const SplitExpect& e)
{
    SCOPED_TRACE(name);
    const Winding w = MakeWinding(pts);
    {
        Winding* f = reinterpret_cast<Winding*>(1);
        Winding* b = reinterpret_cast<Winding*>(1);
        w.Clip(normal, dist, &f, &b, eps);
        EXPECT_EQ(f ? (int)f->m_NumPoints : -1, e.clipFront) << "three-way front";
        EXPECT_EQ(b ? (int)b->m_NumPoints : -1, e.clipBack) << "three-way back";
        // ClipInto: the same parts and points, into polygons that held
        // others before (one of them on the heap).
        Winding cf = RegularPolygon(20, 5), cb = MakeWinding({{1, 2, 3}});
        const int parts = w.ClipInto(normal, dist, cf, cb, eps);
        EXPECT_EQ((parts & WINDING_HAS_FRONT) != 0, f != nullptr) << "into front";
        EXPECT_EQ((parts & WINDING_HAS_BACK) != 0, b != nullptr) << "into back";
        EXPECT_EQ(Describe(PointsOf(cf)), f ? Describe(PointsOf(*f)) : "") << "into front points";
        EXPECT_EQ(Describe(PointsOf(cb)), b ? Describe(PointsOf(*b)) : "") << "into back points";
        delete f;
        delete b;
    }
    {
        Winding c(w);
        EXPECT_EQ(c.Clip(normal, dist, false, eps), e.inPlaceKept) << "in-place";
        EXPECT_EQ((int)c.m_NumPoints, e.inPlaceCount) << "in-place count";
        Winding k(w);
        EXPECT_EQ(k.Clip(normal, dist, true, eps), e.inPlaceKeptOn) << "in-place keepon";
    }
    {
        Winding c(w);
        const bool kept = c.Chop(normal, dist, eps);
        EXPECT_EQ(kept, e.chopKept) << "chop";
        EXPECT_EQ((int)c.m_NumPoints, kept ? e.clipFront : 0) << "chop count";
    }
    {
        Winding d(w);
        Winding* f = reinterpret_cast<Winding*>(1);
        Winding* b = reinterpret_cast<Winding*>(1);
        d.Divide(normal, dist, &f, &b, eps);
        auto kind = [&](Winding* r) { return r == nullptr ? SplitExpect::NONE : r == &d ? SplitExpect::SELF : SplitExpect::NEW; };
        EXPECT_EQ(kind(f), e.divFront) << "divide front";
        EXPECT_EQ(kind(b), e.divBack) << "divide back";
        if (f != &d)
            delete f;
        if (b != &d)
            delete b;
        ExpectPoints(d, pts);  // Divide never changes the polygon
    }
}

}  // namespace

TEST(WSUITE(WindingSplit), DegenerateAndTinyPolygons)
{
    const vec_t eps = (vec_t)0.1;
    const auto N = SplitExpect::NONE, S = SplitExpect::SELF, W = SplitExpect::NEW;
    // Columns: three-way front/back counts, in-place kept (keepon off/on) and
    // count, chop kept, divide front/back.
    CheckSplits("empty", {}, kUpZ, 0, eps, {-1, 0, false, true, 0, false, N, S});
    CheckSplits("all in front", {{0, 0, 1}, {4, 0, 1}, {0, 4, 1}}, kUpZ, 0, eps, {3, -1, true, true, 3, true, S, N});
    CheckSplits("in front and on the plane", {{0, 0, 0}, {4, 0, 0}, {0, 4, 1}}, kUpZ, 0, eps,
                {3, -1, true, true, 3, true, S, N});
    CheckSplits("all behind", {{0, 0, -1}, {4, 0, -1}, {0, 4, -1}}, kUpZ, 0, eps,
                {-1, 3, false, false, 0, false, N, S});
    CheckSplits("behind and on the plane", {{0, 0, 0}, {4, 0, -3}, {0, 4, 0}}, kUpZ, 0, eps,
                {-1, 3, false, false, 0, false, N, S});
    CheckSplits("on the plane, summed distance positive", {{0, 0, 0.05f}, {4, 0, 0.05f}, {0, 4, 0.05f}}, kUpZ, 0, eps,
                {-1, 3, false, true, 0, false, S, N});
    CheckSplits("on the plane, summed distance zero", {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}}, kUpZ, 0, eps,
                {-1, 3, false, true, 0, false, N, S});
    CheckSplits("on the plane, summed distance negative", {{0, 0, -0.05f}, {4, 0, 0.02f}, {0, 4, 0}}, kUpZ, 0, eps,
                {-1, 3, false, true, 0, false, N, S});
    // Points at distances just inside epsilon count as on the plane.
    CheckSplits("epsilon edges", {{0, 0, 0.09f}, {4, 0, -0.09f}, {0, 4, 0.09f}}, kUpZ, 0, eps,
                {-1, 3, false, true, 0, false, S, N});
    CheckSplits("one vertex in front, two behind", {{0, 0, 1}, {4, 0, -1}, {0, 4, -1}}, kUpZ, 0, eps,
                {3, 4, true, true, 3, true, W, W});
    CheckSplits("split through a vertex", {{0, 0, 0}, {4, 0, 1}, {0, 4, -1}}, kUpZ, 0, eps,
                {3, 3, true, true, 3, true, W, W});
    // A sliver tip beyond epsilon: its front part is smaller than epsilon and
    // collapses, so the split leaves nothing in front.
    CheckSplits("sub-epsilon front sliver", {{0, 0, 0.15f}, {2, 0, -10}, {-2, 0, -10}}, kUpZ, 0, eps,
                {-1, 3, false, false, 0, false, N, S});
    CheckSplits("sub-epsilon back sliver", {{0, 0, -0.15f}, {-2, 0, 10}, {2, 0, 10}}, kUpZ, 0, eps,
                {3, -1, true, true, 3, true, S, N});
    // A polygon smaller than epsilon straddling the plane: all on it.
    CheckSplits("tiny polygon", {{0, 0, 0.01f}, {0.02f, 0, -0.01f}, {0, 0.02f, 0}}, kUpZ, 0, eps,
                {-1, 3, false, true, 0, false, N, S});
}

TEST(WSUITE(WindingSplit), TriangleSplitGivesFrontTriangleAndBackQuad)
{
    const Winding w = MakeWinding({{0, 0, 2}, {4, 0, -2}, {0, 4, -2}});
    Winding *f = nullptr, *b = nullptr;
    w.Clip(kUpZ, 0, &f, &b, (vec_t)0.01);
    ASSERT_TRUE(f && b);
    ExpectPoints(*f, {{0, 0, 2}, {2, 0, 0}, {0, 2, 0}});
    ExpectPoints(*b, {{2, 0, 0}, {4, 0, -2}, {0, 4, -2}, {0, 2, 0}});

    // Chop and the in-place Clip keep the same front part; Divide makes the
    // same two parts.
    Winding c(w);
    EXPECT_TRUE(c.Chop(kUpZ, 0, (vec_t)0.01));
    ExpectPoints(c, PointsOf(*f));
    Winding i(w);
    dplane_t plane = {{0, 0, 1}, 0, 2};
    EXPECT_TRUE(i.Clip(plane, false, (vec_t)0.01));
    ExpectPoints(i, PointsOf(*f));
    Winding d(w);
    Winding *df = nullptr, *db = nullptr;
    d.Divide(plane, &df, &db, (vec_t)0.01);
    ASSERT_TRUE(df && db && df != &d && db != &d);
    ExpectPoints(*df, PointsOf(*f));
    ExpectPoints(*db, PointsOf(*b));
    delete df;
    delete db;
    delete f;
    delete b;
}

// Splits by axial planes put the new points exactly on the plane, for +1 and
// -1 normals, where interpolation alone would round.
TEST(WSUITE(WindingSplit), AxialSplitPointsLieExactlyOnThePlane)
{
    const Winding w = MakeWinding({{0.1f, 0.7f, 0.3f}, {9.7f, 0.2f, 5.1f}, {3.3f, 8.9f, 2.3f}});
    struct Case {
        int axis;
        vec_t sign;
        vec_t dist;
    } cases[] = {{0, 1, (vec_t)1.3}, {0, -1, (vec_t)-1.3}, {1, 1, (vec_t)0.45}, {2, -1, (vec_t)-4.7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        vec3_t n = {0, 0, 0};
        n[c.axis] = c.sign;
        const vec_t on = c.sign * c.dist;
        Winding *f = nullptr, *b = nullptr;
        w.Clip(n, c.dist, &f, &b, (vec_t)0.001);
        ASSERT_TRUE(f && b);
        int exact = 0;
        for (Winding* r : {f, b})
            for (uint32_t i = 0; i < r->m_NumPoints; i++)
                if (r->m_Points[i][c.axis] == on)
                    exact++;
        EXPECT_EQ(exact, 4);  // two split points in each part
        delete f;
        delete b;

        Winding chopped(w);
        ASSERT_TRUE(chopped.Chop(n, c.dist, (vec_t)0.001));
        int onplane = 0;
        for (uint32_t i = 0; i < chopped.m_NumPoints; i++)
            onplane += chopped.m_Points[i][c.axis] == on;
        EXPECT_EQ(onplane, 2);
    }
}

// Clipping a square by the planes of a box leaves the box's face, and the
// square made from the plane survives the chops of a cube's other planes.
TEST(WSUITE(WindingSplit), ChoppingTheSquareByABrushGivesItsFace)
{
    Winding w(kUpZ, 16);
    const struct {
        vec_t n[3];
        vec_t d;
    } planes[] = {{{1, 0, 0}, 32}, {{-1, 0, 0}, 32}, {{0, 1, 0}, 48}, {{0, -1, 0}, 0}};
    for (const auto& p : planes) {
        const vec3_t back = {-p.n[0], -p.n[1], -p.n[2]};
        ASSERT_TRUE(w.Chop(back, -p.d, (vec_t)0.01));
    }
    ExpectPoints(w, {{-32, 0, 16}, {-32, 48, 16}, {32, 48, 16}, {32, 0, 16}});
    EXPECT_EQ(w.getArea(), 64 * 48);
}

TEST(WSUITE(WindingSplit), DivideOfAnUncutPolygonHandsOverItself)
{
    Winding w = MakeWinding({{0, 0, 5}, {4, 0, 5}, {0, 4, 5}});
    Winding *f = nullptr, *b = reinterpret_cast<Winding*>(1);
    w.Divide(kUpZ, 0, &f, &b, (vec_t)0.1);
    EXPECT_EQ(f, &w);
    EXPECT_EQ(b, nullptr);
}

TEST(WSUITE(WindingSplit), LargePolygonsAndPointLimits)
{
    // A 130-gon losing one vertex keeps 129 + 2 points: over
    // MAX_POINTS_ON_WINDING for the three-way Clip and Chop, fine for the
    // in-place Clip and Divide.
    const Winding big = RegularPolygon(130, 1000);
    const vec3_t nx = {-1, 0, 0};
    const vec_t cut = (vec_t)-999.9;  // keeps x < 999.9
    ExpectError([&] {
        Winding *f, *b;
        big.Clip(nx, cut, &f, &b, (vec_t)0.01);
    }, "Winding::Clip : MAX_POINTS_ON_WINDING");
    ExpectError([&] {
        Winding c(big);
        c.Chop(nx, cut, (vec_t)0.01);
    }, "Winding::Clip : MAX_POINTS_ON_WINDING");
    ExpectError([&] {
        Winding f, b;
        big.ClipInto(nx, cut, f, b, (vec_t)0.01);
    }, "Winding::Clip : MAX_POINTS_ON_WINDING");
    Winding c(big);
    EXPECT_TRUE(c.Clip(nx, cut, false, (vec_t)0.01));
    EXPECT_EQ(c.m_NumPoints, 131u);
    Winding *f = nullptr, *b = nullptr;
    Winding d(big);
    d.Divide(nx, cut, &f, &b, (vec_t)0.01);
    ASSERT_TRUE(f && b && f != &d && b != &d);
    EXPECT_EQ(f->m_NumPoints, 131u);
    EXPECT_EQ(b->m_NumPoints, 3u);
    delete f;
    delete b;

    // Polygons beyond the per-point tables are still split correctly.
    const Winding huge = RegularPolygon(400, 1000);
    Winding h(huge);
    EXPECT_TRUE(h.Clip(nx, cut, false, (vec_t)0.01));
    EXPECT_EQ(h.m_NumPoints, 401u);
    const vec3_t ny = {0, 1, 0};
    Winding *hf = nullptr, *hb = nullptr;
    Winding hd(huge);
    hd.Divide(ny, 0, &hf, &hb, (vec_t)0.01);
    ASSERT_TRUE(hf && hb);
    EXPECT_EQ(hf->m_NumPoints + hb->m_NumPoints, 400u + 2u);  // the two vertices on y = 0 go to both
    delete hf;
    delete hb;
    Winding *cf = nullptr, *cb = nullptr;
    huge.Clip(kUpZ, 1, &cf, &cb, (vec_t)0.01);  // wholly behind: a copy
    ASSERT_TRUE(cb && !cf);
    EXPECT_EQ(cb->m_NumPoints, 400u);
    delete cb;
}

// A zigzag (not convex) crosses the plane at every edge, so the split parts
// outgrow the count + 4 room; the check stops it before anything is stored
// past the room.
TEST(WSUITE(WindingSplit), ZigzagExceedsTheEstimate)
{
    std::vector<P3> zig;
    for (int i = 0; i < 10; i++)
        zig.push_back({(vec_t)i, (vec_t)(i % 2), (vec_t)((i % 2) ? -1 : 1)});
    const Winding w = MakeWinding(zig);
    ExpectError([&] {
        Winding *f, *b;
        w.Clip(kUpZ, 0, &f, &b, (vec_t)0.01);
    }, "Winding::Clip : points exceeded estimate");
    ExpectError([&] {
        Winding c(w);
        c.Clip(kUpZ, 0, false, (vec_t)0.01);
    }, "Winding::Clip : points exceeded estimate");
    ExpectError([&] {
        Winding c(w);
        c.Chop(kUpZ, 0, (vec_t)0.01);
    }, "Winding::Clip : points exceeded estimate");
    ExpectError([&] {
        Winding c(w);
        Winding *f, *b;
        c.Divide(kUpZ, 0, &f, &b, (vec_t)0.01);
    }, "Winding::Divide : points exceeded estimate");
}

// ---------------------------------------------------------------------------
// The polygon of a level-file face

namespace {

struct FaceTables {
    FaceTables()
    {
        // A square 0..64 in z = 8 with an extra vertex in the middle of its
        // first edge; edges walked forwards and backwards.
        const float v[][3] = {{0, 0, 8}, {32, 0, 8}, {64, 0, 8}, {64, 64, 8}, {0, 64, 8}};
        g_numvertexes = 5;
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 3; j++)
                g_dvertexes[i].point[j] = v[i][j];
        const uint16_t e[][2] = {{0, 0}, {0, 1}, {2, 1}, {2, 3}, {4, 3}, {4, 0}};
        g_numedges = 6;
        for (int i = 0; i < 6; i++) {
            g_dedges[i].v[0] = e[i][0];
            g_dedges[i].v[1] = e[i][1];
        }
        const int32_t se[] = {7, 1, -2, 3, -4, 5};  // entry 0 unused by the face
        g_numsurfedges = 6;
        for (int i = 0; i < 6; i++)
            g_dsurfedges[i] = se[i];
        face = dface_t{};
        face.firstedge = 1;
        face.numedges = 5;
    }
    ~FaceTables()
    {
        g_numvertexes = g_numedges = g_numsurfedges = 0;
    }
    dface_t face;
};

}  // namespace

TEST(WSUITE(WindingFace), PointsFollowTheSignedEdgesWithColinearPointsRemoved)
{
    FaceTables t;
    Winding w(t.face, (vec_t)0.01);
    ExpectPoints(w, {{0, 0, 8}, {64, 0, 8}, {64, 64, 8}, {0, 64, 8}});
}

TEST(WSUITE(WindingFace), EdgesOutsideTheTablesEndTheRun)
{
    struct Case {
        const char* name;
        int firstedge, numedges;
        int32_t surfedge;  // written into entry 1 when nonzero
        uint16_t vertex;   // written into edge 1's v[0] when nonzero
    } cases[] = {
        {"surfedges past the table", 3, 5, 0, 0},
        {"negative first edge", -1, 2, 0, 0},
        {"edge index past the table", 1, 5, 6, 0},
        {"negative edge index past the table", 1, 5, -6, 0},
        {"most negative edge index", 1, 5, INT32_MIN, 0},
        {"vertex past the table", 1, 5, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceTables t;
        t.face.firstedge = c.firstedge;
        t.face.numedges = (int16_t)c.numedges;
        if (c.surfedge)
            g_dsurfedges[1] = c.surfedge;
        if (c.vertex)
            g_dedges[1].v[0] = c.vertex;
        ExpectError([&] { Winding w(t.face, (vec_t)0.01); }, "Winding: ");
    }
}

// ---------------------------------------------------------------------------
// BoundingBox

TEST(WSUITE(BoundingBoxTest), ExtendsByPointsAndBoxes)
{
    BoundingBox a;
    EXPECT_TRUE(a.isEmpty());
    const vec3_t p1 = {1, -2, 3}, p2 = {-4, 5, 0};
    a.add(p1);
    EXPECT_FALSE(a.isEmpty());
    a.add(p2);
    BoundingBox b;
    const vec3_t p3 = {0, 0, 10};
    b.add(p3);
    BoundingBox empty;
    a.add(empty);  // an empty box changes nothing
    EXPECT_EQ(a.mins[0], -4);
    EXPECT_EQ(a.maxs[2], 3);
    a.add(b);
    EXPECT_EQ(a.mins[0], -4);
    EXPECT_EQ(a.mins[1], -2);
    EXPECT_EQ(a.mins[2], 0);
    EXPECT_EQ(a.maxs[0], 1);
    EXPECT_EQ(a.maxs[1], 5);
    EXPECT_EQ(a.maxs[2], 10);
    a.reset();
    EXPECT_TRUE(a.isEmpty());
}

// Each precision's build of the library names its vector types, polygons,
// boxes and entities apart, so a program linking both builds cannot take
// one for the other.
TEST(WSUITE(WindingPrecision), TypesAndFunctionsCarryThePrecisionInTheirNames)
{
#ifdef KZ_DOUBLEVEC
    static_assert(std::is_same_v<vec_t, double>);
    static_assert(std::is_same_v<Winding, kz_double::Winding>);
    static_assert(std::is_same_v<BoundingBox, kz_double::BoundingBox>);
    static_assert(std::is_same_v<entity_t, kz_double::entity_t>);
    const char* own = "kz_double";
#else
    static_assert(std::is_same_v<vec_t, float>);
    static_assert(std::is_same_v<Winding, kz_float::Winding>);
    static_assert(std::is_same_v<BoundingBox, kz_float::BoundingBox>);
    static_assert(std::is_same_v<entity_t, kz_float::entity_t>);
    const char* own = "kz_float";
#endif
    // The symbols carry the namespace: without it FloatForKey's two builds
    // would share one symbol (a return type is not part of it).
    const std::string name = typeid(&FloatForKey).name();
    EXPECT_NE(name.find(own), std::string::npos) << name;
    EXPECT_NE(std::string(typeid(Winding).name()).find(own), std::string::npos);
}

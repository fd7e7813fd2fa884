// The base pass settles most pairs of portals from their boxes; its
// might-see sets must be exactly those of testing every point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vis.h"
#include "vistest.h"

using namespace vistest;

namespace {

// The plain base pass: every point of both polygons against the planes.
bool AnyBeyond(const winding_t* w, const visplane_t& plane, int side)
{
    for (int i = 0; i < w->numpoints; i++) {
        const double d = DotProduct(w->points[i], plane.normal) - plane.dist;
        // The comparison is strict, so a point exactly at the epsilon does not count as beyond the
        // plane.
        if (side > 0 ? d > VIS_EPSILON : d < -VIS_EPSILON)
            return true;
    }
    return false;
}

// Works out the expected set of one portal in two steps. First it marks each portal that has a
// point in front of this one's plane while this one has a point behind the other's. Then it floods
// from the target leaf through marked portals only, so a leaf counts only if a chain of them leads
// there.
std::vector<uint8_t> ReferenceMightSee(int i)
{
    const int total = 2 * g_numportals;
    const portal_t& p = g_portals[i];
    std::vector<uint8_t> see((size_t)total, 0);
    for (int j = 0; j < total; j++)
        see[(size_t)j] = j != i && AnyBeyond(g_portals[j].winding, p.plane, 1) &&
                         AnyBeyond(p.winding, g_portals[j].plane, -1);
    std::vector<uint8_t> set((size_t)g_bitbytes, 0);
    std::vector<unsigned int> stack = {p.leaf};
    while (!stack.empty()) {
        const unsigned int leaf = stack.back();
        stack.pop_back();
        // A leaf can be pushed by several portals before it is visited; testing on removal expands
        // it once and ends the loop on cycles.
        if (TestBit(set.data(), leaf))
            continue;
        SetBit(set.data(), leaf);
        // The marks are indexed by position in g_portals, which the pointer difference recovers.
        for (const portal_t* q : g_leafs[leaf].portals)
            if (see[(size_t)(q - g_portals)])
                stack.push_back(q->leaf);
    }
    return set;
}

// Portals of random polygons, many of them with points a hair inside or
// outside the epsilon of another portal's plane, some far from the origin,
// some tiny, some axial.
std::string PortalSoup(unsigned seed, int leaves, int portals)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    auto pick = [&](double lo, double hi) { return lo + (hi - lo) * unit(rng); };
    struct Plane {
        double n[3], d;
    };
    std::vector<Plane> planes;
    std::string text = std::to_string(leaves) + "\n" + std::to_string(portals) + "\n";
    for (int l = 0; l < leaves; l++)
        text += "1\n";
    for (int k = 0; k < portals; k++) {
        Plane pl;
        const double kind = unit(rng);
        // The first portal has no earlier plane to copy, so a low draw falls through to the axial
        // case.
        if (!planes.empty() && kind < 0.5) {
            // Another portal's plane, moved by about the epsilon.
            pl = planes[(size_t)(unit(rng) * planes.size())];
            const double offsets[] = {0.04, -0.04, 0.0400001, -0.0400001, 0.0399999, -0.0399999, 0, 1e-3};
            // The last comparison acts as a factor of 0 or 1: about half the planes get extra
            // jitter, the others keep the exact offset close to the limit.
            pl.d += offsets[(size_t)(unit(rng) * 8)] + pick(-0.02, 0.02) * (unit(rng) < 0.5);
            if (unit(rng) < 0.5) {
                // Negating both normal and distance keeps the same plane but makes it face the
                // other way.
                for (double& c : pl.n)
                    c = -c;
                pl.d = -pl.d;
            }
        } else if (kind < 0.75) {
            const int axis = (int)(unit(rng) * 3);
            pl = {{0, 0, 0}, std::floor(pick(-512, 512))};
            pl.n[axis] = unit(rng) < 0.5 ? 1 : -1;
        } else {
            double len = 0;
            for (double& c : pl.n) {
                c = pick(-1, 1);
                len += c * c;
            }
            len = std::sqrt(len);
            for (double& c : pl.n)
                c /= len;
            pl.d = unit(rng) < 0.3 ? pick(-100000, 100000) : pick(-512, 512);
        }
        planes.push_back(pl);
        // Two axes along the plane.
        double u[3], v[3];
        const double* n = pl.n;
        // The helper axis is x unless the normal lies mostly along x, then y. This keeps the cross
        // product well away from zero length, so dividing by it is sound.
        const double a[3] = {std::fabs(n[0]) < 0.9 ? 1.0 : 0.0, std::fabs(n[0]) < 0.9 ? 0.0 : 1.0, 0};
        u[0] = n[1] * a[2] - n[2] * a[1], u[1] = n[2] * a[0] - n[0] * a[2], u[2] = n[0] * a[1] - n[1] * a[0];
        double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& c : u)
            c /= ul;
        // The normal and u are perpendicular unit vectors, so v already has length 1.
        v[0] = n[1] * u[2] - n[2] * u[1], v[1] = n[2] * u[0] - n[0] * u[2], v[2] = n[0] * u[1] - n[1] * u[0];
        const double far = unit(rng) < 0.5 ? 100000 : 0;
        double centre[3];
        const double su = pick(-600, 600) + far, sv = pick(-600, 600);
        // With a unit normal, n * d is a point of the plane, and steps along u and v stay on it.
        // The far shift therefore moves the polygon but not its plane.
        for (int j = 0; j < 3; j++)
            centre[j] = n[j] * pl.d + u[j] * su + v[j] * sv;
        const double radius = unit(rng) < 0.1 ? pick(0.01, 1) : pick(4, 300);
        const int points = 3 + (int)(unit(rng) * 6);
        // The second leaf is drawn from one fewer and moved up past the first, so the two always
        // differ: with a0 = 3, a draw of 3 becomes 4. At least two leaves are needed.
        int a0 = (int)(unit(rng) * leaves), b0 = (int)(unit(rng) * (leaves - 1));
        if (b0 >= a0)
            b0++;
        text += std::to_string(points) + " " + std::to_string(a0) + " " + std::to_string(b0) + " ";
        for (int q = 0; q < points; q++) {
            const double ang = 2 * M_PI * q / points;
            char buf[96];
            double pt[3];
            for (int j = 0; j < 3; j++)
                pt[j] = centre[j] + radius * (std::cos(ang) * u[j] + std::sin(ang) * v[j]);
            // Nine significant digits leave three decimals for a coordinate just above 100000, so
            // far points may be rounded slightly off their plane.
            snprintf(buf, sizeof buf, "(%.9g %.9g %.9g) ", pt[0], pt[1], pt[2]);
            text += buf;
        }
        text += "\n";
    }
    return text;
}

// Runs the base pass on eight random soups and compares each portal's set and count with the
// reference.
TEST(BaseVisibility, SameSetsAsTestingEveryPoint)
{
    for (unsigned seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(seed);
        const int leaves = 40, portals = 400;
        SetLevel(leaves);
        RunVis(PortalSoup(seed, leaves, portals), kFast, 3);
        long long seen = 0;
        for (int i = 0; i < 2 * g_numportals; i++) {
            const std::vector<uint8_t> want = ReferenceMightSee(i);
            const portal_t& p = g_portals[i];
            uint32_t count = 0;
            for (unsigned int l = 0; l < g_portalleafs; l++)
                count += TestBit(want.data(), l);
            // Whole bytes are compared, so unused bits after the last leaf must be zero as well.
            ASSERT_EQ(std::vector<uint8_t>(p.mightsee, p.mightsee + g_bitbytes), want) << "portal " << i;
            ASSERT_EQ(p.nummightsee, count) << "portal " << i;
            seen += count;
        }
        // Neither nothing nor everything: the soup exercises both outcomes.
        EXPECT_GT(seen, 2 * g_numportals);
        // Each set holds at least its target leaf, so 800 directed portals give a sum of at least
        // 800, and of at most 800 * 40 = 32000. The strict bounds demand that some set grew and
        // some set stayed incomplete.
        EXPECT_LT(seen, 2LL * g_numportals * leaves);
        FreePortals();
    }
}

}  // namespace

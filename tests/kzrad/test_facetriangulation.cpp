// Triangulations of real faces and the light interpolated on them: two
// faces hinged at a shared edge, smooth or hard, with hand-made patches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "radtest.h"
#include "testutil.h"
#include "worldfixture.h"

using namespace worldtest;

namespace {

// Lights two hinged faces by hand and checks what the triangulation code makes of them. Hinge
// fills the global level, the edge pairing and the patch table, then triangulates both faces; its
// destructor empties the patch globals again. The first test reads the resulting structure,
// meaning neighbours, wedges and patch lists. The second queries interpolated light at many points
// and checks its bounds. Both work on the same globals, so a Hinge has to be gone before the next
// one is built.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Face 0 on z = 0 for x in [-32, 0], y in [0, 32], cut into two patches
// at x = -16; face 1 hinged at x = 0, turned by the angle about y, one
// patch. Patch k carries light values[k] in style 0.
struct Hinge {
    std::vector<patch_s> patches;
    std::vector<Winding> windings;
    triangulations_t triangulations;
    // Unit normal of face 1, (-sin, 0, cos) of the hinge angle; at 30 degrees (-0.5, 0, 0.866).
    vec3_t n1;

    // Order matters here: geometry and smoothing thresholds come first, then PairEdges, then the
    // patches, and the triangulations last, since they are built from all of these. `values` needs
    // at least three entries, one per patch.
    Hinge(float angle, float smoothdegrees, std::vector<float> values = {1, 2, 3}, bool lerp = true)
    {
        BuildWorld();
        g_rad.lerp_enabled = lerp;
        SetTextures({"wall"});
        const float c = (float)cos(angle * kDeg), s = (float)sin(angle * kDeg);
        n1[0] = -s, n1[1] = 0, n1[2] = c;
        const int p0 = AddPlane(0, 0, 1, 0, PLANE_Z);
        const int p1 = AddPlane(-s, 0, c, 0, PLANE_ANYZ);
        MakeBackplanes();
        const float sy[3] = {0, 1, 0}, tx[3] = {1, 0, 0};
        AddTexinfo(0, 0, sy, tx);
        const int v0 = AddVertex(0, 0, 0), v1 = AddVertex(0, 32, 0);
        const int a1 = AddVertex(-32, 32, 0), a0 = AddVertex(-32, 0, 0);
        AddSharedFace({v0, v1, a1, a0}, p0);
        const int b0 = AddVertex(32 * c, 0, 32 * s), b1 = AddVertex(32 * c, 32, 32 * s);
        // Runs the shared edge from v1 to v0, opposite to face 0, and reuses the same two vertices
        // so that the faces meet in one edge.
        AddSharedFace({v1, v0, b0, b1}, p1);
        // Thresholds are cosines, so a larger smoothing angle gives a smaller number: 50 degrees
        // is 0.643, 20 degrees 0.940.
        const float t = (float)cos(smoothdegrees * kDeg);
        g_rad.smoothing_threshold = g_rad.smoothing_threshold_2 = t;
        g_smoothvalues.assign(1, t);
        g_translucenttextures.assign(1, {0, 0, 0});
        g_lightingconeinfo.assign(1, {1, 1});
        PairEdges();

        const float up[3] = {0, 0, 1};
        windings.push_back(Quad({-16, 0, 0}, {-16, 32, 0}, {0, 32, 0}, {0, 0, 0}));
        windings.push_back(Quad({-32, 0, 0}, {-32, 32, 0}, {-16, 32, 0}, {-16, 0, 0}));
        windings.push_back(Quad({0, 0, 0}, {32 * c, 0, 32 * s}, {32 * c, 32, 32 * s}, {0, 32, 0}));
        // Both vectors have their final size before addresses into them are taken; growing either
        // later would leave p.winding, next and g_patches dangling.
        patches.resize(3);
        for (int k = 0; k < 3; k++) {
            patch_s& p = patches[k];
            memset(&p, 0, sizeof p);
            p.winding = &windings[k];
            p.facenum = k < 2 ? 0 : 1;
            vec3_t centre;
            windings[k].getCenter(centre);
            // The origin lies one unit in front of the face, along that face's own normal: patch 0
            // gets (-8, 16, 1).
            VectorMA(centre, 1.0f, k < 2 ? up : n1, p.origin);
            // 255 marks an empty style slot, so only slot 0 holds light.
            memset(p.total_styles, 255, sizeof p.total_styles);
            p.total_styles[0] = 0;
            VectorFill(p.total_light[0], values[k]);
        }
        // Face 0 lists patch 0, then patch 1; the memset above already ended the other chains with
        // null.
        patches[0].next = &patches[1];
        g_patches = patches.data();
        g_num_patches = 3;
        g_face_patches.assign(2, nullptr);
        g_face_patches[0] = &patches[0];
        g_face_patches[1] = &patches[2];
        PrepareTriangulations(triangulations);
        for (int f = 0; f < g_numfaces; f++)
            CreateTriangulations(triangulations, f);
    }
    // The globals point into this object's vectors, so they are reset here, before the members are
    // destroyed.
    ~Hinge()
    {
        FreeTriangulations(triangulations);
        g_patches = nullptr;
        g_num_patches = 0;
        g_face_patches.clear();
    }
    static Winding Quad(std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c,
                        std::array<float, 3> d)
    {
        Winding w(4);
        const std::array<float, 3> pts[4] = {a, b, c, d};
        for (int i = 0; i < 4; i++)
            VectorCopy(pts[i].data(), w.m_Points[i]);
        return w;
    }
    // True when the local triangulation around `patch` on `face` has a wedge naming `neighbour`.
    // The face must already be triangulated.
    bool HasWedge(int face, int patch, int neighbour) const
    {
        for (const auto& lt : triangulations.Face(face)->locals)
            if (lt.patchnum == patch)
                for (const auto& w : lt.wedges)
                    if (w.patchnum == neighbour)
                        return true;
        return false;
    }
};

TEST(FaceTriangulation, SmoothEdgeLetsInterpolationThroughAndHardEdgeDoesNot)
{
    struct Case {
        const char* what;
        float angle, smooth;
        bool lerp;
        std::vector<int> neighbours;
        bool across;
    };
    // The 30 degree bend has cosine 0.866: above 0.643 (smooth at 50), below 0.940 (hard at 20). A
    // right angle has cosine 0 and is hard even at 50. With interpolation off the smooth neighbour
    // is still listed, but no wedge reaches it.
    const Case cases[] = {
        {"smooth at 30 degrees", 30, 50, true, {0, 1}, true},
        {"hard at 30 degrees", 30, 20, true, {0}, false},
        {"at right angles", 90, 50, true, {0}, false},
        {"interpolation off", 30, 50, false, {0, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hinge h(c.angle, c.smooth, {1, 2, 3}, c.lerp);
        const facetriangulation_t* ft = h.triangulations.Face(0);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->neighbours, c.neighbours);
        ASSERT_EQ(ft->locals.size(), 2u);
        // Patch 0 touches the hinge, so a wedge from it to patch 2 is light crossing the edge; the
        // wedge to patch 1 stays within face 0.
        EXPECT_EQ(h.HasWedge(0, 0, 2), c.across);
        EXPECT_EQ(h.HasWedge(0, 0, 1), c.lerp);
        // Every triangulation shares its face's neighbour list.
        for (const auto& lt : ft->locals)
            EXPECT_EQ(lt.faces, &ft->neighbours);
        if (!c.lerp)
            for (const auto& lt : ft->locals) {
                EXPECT_TRUE(lt.wedges.empty());
                // The hull is still built without wedges: four points for a rectangular patch.
                EXPECT_EQ(lt.hull.size(), 4u);
            }
        int count;
        const int* used;
        GetTriangulationPatches(h.triangulations, 0, &count, &used);
        // Patch 2 counts as used only when light crosses the hinge; patches 0 and 1 are listed
        // even without wedges.
        const std::vector<int> want = c.across ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1};
        EXPECT_EQ(std::vector<int>(used, used + count), want);
    }
}

TEST(FaceTriangulation, InterpolatedLightKeepsItsProperties)
{
    interpolationscratch_t scratch;  // one for every query, as a pool thread keeps it
    radtest::ResetSettings();
    for (bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth" : "hard");
        Hinge h(30, smooth ? 50 : 20);
        const int style = 0;
        // Reseeded for each hinge, so the smooth and the hard case are probed at the same points.
        uint32_t s = 99;
        auto next = [&s] {
            s = s * 1664525u + 1013904223u;
            // The top 24 bits over 2^24 fit a float exactly and stay below 1, so the points stay
            // within the 32 unit faces.
            return (float)(s >> 8) / (float)(1u << 24);
        };
        for (int i = 0; i < 300; i++) {
            const int face = i % 2;
            vec3_t p;
            const float u = next() * 32, y = next() * 32;
            if (face == 0)
                p[0] = -u, p[1] = y, p[2] = 0;
            else
                p[0] = u * (float)cos(30 * kDeg), p[1] = y, p[2] = u * (float)sin(30 * kDeg);
            vec3_t out;
            InterpolateSampleLight(h.triangulations, scratch, p, face, 1, &style, &out);
            // Patch values run from 1 to 3, and interpolation may not leave that range, even near
            // the outer edges where no patch centre lies beyond the point.
            EXPECT_GE(out[0], 1 - 1e-4f) << p[0] << " " << p[1] << " " << p[2];
            EXPECT_LE(out[0], 3 + 1e-4f);
            EXPECT_TRUE(std::isfinite(out[0]));
        }
        // At a patch's centre the light is that patch's.
        for (const auto& lt : h.triangulations.Face(0)->locals) {
            vec3_t out;
            InterpolateSampleLight(h.triangulations, scratch, lt.center, 0, 1, &style, &out);
            // Patch k was given light k + 1, so the patch number predicts the value.
            EXPECT_NEAR(out[0], lt.patchnum + 1, 1e-4);
        }
    }
    // A constant field comes back exactly; a style no patch has gives 0.
    Hinge flat(30, 50, {7, 7, 7});
    const int styles[2] = {0, 3};
    const vec3_t p = {-3, 11, 0};
    vec3_t out[2];
    InterpolateSampleLight(flat.triangulations, scratch, p, 0, 2, styles, out);
    EXPECT_NEAR(out[0][1], 7, 1e-4);
    EXPECT_EQ(out[1][0], 0);
    // Faces are numbered 0 and 1, so 2 is the first number out of range and must end the run with
    // a message.
    std::string text = kztest::ExpectExit([&] { InterpolateSampleLight(flat.triangulations, scratch, p, 2, 1, styles, out); });
    EXPECT_NE(text.find("InterpolateSampleLight: internal error: surface number out of range."), std::string::npos);
}

}  // namespace

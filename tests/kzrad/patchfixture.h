// Faces cut into hand-made patches in the fixture world, with their edges
// paired and their triangulations built, for the interpolation and
// patch-light tests. Every face is a parallelogram a, b, c, a + c - b with
// its corners clockwise seen from the front; shared corners are one vertex,
// so faces meeting along a side share that edge.
#pragma once
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "worldfixture.h"

namespace patchtest {

using P3 = std::array<float, 3>;

inline P3 Lerp2(const P3& a, const P3& b, const P3& c, float u, float v)
{
    // a + u (b - a) + v (c - b): the parallelogram's point at (u, v).
    P3 p;
    for (int k = 0; k < 3; k++)
        p[k] = a[k] + u * (b[k] - a[k]) + v * (c[k] - b[k]);
    return p;
}

struct PatchedWorld {
    struct FaceSpec {
        P3 a, b, c;
        int nu, nv;
        vec3_t normal;
    };
    std::vector<FaceSpec> faces;
    std::vector<patch_s> patches;
    std::deque<Winding> windings;
    triangulations_t triangulations;

    // smoothdegrees: the smoothing angle between faces.
    explicit PatchedWorld(float smoothdegrees, bool lerp = true)
    {
        worldtest::BuildWorld();
        g_rad.lerp_enabled = lerp;
        worldtest::SetTextures({"wall"});
        const float t = (float)std::cos(smoothdegrees * 3.14159265358979323846 / 180);
        g_rad.smoothing_threshold = g_rad.smoothing_threshold_2 = t;
        g_smoothvalues.assign(1, t);
        g_translucenttextures.assign(1, {0, 0, 0});
        g_lightingconeinfo.assign(1, {1, 1});
    }
    ~PatchedWorld()
    {
        FreeTriangulations(triangulations);
        g_patches = nullptr;
        g_num_patches = 0;
        g_face_patches.clear();
    }

    int Vertex(const P3& p)
    {
        for (int i = 0; i < g_numvertexes; i++)
            if (g_dvertexes[i].point[0] == p[0] && g_dvertexes[i].point[1] == p[1] &&
                g_dvertexes[i].point[2] == p[2])
                return i;
        return worldtest::AddVertex(p[0], p[1], p[2]);
    }

    // A face cut into nu x nv patches (none when nu is 0); returns its
    // number. d, when given, is the fourth corner as another face has it
    // (a + c - b need not round to the same floats).
    int Face(const P3& a, const P3& b, const P3& c, int nu, int nv, const P3* fourth = nullptr)
    {
        FaceSpec f{a, b, c, nu, nv, {}};
        vec3_t ab, bc, n;
        for (int k = 0; k < 3; k++) {
            ab[k] = b[k] - a[k];
            bc[k] = c[k] - b[k];
        }
        CrossProduct(bc, ab, n);
        VectorNormalize(n);
        VectorCopy(n, f.normal);
        const float ax[3] = {std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])};
        int type = ax[0] >= ax[1] && ax[0] >= ax[2] ? PLANE_ANYX : ax[1] >= ax[2] ? PLANE_ANYY : PLANE_ANYZ;
        for (int k = 0; k < 3; k++)
            if (ax[k] == 1)
                type = k;
        const int plane = worldtest::AddPlane(n[0], n[1], n[2], DotProduct(n, a.data()), type);
        const P3 d = fourth ? *fourth : P3{a[0] + c[0] - b[0], a[1] + c[1] - b[1], a[2] + c[2] - b[2]};
        faces.push_back(f);
        // Texture axes along the face's sides, so its texture frame (which
        // the edge pairing maps across shared edges) is sound.
        vec3_t sv, tv;
        VectorCopy(bc, sv);
        VectorCopy(ab, tv);
        VectorNormalize(sv);
        VectorNormalize(tv);
        const int texinfo = worldtest::AddTexinfo(0, 0, sv, tv);
        return worldtest::AddSharedFace({Vertex(a), Vertex(b), Vertex(c), Vertex(d)}, plane, texinfo);
    }

    // Pairs the edges, makes the patches (origins one unit in front of the
    // patch centres; patch k lit by light(k) in style 0 and by (1, 0, 0) in
    // style k + 1, so a query for style k + 1 tells the patch's weight) and
    // builds every face's triangulation on the pool.
    template <typename Light>
    void Finish(Light light)
    {
        MakeBackplanes();
        PairEdges();
        size_t count = 0;
        for (const FaceSpec& f : faces)
            count += (size_t)(f.nu * f.nv);
        patches.assign(count, patch_s{});
        g_face_patches.assign((size_t)g_numfaces, nullptr);
        size_t at = 0;
        for (size_t fi = 0; fi < faces.size(); fi++) {
            const FaceSpec& f = faces[fi];
            patch_s* prev = nullptr;
            for (int i = 0; i < f.nu; i++)
                for (int j = 0; j < f.nv; j++) {
                    const float u0 = (float)i / f.nu, u1 = (float)(i + 1) / f.nu;
                    const float v0 = (float)j / f.nv, v1 = (float)(j + 1) / f.nv;
                    windings.emplace_back(4);
                    Winding& w = windings.back();
                    const P3 pts[4] = {Lerp2(f.a, f.b, f.c, u0, v0), Lerp2(f.a, f.b, f.c, u1, v0),
                                       Lerp2(f.a, f.b, f.c, u1, v1), Lerp2(f.a, f.b, f.c, u0, v1)};
                    for (int k = 0; k < 4; k++)
                        VectorCopy(pts[k].data(), w.m_Points[k]);
                    patch_s& p = patches[at];
                    memset(&p, 0, sizeof p);
                    p.winding = &w;
                    p.facenum = (int)fi;
                    p.area = w.getArea();
                    vec3_t centre;
                    w.getCenter(centre);
                    VectorAdd(centre, f.normal, p.origin);
                    memset(p.total_styles, 255, sizeof p.total_styles);
                    p.total_styles[0] = 0;
                    VectorFill(p.total_light[0], light((int)at));
                    p.total_styles[1] = (uint8_t)(at + 1);
                    p.total_light[1][0] = 1;
                    if (prev)
                        prev->next = &p;
                    else
                        g_face_patches[fi] = &p;
                    prev = &p;
                    at++;
                }
        }
        g_patches = patches.data();
        g_num_patches = (int)patches.size();
        PrepareTriangulations(triangulations);
        RunThreadsOnIndividual(g_numfaces, false, [this](int f) { CreateTriangulations(triangulations, f); });
    }
    void Finish()
    {
        Finish([](int) { return 1.0f; });
    }

    // The weight of every patch at a point of a face (from the styles k + 1)
    // and the light of style 0 there.
    std::vector<float> Weights(const vec_t* point, int face, float* value = nullptr) const
    {
        const int n = (int)patches.size();
        std::vector<int> styles((size_t)n + 1);
        for (int k = 0; k <= n; k++)
            styles[(size_t)k] = k;
        std::vector<std::array<vec_t, 3>> out((size_t)n + 1);
        interpolationscratch_t scratch;
        InterpolateSampleLight(triangulations, scratch, point, face, n + 1, styles.data(), reinterpret_cast<vec3_t*>(out.data()));
        if (value)
            *value = out[0][0];
        std::vector<float> w((size_t)n);
        for (int k = 0; k < n; k++)
            w[(size_t)k] = out[(size_t)k + 1][0];
        return w;
    }
};

// A fixed-seed stream of numbers in [0, 1).
struct Stream {
    uint32_t s;
    explicit Stream(uint32_t seed) : s(seed) {}
    float Next()
    {
        s = s * 1664525u + 1013904223u;
        return (float)(s >> 8) / (float)(1u << 24);
    }
};

}  // namespace patchtest

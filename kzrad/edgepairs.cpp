// Edge pairing: the two faces on every edge of the level, whether light is
// smoothed across the edge, the averaged normals along it and at its ends,
// and the smoothed normal at any point of a face.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"

// Finds, for the edges of the level, which two faces meet there and blends their normals, so that
// light can run across a seam. PairEdges fills g_edgeshare in two passes: the first records the
// faces and calls PairFaces, which decides on smoothing, and the second uses CornerNormal to walk
// from face to face around both ends of a smoothed edge. GetPhongNormal and WriteEdgeFile only
// read the table, so PairEdges has to run before them. The entries point into g_dfaces, which must
// therefore stay in place. Signed surfedge numbers are made absolute to index the table, and their
// sign gives the direction of travel.
std::vector<edgeinfo_t> g_edgeshare;

// Gives -1 for a null face, so the log of a malformed face can print an edge that has no face on
// one side.
static int FaceNumber(const dface_t* f)
{
    return f ? (int)(f - g_dfaces) : -1;
}

static int FaceTexture(const dface_t* f)
{
    return g_texinfo[f->texinfo].miptex;
}

// The smoothing cosine between two faces' textures: the larger of the two,
// and between different textures at least the -smooth2 cosine.
static vec_t PairThreshold(const dface_t* f0, const dface_t* f1)
{
    const int t0 = FaceTexture(f0), t1 = FaceTexture(f1);
    auto value = [](int tex) {
        // A texture index outside the table falls back to the general threshold.
        return tex >= 0 && tex < (int)g_smoothvalues.size() ? g_smoothvalues[tex] : g_rad.smoothing_threshold;
    };
    vec_t t = std::max(value(t0), value(t1));
    // These are cosines, so a larger value allows a smaller angle. With values 0.5 and 0.7 and a
    // second threshold of 0.9, two different textures end up at 0.9, while with a second threshold
    // of 0.6 they stay at 0.7.
    if (t0 != t1 && !(t > g_rad.smoothing_threshold_2))
        t = g_rad.smoothing_threshold_2;
    return t;
}

// Compares translucency and lighting cone. Textures without an entry count as {0,0,0} and {1,1},
// so two unlisted textures never differ.
static bool TextureLightingDiffers(int t0, int t1)
{
    auto translucency = [](int tex) {
        return tex >= 0 && tex < (int)g_translucenttextures.size() ? g_translucenttextures[tex]
                                                                     : std::array<float, 3>{0, 0, 0};
    };
    auto cone = [](int tex) {
        return tex >= 0 && tex < (int)g_lightingconeinfo.size() ? g_lightingconeinfo[tex] : std::array<float, 2>{1, 1};
    };
    const auto a = translucency(t0), b = translucency(t1);
    for (int k = 0; k < 3; k++)
        if (std::fabs(a[k] - b[k]) > 0.004f)
            return true;
    const auto c = cone(t0), d = cone(t1);
    return std::fabs(c[0] - d[0]) > 1e-5f || std::fabs(c[1] - d[1]) > 1e-5f;
}

// The frame of an edge in one face's texture space: the edge direction, the
// in-plane perpendicular, a third axis of the edge's length, vertex 0's
// image as origin.
static void EdgeFrame(int facenum, const vec_t* v0, const vec_t* v1, matrix_t& frame)
{
    matrix_t m;
    TranslateWorldToTex(facenum, m);
    vec3_t p0, p1, d;
    ApplyMatrix(m, v0, p0);
    ApplyMatrix(m, v1, p1);
    // The third texture-space component is dropped so that the edge lies flat in the texture
    // plane, where a perpendicular follows from swapping two components.
    p0[2] = p1[2] = 0;
    VectorSubtract(p1, p0, d);
    // A world-to-texture matrix of negative sign mirrors the face. Flipping the perpendicular to
    // match keeps it pointing to the corresponding side of the edge in both faces' frames.
    const vec_t sign = CalcMatrixSign(m) < 0 ? -1.0f : 1.0f;
    VectorCopy(d, frame.v[0]);
    frame.v[1][0] = -d[1] * sign;
    frame.v[1][1] = d[0] * sign;
    frame.v[1][2] = 0;
    frame.v[2][0] = frame.v[2][1] = 0;
    frame.v[2][2] = VectorLength(d);
    VectorCopy(p0, frame.v[3]);
}

// Decides whether one edge is smoothed and, if so, builds the mappings between the two faces'
// texture spaces. Both side_face entries must be set. The results are reset first because
// PairEdges calls this again when a further face turns up on the same edge.
static void PairFaces(int edgenum)
{
    edgeinfo_t& e = g_edgeshare[edgenum];
    const dface_t* f0 = e.side_face[0];
    const dface_t* f1 = e.side_face[1];
    VectorClear(e.edge_normal);
    e.normal_cos = 0;
    e.flat = false;
    e.smoothed = false;
    const dplane_t* p0 = getPlaneFromFace(f0);
    const dplane_t* p1 = getPlaneFromFace(f1);
    const vec_t c = DotProduct(p0->normal, p1->normal);
    // Faces on the same side of one plane, or within rounding of parallel, count as flat and take
    // the first face's normal without consulting the smoothing threshold.
    if ((f0->planenum == f1->planenum && f0->side == f1->side) || c > 0.99999f) {
        e.flat = true;
        VectorCopy(p0->normal, e.edge_normal);
        e.normal_cos = 1;
    } else {
        e.normal_cos = c;
        vec_t t = PairThreshold(f0, f1);
        if (t < 0.99999f) {
            // The small slack lets an angle exactly at the threshold pass despite rounding, and
            // the lower bound means faces at a right angle or more are never smoothed, even with a
            // threshold of 0. For example, normals 30 degrees apart give c = 0.866 and pass a
            // threshold of 0.7, while 60 degrees gives 0.5 and fails.
            t = std::max(t - 1e-5f, 1e-5f);
            if (c >= t) {
                VectorAdd(p0->normal, p1->normal, e.edge_normal);
                if (VectorNormalize(e.edge_normal) < 1e-5f)
                    VectorClear(e.edge_normal);
            }
        }
    }
    // Different lighting properties override even coplanar faces: clearing the normal here is what
    // makes the next loop leave the edge unsmoothed.
    if (TextureLightingDiffers(FaceTexture(f0), FaceTexture(f1))) {
        e.flat = false;
        VectorClear(e.edge_normal);
    }
    // edge_normal is either zero or of unit length by now. A unit vector has a component of at
    // least 0.577, so this test simply tells the two apart.
    for (int k = 0; k < 3; k++)
        if (std::fabs(e.edge_normal[k]) > 0.004f)
            e.smoothed = true;
    if (!e.smoothed)
        return;
    const vec_t* v0 = g_dvertexes[g_dedges[edgenum].v[0]].point;
    const vec_t* v1 = g_dvertexes[g_dedges[edgenum].v[1]].point;
    matrix_t frame0, frame1, inv0, inv1;
    EdgeFrame(FaceNumber(f0), v0, v1, frame0);
    EdgeFrame(FaceNumber(f1), v0, v1, frame1);
    // An edge of no length in a face's texture space gives a frame of zero axes, which has no
    // inverse. Smoothing is then withdrawn, so a smoothed edge always has both mappings.
    if (InvertMatrix(frame0, inv0) && InvertMatrix(frame1, inv1)) {
        // Goes from face 0's texture space to edge coordinates and on into face 1's. The next line
        // is the way back.
        MultiplyMatrix(frame1, inv0, e.tex_to_other[0]);
        MultiplyMatrix(frame0, inv1, e.tex_to_other[1]);
    } else {
        VectorClear(e.edge_normal);
        e.smoothed = false;
        e.flat = false;
        Developer(DEVELOPER_LEVEL_MEGASPAM, "TranslateTexToTex failed on face %d and %d @(%f,%f,%f)", FaceNumber(f0),
                  FaceNumber(f1), v0[0], v0[1], v0[2]);
    }
}

// The vertices of signed edge se in the face's winding order.
static void WindingEnds(int se, int& start, int& end)
{
    const bspedge_t& edge = g_dedges[se >= 0 ? se : -se];
    start = se >= 0 ? edge.v[0] : edge.v[1];
    end = se >= 0 ? edge.v[1] : edge.v[0];
}

// One step around a vertex: -1 on a malformed face, 1 when the next edge has
// no face beyond it, 0 with the next face found.
static int AddFaceForVertexNormal(int edgeabs, int& edgeabsnext, int edgeend, int& edgeendnext, dface_t* const f,
                           dface_t*& fnext, vec_t& angle, vec3_t normal)
{
    // The vertex being circled. In a sound face exactly two edges touch it: the one the walk came
    // in by and the one it leaves by.
    const int vnum = g_dedges[edgeabs].v[edgeend];
    VectorCopy(getPlaneFromFace(f)->normal, normal);
    int given = -1, other = -1, givencount = 0, othercount = 0;
    for (int i = 0; i < f->numedges; i++) {
        const int se = g_dsurfedges[f->firstedge + i];
        const int abs = se >= 0 ? se : -se;
        const bspedge_t& edge = g_dedges[abs];
        // An edge with the same vertex at both ends has no direction and would upset the counts
        // below.
        if (edge.v[0] == edge.v[1])
            continue;
        if (abs == edgeabs) {
            given = se;
            givencount++;
        } else if (edge.v[0] == vnum || edge.v[1] == vnum) {
            other = se;
            othercount++;
        }
    }
    bool ok = givencount == 1 && othercount == 1;
    if (ok) {
        int gs, ge, os, oe;
        WindingEnds(given, gs, ge);
        WindingEnds(other, os, oe);
        int farg, faro;
        // In winding order one edge must arrive at the vertex and the other leave it. For a face
        // 0-1-2-3 circled at vertex 1, given runs 0 to 1 and other 1 to 2, so the far ends are 0
        // and 2.
        if (ge == vnum && os == vnum) {
            farg = gs;
            faro = oe;
        } else if (gs == vnum && oe == vnum) {
            farg = ge;
            faro = os;
        } else {
            ok = false;
            farg = faro = vnum;
        }
        if (ok) {
            vec3_t a, b;
            VectorSubtract(g_dvertexes[farg].point, g_dvertexes[vnum].point, a);
            VectorSubtract(g_dvertexes[faro].point, g_dvertexes[vnum].point, b);
            if (VectorNormalize(a) < 1e-5f)
                VectorClear(a);
            if (VectorNormalize(b) < 1e-5f)
                VectorClear(b);
            // The face's corner angle in radians, which CornerNormal uses as its weight: a square
            // corner gives about 1.571. The clamp keeps a dot product rounded past 1 from turning
            // acos into NaN.
            angle = (vec_t)std::acos(std::clamp((double)DotProduct(a, b), -1.0, 1.0));
            edgeabsnext = other >= 0 ? other : -other;
            edgeendnext = g_dedges[edgeabsnext].v[0] == vnum ? 0 : 1;
            const edgeinfo_t& next = g_edgeshare[edgeabsnext];
            // PairEdges does not enter TEX_SPECIAL faces, so an edge bordering one also looks open
            // here. The angle and normal are already set, and the caller still counts this face
            // before it stops.
            if (!next.side_face[0] || !next.side_face[1]) {
                fnext = nullptr;
                return 1;
            }
            if (next.side_face[0] == f) {
                fnext = next.side_face[1];
                return 0;
            }
            if (next.side_face[1] == f) {
                fnext = next.side_face[0];
                return 0;
            }
            // The table names two other faces for this edge, so there is no telling which one
            // follows f.
            ok = false;
        }
    }
    if (g_developer > DEVELOPER_LEVEL_ERROR) {
        Log("AddFaceForVertexNormal - bad face:\n");
        Log(" edgeabs=%d edgeend=%d\n", edgeabs, edgeend);
        for (int i = 0; i < f->numedges; i++) {
            const int se = g_dsurfedges[f->firstedge + i];
            const int abs = se >= 0 ? se : -se;
            const int v0 = g_dedges[abs].v[0], v1 = g_dedges[abs].v[1];
            const float* p0 = g_dvertexes[v0].point;
            const float* p1 = g_dvertexes[v1].point;
            Log(" e=%d v0=%d(%f,%f,%f) v1=%d(%f,%f,%f) share0=%d share1=%d\n", se, v0, p0[0], p0[1], p0[2], v1, p1[0],
                p1[1], p1[2], FaceNumber(g_edgeshare[abs].side_face[0]), FaceNumber(g_edgeshare[abs].side_face[1]));
        }
    }
    return -1;
}

// The edge planes of one face.
struct intersecttest_t {
    std::vector<dplane_t> planes;
};

// The edge planes of a face, for the overlap test around corners.
static intersecttest_t* CreateIntersectTest(const dplane_t* p, int facenum)
{
    const dface_t* f = &g_dfaces[facenum];
    // The caller owns the result and hands it to FreeIntersectTest.
    intersecttest_t* t = new intersecttest_t;
    for (int i = 0; i < f->numedges; i++) {
        int s, e;
        WindingEnds(g_dsurfedges[f->firstedge + i], s, e);
        vec3_t a, b, d, n;
        VectorAdd(g_dvertexes[s].point, g_face_offset[facenum], a);
        VectorAdd(g_dvertexes[e].point, g_face_offset[facenum], b);
        VectorSubtract(b, a, d);
        // The plane stands upright on the face and runs along the edge. No plane caps the set
        // along the face normal, so faces above or below the outline are tested as if projected
        // onto it.
        CrossProduct(d, p->normal, n);
        if (VectorNormalize(n) < 1e-5f)
            continue;
        dplane_t plane = {};
        VectorCopy(n, plane.normal);
        plane.dist = DotProduct(n, a);
        t->planes.push_back(plane);
    }
    return t;
}

static void FreeIntersectTest(intersecttest_t* t)
{
    delete t;
}

// Whether part of the face lies inside the test's edge planes.
static bool TestFaceIntersect(const intersecttest_t* t, int facenum)
{
    Winding w(g_dfaces[facenum], 0.04f);
    for (uint32_t k = 0; k < w.m_NumPoints; k++)
        VectorAdd(w.m_Points[k], g_face_offset[facenum], w.m_Points[k]);
    // Cuts the winding down by one plane after another. The face overlaps only if something is
    // left after the last cut.
    for (const dplane_t& plane : t->planes)
        if (w.m_NumPoints == 0 || !w.Clip(plane, false, 0.16f))
            return false;
    return w.m_NumPoints > 0;
}

// One end of a smoothed edge: the angle-weighted normals of the faces around
// the vertex that are smoothed with the edge.
static void CornerNormal(int edgenum, int end, const dplane_t* p0, const dplane_t* p1, const intersecttest_t* t0,
                         const intersecttest_t* t1)
{
    edgeinfo_t& e = g_edgeshare[edgenum];
    const float* vert = g_dvertexes[g_dedges[edgenum].v[end]].point;
    const float* off = g_face_offset[FaceNumber(e.side_face[0])];
    const vec3_t at = {vert[0] + off[0], vert[1] + off[1], vert[2] + off[2]};
    double sum[3] = {0, 0, 0};
    double total = 0;
    // One walk starts from each side of the edge, since a walk stopped on one side may leave faces
    // that only the other can reach. If both go all the way round, each face is added twice, which
    // normalising cancels out.
    for (int walk = 0; walk < 2; walk++) {
        dface_t* start = e.side_face[walk];
        dface_t* cur = start;
        int curedge = edgenum, curend = end;
        for (int taken = 0;; taken++) {
            // Stops a walk after 99 faces, because badly linked edges could lead it round a loop
            // that never returns to its start.
            if (taken == 99) {
                Developer(DEVELOPER_LEVEL_WARNING, "PairEdges: faces mislink at (%f,%f,%f)", at[0], at[1], at[2]);
                break;
            }
            int nextedge = 0, nextend = 0;
            dface_t* next = nullptr;
            vec_t angle = 0;
            vec3_t normal;
            const int r = AddFaceForVertexNormal(curedge, nextedge, curend, nextend, cur, next, angle, normal);
            if (r == -1) {
                Developer(DEVELOPER_LEVEL_WARNING, "PairEdges: face edges mislink at (%f,%f,%f)", at[0], at[1], at[2]);
                break;
            }
            // A face at a right angle to, or turned away from, either side face ends the walk, and
            // faces beyond it are not reached this way.
            if (DotProduct(normal, p0->normal) <= 1e-5f || DotProduct(normal, p1->normal) <= 1e-5f)
                break;
            // The threshold comes from the textures of the walk's first face and the current one,
            // but the angle is measured against the edge's averaged normal, not against the
            // neighbouring face.
            const vec_t t = PairThreshold(start, cur);
            if (t >= 0.99999f || DotProduct(e.edge_normal, normal) < std::max(t - 1e-5f, 1e-5f))
                break;
            const bool side = cur == e.side_face[0] || cur == e.side_face[1];
            // Faces properly arranged around a corner do not cover the side faces. One that does
            // would pull the normal the wrong way. The two side faces are exempt because they
            // would overlap themselves.
            if (!side && (TestFaceIntersect(t0, FaceNumber(cur)) || TestFaceIntersect(t1, FaceNumber(cur)))) {
                Developer(DEVELOPER_LEVEL_WARNING, "Overlapping faces around corner (%f,%f,%f)\n", at[0], at[1], at[2]);
                break;
            }
            // Weighting by corner angle keeps the result independent of how a surface is cut up: a
            // 90 degree corner split into two 45 degree ones in the same plane contributes the
            // same sum.
            for (int k = 0; k < 3; k++)
                sum[k] += (double)normal[k] * angle;
            total += angle;
            if (!side) {
                const int fn = FaceNumber(cur);
                // Both walks can meet the same face, so duplicates are left out here. The side
                // faces themselves are not listed.
                if (std::find(e.end_faces[end].begin(), e.end_faces[end].end(), fn) == e.end_faces[end].end())
                    e.end_faces[end].push_back(fn);
            }
            if (r == 1 || !next || next == start)
                break;
            cur = next;
            curedge = nextedge;
            curend = nextend;
        }
    }
    // With no usable angle, for instance when the walks broke off at their first face, the end
    // takes the normal of the whole edge.
    if (total >= 1e-5) {
        vec3_t n = {(vec_t)sum[0], (vec_t)sum[1], (vec_t)sum[2]};
        if (VectorNormalize(n) < 1e-5f)
            VectorClear(n);
        VectorCopy(n, e.end_normal[end]);
    } else {
        VectorCopy(e.edge_normal, e.end_normal[end]);
        Developer(DEVELOPER_LEVEL_WARNING, "PairEdges: no valid faces at (%f,%f,%f)", at[0], at[1], at[2]);
    }
}

// Rebuilds the whole table. The corner pass must wait until the first loop has finished, because a
// walk crosses other edges and relies on their side_face entries.
void PairEdges()
{
    g_edgeshare.clear();
    // Clearing before resizing gives fresh entries, so no faces or corner lists survive from an
    // earlier call.
    g_edgeshare.resize(g_numedges);
    for (int i = 0; i < g_numfaces; i++) {
        dface_t* f = &g_dfaces[i];
        if (g_texinfo[f->texinfo].flags & TEX_SPECIAL)
            continue;
        for (int k = 0; k < f->numedges; k++) {
            const int se = g_dsurfedges[f->firstedge + k];
            const int edgenum = se >= 0 ? se : -se;
            edgeinfo_t& e = g_edgeshare[edgenum];
            // The side is chosen by the direction in which the face runs along the edge. If two
            // faces run the same way, the later one replaces the earlier, and the edge is paired
            // again once both sides are set.
            e.side_face[se >= 0 ? 0 : 1] = f;
            if (e.side_face[0] && e.side_face[1])
                PairFaces(edgenum);
        }
    }
    for (int edgenum = 0; edgenum < g_numedges; edgenum++) {
        edgeinfo_t& e = g_edgeshare[edgenum];
        if (!e.smoothed)
            continue;
        const bspedge_t& edge = g_dedges[edgenum];
        if (edge.v[0] == edge.v[1]) {
            const float* p = g_dvertexes[edge.v[0]].point;
            const float* o = g_face_offset[FaceNumber(e.side_face[0])];
            Developer(DEVELOPER_LEVEL_WARNING, "PairEdges: invalid edge at (%f,%f,%f)", p[0] + o[0], p[1] + o[1],
                      p[2] + o[2]);
            VectorCopy(e.edge_normal, e.end_normal[0]);
            VectorCopy(e.edge_normal, e.end_normal[1]);
            continue;
        }
        const dplane_t* p0 = getPlaneFromFace(e.side_face[0]);
        const dplane_t* p1 = getPlaneFromFace(e.side_face[1]);
        intersecttest_t* t0 = CreateIntersectTest(p0, FaceNumber(e.side_face[0]));
        intersecttest_t* t1 = CreateIntersectTest(p1, FaceNumber(e.side_face[1]));
        CornerNormal(edgenum, 0, p0, p1, t0, t1);
        CornerNormal(edgenum, 1, p0, p1, t0, t1);
        FreeIntersectTest(t0);
        FreeIntersectTest(t1);
        // A coplanar pair stays flat only if both end normals agree with the edge normal. A
        // sloping neighbour at one corner bends that end, and GetPhongNormal must then interpolate
        // here too.
        if (e.flat)
            for (int end = 0; end < 2; end++)
                for (int k = 0; k < 3; k++)
                    if (std::fabs(e.end_normal[end][k] - e.edge_normal[k]) > 0.004f)
                        e.flat = false;
    }
}

// Writes one marker per smoothed edge for viewing. If the file can't be opened, this is logged and
// the function returns.
void WriteEdgeFile()
{
    char name[_MAX_PATH];
    safe_snprintf(name, sizeof name, "%s_edge.pts", g_Mapname);
    Log("Writing '%s' ...\n", name);
    FILE* f = fopen(name, "w");
    if (!f) {
        Log("Error.\n");
        return;
    }
    for (int edgenum = 0; edgenum < (int)g_edgeshare.size(); edgenum++) {
        const edgeinfo_t& e = g_edgeshare[edgenum];
        if (!e.smoothed)
            continue;
        const float* v0 = g_dvertexes[g_dedges[edgenum].v[0]].point;
        const float* v1 = g_dvertexes[g_dedges[edgenum].v[1]].point;
        const float* off = g_face_offset[FaceNumber(e.side_face[0])];
        vec3_t p;
        // The midpoint moved one unit along the averaged normal, which lifts the marker off the
        // surface, plus the offset of the first side's face.
        for (int k = 0; k < 3; k++)
            p[k] = (v0[k] + v1[k]) * 0.5f + e.edge_normal[k] + off[k];
        WritePointMarker(f, p);
    }
    fclose(f);
    Log("OK.\n");
}

// Smoothed edges that are flat would only give back the face normal, so they are no reason to
// interpolate.
static bool SmoothedNotFlat(int se)
{
    const edgeinfo_t& e = g_edgeshare[se >= 0 ? se : -se];
    return e.smoothed && !e.flat;
}

// The end normal of an edge at the vertex where it starts (winding order) or
// ends.
static const vec_t* EndNormalAt(int se, bool atstart)
{
    const edgeinfo_t& e = g_edgeshare[se >= 0 ? se : -se];
    // end_normal follows the stored order of the edge's vertices. A negative se runs from v[1] to
    // v[0], so its start is end 1.
    const int end = (se >= 0) == atstart ? 0 : 1;
    return e.end_normal[end];
}

// Splits the face into triangles of centroid, edge midpoint and corner, two per edge, and blends
// the three normals by the spot's position in its triangle. A spot that no triangle claims keeps
// the plain face normal.
void GetPhongNormal(int facenum, const vec_t* spot, vec_t* phongnormal)
{
    const dface_t* f = &g_dfaces[facenum];
    const dplane_t* p = getPlaneFromFace(f);
    vec3_t facenormal;
    VectorCopy(p->normal, facenormal);
    VectorCopy(facenormal, phongnormal);
    if (g_edgeshare.empty())
        return;
    const int n = f->numedges;
    for (int i = 0; i < n; i++) {
        const int se = g_dsurfedges[f->firstedge + i];
        // Adding n before the remainder keeps the index from going negative: for i = 0 and n = 4
        // it gives 3, the last edge.
        const int prev = g_dsurfedges[f->firstedge + (i + n - 1) % n];
        const int next = g_dsurfedges[f->firstedge + (i + 1) % n];
        // The neighbours count as well, because a smoothed edge next to this one bends the normal
        // at their shared corner.
        if (!SmoothedNotFlat(se) && !SmoothedNotFlat(prev) && !SmoothedNotFlat(next))
            continue;
        const edgeinfo_t& e = g_edgeshare[se >= 0 ? se : -se];
        int sv, ev;
        WindingEnds(se, sv, ev);
        vec3_t a, b, m, d;
        VectorAdd(g_dvertexes[sv].point, g_face_offset[facenum], a);
        VectorAdd(g_dvertexes[ev].point, g_face_offset[facenum], b);
        const float* c = g_face_centroids[facenum];
        for (int k = 0; k < 3; k++) {
            m[k] = (a[k] + b[k]) * 0.5f - c[k];
            d[k] = spot[k] - c[k];
        }
        const double mm = DotProduct(m, m);
        for (int j = 0; j < 2; j++) {
            vec3_t w;
            VectorSubtract(j == 0 ? a : b, c, w);
            const double ww = DotProduct(w, w), wm = DotProduct(w, m), dm = DotProduct(d, m), dw = DotProduct(d, w);
            // A degenerate triangle (the corner, the midpoint and the centroid
            // on one line, or a point-sized edge) has no weights.
            const double denom = ww * mm - wm * wm;
            // The comparisons are negated so that a NaN also skips the triangle.
            if (!(mm > 1e-10) || !(std::fabs(denom) > 1e-10 * std::max(1.0, ww * mm)))
                continue;
            // Solves d = W*w + Z*m. With w = (4,4), m = (4,0) and d = (2,1), the products are ww
            // 32, mm 16, wm 16, dm 8 and dw 12, so W = 64/256 = 0.25 and Z = 4/16 = 0.25, leaving
            // 0.5 for the centroid.
            const double W = (dw * mm - wm * dm) / denom;
            // The slight negative allowance keeps spots on the line between two triangles from
            // being missed by both through rounding.
            if (!(W >= -0.01))
                continue;
            const double Z = (dm - wm * W) / mm;
            if (!(Z >= -0.01))
                continue;
            const vec_t* mid = e.smoothed ? e.edge_normal : facenormal;
            const vec_t* corner = facenormal;
            // An unsmoothed edge borrows the corner normal of the smoothed neighbour that shares
            // the corner: the previous edge ends there, the next one starts there. Otherwise the
            // corner keeps the face normal.
            if (e.smoothed)
                corner = EndNormalAt(se, j == 0);
            else if (j == 0 && g_edgeshare[prev >= 0 ? prev : -prev].smoothed)
                corner = EndNormalAt(prev, false);
            else if (j == 1 && g_edgeshare[next >= 0 ? next : -next].smoothed)
                corner = EndNormalAt(next, true);
            vec3_t r;
            // There is no upper limit on W + Z. For a spot beyond the edge the face normal's
            // weight turns negative and the blend is extrapolated.
            for (int k = 0; k < 3; k++)
                r[k] = (vec_t)(facenormal[k] * (1 - W - Z) + corner[k] * W + mid[k] * Z);
            // If the blend cancels out or is not finite, the result is a zero vector, so callers
            // can't count on unit length.
            if (!(VectorNormalize(r) >= 1e-5f) || !std::isfinite(r[0] + r[1] + r[2]))
                VectorClear(r);
            VectorCopy(r, phongnormal);
            // Leaves only the loop over the two halves. If a later edge also claims the spot, its
            // result replaces this one.
            break;
        }
    }
}

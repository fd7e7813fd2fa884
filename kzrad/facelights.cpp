// Face lightmaps: where each lightmap sample of a face is lit (its square
// grown across smooth edges onto the neighbouring faces), the direct light
// of the samples on an oversampled grid, the direct light of the face's
// patches, and the four styles a face keeps.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"
#include "visrle.h"
#include "winding.h"

// Entry k of a face's samples is an array made with new[] in BuildFacelights and owned by this
// table. It is null where the face's style k is 255. Both a rebuild of the same face and
// FreeFacelights delete it.
facesamples_t facelight[MAX_MAP_FACES];
// One past the highest face lit since the last FreeFacelights: the records
// beyond it were never touched, and freeing stops there so a small level
// does not bring the whole table into memory.
static std::atomic<int> s_facelight_top{0};

namespace {

// Light dropped while face f was built, merged into the run's maximum in
// face order once every face is done.
discardedlight_t s_face_discards[MAX_MAP_FACES];
// Each face's too-many-styles events (null: none), printed in face order
// after the run.
std::vector<stylewarning_t>* s_face_stylewarnings[MAX_MAP_FACES];

// Every vertex of a face, model offset added, on one log line.
void PrintFacePolygon(int facenum)
{
    const dface_t& f = g_dfaces[facenum];
    const float* o = g_face_offset[facenum];
    for (int e = 0; e < f.numedges; e++) {
        const int se = g_dsurfedges[f.firstedge + e];
        // The sign of a surfedge gives the direction in which the face walks the edge. A
        // non-negative entry starts at v[0]; a negative one is negated to get the edge index and
        // starts at v[1]. Taking the start vertex of each edge lists every corner once.
        const float* p = g_dvertexes[se >= 0 ? g_dedges[se].v[0] : g_dedges[-se].v[1]].point;
        Log("(%4.3f %4.3f %4.3f) ", (double)(p[0] + o[0]), (double)(p[1] + o[1]), (double)(p[2] + o[2]));
    }
    Log("\n");
}

[[noreturn]] void MalformedFace(int facenum)
{
    // The lock covers both log calls so that lines from other threads can't land between the
    // heading and the polygon. It is released before the run is ended.
    ThreadLock();
    Log("Malformed face (%d) normal @ \n", facenum);
    PrintFacePolygon(facenum);
    ThreadUnlock();
    kzassume(false, assume_MALFORMED_TEXTURE_FACE);
    Error("Malformed face (%d)", facenum);  // not reached: the assume ends the run
}

// ---------------------------------------------------------------------------
// Sample placement: fragments of the sample square on the face and, across
// smooth edges, on its neighbours.

constexpr int MAX_SAMPLE_FRAGS = 100;

// An edge through which a fragment may grow onto the next face.
struct growedge_t {
    int edgenum;
    // 0 when the fragment's face walks the edge forwards, 1 when its surfedge is negative. It
    // indexes side_face and tex_to_other of the shared edge, and 1 - side is the neighbour's
    // entry.
    int side;
    int nextface;
    // Set once the edge has been tried, whether or not a fragment came of it, or once the face
    // behind it already has a fragment. GrowSampleFrags ends when no unused edge is left.
    bool used;
    // Holds only while every crossing from the origin fragment up to and including this one keeps
    // the texture scale within 0.005 of 1.
    bool seamless;
    // Signed, unlike distance: the component along the cross product of the edge direction and the
    // fragment's normal.
    vec_t offset;    // of the clipped edge from the sample point, across the edge
    vec_t angle;     // bending from the origin fragment, radians
    vec_t distance;  // of the clipped edge from the sample point
    vec_t ratio;     // texture scale across the edge
    // toother takes this face's texture space to the neighbour's, back the reverse. Both are
    // needed because a new fragment extends the origin-to-own and the own-to-origin chains
    // separately instead of inverting one of them.
    matrix_t toother, back;
};

// One fragment of the sample square, on one face. "Origin" coordinates are
// the texture space of the face being lit, "own" those of the fragment's
// face.
struct samplefrag_t {
    int facenum;
    bool seamless;
    vec_t angle;
    matrix_t coordtrans;     // origin -> own
    matrix_t invcoordtrans;  // own -> origin
    // The sample point in both spaces. origin_point is the same for every fragment of a sample;
    // own_point is where that point falls once the neighbour's texture space is unfolded next to
    // the lit face, so it can lie outside the fragment's polygon.
    vec3_t origin_point, own_point;
    // The sides of the square as planes facing inwards: a point is inside when its dot product
    // with the normal is at least dist. rect is passed unchanged from parent to child, own_rect is
    // worked out anew for each face.
    dplane_t rect[4], own_rect[4];
    Winding winding, own_winding;
    vec3_t normal, own_normal;  // of the two polygons
    std::vector<growedge_t> edges;
};

vec_t Length2D(const vec_t* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1]);
}

// The fragment's polygons (the face cut to the square) and its grow edges;
// false when either polygon is empty.
// A face's polygon in its own texture space (third coordinate 0), with its
// world-to-texture matrix. Kept per thread for the faces met while one
// face is built (its samples reach the same few neighbours again and again).
struct facetex_t {
    int facenum;
    matrix_t worldtotex, textoworld;
    bool invertible;
    Winding polygon;
    vec_t sign;  // of the matrix: the polygon's normal is (0, 0, sign)
};
struct facetexcache_t {
    // 0 matches no lightinfo at the start, because the first serial InitLightinfo gives out is 1.
    unsigned owner = 0;  // the lightinfo the entries were made for
    std::vector<facetex_t> faces;
};
thread_local facetexcache_t t_facetex;
// Atomic because faces are built on several threads at once, and each lightinfo needs a number
// that differs from the last one its thread worked with.
std::atomic<unsigned> s_lightinfo_serial{0};

// Looks the face up in this thread's list and builds the entry on a miss. The reference points
// into a vector that a later miss may reallocate, so don't hold it across another FaceTex call.
// SetSampleFromST empties the list when a new lightinfo comes in.
const facetex_t& FaceTex(int facenum)
{
    for (const facetex_t& ft : t_facetex.faces)
        if (ft.facenum == facenum)
            return ft;
    facetex_t ft;
    ft.facenum = facenum;
    TranslateWorldToTex(facenum, ft.worldtotex);
    ft.invertible = InvertMatrix(ft.worldtotex, ft.textoworld);
    Winding face(g_dfaces[facenum], (vec_t)0.04);
    ft.polygon = Winding(face.m_NumPoints);
    for (uint32_t k = 0; k < face.m_NumPoints; k++) {
        ApplyMatrix(ft.worldtotex, face.m_Points[k], ft.polygon.m_Points[k]);
        // The clips that follow work in two dimensions, with planes whose normals have no third
        // component, so the height is dropped here.
        ft.polygon.m_Points[k][2] = 0;
    }
    ft.polygon.RemoveColinearPoints((vec_t)0.04);
    // A matrix that mirrors turns the order of the polygon's points around, and the normal has to
    // turn with it, since edge directions are crossed with it later.
    ft.sign = CalcMatrixSign(ft.worldtotex) < 0 ? -1 : 1;
    t_facetex.faces.push_back(std::move(ft));
    return t_facetex.faces.back();
}

// Cuts the whole face to the square in the face's own texture space, then carries the result back
// to origin coordinates, where fragments of different faces can be compared. The caller must have
// set facenum, both matrices, both points and both rects, plus angle and seamless, which the grow
// edges inherit.
bool ChopFrag(samplefrag_t& fr)
{
    const dface_t& f = g_dfaces[fr.facenum];
    const facetex_t& ft = FaceTex(fr.facenum);
    const matrix_t& worldtotex = ft.worldtotex;
    fr.own_winding = ft.polygon;
    VectorClear(fr.own_normal);
    fr.own_normal[2] = ft.sign;
    // Each clip keeps the part in front of the plane, which is the inside of the square. The loop
    // stops as soon as nothing is left.
    for (int k = 0; k < 4 && fr.own_winding.m_NumPoints > 0; k++)
        fr.own_winding.Clip(fr.own_rect[k], false, (vec_t)0.04);

    fr.winding = Winding(fr.own_winding.m_NumPoints);
    for (uint32_t k = 0; k < fr.own_winding.m_NumPoints; k++) {
        ApplyMatrix(fr.invcoordtrans, fr.own_winding.m_Points[k], fr.winding.m_Points[k]);
        fr.winding.m_Points[k][2] = 0;
    }
    fr.winding.RemoveColinearPoints((vec_t)0.04);
    VectorCopy(fr.own_normal, fr.normal);
    // A mirroring transform reverses the point order between the two spaces, so the origin-side
    // normal is negated to keep matching its polygon.
    if (CalcMatrixSign(fr.invcoordtrans) < 0)
        VectorScale(fr.normal, -1, fr.normal);
    if (fr.own_winding.m_NumPoints == 0 || fr.winding.m_NumPoints == 0)
        return false;

    fr.edges.clear();
    // Without shared-edge data there is nothing to grow across. The fragment itself is still good,
    // so this counts as success with no grow edges.
    if (g_edgeshare.empty())
        return true;
    for (int i = 0; i < f.numedges; i++) {
        const int se = g_dsurfedges[f.firstedge + i];
        const int e = se >= 0 ? se : -se;
        const int side = se < 0 ? 1 : 0;
        const edgeinfo_t& es = g_edgeshare[(size_t)e];
        if (!es.smoothed)
            continue;
        // The edge record must name this very face on the side its surfedge sign implies.
        // Otherwise the two tex_to_other matrices would be taken the wrong way round.
        if (es.side_face[side] != &f)
            Error("internal error 1 in GrowSingleSampleFrag");
        const int nextface = (int)(es.side_face[1 - side] - g_dfaces);
        if (nextface == fr.facenum)
            continue;
        const int vstart = g_dedges[e].v[side], vend = g_dedges[e].v[1 - side];
        vec3_t tex[2], p[2];
        // The whole edge goes from world to the face's texture space and then to origin
        // coordinates, because the square's planes in rect and the sample point used below are in
        // origin coordinates.
        ApplyMatrix(worldtotex, g_dvertexes[vstart].point, tex[0]);
        ApplyMatrix(worldtotex, g_dvertexes[vend].point, tex[1]);
        for (int k = 0; k < 2; k++) {
            tex[k][2] = 0;
            ApplyMatrix(fr.invcoordtrans, tex[k], p[k]);
            p[k][2] = 0;
        }
        vec3_t delta;
        VectorSubtract(p[1], p[0], delta);
        const vec_t len = VectorLength(delta);
        if (len < 1e-5f || len <= 0.04f)
            continue;
        // The part of the edge inside the square.
        vec_t frac0 = 0, frac1 = 1;
        bool removed = false;
        for (int k = 0; k < 4 && !removed; k++) {
            // a and b are the signed distances of the edge's ends from one side of the square,
            // positive inside. With a = -8 and b = 24 the edge enters at -8 / -32 = 0.25 of its
            // length, so frac0 rises to 0.25; with the ends swapped, frac1 drops to 0.75. The
            // first test removes edges with both ends outside or on the border, so a - b can't be
            // zero in the divisions.
            const vec_t a = DotProduct(fr.rect[k].normal, p[0]) - fr.rect[k].dist;
            const vec_t b = DotProduct(fr.rect[k].normal, p[1]) - fr.rect[k].dist;
            if (a <= 0.04f && b <= 0.04f) {
                removed = true;
            } else if (a < 0) {
                frac0 = std::max(frac0, a / (a - b));
            } else if (b < 0) {
                frac1 = std::min(frac1, a / (a - b));
            }
        }
        // A stretch no longer than the 0.04 epsilon counts as the edge merely touching the square.
        if (removed || (frac1 - frac0) * len <= 0.04f)
            continue;
        growedge_t ge = {};
        ge.edgenum = e;
        ge.side = side;
        ge.nextface = nextface;
        vec3_t dir, start, nearest;
        VectorScale(delta, 1 / len, dir);
        VectorMA(p[0], frac0 * len, dir, start);
        vec3_t tostart;
        VectorSubtract(fr.origin_point, start, tostart);
        // Projects the sample point onto the edge and clamps it to the clipped part, so nearest is
        // the closest point still inside the square and not just on the edge's infinite line.
        const vec_t along = std::clamp(DotProduct(tostart, dir), (vec_t)0, (frac1 - frac0) * len);
        VectorMA(start, along, dir, nearest);
        vec3_t away, across;
        VectorSubtract(nearest, fr.origin_point, away);
        ge.distance = VectorLength(away);
        CrossProduct(dir, fr.normal, across);
        if (VectorNormalize(across) < 1e-5f)
            VectorClear(across);
        ge.offset = DotProduct(away, across);
        // Bending adds up along the chain: a parent at 0.5 radians crossing an edge with a
        // normal_cos of 0.5 gives 0.5 + 1.047 = 1.547. The clamp keeps a cosine rounded slightly
        // past 1 from making acos return NaN.
        ge.angle = fr.angle + (vec_t)std::acos(std::clamp(es.normal_cos, (vec_t)-1, (vec_t)1));
        ge.toother = es.tex_to_other[side];
        ge.back = es.tex_to_other[1 - side];
        ge.ratio = Length2D(ge.toother.v[0]);
        // A neighbour whose texture scale collapses or explodes across the edge can't hold a
        // usable square, so the edge is left out. The first test also shields the division from a
        // zero ratio.
        if (ge.ratio <= 1e-5f || 1 / ge.ratio <= 1e-5f) {
            const vec_t* v = g_dvertexes[vstart].point;
            Developer(DEVELOPER_LEVEL_SPAM, "TranslateTexToTex failed on face %d and %d @(%f,%f,%f)", fr.facenum,
                      nextface, (double)v[0], (double)v[1], (double)v[2]);
            continue;
        }
        // Passed down from the parent: after one crossing with a ratio of 1.01, every fragment
        // grown beyond it is not seamless, even if the later ratios are exactly 1.
        ge.seamless = fr.seamless && std::fabs(ge.ratio - 1) < 0.005f;
        fr.edges.push_back(ge);
    }
    return true;
}

// True when grow edge a is the better choice over b.
bool BetterGrowEdge(const growedge_t& a, const growedge_t& b)
{
    // The tests run from strongest to weakest: total bending below pi, seamless, nearer, larger
    // offset, lower edge number. Distances and offsets within 0.04 count as equal and fall
    // through. The edge number settles what is left, so the choice does not hang on rounding
    // noise.
    const bool aflat = a.angle < 3.141602653589793, bflat = b.angle < 3.141602653589793;
    if (aflat != bflat)
        return aflat;
    if (a.seamless != b.seamless)
        return a.seamless;
    if (std::fabs(a.distance - b.distance) > 0.04f)
        return a.distance < b.distance;
    if (std::fabs(a.offset - b.offset) > 0.04f)
        return a.offset > b.offset;
    return a.edgenum < b.edgenum;
}

// Whether the new fragment's polygon overlaps any earlier fragment's (all
// in origin coordinates).
bool FragOverlaps(const samplefrag_t& nf, const std::vector<samplefrag_t>& frags)
{
    // Turns the sides of the new polygon into planes and clips a copy of each earlier polygon by
    // all of them. Whatever survives every clip lies inside the new polygon, which means the two
    // overlap.
    std::vector<dplane_t> planes;
    const Winding& w = nf.winding;
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        const vec_t* a = w.m_Points[k];
        const vec_t* b = w.m_Points[(k + 1) % w.m_NumPoints];
        vec3_t d, n;
        VectorSubtract(b, a, d);
        if (VectorLength(d) < 1e-5f)
            continue;
        CrossProduct(d, nf.normal, n);
        if (VectorNormalize(n) < 1e-5f)
            continue;
        dplane_t p = {};
        VectorCopy(n, p.normal);
        p.dist = DotProduct(n, a);
        planes.push_back(p);
    }
    // A polygon without one usable side has no area to add. Reporting an overlap makes the caller
    // drop it.
    if (planes.empty())
        return true;
    for (const samplefrag_t& other : frags) {
        Winding clipped(other.winding);
        for (const dplane_t& p : planes)
            if (clipped.m_NumPoints == 0 || !clipped.Clip(p, false, (vec_t)0.16))
                break;
        if (clipped.m_NumPoints > 0)
            return true;
    }
    return false;
}

// The fragments of a sample square, in creation order (the newest last).
void GrowSampleFrags(int facenum, vec_t s, vec_t t, const vec_t square[2][2], std::vector<samplefrag_t>& frags)
{
    // Best-first growth: start with the face itself, then again and again cross the best unused
    // edge of any fragment, place the neighbour's piece and keep it if it has area and overlaps
    // nothing. Because the order decides which of two competing faces gets a spot, a change in
    // BetterGrowEdge changes the lighting at smooth edges. frags ends up empty when the face does
    // not reach the square.
    frags.clear();
    samplefrag_t origin;
    origin.facenum = facenum;
    origin.seamless = true;
    origin.angle = 0;
    memset(&origin.coordtrans, 0, sizeof origin.coordtrans);
    // Origin and own space are the same for the first fragment, so both of its matrices are the
    // identity.
    for (int k = 0; k < 3; k++)
        origin.coordtrans.v[k][k] = 1;
    origin.invcoordtrans = origin.coordtrans;
    origin.origin_point[0] = origin.own_point[0] = s;
    origin.origin_point[1] = origin.own_point[1] = t;
    origin.origin_point[2] = origin.own_point[2] = 0;
    const vec_t normals[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    // Upper limits are stored negated to fit the inward normals. For s from 16 to 48 the planes
    // read s >= 16 and -s >= -48.
    const vec_t dists[4] = {square[0][0], -square[0][1], square[1][0], -square[1][1]};
    for (int k = 0; k < 4; k++) {
        origin.rect[k] = dplane_t{};
        origin.rect[k].normal[0] = normals[k][0];
        origin.rect[k].normal[1] = normals[k][1];
        origin.rect[k].dist = dists[k];
        origin.own_rect[k] = origin.rect[k];
    }
    // If the face itself has no part in the square, no neighbour is tried either, and
    // SetSampleFromST falls back to the projected point.
    if (!ChopFrag(origin))
        return;
    for (growedge_t& ge : origin.edges)
        if (ge.nextface == facenum)
            ge.used = true;
    frags.push_back(std::move(origin));

    while ((int)frags.size() < MAX_SAMPLE_FRAGS) {
        // The best unused grow edge, fragments newest first.
        int bestfrag = -1, bestedge = -1;
        for (int i = (int)frags.size() - 1; i >= 0; i--)
            for (int k = 0; k < (int)frags[(size_t)i].edges.size(); k++) {
                const growedge_t& ge = frags[(size_t)i].edges[(size_t)k];
                if (ge.used)
                    continue;
                if (bestfrag < 0 || BetterGrowEdge(ge, frags[(size_t)bestfrag].edges[(size_t)bestedge])) {
                    bestfrag = i;
                    bestedge = k;
                }
            }
        if (bestfrag < 0)
            break;
        growedge_t& chosen = frags[(size_t)bestfrag].edges[(size_t)bestedge];
        // Marked before the attempt, so an edge whose fragment is refused below is not picked
        // again. This is what lets the loop end.
        chosen.used = true;
        const growedge_t ge = chosen;
        // This reference stays valid because frags does not grow until the last statement of the
        // pass.
        const samplefrag_t& parent = frags[(size_t)bestfrag];

        samplefrag_t nf;
        nf.facenum = ge.nextface;
        nf.seamless = ge.seamless;
        nf.angle = ge.angle;
        // The right-hand matrix applies first: origin to parent, then parent to the new face. The
        // inverse chain runs the other way, new face to parent, then parent to origin. Swapping
        // the factors in either one breaks every fragment more than one edge away.
        MultiplyMatrix(ge.toother, parent.coordtrans, nf.coordtrans);
        MultiplyMatrix(parent.invcoordtrans, ge.back, nf.invcoordtrans);
        VectorCopy(parent.origin_point, nf.origin_point);
        ApplyMatrix(nf.coordtrans, nf.origin_point, nf.own_point);
        bool ok = true;
        for (int k = 0; k < 4 && ok; k++) {
            nf.rect[k] = parent.rect[k];
            nf.own_rect[k] = dplane_t{};
            vec_t dist;
            // A plane moves from origin to own space through the own-to-origin matrix: replacing
            // each origin point in the plane equation by its own-space expression gives the new
            // normal and distance.
            ApplyMatrixOnPlane(nf.invcoordtrans, nf.rect[k].normal, nf.rect[k].dist, nf.own_rect[k].normal, dist);
            const vec_t len = VectorLength(nf.own_rect[k].normal);
            // Written as a negated comparison so that a NaN length is refused along with one near
            // zero.
            if (!(len >= 1e-5f)) {
                Developer(DEVELOPER_LEVEL_MEGASPAM, "couldn't translate sample boundaries on face %d", nf.facenum);
                ok = false;
                break;
            }
            // Normal and distance are scaled together, or the epsilons of the clips would mean
            // different lengths on each face. If the neighbour's texture coordinates run twice as
            // large, s >= 16 arrives as normal 0.5 and distance 16, and becomes normal 1 and
            // distance 32.
            VectorScale(nf.own_rect[k].normal, 1 / len, nf.own_rect[k].normal);
            nf.own_rect[k].dist = dist / len;
        }
        if (!ok || !ChopFrag(nf) || FragOverlaps(nf, frags))
            continue;
        // Each face may hold one fragment per sample. The new fragment's edges towards faces
        // already present are closed here, and the loop after it closes the older fragments' edges
        // towards the new face.
        for (growedge_t& e : nf.edges)
            for (const samplefrag_t& other : frags)
                if (e.nextface == other.facenum)
                    e.used = true;
        for (samplefrag_t& other : frags)
            for (growedge_t& e : other.edges)
                if (e.nextface == nf.facenum)
                    e.used = true;
        frags.push_back(std::move(nf));
    }
}

// Kept per thread so that the storage is reused from sample to sample. GrowSampleFrags clears it
// first, so nothing carries over.
thread_local std::vector<samplefrag_t> t_frags;

}  // namespace

// Sets the serial, the face's plane and the mapping from texture coordinates back to the face. The
// extents, grid sizes, translucency and sample arrays are left for BuildFacelights to fill in
// before CalcLightmap runs.
void InitLightinfo(lightinfo_t& l, int facenum)
{
    const dface_t& f = g_dfaces[facenum];
    l.serial = ++s_lightinfo_serial;
    l.facenum = facenum;
    l.miptex = g_texinfo[f.texinfo].miptex;
    const dplane_t* p = getPlaneFromFace(&f);
    VectorCopy(p->normal, l.facenormal);
    l.facedist = p->dist;
    const bsptexinfo_t& tx = g_texinfo[f.texinfo];
    vec3_t axis[2], texnormal;
    for (int i = 0; i < 2; i++)
        for (int c = 0; c < 3; c++)
            axis[i][c] = tx.vecs[i][c];
    CrossProduct(axis[1], axis[0], texnormal);
    if (VectorNormalize(texnormal) < 1e-5f)
        VectorClear(texnormal);
    vec_t distscale = DotProduct(texnormal, l.facenormal);
    // Zero means the direction in which the texture is projected lies within the face's plane, so
    // a texture coordinate doesn't pick out a point on the face. MalformedFace does not return,
    // which also keeps the division further down from a zero divisor.
    if (distscale == 0)
        MalformedFace(facenum);
    if (distscale < 0) {
        VectorScale(texnormal, -1, texnormal);
        distscale = -distscale;
    }
    for (int i = 0; i < 2; i++) {
        vec3_t cross;
        // cross lies in the face and is at right angles to the other texture axis. Scaled so that
        // its dot product with axis i is 1, a step of textoworld[i] changes coordinate i by
        // exactly 1 and leaves the other alone.
        CrossProduct(axis[1 - i], l.facenormal, cross);
        const vec_t d = DotProduct(axis[i], cross);
        VectorScale(cross, d != 0 ? 1 / d : 0, l.textoworld[i]);
    }
    for (int c = 0; c < 3; c++)
        l.texorigin[c] = -tx.vecs[0][3] * l.textoworld[0][c] - tx.vecs[1][3] * l.textoworld[1][c];
    // Slides the point with s = t = 0 onto the face's plane. texnormal is perpendicular to both
    // texture axes, so the slide changes neither coordinate. With the point at 10 along the face
    // normal, facedist 4 and distscale 0.5, move is -12, and 10 - 12 * 0.5 = 4.
    const vec_t move = -(DotProduct(l.facenormal, l.texorigin) - l.facedist) / distscale;
    VectorMA(l.texorigin, move, texnormal, l.texorigin);
}

// Returns 3 when a fragment offered a position and 0 when it had to fall back; FillInvalidSamples
// uses these values as its status codes. All outputs are set in both cases. surface can be a
// neighbour of the lit face, so callers must take the normal, plane and offset from surface and
// not from l.
int SetSampleFromST(vec_t* point, vec_t* position, int* surface, bool* nudged, const lightinfo_t* l, vec_t s,
                    vec_t t, const vec_t square[2][2])
{
    const int facenum = l->facenum;
    // Must come before any FaceTex call for this lightinfo. It bounds the cache to the faces met
    // around one lit face, which keeps the linear search short.
    if (t_facetex.owner != l->serial) {
        t_facetex.owner = l->serial;
        t_facetex.faces.clear();
    }
    std::vector<samplefrag_t>& frags = t_frags;
    GrowSampleFrags(facenum, s, t, square, frags);

    // The nearest position of the fragments, newest first.
    const samplefrag_t* best = nullptr;
    vec3_t bestpos = {0, 0, 0};
    vec_t best_s = 0, best_t = 0, bestdist = 0;
    bool bestnudged = true;
    for (int i = (int)frags.size() - 1; i >= 0; i--) {
        const samplefrag_t& fr = frags[(size_t)i];
        vec3_t pos;
        vec_t ps, pt, dist;
        bool nud;
        // Searched in the fragment's own space, with the sample point unfolded onto that face.
        if (!FindNearestPosition(fr.facenum, &fr.own_winding, fr.own_point[0], fr.own_point[1], pos, &ps, &pt, &dist,
                                 &nud))
            continue;
        bool take = !best;
        if (!take) {
            // A position that needed no nudging beats a nudged one at any distance. Among equals
            // the nearer wins if it is more than 0.08 closer, then the seamless one, then the
            // lower face number. Distances of 1.00 and 1.05 count as equal, so there seamless
            // decides.
            if (bestnudged && !nud)
                take = true;
            else if (bestnudged == nud) {
                if (std::fabs(dist - bestdist) > 0.08f)
                    take = dist < bestdist;
                else if (fr.seamless != best->seamless)
                    take = fr.seamless;
                else
                    take = fr.facenum < best->facenum;
            }
        }
        if (take) {
            // Points into frags, which stays unchanged until the function returns.
            best = &fr;
            VectorCopy(pos, bestpos);
            best_s = ps;
            best_t = pt;
            bestdist = dist;
            bestnudged = nud;
        }
    }
    if (best) {
        const facetex_t& ft = FaceTex(best->facenum);
        if (!ft.invertible)
            MalformedFace(best->facenum);
        // The chosen texture position is turned back into a world point on the face it belongs to,
        // and that face's model offset is added, since the cached matrices work without it.
        const vec3_t st = {best_s, best_t, 0};
        ApplyMatrix(ft.textoworld, st, point);
        VectorAdd(point, g_face_offset[best->facenum], point);
        VectorCopy(bestpos, position);
        *surface = best->facenum;
        *nudged = bestnudged;
        return 3;
    }
    // No position: the projected point, lit half a unit in front.
    for (int c = 0; c < 3; c++)
        point[c] = l->texorigin[c] + s * l->textoworld[0][c] + t * l->textoworld[1][c] + g_face_offset[facenum][c];
    VectorMA(point, 0.5f, l->facenormal, position);
    *surface = facenum;
    *nudged = true;
    return 0;
}

namespace {

// ---------------------------------------------------------------------------
// The fine grid.

typedef std::array<vec_t, 3> colour_t;

// Per-thread buffers, reused face to face: the fine light keeps one plane
// per style slot in use, never one per possible style.
struct finescratch_t {
    // Bit 1 marks a fine sample that was nudged or borrowed its place, and 3 one with no place at
    // all. BlendFineGrid adds bit 4, behind a wall, in its own copy, because that depends on the
    // centre it looks from.
    std::vector<int> wallflags;
    std::vector<colour_t> normals;
    std::vector<std::vector<colour_t>> planes;  // [slot][fine sample]
    // Planes past this count may still hold an earlier face's light and must not be read.
    int numplanes = 0;                          // planes of the current face
    std::vector<uint8_t> pvs, backpvs;
    vec3_t gather[ALLSTYLES];
    vec3_t back[ALLSTYLES];
};
thread_local finescratch_t t_scratch;

int CountSlots(const uint8_t* slotstyles)
{
    // Styles are packed from the front and 255 ends the list, unless all ALLSTYLES entries are
    // taken.
    int n = 0;
    while (n < ALLSTYLES && slotstyles[n] != 255)
        n++;
    return n;
}

// Planes for the slots in use, zeroed, one entry per fine sample.
void GrowPlanes(finescratch_t& sc, int used, size_t fine)
{
    if ((int)sc.planes.size() < used)
        sc.planes.resize((size_t)used);
    // Touches only planes that are new to this face. A style first met at fine sample 50 thus gets
    // a plane that already reads zero for samples 0 to 49, and calls that add no slot cost next to
    // nothing.
    for (int k = sc.numplanes; k < used; k++)
        sc.planes[(size_t)k].assign(fine, colour_t{0, 0, 0});
    sc.numplanes = std::max(sc.numplanes, used);
}

// The visibility row of a leaf (all ones without visibility data, all
// zeros for a leaf without a row); decoded again only when the offset
// differs from the previous one.
void LeafRow(const bspleaf_t* leaf, std::vector<uint8_t>& row, int& lastofs)
{
    // One bit per leaf, rounded up, plus a spare byte: 100 leaves need 13 bytes, so the row has
    // 14, and 13 is the size given to DecompressVis.
    const size_t bytes = ((size_t)std::max(g_dmodels[0].visleafs, 0) + 7) / 8 + 1;
    if (row.size() != bytes) {
        row.assign(bytes, 0);
        // -2 stands for nothing decoded yet and -3 for the row of all ones. Callers start with -2
        // because the buffer is shared by several loops and may hold a row they know nothing
        // about.
        lastofs = -2;
    }
    if (!g_visdatasize) {
        if (lastofs != -3)
            std::fill(row.begin(), row.end(), 0xff);
        lastofs = -3;
        return;
    }
    const int ofs = leaf->visofs;
    if (ofs == lastofs)
        return;
    lastofs = ofs;
    if (ofs < 0)
        std::fill(row.begin(), row.end(), 0);
    else
        DecompressVis(g_dvisdata + ofs, row.data(), (unsigned)(bytes - 1));
}

void PointRow(const vec_t* pos, std::vector<uint8_t>& row, int& lastofs)
{
    // Passing null is fine here: without visibility data LeafRow returns before it looks at the
    // leaf.
    LeafRow(g_visdatasize ? PointInLeaf(pos) : nullptr, row, lastofs);
}

// Walks the fine grid, finds a place and a normal for each fine sample, gathers its light and
// stores it per style slot. GatherSampleLight may append styles to slotstyles on the way, so the
// slot count is read again after gathering. Needs the coarse samples already filled in, since a
// fine sample without a place borrows theirs.
void CalcLightmap(lightinfo_t& l, uint8_t* slotstyles, finescratch_t& sc)
{
    const size_t fine = (size_t)l.width * (size_t)l.height;
    sc.wallflags.assign(fine, 0);
    sc.normals.assign(fine, colour_t{0, 0, 0});
    sc.numplanes = 0;
    // Slot 0 is in use from the start, so planes[0] exists even if the very first fine sample
    // takes the early exit below.
    GrowPlanes(sc, CountSlots(slotstyles), fine);
    // The gathers add into the slots in use; the entries past them stay
    // zero (slots are only ever appended), so only those in use are
    // cleared from one fine sample to the next.
    memset(sc.gather, 0, sizeof sc.gather);
    memset(sc.back, 0, sizeof sc.back);
    int lastofs = -2, lastbackofs = -2;
    // Half the blending window, measured in coarse samples. With factor 3 and border 1 it is 1.5 /
    // 3 = 0.5.
    const vec_t Q = (l.border + (vec_t)0.5) / l.factor;
    for (size_t i = 0; i < fine; i++) {
        const int x = (int)(i % (size_t)l.width), y = (int)(i / (size_t)l.width);
        // Position in coarse samples, counted from the first one; the border makes it start below
        // zero. The square spans the squares of the coarse samples within Q. With Q = 0.5 and
        // texmins 0, sp = 1/3 gives -16 to 16, the square of sample 0, and sp = 2/3 gives 0 to 32,
        // that of sample 1.
        const vec_t sp = (vec_t)(x - l.border) / l.factor, tp = (vec_t)(y - l.border) / l.factor;
        const vec_t square[2][2] = {
            {16 * std::ceil(sp - Q) + 16 * l.texmins[0] - 16, 16 * std::floor(sp + Q) + 16 * l.texmins[0] + 16},
            {16 * std::ceil(tp - Q) + 16 * l.texmins[1] - 16, 16 * std::floor(tp + Q) + 16 * l.texmins[1] + 16}};
        vec3_t point, position;
        int surface;
        bool nudged;
        const int found = SetSampleFromST(point, position, &surface, &nudged, &l, 16 * l.texmins[0] + 16 * sp,
                                          16 * l.texmins[1] + 16 * tp, square);
        if (!found) {
            // Rounds to the nearest coarse sample. The clamp is needed because fine samples in the
            // border lie outside the coarse grid.
            const int col = std::clamp((int)std::floor(sp + (vec_t)0.5), 0, l.texsize[0]);
            const int row = std::clamp((int)std::floor(tp + (vec_t)0.5), 0, l.texsize[1]);
            const size_t k = (size_t)(col + (l.texsize[0] + 1) * row);
            if (l.invalid[k]) {
                sc.wallflags[i] = 3;
                if (g_rad.drawnudge)
                    sc.planes[0][i] = {200, 0, 0};
                // Light and normal both stay zero. The zero normal makes the blend skip this
                // sample even when the wall mask is off.
                continue;
            }
            VectorCopy(l.positions[k].data(), position);
            VectorCopy(l.points[k].data(), point);
            surface = l.surfaces[k];
        }
        if (nudged)
            sc.wallflags[i] |= 1;
        vec3_t normal;
        GetPhongNormal(surface, point, normal);
        VectorCopy(normal, sc.normals[i].data());

        PointRow(position, sc.pvs, lastofs);
        memset(sc.gather, 0, sizeof(vec3_t) * (size_t)sc.numplanes);
        GatherSampleLight(position, sc.pvs.data(), normal, sc.gather, slotstyles, 0, l.miptex, surface);
        if (l.translucent) {
            // The light behind the face, through its thickness.
            dplane_t plane = *getPlaneFromFaceNumber((unsigned)surface);
            // The face's plane and polygon are stored without the model offset while the position
            // includes it, so both are moved to where the model stands.
            plane.dist += DotProduct(g_face_offset[surface], plane.normal);
            Winding w(g_dfaces[surface], (vec_t)0.04);
            for (uint32_t p = 0; p < w.m_NumPoints; p++)
                VectorAdd(w.m_Points[p], g_face_offset[surface], w.m_Points[p]);
            vec3_t backpos, backnormal;
            VectorCopy(position, backpos);
            // The point has to be at least 0.2 inside the polygon before it is pushed through the
            // face; a point at the rim could come out beside the solid instead of behind it.
            if (!point_in_winding_noedge(w, plane, backpos, (vec_t)0.2))
                snap_to_winding_noedge(w, plane, backpos, (vec_t)0.2, (vec_t)0.8);
            VectorMA(backpos, -(g_rad.translucentdepth + 1), plane.normal, backpos);
            VectorScale(normal, -1, backnormal);
            PointRow(backpos, sc.backpvs, lastbackofs);
            memset(sc.back, 0, sizeof(vec3_t) * (size_t)sc.numplanes);
            GatherSampleLight(backpos, sc.backpvs.data(), backnormal, sc.back, slotstyles, 0, l.miptex, surface);
            // Counted again, since the gather behind the face may have added styles. Each channel
            // is a mix: with a translucent colour of 0.25, 80 in front and 40 behind give 0.75 *
            // 80 + 0.25 * 40 = 70.
            const int used = CountSlots(slotstyles);
            for (int k = 0; k < used; k++)
                for (int c = 0; c < 3; c++)
                    sc.gather[k][c] = (1 - l.translucent_colour[c]) * sc.gather[k][c] +
                                      l.translucent_colour[c] * sc.back[k][c];
        }
        // Also raises numplanes, so slots added by this sample are among those cleared before the
        // next one.
        GrowPlanes(sc, CountSlots(slotstyles), fine);
        for (int k = 0; k < sc.numplanes; k++) {
            colour_t& out = sc.planes[(size_t)k][i];
            if (g_rad.drawnudge)
                out = k == 0 && nudged ? colour_t{100, 100, 100} : colour_t{0, 0, 0};
            else
                out = {sc.gather[k][0], sc.gather[k][1], sc.gather[k][2]};
        }
    }
}

// Each sample blends the fine samples of its window, weighted by their
// overlap with the sample's box and the agreement of the normals; with the
// bleed fix, fine samples behind a wall as seen from the centre are left
// out.
void BlendFineGrid(const lightinfo_t& l, const finescratch_t& sc, std::vector<std::vector<colour_t>>& slots)
{
    // slots must come in zeroed with one entry per plane, because the weighted sums are added
    // straight into them.
    const int numslots = sc.numplanes;
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    const int b = l.border, win = 2 * b + 1;
    // Half the side of the sample's box, in fine samples: 1.5 for a blur of 1 at factor 3.
    const vec_t r = std::max(g_rad.blur, (vec_t)1) * (vec_t)0.5 * l.factor;
    const bool usemask = g_rad.bleedfix && !g_rad.drawnudge;
    std::vector<int> mask((size_t)(win * win));
    bool warned = false;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            // The coarse sample's own place in the fine grid. The border on each side guarantees
            // that the window of b around it stays within the grid.
            const int cx = b + l.factor * i, cy = b + l.factor * j;
            const colour_t& nc = sc.normals[(size_t)(cx + l.width * cy)];
            if (usemask) {
                // A fresh copy for each centre, since the wall bit set below holds for this centre
                // alone.
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++)
                        mask[(size_t)((dx + b) + win * (dy + b))] =
                            sc.wallflags[(size_t)((cx + dx) + l.width * (cy + dy))];
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++) {
                        const bool xmajor = std::abs(dx) >= std::abs(dy);
                        const int m = xmajor ? dx : dy, minor = xmajor ? dy : dx;
                        // Nothing lies between the centre and the cells next to it, so they can't
                        // be hidden.
                        if (std::abs(m) <= 1)
                            continue;
                        bool lowwall = false, highwall = false;
                        for (int q = 1; q < std::abs(m); q++) {
                            // Steps from the centre towards the cell along the longer axis and
                            // looks at the two cells the line runs between. For dx = 4, dy = 2 the
                            // line is at 0.5, 1 and 1.5, giving the pairs 0 and 1, 1 and 1, 1 and
                            // 2. The 0.01 makes an exact hit name the same cell twice, so one wall
                            // cell there blocks both sides.
                            const vec_t xq = (vec_t)minor * q / std::abs(m);
                            const int major = m > 0 ? q : -q;
                            const int cells[2] = {(int)std::floor(xq + (vec_t)0.01),
                                                  (int)std::ceil(xq - (vec_t)0.01)};
                            for (int c = 0; c < 2; c++) {
                                const int mx = xmajor ? major : cells[c], my = xmajor ? cells[c] : major;
                                if (mx < -b || mx > b || my < -b || my > b) {
                                    if (!warned)
                                        Warning("KZRAD_AVOIDWALLBLEED: internal error.");
                                    warned = true;
                                    continue;
                                }
                                if (mask[(size_t)((mx + b) + win * (my + b))] & 1)
                                    (c == 0 ? lowwall : highwall) = true;
                            }
                        }
                        // Hidden only if a wall was met on both sides of the line, not necessarily
                        // at the same step. The walk tests bit 1 alone, so setting bit 4 here does
                        // not affect cells visited later.
                        if (lowwall && highwall)
                            mask[(size_t)((dx + b) + win * (dy + b))] |= 4;
                    }
            }
            // The first pass leaves out nudged fine samples. If too little weight is left, the
            // second lets them in, but still not those without a place or behind a wall. If that
            // fails as well, the sample stays black.
            for (int pass = 0; pass < 2; pass++) {
                vec_t total = 0;
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++) {
                        if (usemask) {
                            const int mk = mask[(size_t)((dx + b) + win * (dy + b))];
                            if ((mk & 6) || (pass == 0 && (mk & 1)))
                                continue;
                        }
                        // Overlap of the one-unit cell at dx with the box from -r to r. With r =
                        // 0.75 the middle cell counts 1 and the cell at dx = 1 counts min(0.5,
                        // -0.25) + 0.5 = 0.25.
                        const vec_t ox = std::min((vec_t)0.5, r - dx) - std::max((vec_t)-0.5, -r - dx);
                        const vec_t oy = std::min((vec_t)0.5, r - dy) - std::max((vec_t)-0.5, -r - dy);
                        const size_t fi = (size_t)((cx + dx) + l.width * (cy + dy));
                        const vec_t d = sc.normals[fi][0] * nc[0] + sc.normals[fi][1] * nc[1] + sc.normals[fi][2] * nc[2];
                        // Drops fine samples that face away from the centre's normal and those
                        // whose normal was never set. For the rest the squared cosine favours
                        // similar directions.
                        if (!(d > 0))
                            continue;
                        const vec_t w = d * d * ox * oy;
                        for (int s = 0; s < numslots; s++)
                            for (int c = 0; c < 3; c++)
                                slots[(size_t)s][k][(size_t)c] += w * sc.planes[(size_t)s][fi][(size_t)c];
                        total += w;
                    }
                if (total > 1e-5f) {
                    for (int s = 0; s < numslots; s++)
                        for (int c = 0; c < 3; c++)
                            slots[(size_t)s][k][(size_t)c] /= total;
                    break;
                }
                // Clears what the failed pass added, so the next pass does not build on it.
                for (int s = 0; s < numslots; s++)
                    slots[(size_t)s][k] = {0, 0, 0};
            }
        }
}

// ---------------------------------------------------------------------------
// The patches of the face.

// The work sums of one patch while its face is built: entry k of each sum
// holds the light of styles[k].
struct patchwork_t {
    patch_s* patch;
    uint8_t styles[ALLSTYLES];
    std::vector<colour_t> sample, total, direct;
    int numstyles;

    // The entry of a style, added when missing; -1 when all are taken.
    int Entry(uint8_t style)
    {
        for (int k = 0; k < numstyles; k++)
            if (styles[k] == style)
                return k;
        // Stops one short of the array, so the list built here keeps a closing 255.
        if (numstyles == ALLSTYLES - 1)
            return -1;
        styles[numstyles] = style;
        Grow(numstyles + 1);
        return numstyles - 1;
    }
    // The three sums must have the same length as numstyles, so change the count through here.
    // Entries already present keep their light, new ones start at zero.
    void Grow(int n)
    {
        numstyles = n;
        sample.resize((size_t)n, colour_t{0, 0, 0});
        total.resize((size_t)n, colour_t{0, 0, 0});
        direct.resize((size_t)n, colour_t{0, 0, 0});
    }
};

vec_t MaxChannel(const colour_t& c)
{
    return std::max(c[0], std::max(c[1], c[2]));
}

// Slot 0 and the three brightest further entries into out (255 and zero
// for none); the light of entries left over is recorded as discarded.
void ReducePatchStyles(const patchwork_t& w, const std::vector<colour_t>& light, uint8_t styles[MAXLIGHTMAPS],
                       vec3_t out[MAXLIGHTMAPS], discardedlight_t& discard)
{
    std::vector<vec_t> peaks((size_t)w.numstyles);
    for (int k = 0; k < w.numstyles; k++)
        peaks[(size_t)k] = MaxChannel(light[(size_t)k]);
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks.data(), w.numstyles, chosen);
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        if (chosen[k] < 0) {
            styles[k] = 255;
            VectorClear(out[k]);
            continue;
        }
        styles[k] = w.styles[chosen[k]];
        for (int c = 0; c < 3; c++)
            out[k][c] = light[(size_t)chosen[k]][(size_t)c];
        // Zeroing the peak of each kept entry leaves only the dropped ones with light for the loop
        // below. That loop starts at 1 because entry 0 is kept in every case.
        peaks[(size_t)chosen[k]] = 0;
    }
    for (int k = 1; k < w.numstyles; k++)
        RecordDiscardedLight(discard, peaks[(size_t)k], w.patch->origin);
}

// The patches' direct light: the sample light over each patch's area, and
// the fast lights gathered at its origin.
void PatchDirectLight(const lightinfo_t& l, const uint8_t* slotstyles,
                      const std::vector<std::vector<colour_t>>& slots, discardedlight_t& discard)
{
    // Two separate results come out of this. The average of the blended samples over the patch
    // goes into the patch's direct fields, and the light gathered at its origin goes into the
    // total fields. Runs after CalcLightmap, whose slot styles it reads, and after the blend,
    // because it reuses the same scratch buffers.
    const int facenum = l.facenum;
    std::vector<patchwork_t> work;
    for (patch_s* p = g_face_patches[(size_t)facenum]; p; p = p->next) {
        patchwork_t w;
        w.patch = p;
        memset(w.styles, 255, sizeof w.styles);
        // Entry 0 belongs to style 0 on every patch, lit or not, which ReducePatchStyles relies on
        // when it keeps it.
        w.styles[0] = 0;
        w.Grow(1);
        p->samples = 0;
        work.push_back(std::move(w));
    }
    if (work.empty())
        return;
    const int numslots = (int)slots.size();

    // Each patch polygon in texture coordinates, and its bounds.
    const bsptexinfo_t& tx = g_texinfo[g_dfaces[facenum].texinfo];
    std::vector<Winding> texpolys(work.size());
    std::vector<std::array<vec_t, 4>> bounds(work.size());
    for (size_t n = 0; n < work.size(); n++) {
        const Winding& pw = *work[n].patch->winding;
        Winding& tw = texpolys[n];
        tw = Winding(pw.m_NumPoints);
        for (uint32_t k = 0; k < pw.m_NumPoints; k++) {
            vec3_t p;
            // Measured from texorigin, the point where s and t are zero, so the dot products give
            // texture coordinates without adding the shift in vecs[i][3].
            VectorSubtract(pw.m_Points[k], g_face_offset[facenum], p);
            VectorSubtract(p, l.texorigin, p);
            tw.m_Points[k][0] = DotProduct(p, tx.vecs[0]);
            tw.m_Points[k][1] = DotProduct(p, tx.vecs[1]);
            tw.m_Points[k][2] = 0;
        }
        tw.RemoveColinearPoints((vec_t)0.04);
        // Order: least s, least t, greatest s, greatest t. A polygon that lost all its points
        // keeps these inverted limits and so fails the overlap test for every sample.
        std::array<vec_t, 4> bb = {1e30f, 1e30f, -1e30f, -1e30f};
        for (uint32_t k = 0; k < tw.m_NumPoints; k++)
            for (int a = 0; a < 2; a++) {
                bb[(size_t)a] = std::min(bb[(size_t)a], tw.m_Points[k][a]);
                bb[(size_t)a + 2] = std::max(bb[(size_t)a + 2], tw.m_Points[k][a]);
            }
        bounds[n] = bb;
    }

    // The samples' light over the part of each patch they cover.
    std::vector<int> slotentry((size_t)numslots);
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            const vec_t s = (vec_t)((l.texmins[0] + i) * 16), t = (vec_t)((l.texmins[1] + j) * 16);
            const vec_t lo[2] = {s - 8, t - 8}, hi[2] = {s + 8, t + 8};
            for (size_t n = 0; n < work.size(); n++) {
                const std::array<vec_t, 4>& bb = bounds[n];
                // Wholly outside (beyond the clip epsilon): nothing to clip.
                if (bb[2] < lo[0] || bb[0] > hi[0] || bb[3] < lo[1] || bb[1] > hi[1])
                    continue;
                Winding w(texpolys[n]);
                const vec3_t normals[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
                const vec_t dists[4] = {lo[0], -hi[0], lo[1], -hi[1]};
                for (int c = 0; c < 4 && w.m_NumPoints > 0; c++)
                    w.Clip(normals[c], dists[c], false, (vec_t)0.04);
                if (w.m_NumPoints == 0)
                    continue;
                // As a share of the 16 by 16 square a sample stands for: an overlap of 8 by 16
                // gives 0.5. These shares add up in the patch's samples and later serve as the
                // divisor of the average.
                const vec_t area = w.getArea() / 256;
                patchwork_t& pw = work[n];
                pw.patch->samples += area;
                for (int slot = 0; slot < numslots; slot++) {
                    const int e = pw.Entry(slotstyles[slot]);
                    if (e < 0) {
                        TooManyStylesWarning(nullptr);
                        continue;
                    }
                    for (int c = 0; c < 3; c++)
                        pw.sample[(size_t)e][(size_t)c] += area * slots[(size_t)slot][k][(size_t)c];
                }
            }
        }
    for (patchwork_t& pw : work) {
        // Guards the division. A patch that caught almost no sample area gets zero direct light
        // instead of an average over a sliver.
        if (pw.patch->samples <= 0.0016f) {
            pw.patch->samples = 0;
            continue;
        }
        for (int e = 0; e < pw.numstyles; e++)
            for (int c = 0; c < 3; c++)
                pw.direct[(size_t)e][(size_t)c] += pw.sample[(size_t)e][(size_t)c] / pw.patch->samples;
    }

    // The fast lights at each patch origin, front and (translucent) back.
    finescratch_t& sc = t_scratch;
    int lastofs = -2, lastbackofs = -2;
    uint8_t styles[ALLSTYLES];
    for (patchwork_t& pw : work) {
        patch_s* p = pw.patch;
        // The gather works on a copy because it may append styles. Entries already there keep
        // their index, so the patch's sums still line up when a longer list is copied back.
        memcpy(styles, pw.styles, sizeof styles);
        LeafRow(&g_dleafs[p->leaf_number], sc.pvs, lastofs);
        memset(sc.gather, 0, sizeof sc.gather);
        GatherSampleLight(p->origin, sc.pvs.data(), l.facenormal, sc.gather, styles, 1, l.miptex, facenum);
        if (l.translucent) {
            vec3_t backpos, backnormal;
            VectorMA(p->origin, -(g_rad.translucentdepth + 1), l.facenormal, backpos);
            VectorScale(l.facenormal, -1, backnormal);
            PointRow(backpos, sc.backpvs, lastbackofs);
            memset(sc.back, 0, sizeof sc.back);
            GatherSampleLight(backpos, sc.backpvs.data(), backnormal, sc.back, styles, 1, l.miptex, facenum);
            for (int k = 0; k < ALLSTYLES && styles[k] != 255; k++)
                for (int c = 0; c < 3; c++)
                    sc.gather[k][c] =
                        (1 - l.translucent_colour[c]) * sc.gather[k][c] + l.translucent_colour[c] * sc.back[k][c];
        }
        const int used = CountSlots(styles);
        if (used > pw.numstyles) {
            // Styles and sums have to grow together before the loop below writes entries up to
            // used.
            memcpy(pw.styles, styles, sizeof styles);
            pw.Grow(used);
        }
        for (int k = 0; k < used; k++)
            for (int c = 0; c < 3; c++)
                pw.total[(size_t)k][(size_t)c] += sc.gather[k][c];
    }

    for (patchwork_t& pw : work) {
        // The two sums are reduced separately, so a patch can keep different styles for each.
        ReducePatchStyles(pw, pw.total, pw.patch->total_styles, pw.patch->total_light, discard);
        ReducePatchStyles(pw, pw.direct, pw.patch->direct_styles, pw.patch->direct_light, discard);
    }
}

// Samples of a face without a position of their own take a neighbour's:
// status 3 found, 2 filled earlier, 1 filled in this pass, 0 none yet.
void FillInvalidSamples(lightinfo_t& l, std::vector<int>& status)
{
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    // Spreads outwards by one step per pass. Samples filled in a pass are marked 1 and can't serve
    // as a source until it ends, so the scan direction does not smear one value along a row: 3 0 0
    // becomes 3 2 0, then 3 2 2. No sample is cols + rows steps away from another, so that many
    // passes are enough.
    for (int pass = 0; pass < cols + rows; pass++) {
        bool changed = false;
        for (int j = 0; j < rows; j++)
            for (int i = 0; i < cols; i++) {
                const size_t k = (size_t)(i + cols * j);
                if (status[k] != 0)
                    continue;
                const int nb[4][2] = {{i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}};
                for (const auto& n : nb) {
                    if (n[0] < 0 || n[0] >= cols || n[1] < 0 || n[1] >= rows)
                        continue;
                    const size_t o = (size_t)(n[0] + cols * n[1]);
                    if (status[o] == 2 || status[o] == 3) {
                        l.points[k] = l.points[o];
                        l.positions[k] = l.positions[o];
                        l.surfaces[k] = l.surfaces[o];
                        status[k] = 1;
                        changed = true;
                        break;
                    }
                }
            }
        for (int& st : status)
            if (st == 1)
                st = 2;
        if (!changed)
            break;
    }
    l.invalid.resize(status.size());
    // The spreading reaches the whole grid from a single placed sample, so samples remain invalid
    // only when the face had none at all.
    for (size_t k = 0; k < status.size(); k++)
        l.invalid[k] = status[k] == 0;
}

}  // namespace

// Sizes are in steps of 16 texture units. Called before any sample count is formed or memory is
// sized from them; a negative extent is refused like one that is too large.
void CheckFaceExtent(int facenum, int64_t size_s, int64_t size_t_)
{
    if (size_s <= MAX_LIGHTMAP_EXTENT && size_t_ <= MAX_LIGHTMAP_EXTENT && size_s >= 0 && size_t_ >= 0)
        return;
    const dface_t& f = g_dfaces[facenum];
    ThreadLock();
    PrintOnce("\nfor Face %d (texture %s) at ", facenum, GetTextureByNumber(f.texinfo));
    PrintFacePolygon(facenum);
    ThreadUnlock();
    Error("Bad surface extents (%d x %d)\nCheck the file VORQProblems.html for a detailed explanation of this problem",
          (int)size_s, (int)size_t_);
}

// Peaks of 5, 0, 80, 30, 60 and 10 give slots 0, 2, 4 and 3. Slot 0 is kept even when dark, the
// others need more than 1e-5, and places without a taker get -1. On a tie the lower slot wins.
// Works on a copy, so callers clear the peaks of the chosen slots themselves.
void ReduceFaceSlots(const vec_t peaks[], int numslots, int chosen[MAXLIGHTMAPS])
{
    std::vector<vec_t> left(peaks, peaks + numslots);
    chosen[0] = 0;
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        int best = -1;
        for (int slot = 1; slot < numslots; slot++)
            if (left[(size_t)slot] > 1e-5f && (best < 0 || left[(size_t)slot] > left[(size_t)best]))
                best = slot;
        chosen[k] = best;
        if (best >= 0)
            left[(size_t)best] = 0;
    }
}

// The order matters: place the coarse samples, light the fine grid, blend it, light the patches,
// add ambient and emission, and only then choose the styles to store. Runs on many threads at
// once, each with its own face; shared state is limited to per-face table entries, the atomics and
// the thread's own buffers.
void BuildFacelights(int facenum)
{
    dface_t& f = g_dfaces[facenum];
    facesamples_t& fl = facelight[facenum];
    // Raises the mark to facenum + 1 without ever lowering it. A failed exchange reloads top, so
    // if another thread has gone higher meanwhile the loop simply ends. Faces 14 and 12 racing
    // from a mark of 10 leave 15 in either order.
    for (int top = s_facelight_top.load(); top <= facenum && !s_facelight_top.compare_exchange_weak(top, facenum + 1);) {
    }
    discardedlight_t& discard = s_face_discards[facenum];
    discard = discardedlight_t{};
    f.lightofs = -1;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        // A face may be built again, so the arrays of the earlier build are released first.
        // Clearing the pointers also leaves null for the styles that stay unused.
        delete[] fl.samples[k];
        fl.samples[k] = nullptr;
    }
    fl.numsamples = 0;
    if (g_texinfo[f.texinfo].flags & TEX_SPECIAL) {
        // Special faces get no samples: all styles are 255 and lightofs stays -1.
        memset(f.styles, 255, sizeof f.styles);
        return;
    }
    const patch_s* firstpatch = (size_t)facenum < g_face_patches.size() ? g_face_patches[(size_t)facenum] : nullptr;
    uint8_t slotstyles[ALLSTYLES];
    memset(slotstyles, 255, sizeof slotstyles);
    slotstyles[0] = 0;
    // Reserves a slot for the face's own emission before the gathers can use up the list.
    if (firstpatch && firstpatch->emit_style != 0)
        slotstyles[1] = firstpatch->emit_style;

    lightinfo_t l;
    InitLightinfo(l, facenum);
    int maxs[2];
    GetFaceExtents(facenum, l.texmins, maxs);
    for (int a = 0; a < 2; a++)
        l.texsize[a] = maxs[a] - l.texmins[a];
    CheckFaceExtent(facenum, l.texsize[0], l.texsize[1]);
    const int64_t numsamples = (int64_t)(l.texsize[0] + 1) * (l.texsize[1] + 1);
    kzassume(numsamples < 4226, assume_MAX_SINGLEMAP);
    l.numsamples = (int)numsamples;
    l.factor = g_rad.extra && !g_rad.fastmode ? 3 : 1;
    const vec_t blur = std::max(g_rad.blur, (vec_t)1);
    // The number of fine samples the box reaches beyond its centre cell. Blur 1.5 at factor 3
    // gives 2.25 - 0.5 = 1.75, so 2, and a face with texsize 4 is then 5 + 12 = 17 wide. The
    // factor just below 1 keeps a whole number with a rounding error from being raised to the
    // next, which would add a ring of no weight.
    l.border = (int)std::ceil((blur * (vec_t)0.5 * l.factor - (vec_t)0.5) * (vec_t)0.99999);
    l.width = 2 * l.border + 1 + l.factor * l.texsize[0];
    l.height = 2 * l.border + 1 + l.factor * l.texsize[1];
    l.translucent = false;
    VectorClear(l.translucent_colour);
    if (l.miptex >= 0 && (size_t)l.miptex < g_translucenttextures.size()) {
        for (int c = 0; c < 3; c++)
            l.translucent_colour[c] = g_translucenttextures[(size_t)l.miptex][(size_t)c];
        l.translucent = l.translucent_colour[0] > 0.004f || l.translucent_colour[1] > 0.004f ||
                        l.translucent_colour[2] > 0.004f;
    }

    // Light dropped by the gathers of this face goes to its own record.
    SetDiscardSink(&discard);
    thread_local std::vector<stylewarning_t> warnings;
    warnings.clear();
    delete s_face_stylewarnings[facenum];
    s_face_stylewarnings[facenum] = nullptr;
    SetStyleWarningSink(&warnings);
    // The destructor runs on every way out of the function. It detaches both sinks, so the next
    // face on this thread can't write into this one's record, and it copies the warnings to the
    // heap, where MergeFacelightDiscards picks them up and deletes them.
    struct SinkReset {
        int facenum;
        ~SinkReset()
        {
            SetDiscardSink(nullptr);
            SetStyleWarningSink(nullptr);
            if (!warnings.empty())
                s_face_stylewarnings[facenum] = new std::vector<stylewarning_t>(warnings);
        }
    } sinkreset{facenum};

    // The sample points, and a neighbour's place for samples without one.
    l.points.resize((size_t)numsamples);
    l.positions.resize((size_t)numsamples);
    l.surfaces.resize((size_t)numsamples);
    std::vector<int> status((size_t)numsamples);
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            const vec_t s = (vec_t)((l.texmins[0] + i) * 16), t = (vec_t)((l.texmins[1] + j) * 16);
            const vec_t square[2][2] = {{s - 16, s + 16}, {t - 16, t + 16}};
            bool nudged;
            status[k] = SetSampleFromST(l.points[k].data(), l.positions[k].data(), &l.surfaces[k], &nudged, &l, s, t,
                                        square);
        }
    FillInvalidSamples(l, status);

    finescratch_t& sc = t_scratch;
    CalcLightmap(l, slotstyles, sc);
    const int numslots = sc.numplanes;
    std::vector<std::vector<colour_t>> slots((size_t)numslots,
                                             std::vector<colour_t>((size_t)numsamples, colour_t{0, 0, 0}));
    BlendFineGrid(l, sc, slots);

    // Has to stay ahead of the additions below, so that ambient light, debug colours and the
    // face's own emission don't enter the patches' direct light.
    if ((size_t)facenum < g_face_patches.size())
        PatchDirectLight(l, slotstyles, slots, discard);

    // Ambient light, the debug colours of -circus and the face's own
    // emission.
    if (g_rad.ambient[0] || g_rad.ambient[1] || g_rad.ambient[2])
        for (colour_t& v : slots[0])
            for (int c = 0; c < 3; c++)
                v[(size_t)c] += g_rad.ambient[c];
    if (g_rad.circus) {
        static const vec_t circus[7][3] = {{100000, 100000, 100000}, {100000, 0, 0},      {0, 100000, 0},
                                           {0, 0, 100000},           {0, 100000, 100000}, {100000, 0, 100000},
                                           {100000, 100000, 0}};
        // The colours repeat every p samples, with p chosen so that it does not divide the sample
        // count where possible: 49 samples give 6, 42 give 5. For 420 every candidate from 7 down
        // to 2 divides, so it goes back to 7. Only samples that are completely black are painted.
        int p = 7;
        if (numsamples % 7 == 0) {
            p = 6;
            while (p > 1 && numsamples % p == 0)
                p--;
            if (p == 1)
                p = 7;
        }
        for (size_t k = 0; k < slots[0].size(); k++)
            if (slots[0][k][0] == 0 && slots[0][k][1] == 0 && slots[0][k][2] == 0)
                slots[0][k] = {circus[k % (size_t)p][0], circus[k % (size_t)p][1], circus[k % (size_t)p][2]};
    }
    int allslots = numslots;
    if (firstpatch) {
        int slot = 0;
        // Stops at the slot that already has the emission's style or at the first free one. A free
        // slot has no light plane yet, which is why slots may have to grow below.
        while (slot < ALLSTYLES && slotstyles[slot] != 255 && slotstyles[slot] != firstpatch->emit_style)
            slot++;
        if (slot == ALLSTYLES) {
            TooManyStylesWarning(nullptr);
        } else {
            if (slotstyles[slot] == 255)
                slotstyles[slot] = firstpatch->emit_style;
            if (slot >= allslots) {
                allslots = slot + 1;
                slots.resize((size_t)allslots, std::vector<colour_t>((size_t)numsamples, colour_t{0, 0, 0}));
            }
            for (colour_t& v : slots[(size_t)slot])
                for (int c = 0; c < 3; c++)
                    v[(size_t)c] += firstpatch->emit_light[c];
        }
    }

    // The four styles the face keeps: style 0 and the brightest others.
    std::vector<vec_t> peaks((size_t)allslots, 0);
    for (int k = 0; k < allslots; k++) {
        for (const colour_t& v : slots[(size_t)k])
            peaks[(size_t)k] = std::max(peaks[(size_t)k], MaxChannel(v));
        // A style whose brightest sample is no more than a tenth of its coring value is not worth
        // a slot: with a coring of 5 the limit is 0.5. Zeroing the peak keeps ReduceFaceSlots from
        // choosing it and the last loop from reporting its light again. Slot 0 is exempt.
        if (k > 0 && peaks[(size_t)k] <= g_rad.corings[slotstyles[k]] * 0.1f) {
            RecordDiscardedLight(discard, peaks[(size_t)k], g_face_centroids[facenum]);
            peaks[(size_t)k] = 0;
        }
    }
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks.data(), allslots, chosen);
    fl.numsamples = (int)numsamples;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        if (chosen[k] < 0) {
            f.styles[k] = 255;
            continue;
        }
        f.styles[k] = slotstyles[chosen[k]];
        // Each kept style gets a full array of its own, with surface and position repeated in
        // each, and the table owns it from here on.
        lightsample_t* out = new lightsample_t[(size_t)numsamples];
        for (size_t j = 0; j < (size_t)numsamples; j++) {
            out[j].surface = l.surfaces[j];
            VectorCopy(l.points[j].data(), out[j].pos);
            VectorCopy(slots[(size_t)chosen[k]][j].data(), out[j].light);
        }
        fl.samples[k] = out;
        peaks[(size_t)chosen[k]] = 0;
    }
    for (int k = 1; k < allslots; k++)
        RecordDiscardedLight(discard, peaks[(size_t)k], g_face_centroids[facenum]);
}

// To be called once all faces are built, from one thread, as it takes no lock. Going by face
// number makes the output independent of which thread finished first. Each record is cleared after
// use, so a later run starts from nothing.
void MergeFacelightDiscards()
{
    std::vector<discardedlight_t> records;
    for (int i = 0; i < g_numfaces; i++) {
        if (s_face_discards[i].light > 0) {
            records.push_back(s_face_discards[i]);
            records.back().item = i;
        }
        s_face_discards[i] = discardedlight_t{};
        if (s_face_stylewarnings[i]) {
            PrintStyleWarnings(*s_face_stylewarnings[i]);
            delete s_face_stylewarnings[i];
            s_face_stylewarnings[i] = nullptr;
        }
    }
    MergeDiscardedLight(records);
}

void FreeFacelights()
{
    // Takes the mark and resets it in one step. No face may still be building at this point, since
    // its arrays could be deleted while they are being filled.
    const int top = s_facelight_top.exchange(0);
    for (int i = 0; i < top; i++) {
        for (int k = 0; k < MAXLIGHTMAPS; k++) {
            delete[] facelight[i].samples[k];
            facelight[i].samples[k] = nullptr;
        }
        facelight[i].numsamples = 0;
    }
}

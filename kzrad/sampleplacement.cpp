// Lightmap sample placement: the texture frame of a face and where each of
// its samples is lit. A sample's square is laid over the face and grown
// across smooth edges onto the neighbouring faces; the nearest tested
// position under those fragments wins, and samples without any take a
// neighbour's place.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"
#include "winding.h"

namespace {

// Ends the run over a face whose texture mapping cannot be used. The message and the face's
// polygon are printed under one lock, so another thread that takes the lock cannot print between
// them.
[[noreturn]] void MalformedFace(int facenum)
{
    ThreadLock();
    Log("Malformed face (%d) normal @ \n", facenum);
    PrintFacePolygon(facenum);
    ThreadUnlock();
    kzassume(false, assume_MALFORMED_TEXTURE_FACE);
    Error("Malformed face (%d)", facenum);  // not reached: the assume ends the run
}

// Bounds the growth loop in GrowSampleFrags, the face's own fragment included. At the limit growth
// just stops, and the fragments made so far are used.
constexpr int MAX_SAMPLE_FRAGS = 100;

// Length in the s,t plane; the third component is ignored.
vec_t Length2D(const vec_t* v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1]);
}

// Gives each InitLightinfo call a new number, starting at 1, by which SetSampleFromST tells
// whether a scratch's cached polygons belong to the lightinfo at hand. It is atomic because faces
// are placed on several threads.
std::atomic<unsigned> s_lightinfo_serial{0};

// The cached texture-space polygon of a face (made when first asked).
const facetex_t& FaceTex(placementscratch_t& sc, int facenum)
{
    // A linear search over the faces met since the cache was last cleared. Use the returned
    // reference before asking for another face, as that call may add an entry.
    for (const facetex_t& ft : sc.facetex)
        if (ft.facenum == facenum)
            return ft;
    facetex_t ft;
    ft.facenum = facenum;
    TranslateWorldToTex(facenum, ft.worldtotex);
    // A failed inversion is only recorded here. SetSampleFromST ends the run over it, and only
    // when a sample lands on this face and needs textoworld.
    ft.invertible = InvertMatrix(ft.worldtotex, ft.textoworld);
    Winding face(g_dfaces[facenum], (vec_t)0.04);
    ft.polygon = Winding(face.m_NumPoints);
    for (uint32_t k = 0; k < face.m_NumPoints; k++) {
        ApplyMatrix(ft.worldtotex, face.m_Points[k], ft.polygon.m_Points[k]);
        // Dropping the third coordinate lays the polygon flat in the s,t plane, where the planes
        // of the sample square cut it.
        ft.polygon.m_Points[k][2] = 0;
    }
    ft.polygon.RemoveColinearPoints((vec_t)0.04);
    // A mapping that mirrors the face reverses the turning direction of its polygon. The sign
    // records this and becomes the z of the fragment's normal, from which inward directions are
    // derived.
    ft.sign = CalcMatrixSign(ft.worldtotex) < 0 ? -1 : 1;
    sc.facetex.push_back(std::move(ft));
    return sc.facetex.back();
}

// The fragment's polygons (the face cut to the square) and its grow edges;
// false when either polygon is empty.
bool ChopFrag(placementscratch_t& sc, samplefrag_t& fr)
{
    const dface_t& f = g_dfaces[fr.facenum];
    const facetex_t& ft = FaceTex(sc, fr.facenum);
    const matrix_t& worldtotex = ft.worldtotex;
    // own_winding is in the face's own texture coordinates and serves the position search;
    // winding, made from it below, is in the origin face's coordinates and serves the overlap
    // test.
    fr.own_winding = ft.polygon;
    VectorClear(fr.own_normal);
    fr.own_normal[2] = ft.sign;
    for (int k = 0; k < 4 && fr.own_winding.m_NumPoints > 0; k++)
        fr.own_winding.Clip(fr.own_rect[k], false, (vec_t)0.04);

    fr.winding = Winding(fr.own_winding.m_NumPoints);
    // Carrying the cut polygon back through invcoordtrans puts every fragment in one frame, so
    // polygons from faces with different texture axes can be compared.
    for (uint32_t k = 0; k < fr.own_winding.m_NumPoints; k++) {
        ApplyMatrix(fr.invcoordtrans, fr.own_winding.m_Points[k], fr.winding.m_Points[k]);
        fr.winding.m_Points[k][2] = 0;
    }
    fr.winding.RemoveColinearPoints((vec_t)0.04);
    VectorCopy(fr.own_normal, fr.normal);
    // A transform that mirrors also reverses the polygon's direction, so the normal has to turn
    // with it.
    if (CalcMatrixSign(fr.invcoordtrans) < 0)
        VectorScale(fr.normal, -1, fr.normal);
    if (fr.own_winding.m_NumPoints == 0 || fr.winding.m_NumPoints == 0)
        return false;

    fr.edges.clear();
    // Without edge sharing data the fragment is still good but has nothing to grow over, so a
    // sample stays on its own face.
    if (g_edgeshare.empty())
        return true;
    for (int i = 0; i < f.numedges; i++) {
        const int se = g_dsurfedges[f.firstedge + i];
        // The sign of a surfedge gives the direction in which the face runs along the edge: -7
        // means edge 7 from v[1] to v[0], side 1.
        const int e = se >= 0 ? se : -se;
        const int side = se < 0 ? 1 : 0;
        const edgeinfo_t& es = g_edgeshare[(size_t)e];
        if (!es.smoothed)
            continue;
        // The side must be this face's, as it also selects which of the two texture transforms
        // leads to the neighbour and which leads back.
        if (es.side_face[side] != &f)
            Error("internal error 1 in GrowSingleSampleFrag");
        const int nextface = (int)(es.side_face[1 - side] - g_dfaces);
        if (nextface == fr.facenum)
            continue;
        const int vstart = g_dedges[e].v[side], vend = g_dedges[e].v[1 - side];
        vec3_t tex[2], p[2];
        ApplyMatrix(worldtotex, g_dvertexes[vstart].point, tex[0]);
        ApplyMatrix(worldtotex, g_dvertexes[vend].point, tex[1]);
        // The end points go from world to this face's texture space, then to the origin's
        // coordinates, where fr.rect and the sample point lie.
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
            // Signed distances of both ends from one side of the square, positive inside. With a =
            // -2 and b = 6 the edge enters at -2 / -8 = 0.25, which raises frac0; with a = 6 and b
            // = -2 it leaves at 0.75, which lowers frac1.
            const vec_t a = DotProduct(fr.rect[k].normal, p[0]) - fr.rect[k].dist;
            const vec_t b = DotProduct(fr.rect[k].normal, p[1]) - fr.rect[k].dist;
            // An edge that merely runs along the border of the square counts as outside, so
            // nothing grows across it.
            if (a <= 0.04f && b <= 0.04f) {
                removed = true;
            } else if (a < 0) {
                frac0 = std::max(frac0, a / (a - b));
            } else if (b < 0) {
                frac1 = std::min(frac1, a / (a - b));
            }
        }
        // The difference goes negative when the edge passes a corner of the square without
        // entering, so this test drops that case too.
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
        // Projects the sample point onto the inner part of the edge and holds it there: on a part
        // 4 long, a projection at 6 gives its end at 4.
        const vec_t along = std::clamp(DotProduct(tostart, dir), (vec_t)0, (frac1 - frac0) * len);
        VectorMA(start, along, dir, nearest);
        vec3_t away, across;
        VectorSubtract(nearest, fr.origin_point, away);
        ge.distance = VectorLength(away);
        CrossProduct(dir, fr.normal, across);
        if (VectorNormalize(across) < 1e-5f)
            VectorClear(across);
        // The same gap measured at right angles to the edge. It separates edges whose nearest
        // point is a shared corner and whose distances are therefore equal.
        ge.offset = DotProduct(away, across);
        // The bend adds up along the chain of fragments: two edges of 45 degrees each give 90. The
        // clamp keeps a cosine slightly past 1 from rounding out of the range of acos.
        ge.angle = fr.angle + (vec_t)std::acos(std::clamp(es.normal_cos, (vec_t)-1, (vec_t)1));
        ge.toother = es.tex_to_other[side];
        ge.back = es.tex_to_other[1 - side];
        // How much one step in s is stretched on the neighbour. A ratio near zero, or so large
        // that its inverse is, leaves no usable transform and the edge is skipped.
        ge.ratio = Length2D(ge.toother.v[0]);
        if (ge.ratio <= 1e-5f || 1 / ge.ratio <= 1e-5f) {
            const vec_t* v = g_dvertexes[vstart].point;
            Developer(DEVELOPER_LEVEL_SPAM, "TranslateTexToTex failed on face %d and %d @(%f,%f,%f)", fr.facenum,
                      nextface, (double)v[0], (double)v[1], (double)v[2]);
            continue;
        }
        // One change of scale anywhere on the way from the origin makes every later fragment of
        // that chain not seamless.
        ge.seamless = fr.seamless && std::fabs(ge.ratio - 1) < 0.005f;
        fr.edges.push_back(ge);
    }
    return true;
}

// True when grow edge a is the better choice over b.
bool BetterGrowEdge(const growedge_t& a, const growedge_t& b)
{
    // The criteria rank as follows: total bend below half a turn, seamless, nearer, larger offset,
    // lower edge number. Because of the tolerances this is no strict ordering (distances 0, 0.03
    // and 0.06 tie pairwise but for the ends), so it does not suit a sort, and the scan order in
    // GrowSampleFrags is part of the result.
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
    // One plane per polygon edge, facing inward; what is left of another polygon after cutting by
    // them all is the common area.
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
    // A polygon without a usable edge is reported as overlapping, which makes the caller reject
    // it.
    if (planes.empty())
        return true;
    for (const samplefrag_t& other : frags) {
        // Cuts a copy, as the earlier fragment's polygon is still needed. The tolerance is wider
        // than the 0.04 used for making the fragments, so neighbours that meet along an edge do
        // not count as overlapping.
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
void GrowSampleFrags(placementscratch_t& sc, int facenum, vec_t s, vec_t t, const vec_t square[2][2])
{
    std::vector<samplefrag_t>& frags = sc.frags;
    frags.clear();
    samplefrag_t origin;
    origin.facenum = facenum;
    origin.seamless = true;
    origin.angle = 0;
    memset(&origin.coordtrans, 0, sizeof origin.coordtrans);
    // The origin's own coordinates are the common frame, so its transform is the identity in both
    // directions.
    for (int k = 0; k < 3; k++)
        origin.coordtrans.v[k][k] = 1;
    origin.invcoordtrans = origin.coordtrans;
    origin.origin_point[0] = origin.own_point[0] = s;
    origin.origin_point[1] = origin.own_point[1] = t;
    origin.origin_point[2] = origin.own_point[2] = 0;
    // The four sides as planes facing inward. For s from 16 to 32 the first two read s >= 16 and
    // -s >= -32.
    const vec_t normals[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    const vec_t dists[4] = {square[0][0], -square[0][1], square[1][0], -square[1][1]};
    for (int k = 0; k < 4; k++) {
        origin.rect[k] = dplane_t{};
        origin.rect[k].normal[0] = normals[k][0];
        origin.rect[k].normal[1] = normals[k][1];
        origin.rect[k].dist = dists[k];
        origin.own_rect[k] = origin.rect[k];
    }
    // When the square misses the face the list stays empty, and SetSampleFromST falls back to the
    // projected point.
    if (!ChopFrag(sc, origin))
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
                // Only a better edge replaces the current one, so on a full tie the newer
                // fragment's edge stays.
                if (bestfrag < 0 || BetterGrowEdge(ge, frags[(size_t)bestfrag].edges[(size_t)bestedge])) {
                    bestfrag = i;
                    bestedge = k;
                }
            }
        if (bestfrag < 0)
            break;
        growedge_t& chosen = frags[(size_t)bestfrag].edges[(size_t)bestedge];
        // Marked before the attempt, so an edge whose fragment is rejected is not tried again.
        // Each round uses up one edge, which also makes the loop end.
        chosen.used = true;
        const growedge_t ge = chosen;
        // This reference is good only until the push_back at the end of the round, which may move
        // the fragments.
        const samplefrag_t& parent = frags[(size_t)bestfrag];

        samplefrag_t nf;
        nf.facenum = ge.nextface;
        nf.seamless = ge.seamless;
        nf.angle = ge.angle;
        // Transforms chain from right to left: origin to parent, then parent to neighbour. The
        // inverse takes the same steps backwards, so its factors are in the opposite order.
        MultiplyMatrix(ge.toother, parent.coordtrans, nf.coordtrans);
        MultiplyMatrix(parent.invcoordtrans, ge.back, nf.invcoordtrans);
        VectorCopy(parent.origin_point, nf.origin_point);
        ApplyMatrix(nf.coordtrans, nf.origin_point, nf.own_point);
        bool ok = true;
        for (int k = 0; k < 4 && ok; k++) {
            nf.rect[k] = parent.rect[k];
            nf.own_rect[k] = dplane_t{};
            vec_t dist;
            // The square is the same for every fragment in origin coordinates; here its sides are
            // restated in the new face's coordinates, so that ChopFrag can cut the face there.
            ApplyMatrixOnPlane(nf.invcoordtrans, nf.rect[k].normal, nf.rect[k].dist, nf.own_rect[k].normal, dist);
            const vec_t len = VectorLength(nf.own_rect[k].normal);
            // Written as a negation so that a length that is not a number fails as well.
            if (!(len >= 1e-5f)) {
                Developer(DEVELOPER_LEVEL_MEGASPAM, "couldn't translate sample boundaries on face %d", nf.facenum);
                ok = false;
                break;
            }
            // Normal and distance are scaled together, to keep the clip tolerance in texture
            // units. If the new face doubles s, the side s >= 16 arrives as 0.5 s >= 16 and
            // becomes s >= 32.
            VectorScale(nf.own_rect[k].normal, 1 / len, nf.own_rect[k].normal);
            nf.own_rect[k].dist = dist / len;
        }
        // ChopFrag has to run first, as it makes the polygon that FragOverlaps tests. A face
        // refused here can still be reached over a different edge.
        if (!ok || !ChopFrag(sc, nf) || FragOverlaps(nf, frags))
            continue;
        // Edges between the new face and faces already present are closed in both directions, so a
        // face has at most one fragment per sample.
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

}  // namespace

// Prepares the frame that turns s,t into a world point on the face. It has to run before
// SetSampleFromST, which reads the serial, face number, origin and axes set here.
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
    // The cosine between the texture plane's normal and the face's. Zero means the texture is
    // projected edge-on or its axes are parallel, so s,t cannot determine a point on the face.
    vec_t distscale = DotProduct(texnormal, l.facenormal);
    if (distscale == 0)
        MalformedFace(facenum);
    if (distscale < 0) {
        VectorScale(texnormal, -1, texnormal);
        distscale = -distscale;
    }
    for (int i = 0; i < 2; i++) {
        vec3_t cross;
        // The cross product lies in the face and is perpendicular to the other texture axis, so a
        // step along it leaves the other coordinate alone. The scale makes one step change its own
        // coordinate by 1: an axis of 0.5 per unit, lying in the face, gives a vector 2 units
        // long.
        CrossProduct(axis[1 - i], l.facenormal, cross);
        const vec_t d = DotProduct(axis[i], cross);
        VectorScale(cross, d != 0 ? 1 / d : 0, l.textoworld[i]);
    }
    for (int c = 0; c < 3; c++)
        l.texorigin[c] = -tx.vecs[0][3] * l.textoworld[0][c] - tx.vecs[1][3] * l.textoworld[1][c];
    // The point found above has s = t = 0 but lies in a parallel plane through the world origin.
    // Sliding along texnormal keeps s and t, and dividing by distscale allows for the slant: 10
    // units short at a cosine of 0.5 takes a move of 20.
    const vec_t move = -(DotProduct(l.facenormal, l.texorigin) - l.facedist) / distscale;
    VectorMA(l.texorigin, move, texnormal, l.texorigin);
}

// Returns the status FillInvalidSamples works with: 3 when a tested position was found, 0 when the
// outputs are only the projected fallback.
int SetSampleFromST(const positionmaps_t& maps, placementscratch_t& sc, vec_t* point, vec_t* position, int* surface, bool* nudged,
                    const lightinfo_t* l, vec_t s, vec_t t, const vec_t square[2][2])
{
    const int facenum = l->facenum;
    if (sc.owner != l->serial) {
        sc.owner = l->serial;
        sc.facetex.clear();
    }
    GrowSampleFrags(sc, facenum, s, t, square);
    const std::vector<samplefrag_t>& frags = sc.frags;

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
        // The search runs in the fragment's own texture coordinates, limited to its part of the
        // square and aimed at the sample point carried over to that face.
        if (!FindNearestPosition(maps, fr.facenum, &fr.own_winding, fr.own_point[0], fr.own_point[1], pos, &ps, &pt, &dist,
                                 &nud))
            continue;
        // A position that was not nudged beats a nudged one at any distance. Between equals, a
        // distance smaller by more than 0.08 wins, then a seamless fragment, then the lower face
        // number.
        bool take = !best;
        if (!take) {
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
            best = &fr;
            VectorCopy(pos, bestpos);
            best_s = ps;
            best_t = pt;
            bestdist = dist;
            bestnudged = nud;
        }
    }
    if (best) {
        const facetex_t& ft = FaceTex(sc, best->facenum);
        // Only the winning face needs the inverse, so a face that cannot be inverted does no harm
        // as a losing candidate.
        if (!ft.invertible)
            MalformedFace(best->facenum);
        const vec3_t st = {best_s, best_t, 0};
        ApplyMatrix(ft.textoworld, st, point);
        // The point was computed from the face as stored, so the face's offset is added to bring
        // it to its place in the world.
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

// Samples of a face without a position of their own take a neighbour's:
// status 3 found, 2 filled earlier, 1 filled in this pass, 0 none yet.
void FillInvalidSamples(lightinfo_t& l, std::vector<int>& status)
{
    // Samples sit on the corners of the lightmap's squares, one more per direction than texsize.
    // They are stored row by row, index i + cols * j.
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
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
                    // Samples filled in this pass (1) are not yet a source, so values spread one
                    // step per pass in all directions instead of running along the scan: 3 0 0
                    // becomes 3 2 0, then 3 2 2.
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
        // Runs after the whole grid is scanned, which turns this pass's samples into sources for
        // the next one.
        for (int& st : status)
            if (st == 1)
                st = 2;
        // Nothing changed means either that the grid is full or that it had no found sample to
        // start from.
        if (!changed)
            break;
    }
    l.invalid.resize(status.size());
    // One found sample is enough to fill the grid, so a sample is left invalid only on a face
    // where none was found.
    for (size_t k = 0; k < status.size(); k++)
        l.invalid[k] = status[k] == 0;
}

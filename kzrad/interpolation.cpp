// Interpolation of patch light: which patches surround a point in the local
// triangulations, with what weights, and the sum of their light.
#include <algorithm>
#include <cmath>

#include "messages.h"
#include "rad.h"

namespace {

// Appends to the list instead of replacing it, so the caller must hand over an empty one.
// CalcInterpolation clears result.points before either of its calls here.
void Single(interpolation_t& result, int patchnum, bool biased)
{
    result.points.push_back({patchnum, 1});
    result.totalweight = 1;
    result.biased = biased;
}

// One bilinear parametrisation of the quadrilateral c (origin), a, b, d:
// between the side c-a (across u1) and the side b-d (across u2), with u3
// measuring the way from c-d towards a-b. Weights of c, a, b, d.
struct Bilinear {
    vec_t c, a, b, d;
};

}  // namespace

// Expects p relative to the centre patch, which is the origin c, with wedge i as the first half of
// a square and the next wedge as the second. Two bilinear weightings are worked out, one for each
// pair of opposite sides, and their average is appended to result.points. Like Single, it relies
// on the caller having emptied the list.
void CalcInterpolation_Square(const localtriangulation_t& lt, int i, const vec_t* p, interpolation_t& result)
{
    const int m = (int)lt.wedges.size();
    if (m < 3 || i < 0 || i >= m || lt.wedges[i].shape != eShapeSquareFirst ||
        lt.wedges[(i + 1) % m].shape != eShapeSquareSecond)
        Error("CalcInterpolation_Square: internal error: not square.");
    const vec_t* n = lt.normal;
    const auto& A = lt.wedges[i];
    const auto& B = lt.wedges[(i + 1) % m];
    // The three corners other than the centre are the spots of three successive wedges. The modulo
    // lets a square straddle the end of the wedge list, and at least three wedges are needed to
    // keep the corners distinct.
    const auto& D = lt.wedges[(i + 2) % m];
    const vec_t* a = A.spot;
    const vec_t* b = B.spot;
    const vec_t* d = D.spot;
    vec3_t t;

    // First: between the sides c-a and b-d.
    vec3_t u1, u2, u3;
    CrossProduct(A.direction, n, t);
    UnitOrZero(t, u1);
    CrossProduct(B.side_direction, n, t);
    UnitOrZero(t, u2);
    CrossProduct(n, D.direction, t);
    UnitOrZero(t, u3);
    vec_t e;
    {
        // e is the share of the way from side c-a to side b-d, taken from the distances to both. A
        // distance of 1 to c-a and 3 to b-d gives 1 / (1 + 3) = 0.25. The 1e-5 tests pin points on
        // or past a side to 0 or 1 and keep the divisor above zero.
        vec_t pu1 = DotProduct(p, u1);
        if (pu1 <= 1e-5f) {
            e = 0;
        } else {
            vec_t q = DotProduct(p, u2) - DotProduct(d, u2);
            e = q <= 1e-5f ? 1 : std::clamp(pu1 / (pu1 + q), (vec_t)0, (vec_t)1);
        }
    }
    // F is the point on side c-d that has the same ratio e between the two sides, as a fraction
    // from c to d. In a unit square both distances of d are 1, so F equals e; in a skewed shape
    // they differ, and e alone would miss the line through p.
    vec_t F;
    if (DotProduct(d, u1) <= 1e-5f)
        F = 1;
    else if (-DotProduct(d, u2) <= 1e-5f)
        F = 0;
    else
        F = (-DotProduct(d, u2)) * e / (DotProduct(d, u1) * (1 - e) + (-DotProduct(d, u2)) * e);
    vec_t I, J;
    {
        vec_t g = DotProduct(b, u1);
        vec_t h = DotProduct(a, u2) - DotProduct(d, u2);
        if (g <= 1e-5f) {
            I = 1, J = 0;
        } else if (h <= 1e-5f) {
            I = 0, J = 1;
        } else {
            I = h * e / ((1 - e) * g + h * e);
            J = 1 - I;
        }
    }
    vec_t P = DotProduct(p, u3), Q;
    if (P <= 1e-5f) {
        P = 0, Q = 1;
    } else {
        // X is the height above c-d of the point chosen on a-b, so P / X is how far p has come
        // towards a-b. P is above zero here, so an X of zero or less already satisfies P >= X and
        // the division is not reached.
        vec_t X = J * DotProduct(a, u3) + I * DotProduct(b, u3);
        if (P >= X || P / X >= 1) {
            P = 1, Q = 0;
        } else if (P / X < 0) {
            P = 0, Q = 1;
        } else {
            P = P / X;
            Q = 1 - P;
        }
    }
    if (g_rad.drawlerp) {
        vec3_t r;
        // Rebuilds the position from the weights and compares it with p. The corner c needs no
        // term because it is the origin. Clamped weights cannot reproduce a point outside the
        // quadrilateral, so such a point can trigger the message too.
        for (int k = 0; k < 3; k++)
            r[k] = P * (I * b[k] + J * a[k]) + Q * F * d[k] - p[k];
        if (VectorLength(r) > 0.16f)
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 12.\n");
    }
    // The four weights add up to P + Q = 1. In a unit square, with p a quarter of the way towards
    // d and half of the way towards a, F = I = 0.25 and P = 0.5, which gives c and a 0.375 each
    // and b and d 0.125 each.
    const Bilinear first = {(1 - F) * Q, J * P, I * P, F * Q};

    // Second: between the sides c-d and a-b.
    vec3_t w1, w2, w3;
    // The same steps with the roles of a and d exchanged: G is the fraction from c to a, K and L
    // are the shares of b and d on side d-b, and R measures the way from c-a towards d-b.
    CrossProduct(n, D.direction, t);
    UnitOrZero(t, w1);
    CrossProduct(A.side_direction, n, t);
    UnitOrZero(t, w2);
    CrossProduct(A.direction, n, t);
    UnitOrZero(t, w3);
    {
        vec_t pw1 = DotProduct(p, w1);
        if (pw1 <= 1e-5f) {
            e = 0;
        } else {
            vec_t q = DotProduct(p, w2) - DotProduct(a, w2);
            e = q <= 1e-5f ? 1 : std::clamp(pw1 / (pw1 + q), (vec_t)0, (vec_t)1);
        }
    }
    vec_t G;
    if (DotProduct(a, w1) <= 1e-5f)
        G = 1;
    else if (-DotProduct(a, w2) <= 1e-5f)
        G = 0;
    else
        G = (-DotProduct(a, w2)) * e / (DotProduct(a, w1) * (1 - e) + (-DotProduct(a, w2)) * e);
    vec_t K, L;
    {
        vec_t g = DotProduct(b, w1);
        vec_t h = DotProduct(d, w2) - DotProduct(a, w2);
        if (g <= 1e-5f) {
            K = 1, L = 0;
        } else if (h <= 1e-5f) {
            K = 0, L = 1;
        } else {
            K = h * e / ((1 - e) * g + h * e);
            L = 1 - K;
        }
    }
    vec_t R = DotProduct(p, w3), S;
    if (R <= 1e-5f) {
        R = 0, S = 1;
    } else {
        vec_t Y = L * DotProduct(d, w3) + K * DotProduct(b, w3);
        if (R >= Y || R / Y >= 1) {
            R = 1, S = 0;
        } else if (R / Y < 0) {
            R = 0, S = 1;
        } else {
            R = R / Y;
            S = 1 - R;
        }
    }
    if (g_rad.drawlerp) {
        vec3_t r;
        for (int k = 0; k < 3; k++)
            r[k] = R * (K * b[k] + L * d[k]) + S * G * a[k] - p[k];
        if (VectorLength(r) > 0.16f)
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 13.\n");
    }
    const Bilinear second = {(1 - G) * S, G * S, K * R, L * R};

    // Each weighting sums to 1, so their half-and-half mix does as well and totalweight can be set
    // without adding up. Averaging treats both pairs of sides alike instead of favouring one
    // direction.
    result.biased = false;
    result.points.push_back({lt.patchnum, 0.5f * first.c + 0.5f * second.c});
    result.points.push_back({A.patchnum, 0.5f * first.a + 0.5f * second.a});
    result.points.push_back({B.patchnum, 0.5f * first.b + 0.5f * second.b});
    result.points.push_back({D.patchnum, 0.5f * first.d + 0.5f * second.d});
    result.totalweight = 1;
}

// Finds the wedge that contains the direction of spot and shares a weight of 1 between the centre
// patch and the wedge's neighbours. spot is relative to the centre. result is emptied first, so
// one object can be reused from call to call. biased is set where the point is not enclosed by a
// triangle or square and had to be moved onto a line or a single patch.
void CalcInterpolation(const localtriangulation_t& lt, const vec_t* spot, interpolation_t& result)
{
    const vec_t* n = lt.normal;
    result.points.clear();
    result.points.reserve(4);
    result.totalweight = 0;
    result.biased = false;
    vec3_t dir;
    if (GetDirection(spot, n, dir) <= 0.08f) {
        Single(result, lt.patchnum, false);
        return;
    }
    const vec_t s = DotProduct(spot, dir);
    // Without neighbours the centre patch takes everything. Returning here also keeps the wedge
    // lookup and the modulo by m below away from an empty list.
    if (lt.wedges.empty()) {
        Single(result, lt.patchnum, true);
        return;
    }
    const int m = (int)lt.wedges.size();
    int wi = 0;
    vec_t best = 0;
    // The wedge whose starting direction has the smallest angle to dir is the one dir falls in. On
    // equal angles the lower index stays.
    for (int i = 0; i < m; i++) {
        vec_t a = GetAngle2Pi(lt.wedges[i].direction, dir, n);
        if (i == 0 || a < best) {
            best = a;
            wi = i;
        }
    }
    const auto& W = lt.wedges[wi];
    const auto& N = lt.wedges[(wi + 1) % m];
    if (W.shape < 0 || W.shape > eShapeSquareSecond)
        Error("CalcInterpolation: internal error: invalid wedge type.");
    result.totalweight = 1;
    switch (W.shape) {
    case eShapeWide: {
        const vec_t* t = W.side_direction;
        // Works in one dimension along the side direction, with positions measured from the spot:
        // mm for W, k for N and c for the centre, expected in the order mm, c, k. The spot sits at
        // 0, so the signs tell which two patches enclose it.
        vec_t l = DotProduct(spot, t);
        vec_t mm = DotProduct(W.spot, t) - l;
        vec_t k = DotProduct(N.spot, t) - l;
        vec_t c = -l;
        if (g_rad.drawlerp && (mm > c || k < c))
            Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 3.\n");
        result.biased = true;
        if (mm >= -1e-5f) {
            result.points.push_back({W.patchnum, 1});
        } else if (k <= 1e-5f) {
            result.points.push_back({N.patchnum, 1});
        } else if (c > 0) {
            // With W at -3 and the centre at 1, f = -3 / -4 = 0.75: the centre, being nearer, gets
            // 0.75 and W gets 0.25. mm is below zero and c above it here, so the divisor cannot be
            // zero.
            vec_t f = std::clamp(mm / (mm - c), (vec_t)0, (vec_t)1);
            result.points.push_back({W.patchnum, 1 - f});
            result.points.push_back({lt.patchnum, f});
        } else {
            vec_t f = std::clamp(c / (c - k), (vec_t)0, (vec_t)1);
            result.points.push_back({lt.patchnum, 1 - f});
            result.points.push_back({N.patchnum, f});
        }
        return;
    }
    case eShapeOpen: {
        // An open wedge has no far edge to interpolate on, so the spot is projected onto the line
        // from the centre to one neighbour, picked by its side of W. With the neighbour at T = 12
        // and the spot at U = 3, the neighbour gets 0.25 and the centre 0.75.
        const bool useW = DotProduct(spot, W.side_direction) < 0;
        const auto& X = useW ? W : N;
        vec_t T = DotProduct(X.spot, X.direction);
        if (g_rad.drawlerp && T <= 0.04f)
            Developer(DEVELOPER_LEVEL_SPAM, useW ? "Debug: triangulation: internal error 4.\n"
                                                 : "Debug: triangulation: internal error 5.\n");
        vec_t U = DotProduct(spot, X.direction);
        result.biased = true;
        if (U <= 1e-5f) {
            result.points.push_back({lt.patchnum, 1});
        } else if (U >= T) {
            result.points.push_back({X.patchnum, 1});
        } else {
            vec_t f = std::clamp(U / T, (vec_t)0, (vec_t)1);
            result.points.push_back({lt.patchnum, 1 - f});
            result.points.push_back({X.patchnum, f});
        }
        return;
    }
    default: {
        vec_t f = GetFrac(W.spot, N.spot, dir, n);
        // o is the distance from the centre to the edge W-N along dir. Spots more than 0.08 beyond
        // it use the two edge patches alone. Writing the test as !(o > 0.01f) also sends a NaN
        // this way, before the division by o.
        vec_t o = (1 - f) * DotProduct(W.spot, dir) + f * DotProduct(N.spot, dir);
        if (!(o > 0.01f) || s > o + 0.08f) {
            result.biased = true;
            result.points.push_back({W.patchnum, 1 - f});
            result.points.push_back({N.patchnum, f});
            return;
        }
        // Within 0.04 of the edge r snaps to 1 and the centre drops out. With f = 0.25, s = 6 and
        // o = 8, r is 0.75 and the weights are 0.25 for the centre, 0.5625 for W and 0.1875 for N.
        vec_t r = s >= o - 0.04f ? 1 : std::clamp(s / o, (vec_t)0, (vec_t)1);
        if (W.shape == eShapeSquareFirst) {
            CalcInterpolation_Square(lt, wi, spot, result);
        } else if (W.shape == eShapeSquareSecond) {
            // The square function wants the index of the first half, which is the wedge before
            // this one. Adding m - 1 instead of subtracting 1 keeps the index from going negative
            // when wi is 0.
            CalcInterpolation_Square(lt, (wi + m - 1) % m, spot, result);
        } else {
            result.biased = false;
            result.points.push_back({lt.patchnum, 1 - r});
            result.points.push_back({W.patchnum, (1 - f) * r});
            result.points.push_back({N.patchnum, f * r});
        }
        return;
    }
    }
}

void ApplyInterpolation(const interpolation_t& interp, int numstyles, const int* styles, vec3_t* outputs)
{
    // Outputs are cleared before the weight test, so an interpolation without positive weight
    // leaves zero light in each style. Dividing by totalweight below means the point weights need
    // not add up to 1.
    for (int j = 0; j < numstyles; j++)
        VectorClear(outputs[j]);
    if (!(interp.totalweight > 0))
        return;
    for (const auto& point : interp.points) {
        const patch_s& patch = g_patches[point.patchnum];
        const vec_t share = point.weight / interp.totalweight;
        for (int j = 0; j < numstyles; j++)
            VectorMA(outputs[j], share, GetTotalLight(&patch, styles[j]), outputs[j]);
    }
}


// Gathers an interpolation from each nearby triangulation whose hull contains the position, blends
// them by how close the position is to each centre, and falls back to the closest triangulation of
// the face itself. outputs receives one colour per style and is written on each path to the end.
void InterpolateSampleLight(const triangulations_t& triangulations, interpolationscratch_t& scratch,
                            const vec_t* position, int surface, int numstyles, const int* styles, vec3_t* outputs)
{
    if (surface < 0 || surface >= g_numfaces)
        Error("InterpolateSampleLight: internal error: surface number out of range.");
    const facetriangulation_t* ft = triangulations.Face(surface);
    // Only the count is reset. The entries in kept stay allocated with their point lists, so later
    // samples can reuse that memory; entries from used onwards are stale and must not be read.
    scratch.used = 0;
    if (ft && g_rad.lerp_enabled) {
        // The smoothed normal at the point depends on the point's face
        // alone: one lookup for every triangulation.
        vec3_t phong;
        GetPhongNormal(surface, position, phong);
        for (int g : ft->neighbours) {
            const facetriangulation_t* gt = triangulations.Face(g);
            if (!gt)
                continue;
            // The face's triangulations all share its neighbour list.
            if (std::find(gt->neighbours.begin(), gt->neighbours.end(), surface) == gt->neighbours.end()) {
                if (g_rad.drawlerp && g == surface && !gt->locals.empty())
                    Developer(DEVELOPER_LEVEL_SPAM, "Debug: triangulation: internal error 6.\n");
                continue;
            }
            for (const localtriangulation_t& lt : gt->locals) {
                const vec_t* n = lt.normal;
                // Unfolding never brings a point nearer to the centre, so a
                // point this far out in the plane lies outside the hull.
                vec3_t d;
                VectorSubtract(position, lt.center, d);
                const vec_t dn = DotProduct(d, n);
                VectorMA(d, -dn, n, d);
                if (VectorLength(d) > lt.reach + 0.16f)
                    continue;
                vec3_t spot;
                AdaptSpot(lt, position, phong, spot);
                vec3_t dir;
                vec_t v;
                if (GetDirection(spot, n, dir) <= 0.08f) {
                    v = 1;
                } else {
                    const vec_t s = DotProduct(spot, dir);
                    if (lt.hull.empty())
                        continue;
                    const int count = (int)lt.hull.size();
                    int h0 = 0;
                    vec_t best = 0;
                    for (int i = 0; i < count; i++) {
                        vec_t a = GetAngle2Pi(lt.hull[i].direction, dir, n);
                        if (i == 0 || a < best) {
                            best = a;
                            h0 = i;
                        }
                    }
                    const auto& H0 = lt.hull[h0];
                    const auto& H1 = lt.hull[(h0 + 1) % count];
                    const vec_t f = GetFrac(H0.spot, H1.spot, dir, n);
                    const vec_t E = f * DotProduct(H1.spot, dir) + (1 - f) * DotProduct(H0.spot, dir);
                    // The hull test allows 0.08 beyond the border, the same margin
                    // CalcInterpolation uses at its outer edge. Triangulations that fail it
                    // contribute nothing.
                    if (!(E > 0.01f) || s > E + 0.08f)
                        continue;
                    if (s >= E - 0.04f || s / E >= 1)
                        v = 0;
                    else if (s / E < 0)
                        v = 1;
                    else
                        v = 1 - s / E;
                }
                if (scratch.used == scratch.kept.size())
                    scratch.kept.emplace_back();
                interpolationscratch_t::Kept& k = scratch.kept[scratch.used++];
                k.weight = v;
                CalcInterpolation(lt, spot, k.interp);
            }
        }
    }
    const interpolationscratch_t::Kept* kept = scratch.kept.data();
    const size_t numkept = scratch.used;
    interpolation_t& combined = scratch.combined;
    combined.points.reserve(64);
    // The first pass uses the hull weights. If they total zero, as for a point on the border of
    // each kept hull, the second pass repeats the sum with the point weights alone. With nothing
    // kept, both passes end at zero and the fallback below takes over.
    for (int pass = 0; pass < 2; pass++) {
        combined.points.clear();
        combined.totalweight = 0;
        combined.biased = false;
        for (size_t i = 0; i < numkept; i++) {
            const interpolationscratch_t::Kept& k = kept[i];
            combined.biased = combined.biased || k.interp.biased;
            for (const auto& point : k.interp.points) {
                vec_t w = pass == 0 ? k.weight * point.weight : point.weight;
                // Patches marked outside count a hundredth. Two equal weights of 0.5, one of them
                // outside, become 0.5 and 0.005, or about 99% and 1% of the light. Since they are
                // not zeroed, a point with only such patches still gets their light.
                if (g_patches[point.patchnum].outside == 1)
                    w *= 0.01f;
                combined.points.push_back({point.patchnum, w});
                combined.totalweight += w;
            }
        }
        if (combined.totalweight > 0) {
            ApplyInterpolation(combined, numstyles, styles, outputs);
            if (g_rad.drawlerp) {
                // The status colours replace the light just computed. The first pass shows white,
                // or yellow when biased; the second shows magenta, or red when biased.
                const vec_t blue = combined.biased ? 0 : 100;
                for (int j = 0; j < numstyles; j++) {
                    outputs[j][0] = 100;
                    outputs[j][1] = pass == 0 ? 100 : 0;
                    outputs[j][2] = pass == 0 ? blue : (combined.biased ? 0 : 100);
                }
            }
            return;
        }
    }
    // The nearest patch of the face itself.
    const localtriangulation_t* nearest = nullptr;
    vec_t bestdist = 0;
    if (ft) {
        for (const localtriangulation_t& lt : ft->locals) {
            vec3_t snapped, d;
            VectorCopy(position, snapped);
            snap_to_winding(*lt.winding, lt.plane, snapped);
            VectorSubtract(snapped, position, d);
            const vec_t dist = VectorLength(d);
            // A later triangulation must be nearer by more than 0.04 to win, so near ties keep the
            // earlier one and tiny rounding differences do not change the choice.
            if (!nearest || dist < bestdist - 0.04f) {
                nearest = &lt;
                bestdist = dist;
            }
        }
    }
    if (nearest) {
        vec3_t d, spot;
        VectorSubtract(position, nearest->center, d);
        const vec_t dn = DotProduct(d, nearest->normal);
        VectorMA(d, -dn, nearest->normal, spot);
        CalcInterpolation(*nearest, spot, combined);
        // CalcInterpolation set the total to 1, which no longer holds once outside patches are
        // scaled down, so it is added up again before the light is divided by it.
        combined.totalweight = 0;
        for (auto& point : combined.points) {
            if (g_patches[point.patchnum].outside == 1)
                point.weight *= 0.01f;
            combined.totalweight += point.weight;
        }
        ApplyInterpolation(combined, numstyles, styles, outputs);
        if (g_rad.drawlerp)
            for (int j = 0; j < numstyles; j++)
                {
                outputs[j][0] = 0;
                outputs[j][1] = 100;
                outputs[j][2] = combined.biased ? 0 : 100;
            }
        return;
    }
    for (int j = 0; j < numstyles; j++)
        VectorClear(outputs[j]);
}

// The fine grid of a face's lightmap: the direct light gathered at every
// fine sample (3 x 3 per sample with -extra, plus a border for the blur),
// then blended into the samples, weighted by overlap and the agreement of
// the normals, without light from behind walls.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "bspfile.h"
#include "messages.h"
#include "rad.h"
#include "visrle.h"
#include "winding.h"

// Slots are filled from the front, so the first 255 ends the ones in use; a full table gives
// ALLSTYLES.
int CountSlots(const uint8_t* slotstyles)
{
    int n = 0;
    while (n < ALLSTYLES && slotstyles[n] != 255)
        n++;
    return n;
}

// Planes for the slots in use, zeroed, one entry per fine sample.
static void GrowPlanes(finescratch_t& sc, int used, size_t fine)
{
    if ((int)sc.planes.size() < used)
        sc.planes.resize((size_t)used);
    // Only planes past numplanes are cleared; the others already hold light from earlier fine
    // samples. A style first met halfway through the grid therefore reads as black for the samples
    // before it.
    for (int k = sc.numplanes; k < used; k++)
        sc.planes[(size_t)k].assign(fine, colour_t{0, 0, 0});
    sc.numplanes = std::max(sc.numplanes, used);
}

// The visibility row of a leaf (all ones without visibility data, all
// zeros for a leaf without a row); decoded again only when the offset
// differs from the previous one.
void LeafRow(const bspleaf_t* leaf, std::vector<uint8_t>& row, int& lastofs)
{
    // One bit per leaf, rounded up, plus a spare byte: 20 leafs give 3 + 1 = 4. The decoder is
    // told the size without the spare.
    const size_t bytes = ((size_t)std::max(g_dmodels[0].visleafs, 0) + 7) / 8 + 1;
    if (row.size() != bytes) {
        row.assign(bytes, 0);
        // Here -2 means nothing has been decoded yet, and -3 marks the all-ones row, which then
        // need not be filled again.
        lastofs = -2;
    }
    // Returns before the leaf is read, so without visibility data PointRow can pass null and skip
    // the search for the leaf.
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
    LeafRow(g_visdatasize ? PointInLeaf(pos) : nullptr, row, lastofs);
}

// For each fine sample it finds a place, takes the smoothed normal there, gathers light and stores
// it in one plane per slot. The gathers may append styles to slotstyles, so the caller must count
// the slots again afterwards.
void CalcLightmap(const positionmaps_t& maps, const directlights_t& lights, const lightinfo_t& l, uint8_t* slotstyles,
                  finescratch_t& sc, placementscratch_t& place, samplesink_t& sink)
{
    const size_t fine = (size_t)l.width * (size_t)l.height;
    sc.wallflags.assign(fine, 0);
    sc.normals.assign(fine, colour_t{0, 0, 0});
    // Resetting the count makes GrowPlanes clear the planes left from the previous face while
    // their memory is reused.
    sc.numplanes = 0;
    GrowPlanes(sc, CountSlots(slotstyles), fine);
    // The gathers add into the slots in use; the entries past them stay
    // zero (slots are only ever appended), so only those in use are
    // cleared from one fine sample to the next.
    memset(sc.gather, 0, sizeof sc.gather);
    memset(sc.back, 0, sizeof sc.back);
    int lastofs = -2, lastbackofs = -2;
    // Half the blur window in whole-sample units, about 0.83 for border 2 and factor 3. The square
    // below spans the samples whose windows hold this fine sample, plus 16 units on each side: at
    // sp = 0.667 it runs from -16 to 32, relative to texmins.
    const vec_t Q = (l.border + (vec_t)0.5) / l.factor;
    for (size_t i = 0; i < fine; i++) {
        const int x = (int)(i % (size_t)l.width), y = (int)(i / (size_t)l.width);
        const vec_t sp = (vec_t)(x - l.border) / l.factor, tp = (vec_t)(y - l.border) / l.factor;
        const vec_t square[2][2] = {
            {16 * std::ceil(sp - Q) + 16 * l.texmins[0] - 16, 16 * std::floor(sp + Q) + 16 * l.texmins[0] + 16},
            {16 * std::ceil(tp - Q) + 16 * l.texmins[1] - 16, 16 * std::floor(tp + Q) + 16 * l.texmins[1] + 16}};
        vec3_t point, position;
        int surface;
        bool nudged;
        const int found = SetSampleFromST(maps, place, point, position, &surface, &nudged, &l, 16 * l.texmins[0] + 16 * sp,
                                          16 * l.texmins[1] + 16 * tp, square);
        if (!found) {
            // Falls back on the nearest whole sample, clamped because border samples lie outside
            // the grid: sp = 0.667 takes column 1.
            const int col = std::clamp((int)std::floor(sp + (vec_t)0.5), 0, l.texsize[0]);
            const int row = std::clamp((int)std::floor(tp + (vec_t)0.5), 0, l.texsize[1]);
            const size_t k = (size_t)(col + (l.texsize[0] + 1) * row);
            if (l.invalid[k]) {
                // Bit 1 marks a wall for the blend and bit 2 shuts the sample out of both passes.
                // Its normal stays zero, so its weight is zero even when the mask is not used.
                sc.wallflags[i] = 3;
                if (g_rad.drawnudge)
                    sc.planes[0][i] = {200, 0, 0};
                continue;
            }
            VectorCopy(l.positions[k].data(), position);
            VectorCopy(l.points[k].data(), point);
            surface = l.surfaces[k];
        }
        // A sample that had to be moved counts as a wall when the blend looks past it.
        if (nudged)
            sc.wallflags[i] |= 1;
        vec3_t normal;
        GetPhongNormal(surface, point, normal);
        VectorCopy(normal, sc.normals[i].data());

        PointRow(position, sc.pvs, lastofs);
        memset(sc.gather, 0, sizeof(vec3_t) * (size_t)sc.numplanes);
        GatherSampleLight(lights, sink, position, sc.pvs.data(), normal, sc.gather, slotstyles, 0, l.miptex, surface);
        if (l.translucent) {
            // The light behind the face, through its thickness.
            dplane_t plane = *getPlaneFromFaceNumber((unsigned)surface);
            // Positions include the model's offset, so the copied plane is shifted by it as well:
            // normal (0, 0, 1), dist 10 and offset (0, 0, 64) give dist 74. The winding's points
            // are moved to match.
            plane.dist += DotProduct(g_face_offset[surface], plane.normal);
            Winding w(g_dfaces[surface], (vec_t)0.04);
            for (uint32_t p = 0; p < w.m_NumPoints; p++)
                VectorAdd(w.m_Points[p], g_face_offset[surface], w.m_Points[p]);
            vec3_t backpos, backnormal;
            VectorCopy(position, backpos);
            // The point is brought inside the face first, so that the step through its thickness
            // starts from the face itself.
            if (!point_in_winding_noedge(w, plane, backpos, (vec_t)0.2))
                snap_to_winding_noedge(w, plane, backpos, (vec_t)0.2, (vec_t)0.8);
            // The extra unit puts the point beyond the back surface instead of exactly on it.
            VectorMA(backpos, -(g_rad.translucentdepth + 1), plane.normal, backpos);
            VectorScale(normal, -1, backnormal);
            PointRow(backpos, sc.backpvs, lastbackofs);
            memset(sc.back, 0, sizeof(vec3_t) * (size_t)sc.numplanes);
            GatherSampleLight(lights, sink, backpos, sc.backpvs.data(), backnormal, sc.back, slotstyles, 0, l.miptex,
                              surface);
            // Counted again because either gather can add a slot; a slot that only one of them lit
            // is zero in the other. With a translucent colour of 0.25, front light 100 and back
            // light 40 mix to 85.
            const int used = CountSlots(slotstyles);
            for (int k = 0; k < used; k++)
                for (int c = 0; c < 3; c++)
                    sc.gather[k][c] = (1 - l.translucent_colour[c]) * sc.gather[k][c] +
                                      l.translucent_colour[c] * sc.back[k][c];
        }
        // Has to follow both gathers, so that a style they have just added has a plane before the
        // light is stored.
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
    const int numslots = sc.numplanes;
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    const int b = l.border, win = 2 * b + 1;
    // Half the blur box in fine samples, not rounded; the border is the whole number of fine
    // samples needed to cover it.
    const vec_t r = g_rad.sample_blur * (vec_t)0.5 * l.factor;
    const bool usemask = g_rad.bleedfix && !g_rad.drawnudge;
    std::vector<int> mask((size_t)(win * win));
    bool warned = false;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            // The centre of the sample in the fine grid. The border on each side keeps the whole
            // window inside: the last column plus b is exactly width - 1.
            const int cx = b + l.factor * i, cy = b + l.factor * j;
            const colour_t& nc = sc.normals[(size_t)(cx + l.width * cy)];
            if (usemask) {
                // Copied for each sample because bit 4, hidden from the centre, depends on the
                // centre and must not stay in wallflags.
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++)
                        mask[(size_t)((dx + b) + win * (dy + b))] =
                            sc.wallflags[(size_t)((cx + dx) + l.width * (cy + dy))];
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++) {
                        // Walks from the centre towards the target along the longer axis and
                        // checks the two cells on either side of the line at each step. For (2, 1)
                        // these are (1, 0) and (1, 1); the target is hidden only if walls turn up
                        // on both sides.
                        const bool xmajor = std::abs(dx) >= std::abs(dy);
                        const int m = xmajor ? dx : dy, minor = xmajor ? dy : dx;
                        // The centre and the fine samples next to it have nothing in between that
                        // could hide them.
                        if (std::abs(m) <= 1)
                            continue;
                        bool lowwall = false, highwall = false;
                        for (int q = 1; q < std::abs(m); q++) {
                            const vec_t xq = (vec_t)minor * q / std::abs(m);
                            const int major = m > 0 ? q : -q;
                            // The tolerance makes a whole xq give the same cell twice despite
                            // rounding, so on a straight or exactly diagonal line a single wall is
                            // enough.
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
                                // Tests bit 1 only, so targets already marked hidden in this loop
                                // do not count as walls for later ones.
                                if (mask[(size_t)((mx + b) + win * (my + b))] & 1)
                                    (c == 0 ? lowwall : highwall) = true;
                            }
                        }
                        if (lowwall && highwall)
                            mask[(size_t)((dx + b) + win * (dy + b))] |= 4;
                    }
            }
            // The first pass leaves out samples marked as walls. If nothing else has weight, the
            // second lets those with only bit 1 back in, while hidden ones and ones without a
            // place stay out.
            for (int pass = 0; pass < 2; pass++) {
                vec_t total = 0;
                for (int dy = -b; dy <= b; dy++)
                    for (int dx = -b; dx <= b; dx++) {
                        if (usemask) {
                            const int mk = mask[(size_t)((dx + b) + win * (dy + b))];
                            if ((mk & 6) || (pass == 0 && (mk & 1)))
                                continue;
                        }
                        // The share of a one-unit cell at dx that lies within -r to r: with r =
                        // 2.25 the centre cell counts 1 and the cell at dx = 2 counts 0.75.
                        const vec_t ox = std::min((vec_t)0.5, r - dx) - std::max((vec_t)-0.5, -r - dx);
                        const vec_t oy = std::min((vec_t)0.5, r - dy) - std::max((vec_t)-0.5, -r - dy);
                        const size_t fi = (size_t)((cx + dx) + l.width * (cy + dy));
                        const vec_t d = sc.normals[fi][0] * nc[0] + sc.normals[fi][1] * nc[1] + sc.normals[fi][2] * nc[2];
                        // Normals at a right angle or facing away add nothing, which limits light
                        // blending across sharp edges; a zero normal drops out here too.
                        if (!(d > 0))
                            continue;
                        const vec_t w = d * d * ox * oy;
                        for (int s = 0; s < numslots; s++)
                            for (int c = 0; c < 3; c++)
                                slots[(size_t)s][k][(size_t)c] += w * sc.planes[(size_t)s][fi][(size_t)c];
                        total += w;
                    }
                // Dividing by the summed weight makes it an average, so samples with part of their
                // window masked are not darkened.
                if (total > 1e-5f) {
                    for (int s = 0; s < numslots; s++)
                        for (int c = 0; c < 3; c++)
                            slots[(size_t)s][k][(size_t)c] /= total;
                    break;
                }
                // Clears what tiny weights may have left, so the second pass starts from zero; if
                // that fails as well, the sample stays black.
                for (int s = 0; s < numslots; s++)
                    slots[(size_t)s][k] = {0, 0, 0};
            }
        }
}

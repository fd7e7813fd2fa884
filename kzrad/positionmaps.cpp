// The per-face position maps: a grid over every face in texture space whose
// cells hold a tested world position in front of the face, searched when a
// lightmap sample's own spot is unusable.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "assume.h"
#include "bspfile.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"

// Builds a grid of candidate sample positions for each face and answers nearest-position queries
// from it. PrepareFacePositions sizes the table, FindFacePositions then fills one face's entry,
// FindNearestPosition reads it, and FreePositionMaps drops it all. IsPositionValid is the test a
// cell must pass, turning a texture point into a world point. A map's valid flag is set only once
// its grid is allocated, so a face that fails earlier simply answers no query.
static vec_t GridStep()
{
    // Fast mode makes one cell per 16 texture units along each axis, normal mode three, so nine
    // times as many cells for the same area.
    return g_rad.fastmode ? 16.0f : (vec_t)(16.0 / 3.0);
}

void CheckFaceExtents()
{
    for (int facenum = 0; facenum < g_numfaces; facenum++) {
        const dface_t& f = g_dfaces[facenum];
        // Special faces are not checked for size.
        if (g_texinfo[f.texinfo].flags & TEX_SPECIAL)
            continue;
        int mins[2], maxs[2];
        GetFaceExtents(facenum, mins, maxs);
        // Widened before subtracting, so that extreme extents cannot overflow int.
        CheckFaceExtent(facenum, (int64_t)maxs[0] - mins[0], (int64_t)maxs[1] - mins[1]);
    }
}

void PrepareFacePositions(positionmaps_t& maps)
{
    // Sized for all faces in advance, so FindFacePositions writes only its own element and never
    // moves the others.
    maps.faces.clear();
    maps.faces.resize(g_numfaces);
}

// Turns a texture-space point of the map's face into a world position in
// front of it that lies in the open world.
static bool IsPositionValid(const positionmap_t& map, const vec_t* texcoord, vec_t* pos)
{
    vec3_t p;
    // The matrix gives a point in the model's own coordinates; the face offset then moves it to
    // its place in the world.
    ApplyMatrix(map.tex_to_world, texcoord, p);
    VectorAdd(p, map.face_offset, p);
    vec3_t n;
    // The point is raised half a unit along the smoothed normal, not the flat one.
    GetPhongNormal(map.facenum, p, n);
    for (int k = 0; k < 3; k++)
        p[k] = (float)((double)p[k] + 0.5 * (double)n[k]);
    // The real height above the flat plane, which is below 0.5 when the smoothed normal leans: a
    // 60 degree tilt leaves 0.25. HuntForWorld gets this height for both p and q.
    const vec_t height = DotProduct(p, map.offset_plane.normal) - map.offset_plane.dist;
    static const vec3_t zero = {0, 0, 0};
    // The zero offset is right here because offset_plane already includes the model's offset.
    if (!HuntForWorld(p, zero, &map.offset_plane, 2, 0.2f, height))
        return false;
    // Well inside the face by the 0.8 margin, so no further test is needed.
    if (point_in_winding_noedge(*map.offset_winding, map.offset_plane, p, 0.8f)) {
        VectorCopy(p, pos);
        return true;
    }
    // Near or past the edge, a second point q is snapped into the face. It is only a probe: p is
    // accepted if q is usable too and nothing lies between them.
    vec3_t q;
    VectorCopy(p, q);
    snap_to_winding_noedge(*map.offset_winding, map.offset_plane, q, 0.8f, 3.2f);
    if (!HuntForWorld(q, zero, &map.offset_plane, 2, 0.2f, height))
        return false;
    if (TestLine(p, q) != CONTENTS_EMPTY)
        return false;
    float scale[3];
    int style;
    // Either a hit on an opaque entity or a style reported along the segment rejects the point.
    if (TestSegmentAgainstOpaqueList(p, q, scale, style) || style != -1)
        return false;
    VectorCopy(p, pos);
    return true;
}

void FindFacePositions(positionmaps_t& maps, int facenum)
{
    positionmap_t& map = maps.faces[facenum];
    // Clears any earlier result, including the valid flag, so each early return below leaves a map
    // that answers nothing.
    map = positionmap_t{};
    map.facenum = facenum;
    const dface_t* f = &g_dfaces[facenum];
    if (g_texinfo[f->texinfo].flags & TEX_SPECIAL)
        return;
    VectorCopy(g_face_offset[facenum], map.face_offset);
    TranslateWorldToTex(facenum, map.world_to_tex);
    // A projection that cannot be inverted gives no way back from texture space to the world.
    if (!InvertMatrix(map.world_to_tex, map.tex_to_world))
        return;

    map.face_winding = std::make_unique<Winding>(*f, 0.04f);
    map.face_plane = *getPlaneFromFace(f);
    map.offset_winding = std::make_unique<Winding>(*map.face_winding);
    for (uint32_t k = 0; k < map.offset_winding->m_NumPoints; k++)
        VectorAdd(map.offset_winding->m_Points[k], map.face_offset, map.offset_winding->m_Points[k]);
    map.offset_plane = map.face_plane;
    // Moves the plane along with the face: normal (0,0,1), dist 16 and offset (0,0,64) give dist
    // 80.
    map.offset_plane.dist += DotProduct(map.face_offset, map.face_plane.normal);
    map.tex_winding = std::make_unique<Winding>(*map.face_winding);
    for (uint32_t k = 0; k < map.tex_winding->m_NumPoints; k++) {
        vec3_t t;
        ApplyMatrix(map.world_to_tex, map.face_winding->m_Points[k], t);
        // Flattened so that the winding lies in the plane z = 0, where the two-dimensional
        // clipping and snapping take place.
        t[2] = 0;
        VectorCopy(t, map.tex_winding->m_Points[k]);
    }
    map.tex_winding->RemoveColinearPoints(0.04f);
    map.tex_plane = dplane_t{};
    // A mirrored projection reverses the order of the points, so the plane's normal is flipped to
    // match the winding.
    map.tex_plane.normal[2] = CalcMatrixSign(map.world_to_tex) < 0 ? -1.0f : 1.0f;
    // Removing colinear points can leave nothing of a face that is only a line in texture space;
    // its windings are then freed.
    if (map.tex_winding->m_NumPoints == 0) {
        map.face_winding.reset();
        map.offset_winding.reset();
        map.tex_winding.reset();
        return;
    }

    const vec_t step = GridStep();
    double mins[2] = {1e30, 1e30}, maxs[2] = {-1e30, -1e30};
    for (uint32_t k = 0; k < map.tex_winding->m_NumPoints; k++)
        for (int a = 0; a < 2; a++) {
            mins[a] = std::min(mins[a], (double)map.tex_winding->m_Points[k][a]);
            maxs[a] = std::max(maxs[a], (double)map.tex_winding->m_Points[k][a]);
        }
    double imin[2], imax[2];
    bool ok = true;
    for (int a = 0; a < 2; a++) {
        // Cells are centred on multiples of the step, with a small margin. At step 16 a face from
        // 0 to 64 gets indices 0 to 4: five cells, reaching from -8 to 72.
        imin[a] = std::floor(mins[a] / step + 0.5 - 0.04);
        imax[a] = std::ceil(maxs[a] / step - 0.5 + 0.04);
        // Coordinates beyond the int range give no map rather than a wrapped
        // grid size.
        if (!(std::fabs(imin[a]) < 1e9 && std::fabs(imax[a]) < 1e9))
            ok = false;
    }
    const double w = ok ? imax[0] - imin[0] + 1 : 0;
    const double h = ok ? imax[1] - imin[1] + 1 : 0;
    // Multiplied in double, so an oversized grid is caught here before the int conversions and the
    // allocation.
    if (w <= 0 || h <= 0 || w * h > 99999999.0) {
        map.face_winding.reset();
        map.offset_winding.reset();
        map.tex_winding.reset();
        return;
    }
    map.grid_w = (int)w;
    map.grid_h = (int)h;
    map.grid_start[0] = (vec_t)((imin[0] - 0.5) * step);
    map.grid_start[1] = (vec_t)((imin[1] - 0.5) * step);
    map.grid_start[2] = 0;
    map.grid_step[0] = map.grid_step[1] = step;
    map.grid_step[2] = 1;
    // Stored row by row: cell (i, j) sits at i + grid_w * j, the same formula FindNearestPosition
    // uses.
    map.grid.assign((size_t)map.grid_w * (size_t)map.grid_h, position_t{});
    map.valid = true;

    static const float nudges[12][2] = {{0.1f, 0},  {-0.1f, 0},   {0, 0.1f},     {0, -0.1f},
                                        {0.3f, 0},  {-0.3f, 0},   {0, 0.3f},     {0, -0.3f},
                                        {0.3f, 0.3f}, {-0.3f, 0.3f}, {-0.3f, -0.3f}, {0.3f, -0.3f}};
    for (int j = 0; j < map.grid_h; j++)
        for (int i = 0; i < map.grid_w; i++) {
            position_t& cell = map.grid[(size_t)i + (size_t)map.grid_w * j];
            // Assumed nudged until the first attempt below succeeds.
            cell.nudged = true;
            Winding clipped(*map.tex_winding);
            const vec_t s0 = map.grid_start[0] + i * step, s1 = map.grid_start[0] + (i + 1) * step;
            const vec_t t0 = map.grid_start[1] + j * step, t1 = map.grid_start[1] + (j + 1) * step;
            const vec3_t n0 = {1, 0, 0}, n1 = {-1, 0, 0}, n2 = {0, 1, 0}, n3 = {0, -1, 0};
            // Cuts the face down to this cell's square. The upper limits use reversed normals,
            // hence the negated distances. A cell the face does not reach is invalid.
            if (!clipped.Clip(n0, s0, false, 0.04f) || !clipped.Clip(n1, -s1, false, 0.04f) ||
                !clipped.Clip(n2, t0, false, 0.04f) || !clipped.Clip(n3, -t1, false, 0.04f) ||
                clipped.m_NumPoints == 0) {
                cell.valid = false;
                continue;
            }
            const vec3_t centre = {map.grid_start[0] + (i + 0.5f) * step, map.grid_start[1] + (j + 0.5f) * step, 0};
            vec3_t p;
            VectorCopy(centre, p);
            // First choice: the cell's centre, or the nearest spot on the fragment when the centre
            // lies off the face.
            snap_to_winding(clipped, map.tex_plane, p);
            if (IsPositionValid(map, p, cell.pos)) {
                cell.valid = true;
                cell.nudged = false;
                cell.best_s = p[0];
                cell.best_t = p[1];
                continue;
            }
            // Second choice: the middle of the fragment, which can work where a point snapped to
            // its border fails. From here on the cell stays marked as nudged.
            clipped.getCenter(p);
            if (IsPositionValid(map, p, cell.pos)) {
                cell.valid = true;
                cell.best_s = p[0];
                cell.best_t = p[1];
                continue;
            }
            cell.valid = false;
            // Fast mode stops here and spares the twelve extra world tests.
            if (g_rad.fastmode)
                continue;
            // The smaller shifts come first and the first usable one wins, which favours positions
            // near the centre. Shifts are fractions of a cell: 0.3 is 1.6 units at the normal
            // step.
            for (const auto& nudge : nudges) {
                p[0] = centre[0] + nudge[0] * step;
                p[1] = centre[1] + nudge[1] * step;
                p[2] = 0;
                snap_to_winding(clipped, map.tex_plane, p);
                if (IsPositionValid(map, p, cell.pos)) {
                    cell.valid = true;
                    cell.best_s = p[0];
                    cell.best_t = p[1];
                    break;
                }
            }
        }
}

// Looks first among the cells right at (s, t), then, failing that, among those under texwinding.
// It returns false when neither search finds a valid cell, and then pos, best_s, best_t and dist
// are left unset.
bool FindNearestPosition(const positionmaps_t& maps, int facenum, const Winding* texwinding, vec_t s, vec_t t, vec_t* pos, vec_t* best_s,
                         vec_t* best_t, vec_t* dist, bool* nudged)
{
    if (facenum < 0 || facenum >= (int)maps.faces.size())
        return false;
    const positionmap_t& map = maps.faces[facenum];
    if (!map.valid)
        return false;
    const vec_t step = map.grid_step[0];
    const position_t* best = nullptr;
    auto cellat = [&map](int i, int j) -> const position_t& { return map.grid[(size_t)i + (size_t)map.grid_w * j]; };
    // Measured in texture units to the spot the cell really used, which may differ from its
    // centre.
    auto distance = [s, t](const position_t& c) { return std::sqrt((c.best_s - s) * (c.best_s - s) + (c.best_t - t) * (c.best_t - t)); };

    const vec3_t point = {s, t, 0};
    if (point_in_winding(*map.tex_winding, map.tex_plane, point, 0.16f)) {
        // Picks the cell holding the point, plus a neighbour within 0.08 of it. At step 16 and
        // start -8, s = 0 gives only cell 0, while s = 8, on the border, gives cells 0 and 1.
        const int i0 = std::max(0, (int)std::ceil((s - map.grid_start[0] - 0.08f) / step) - 1);
        const int i1 = std::min(map.grid_w - 1, (int)std::floor((s - map.grid_start[0] + 0.08f) / step));
        const int j0 = std::max(0, (int)std::ceil((t - map.grid_start[1] - 0.08f) / step) - 1);
        const int j1 = std::min(map.grid_h - 1, (int)std::floor((t - map.grid_start[1] + 0.08f) / step));
        vec_t bestdist = 0;
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) {
                const position_t& c = cellat(i, j);
                if (!c.valid)
                    continue;
                const vec_t d = distance(c);
                // A cell that was not nudged beats a nudged one whatever the distance. Between
                // equals, the later cell must be nearer by more than 0.08, so rounding noise does
                // not change the choice.
                if (!best || (best->nudged && !c.nudged) || (best->nudged == c.nudged && d < bestdist - 0.08f)) {
                    best = &c;
                    bestdist = d;
                }
            }
        if (best) {
            // The distance is reported as 0 here, even when the cell's position is a little way
            // off, because the point lies on the face.
            VectorCopy(best->pos, pos);
            *best_s = best->best_s;
            *best_t = best->best_t;
            *dist = 0;
            *nudged = best->nudged;
            return true;
        }
    }

    *nudged = true;
    // Without a fragment there is no area to search. From here *nudged is true for each outcome,
    // including failure.
    if (!texwinding || texwinding->m_NumPoints == 0)
        return false;
    // Window of the cells under the fragment's bounds; the bounds are kept
    // in double so a far-off point cannot wrap the int range.
    double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
    for (uint32_t k = 0; k < texwinding->m_NumPoints; k++)
        for (int a = 0; a < 2; a++) {
            const double p = texwinding->m_Points[k][a];
            // The bounds are drawn in by 0.02, so a fragment that merely touches a cell's border
            // does not bring in the neighbour.
            lo[a] = std::min(lo[a], std::floor((p - map.grid_start[a] + 0.02) / step));
            hi[a] = std::max(hi[a], std::ceil((p - map.grid_start[a] - 0.02) / step) - 1);
        }
    const int limits[2] = {map.grid_w - 1, map.grid_h - 1};
    int from[2], to[2];
    for (int a = 0; a < 2; a++) {
        // Clamped while still in double, then converted. A fragment wholly beyond the grid gives
        // from past the last cell or to = -1, so the loops do not run.
        from[a] = (int)std::max(0.0, std::min(lo[a], (double)limits[a] + 1));
        to[a] = (int)std::min((double)limits[a], std::max(hi[a], -1.0));
    }
    vec_t bestdist = 0;
    for (int j = from[1]; j <= to[1]; j++)
        for (int i = from[0]; i <= to[0]; i++) {
            const position_t& c = cellat(i, j);
            if (!c.valid)
                continue;
            const vec_t d = distance(c);
            // Nudged cells are not ranked lower in this search; only distance counts, with a
            // margin of 0.04 that keeps the earlier cell on near ties.
            if (!best || d < bestdist - 0.04f) {
                best = &c;
                bestdist = d;
            }
        }
    if (!best)
        return false;
    VectorCopy(best->pos, pos);
    *best_s = best->best_s;
    *best_t = best->best_t;
    *dist = bestdist;
    return true;
}

void FreePositionMaps(positionmaps_t& maps)
{
    // The debug file has to be written before the maps are released below.
    if (g_rad.drawsample) {
        char name[_MAX_PATH];
        safe_snprintf(name, sizeof name, "%s_positions.pts", g_Mapname);
        Log("Writing '%s' ...\n", name);
        FILE* f = fopen(name, "w");
        if (!f) {
            Log("Error.\n");
        } else {
            const vec_t r2 = g_rad.drawsample_radius * g_rad.drawsample_radius;
            for (const positionmap_t& map : maps.faces) {
                if (!map.valid)
                    continue;
                for (const position_t& c : map.grid) {
                    if (!c.valid)
                        continue;
                    vec3_t d;
                    VectorSubtract(c.pos, g_rad.drawsample_origin, d);
                    // Compares squared lengths, which avoids a square root per cell. Only
                    // positions inside the drawsample radius are written.
                    if (DotProduct(d, d) < r2)
                        WritePointMarker(f, c.pos);
                }
            }
            fclose(f);
            Log("OK.\n");
        }
    }
    // Swapping with an empty vector frees the grids and windings at once; later queries then
    // return false on the range check.
    std::vector<positionmap_t>().swap(maps.faces);
}

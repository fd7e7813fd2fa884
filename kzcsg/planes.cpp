// Map planes: every plane is stored once, together with its opposite, and is
// found again by normal and point. Plane numbers are the insertion order.
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "csg.h"
#include "filelib.h"
#include "threads.h"

plane_t g_mapplanes[MAX_INTERNAL_MAP_PLANES];
int g_nummapplanes = 0;

#define NORMAL_EPSILON 0.0001
#define DIST_EPSILON 0.04

// The search must give the first matching plane in table order. A plain
// scan over the whole table is slow on big maps, so planes are also filed
// in buckets by normal cell and distance band; a lookup collects every
// bucket a match could be in and takes the lowest matching number, which is
// exactly what the scan would return.
namespace {

const double kNormalCell = 100.0;  // cells of 0.01 per normal component
const double kDistBand = 8.0;      // distance bands of 8 units
const int64_t kKeyLimit = (int64_t)1 << 40;
const int kMaxBuckets = 256;       // beyond this the lookup scans the table

std::unordered_map<uint64_t, std::vector<int>> s_buckets;

int64_t ClampedFloor(double v)
{
    double f = std::floor(v);
    if (f > (double)kKeyLimit)
        return kKeyLimit;
    if (f < -(double)kKeyLimit)
        return -kKeyLimit;
    return (int64_t)f;
}

uint64_t BucketKey(const int64_t cell[3], int64_t band)
{
    uint64_t h = 1469598103934665603ull;
    const int64_t parts[4] = {cell[0], cell[1], cell[2], band};
    for (int64_t p : parts) {
        h ^= (uint64_t)p;
        h *= 1099511628211ull;
    }
    return h;
}

bool Finite3(const vec_t* v)
{
    return std::isfinite((double)v[0]) && std::isfinite((double)v[1]) && std::isfinite((double)v[2]);
}

void FilePlane(int index)
{
    const plane_t* p = &g_mapplanes[index];
    if (!Finite3(p->normal) || !std::isfinite(p->dist))
        return;  // such planes are only found by the full scan
    int64_t cell[3];
    for (int i = 0; i < 3; i++)
        cell[i] = ClampedFloor(p->normal[i] * kNormalCell);
    s_buckets[BucketKey(cell, ClampedFloor(p->dist / kDistBand))].push_back(index);
}

bool PlaneMatches(const plane_t* p, const vec_t* normal, const vec_t* origin)
{
    for (int i = 0; i < 3; i++)
        if (!(std::fabs(p->normal[i] - (double)normal[i]) < NORMAL_EPSILON))
            return false;
    double d = DotProduct(p->normal, origin) - p->dist;
    return d > -DIST_EPSILON && d < DIST_EPSILON;
}

int ScanPlanes(int from, const vec_t* normal, const vec_t* origin)
{
    for (int i = from; i < g_nummapplanes; i++)
        if (PlaneMatches(&g_mapplanes[i], normal, origin))
            return i;
    return -1;
}

// Lowest matching plane number, or -1.
int SearchPlanes(const vec_t* normal, const vec_t* origin)
{
    if (!Finite3(normal) || !Finite3(origin))
        return ScanPlanes(0, normal, origin);

    // normal cells: the query's own cell, and the neighbour on an axis where
    // the query lies within the normal epsilon of the cell border
    int64_t cells[3][2];
    int ncells[3];
    for (int i = 0; i < 3; i++) {
        double scaled = (double)normal[i] * kNormalCell;
        int64_t c = ClampedFloor(scaled);
        double frac = scaled - (double)c;
        ncells[i] = 0;
        cells[i][ncells[i]++] = c;
        const double margin = NORMAL_EPSILON * kNormalCell * 1.1;
        if (frac < margin)
            cells[i][ncells[i]++] = c - 1;
        else if (frac > 1.0 - margin)
            cells[i][ncells[i]++] = c + 1;
    }
    // distance bands: a matching plane's dist lies within DIST_EPSILON of
    // dot(its normal, origin), which differs from dot(normal, origin) by at
    // most the normal epsilon times the point's coordinates
    double sum = std::fabs((double)origin[0]) + std::fabs((double)origin[1]) + std::fabs((double)origin[2]);
    double slack = NORMAL_EPSILON * sum + DIST_EPSILON + 1e-6 * (1.0 + sum);
    double center = DotProduct(normal, origin);
    int64_t blo = ClampedFloor((center - slack) / kDistBand);
    int64_t bhi = ClampedFloor((center + slack) / kDistBand);
    int64_t nbuckets = (int64_t)ncells[0] * ncells[1] * ncells[2] * (bhi - blo + 1);
    if (nbuckets > kMaxBuckets)
        return ScanPlanes(0, normal, origin);

    int best = -1;
    for (int a = 0; a < ncells[0]; a++)
        for (int b = 0; b < ncells[1]; b++)
            for (int c = 0; c < ncells[2]; c++) {
                int64_t cell[3] = {cells[0][a], cells[1][b], cells[2][c]};
                for (int64_t band = blo; band <= bhi; band++) {
                    auto it = s_buckets.find(BucketKey(cell, band));
                    if (it == s_buckets.end())
                        continue;
                    for (int index : it->second) {
                        if (best >= 0 && index >= best)
                            break;  // bucket lists are in increasing order
                        if (PlaneMatches(&g_mapplanes[index], normal, origin))
                            best = index;
                    }
                }
            }
    // planes with non-finite values are not filed; they can only match a
    // non-finite query, which took the scan above
    return best;
}

int PlaneTypeForNormal(vec3_t normal)
{
    double ax = std::fabs(normal[0]);
    double ay = std::fabs(normal[1]);
    double az = std::fabs(normal[2]);
    if (ax > 1.0 - NORMAL_EPSILON && ay < NORMAL_EPSILON && az < NORMAL_EPSILON) {
        normal[0] = normal[0] > 0 ? 1.0 : -1.0;
        normal[1] = normal[2] = 0;
        return PLANE_X;
    }
    if (ay > 1.0 - NORMAL_EPSILON && ax < NORMAL_EPSILON && az < NORMAL_EPSILON) {
        normal[1] = normal[1] > 0 ? 1.0 : -1.0;
        normal[0] = normal[2] = 0;
        return PLANE_Y;
    }
    if (az > 1.0 - NORMAL_EPSILON && ax < NORMAL_EPSILON && ay < NORMAL_EPSILON) {
        normal[2] = normal[2] > 0 ? 1.0 : -1.0;
        normal[0] = normal[1] = 0;
        return PLANE_Z;
    }
    // ties go to the lower axis
    if (ax >= ay && ax >= az)
        return PLANE_ANYX;
    if (ay >= az)
        return PLANE_ANYY;
    return PLANE_ANYZ;
}

}  // namespace

int FindIntPlane(const vec_t* normal, const vec_t* origin)
{
    // The whole find-or-add runs under the pool lock, so a plane is never
    // added twice and the bucket index is never read while it changes.
    ThreadLock();
    int found = SearchPlanes(normal, origin);
    if (found >= 0) {
        ThreadUnlock();
        return found;
    }

    if (g_nummapplanes >= MAX_INTERNAL_MAP_PLANES - 1) {
        ThreadUnlock();
        kzassume(false, assume_MAX_INTERNAL_MAP_PLANES);
    }
    int n = g_nummapplanes;
    plane_t* p = &g_mapplanes[n];
    plane_t* q = &g_mapplanes[n + 1];
    std::memset(p, 0, sizeof(*p) * 2);

    VectorCopy(origin, p->origin);
    double length = std::sqrt((double)normal[0] * normal[0] + (double)normal[1] * normal[1] + (double)normal[2] * normal[2]);
    if (length < 0.00001) {
        VectorClear(p->normal);
        p->type = PLANE_ANYX;
    } else {
        for (int i = 0; i < 3; i++)
            p->normal[i] = normal[i] / length;
        p->type = PlaneTypeForNormal(p->normal);
    }
    p->dist = DotProduct(p->origin, p->normal);

    VectorCopy(p->origin, q->origin);
    q->type = p->type;
    for (int i = 0; i < 3; i++)
        q->normal[i] = 0.0 - p->normal[i];
    q->dist = -p->dist;

    int result = n;
    if (normal[p->type % 3] < 0) {
        plane_t tmp = *p;
        *p = *q;
        *q = tmp;
        result = n + 1;
    }
    g_nummapplanes += 2;
    FilePlane(n);
    FilePlane(n + 1);
    ThreadUnlock();
    return result;
}

int FindExistingPlane(const vec_t* normal, const vec_t* origin)
{
    return SearchPlanes(normal, origin);
}

int PlaneFromPoints(const vec_t* p0, const vec_t* p1, const vec_t* p2)
{
    vec3_t t1, t2, normal;
    VectorSubtract(p0, p1, t1);
    VectorSubtract(p2, p1, t2);
    CrossProduct(t1, t2, normal);
    double length = VectorLength(normal);
    // a length that is not a number or overflows (points too far out)
    // spans no usable plane
    if (!(length >= 0.00001) || !std::isfinite(length))
        return -1;
    for (int i = 0; i < 3; i++)
        normal[i] = (vec_t)(normal[i] / length);
    if (!Finite3(normal) || !Finite3(p0))
        return -1;
    return FindIntPlane(normal, p0);
}

void WritePlaneFile(const char* path)
{
    FILE* f = fopen(path, "wb");
    if (!f)
        Error("Couldn't open %s", path);
    NoteCreatedFile(path);  // this run's file from here on
    for (int i = 0; i < g_nummapplanes; i++) {
        plane_t record = g_mapplanes[i];
        record.pad = 0;
        SafeWrite(f, &record, (int)sizeof(record));
    }
    if (fclose(f) != 0)
        Error("File write failure");
}

void ResetPlanes()
{
    std::memset(g_mapplanes, 0, sizeof(plane_t) * (size_t)g_nummapplanes);
    g_nummapplanes = 0;
    s_buckets.clear();
}

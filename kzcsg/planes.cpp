// Map planes: every plane is stored once, together with its opposite, and is
// found again by normal and point. Plane numbers are the insertion order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

typedef std::unordered_map<uint64_t, std::vector<int>> BucketMap;

// A plane table with its buckets: the map planes, or a scratch table.
struct PlaneTable {
    const plane_t* planes;
    int count;
    const BucketMap* buckets;
};

BucketMap s_buckets;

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

// The bucket of a plane; false for planes with non-finite values, which
// are only found by the full scan.
bool PlaneBucket(const plane_t* p, uint64_t* key)
{
    if (!Finite3(p->normal) || !std::isfinite(p->dist))
        return false;
    int64_t cell[3];
    for (int i = 0; i < 3; i++)
        cell[i] = ClampedFloor(p->normal[i] * kNormalCell);
    *key = BucketKey(cell, ClampedFloor(p->dist / kDistBand));
    return true;
}

void FilePlaneIn(BucketMap& buckets, const plane_t* p, int index)
{
    uint64_t key;
    if (PlaneBucket(p, &key))
        buckets[key].push_back(index);
}

void FilePlane(int index)
{
    FilePlaneIn(s_buckets, &g_mapplanes[index], index);
}

bool PlaneMatches(const plane_t* p, const vec_t* normal, const vec_t* origin)
{
    for (int i = 0; i < 3; i++)
        if (!(std::fabs(p->normal[i] - (double)normal[i]) < NORMAL_EPSILON))
            return false;
    double d = DotProduct(p->normal, origin) - p->dist;
    return d > -DIST_EPSILON && d < DIST_EPSILON;
}

int ScanPlanes(const PlaneTable& table, const vec_t* normal, const vec_t* origin)
{
    for (int i = 0; i < table.count; i++)
        if (PlaneMatches(&table.planes[i], normal, origin))
            return i;
    return -1;
}

// Lowest matching plane number of a table, or -1.
int SearchPlanesIn(const PlaneTable& table, const vec_t* normal, const vec_t* origin)
{
    if (!Finite3(normal) || !Finite3(origin))
        return ScanPlanes(table, normal, origin);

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
        return ScanPlanes(table, normal, origin);

    int best = -1;
    for (int a = 0; a < ncells[0]; a++)
        for (int b = 0; b < ncells[1]; b++)
            for (int c = 0; c < ncells[2]; c++) {
                int64_t cell[3] = {cells[0][a], cells[1][b], cells[2][c]};
                for (int64_t band = blo; band <= bhi; band++) {
                    auto it = table.buckets->find(BucketKey(cell, band));
                    if (it == table.buckets->end())
                        continue;
                    for (int index : it->second) {
                        if (best >= 0 && index >= best)
                            break;  // bucket lists are in increasing order
                        if (PlaneMatches(&table.planes[index], normal, origin))
                            best = index;
                    }
                }
            }
    // planes with non-finite values are not filed; they can only match a
    // non-finite query, which took the scan above
    return best;
}

int SearchPlanes(const vec_t* normal, const vec_t* origin)
{
    return SearchPlanesIn(PlaneTable{g_mapplanes, g_nummapplanes, &s_buckets}, normal, origin);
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

namespace {

// The pair FindIntPlane adds for a normal and a point, in table order, and
// which of the two has the given orientation.
int MakePlanePair(const vec_t* normal, const vec_t* origin, plane_t pair[2])
{
    plane_t* p = &pair[0];
    plane_t* q = &pair[1];
    std::memset(pair, 0, sizeof(plane_t) * 2);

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

    if (normal[p->type % 3] < 0) {
        plane_t tmp = *p;
        *p = *q;
        *q = tmp;
        return 1;
    }
    return 0;
}

// Appends the pair for a plane that is not in the table; returns its number.
int AddPlanePair(const vec_t* normal, const vec_t* origin)
{
    int n = g_nummapplanes;
    int result = n + MakePlanePair(normal, origin, &g_mapplanes[n]);
    g_nummapplanes += 2;
    FilePlane(n);
    FilePlane(n + 1);
    return result;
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
    int result = AddPlanePair(normal, origin);
    ThreadUnlock();
    return result;
}

// Serial find-or-add for many planes spends its time searching, so the
// searches are spread over the pool in three steps that give exactly what
// FindIntPlane called for each query in turn would give:
//   1. pool: each of a few runs of consecutive queries is resolved against a
//      table of its own, which tells the queries that may add a plane (a
//      query that adds a plane in the serial order finds nothing before it,
//      so it also adds one in its own run);
//   2. main: those queries, in order, find or add their plane in the table;
//   3. pool: every other query takes the lowest matching plane of the final
//      table, which is the one the serial order gives as long as the query
//      that added that plane comes before it.
// When step 3 meets a query without such a plane (a query that adds a plane
// only because a plane it would have matched went to an earlier query), or
// the table would fill up, the added planes are removed again and the caller
// resolves the queries one by one.
bool FindIntPlanesOnPool(const std::vector<planequery_t>& queries)
{
    const int count = (int)queries.size();
    const int threads = ThreadCount();
    const int runs = std::min(threads, count / 1024);
    if (runs <= 1)
        return false;
    const int base = g_nummapplanes;
    auto first_of = [count, runs](int run) { return (int)((int64_t)count * run / runs); };

    // The runs are an internal step of the brush creation, whose own run
    // shows its progress: they print nothing, so the log is the same for
    // every thread count (a single thread never gets here).
    ThreadRunOptions quiet;
    quiet.quiet = true;
    auto onpool = [&quiet, runs](const std::function<void(int run)>& fn) {
        RunThreadsOn(
            runs, false,
            [&fn](int) {
                for (int run; (run = GetThreadWork()) != -1;)
                    fn(run);
            },
            quiet);
    };

    // 0: resolved by a plane found, 1: may add a plane, 2: added one
    std::vector<char> state((size_t)count, 0);
    onpool([&](int run) {
        std::vector<plane_t> planes;
        BucketMap buckets;
        for (int i = first_of(run); i < first_of(run + 1); i++) {
            const planequery_t& q = queries[i];
            if (SearchPlanesIn(PlaneTable{planes.data(), (int)planes.size(), &buckets}, q.normal, q.origin) >= 0)
                continue;
            state[i] = 1;
            const int n = (int)planes.size();
            planes.resize((size_t)n + 2);
            MakePlanePair(q.normal, q.origin, &planes[n]);
            FilePlaneIn(buckets, &planes[n], n);
            FilePlaneIn(buckets, &planes[n + 1], n + 1);
        }
    });

    std::vector<int> adder;  // query that added the pair base + 2k, base + 2k + 1
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        if (!state[i])
            continue;
        const planequery_t& q = queries[i];
        if (SearchPlanes(q.normal, q.origin) >= 0) {
            state[i] = 0;
        } else if (g_nummapplanes >= MAX_INTERNAL_MAP_PLANES - 1) {
            ok = false;
        } else {
            *q.planenum = AddPlanePair(q.normal, q.origin);
            adder.push_back(i);
            state[i] = 2;
        }
    }

    if (ok) {
        std::vector<char> failed((size_t)runs, 0);
        onpool([&](int run) {
            for (int i = first_of(run); i < first_of(run + 1); i++) {
                if (state[i] == 2)
                    continue;
                const planequery_t& q = queries[i];
                const int found = SearchPlanes(q.normal, q.origin);
                if (found < base || adder[(size_t)(found - base) / 2] > i) {
                    failed[run] = 1;
                    return;
                }
                *q.planenum = found;
            }
        });
        for (char f : failed)
            ok = ok && !f;
    }
    if (ok)
        return true;

    for (int i = g_nummapplanes - 1; i >= base; i--) {
        uint64_t key;
        if (PlaneBucket(&g_mapplanes[i], &key)) {
            auto it = s_buckets.find(key);
            it->second.pop_back();
            if (it->second.empty())
                s_buckets.erase(it);
        }
    }
    std::memset(&g_mapplanes[base], 0, sizeof(plane_t) * (size_t)(g_nummapplanes - base));
    g_nummapplanes = base;
    for (const planequery_t& q : queries)
        *q.planenum = -1;
    return false;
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

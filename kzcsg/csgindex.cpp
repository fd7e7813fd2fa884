// Spatial index of one entity's brushes per hull, for the CSG: only brushes
// whose hull bounds overlap are cut against each other.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "csg.h"
#include "threads.h"

namespace {

// Spatial index of one entity's brushes per hull: a grid of cubic cells.
// Only brushes whose hull bounds overlap are compared, so the CSG of a large
// world costs about the number of neighbouring pairs rather than the square
// of the brush count. The cells are one array of entries, cell after cell
// (each cell's entries in brush order), and each entry carries the brush's
// hull bounds rounded outwards to float, so the overlap test runs over
// compact memory, in float and without branches; the rounding can only let
// a few more brushes through, which the CSG then skips by the exact test.
int s_index_min_brushes = 32;  // entities with fewer brushes compare every pair
#define CSG_INDEX_CELL 256.0
#define CSG_INDEX_MAX_CELLS 512       // brushes covering more cells are "big"
#define CSG_INDEX_GRID_CELLS 262144   // larger worlds get larger cells

struct IndexEntry {
    // The hull bounds grown by CSG_BOUNDS_SLACK (as BoundsOverlap grows
    // them), rounded outwards.
    float lo[3], hi[3];
    int brushnum;
};

struct HullIndex {
    bool valid = false;
    double cellsize = CSG_INDEX_CELL;  // a power of two
    int64_t origin[3] = {0, 0, 0};     // the grid's first cell
    int64_t dims[3] = {0, 0, 0};
    std::vector<int> cellstart;        // entries of cell c: cellstart[c] .. cellstart[c + 1] - 1
    std::vector<IndexEntry> entries;
    std::vector<IndexEntry> big;       // brushes checked against every brush
};
HullIndex s_index[NUM_HULLS];

int64_t CellOf(double v, double cellsize)
{
    return (int64_t)std::floor(v / cellsize);
}

float FloatBelow(double v)
{
    float f = (float)v;
    return (double)f > v ? std::nextafter(f, -INFINITY) : f;
}

float FloatAbove(double v)
{
    float f = (float)v;
    return (double)f < v ? std::nextafter(f, INFINITY) : f;
}

IndexEntry MakeEntry(const BoundingBox& b, int brushnum)
{
    IndexEntry e;
    for (int i = 0; i < 3; i++) {
        e.lo[i] = FloatBelow(b.mins[i] - CSG_BOUNDS_SLACK);
        e.hi[i] = FloatAbove(b.maxs[i] + CSG_BOUNDS_SLACK);
    }
    e.brushnum = brushnum;
    return e;
}

// The cells (first and last on each axis) an entry is kept in.
void EntryCells(const IndexEntry& e, double cellsize, int64_t lo[3], int64_t hi[3])
{
    for (int i = 0; i < 3; i++) {
        lo[i] = CellOf((double)e.lo[i], cellsize);
        hi[i] = CellOf((double)e.hi[i], cellsize);
    }
}

double CellCount(const int64_t lo[3], const int64_t hi[3])
{
    return (double)(hi[0] - lo[0] + 1) * (double)(hi[1] - lo[1] + 1) * (double)(hi[2] - lo[2] + 1);
}

void BuildHullIndex(HullIndex& index, int h, int first, int count)
{
    index.cellstart.clear();
    index.entries.clear();
    index.big.clear();
    index.valid = count >= s_index_min_brushes;
    if (!index.valid)
        return;
    std::vector<IndexEntry> all;
    all.reserve((size_t)count);
    for (int bn = first; bn < first + count; bn++) {
        const brushhull_t& hull = g_mapbrushes[bn].hulls[h];
        if (!hull.faces || hull.bounds.isEmpty())
            continue;
        all.push_back(MakeEntry(hull.bounds, bn));
    }
    // Big brushes, of more than CSG_INDEX_MAX_CELLS cells of the first
    // size, are kept apart. The cell size is then the smallest power-of-two
    // multiple of CSG_INDEX_CELL whose grid over the others has at most
    // CSG_INDEX_GRID_CELLS cells and at most about 32 entries per brush.
    std::vector<char> isbig(all.size(), 0);
    for (size_t k = 0; k < all.size(); k++) {
        int64_t lo[3], hi[3];
        EntryCells(all[k], CSG_INDEX_CELL, lo, hi);
        isbig[k] = CellCount(lo, hi) > CSG_INDEX_MAX_CELLS;
    }
    const double maxentries = 32.0 * (double)all.size() + 1048576.0;
    double cellsize = CSG_INDEX_CELL / 2;
    int64_t glo[3], ghi[3];
    double gridcells, entries;
    do {
        cellsize *= 2;
        for (int i = 0; i < 3; i++) {
            glo[i] = INT64_MAX;
            ghi[i] = INT64_MIN;
        }
        entries = 0;
        for (size_t k = 0; k < all.size(); k++) {
            if (isbig[k])
                continue;
            int64_t lo[3], hi[3];
            EntryCells(all[k], cellsize, lo, hi);
            entries += CellCount(lo, hi);
            for (int i = 0; i < 3; i++) {
                glo[i] = std::min(glo[i], lo[i]);
                ghi[i] = std::max(ghi[i], hi[i]);
            }
        }
        if (entries == 0) {
            for (int i = 0; i < 3; i++)
                glo[i] = ghi[i] = 0;
        }
        gridcells = CellCount(glo, ghi);
    } while ((gridcells > CSG_INDEX_GRID_CELLS || entries > maxentries) && cellsize < 1e12);
    index.cellsize = cellsize;
    for (int i = 0; i < 3; i++) {
        index.origin[i] = glo[i];
        index.dims[i] = ghi[i] - glo[i] + 1;
    }
    const size_t numcells = (size_t)(index.dims[0] * index.dims[1] * index.dims[2]);
    index.cellstart.assign(numcells + 1, 0);
    // Two passes over the brushes: the entries of each cell counted, then
    // placed, in brush order.
    for (int pass = 0; pass < 2; pass++) {
        for (size_t k = 0; k < all.size(); k++) {
            if (isbig[k]) {
                if (pass == 0)
                    index.big.push_back(all[k]);
                continue;
            }
            int64_t lo[3], hi[3];
            EntryCells(all[k], cellsize, lo, hi);
            for (int64_t z = lo[2]; z <= hi[2]; z++)
                for (int64_t y = lo[1]; y <= hi[1]; y++)
                    for (int64_t x = lo[0]; x <= hi[0]; x++) {
                        const size_t c = (size_t)(((z - glo[2]) * index.dims[1] + (y - glo[1])) * index.dims[0] +
                                                  (x - glo[0]));
                        if (pass == 0)
                            index.cellstart[c + 1]++;
                        else
                            index.entries[(size_t)index.cellstart[c]++] = all[k];
                    }
        }
        if (pass == 0) {
            for (size_t c = 0; c < numcells; c++)
                index.cellstart[c + 1] += index.cellstart[c];
            index.entries.resize((size_t)index.cellstart[numcells]);
        } else {
            // Placing moved each start to the next cell's start.
            for (size_t c = numcells; c > 0; c--)
                index.cellstart[c] = index.cellstart[c - 1];
            index.cellstart[0] = 0;
        }
    }
}

// The brush records of the indexed entity per hull and their plane lists.
int s_recordfirst = 0;
std::vector<csghullbrush_t> s_records[NUM_HULLS];
std::vector<int> s_planes[NUM_HULLS];

void BuildHullRecords(int h, int first, int count)
{
    std::vector<csghullbrush_t>& records = s_records[h];
    std::vector<int>& planes = s_planes[h];
    records.resize((size_t)count);
    planes.clear();
    for (int i = 0; i < count; i++) {
        const brush_t& b = g_mapbrushes[first + i];
        csghullbrush_t& r = records[(size_t)i];
        r.bounds = b.hulls[h].bounds;
        r.contents = b.contents;
        r.level = h == 0 ? b.detaillevel : b.clipnodedetaillevel;
        r.reach = h == 0 ? b.detaillevel - b.chopdown : b.clipnodedetaillevel;
        r.coplanarpriority = b.coplanarpriority;
        r.firstplane = (int)planes.size();
        for (const bface_t* f = b.hulls[h].faces; f; f = f->next)
            planes.push_back(f->planenum);
        r.numplanes = (int)planes.size() - r.firstplane;
    }
}

// Entities with at least this many brushes build their hulls' records and
// indexes side by side on the pool.
#define CSG_INDEX_POOL_BRUSHES 4096

}  // namespace

void BuildHullIndexes(int first, int count)
{
    s_recordfirst = first;
    auto build = [first, count](int h) {
        BuildHullRecords(h, first, count);
        BuildHullIndex(s_index[h], h, first, count);
    };
    if (count < CSG_INDEX_POOL_BRUSHES || ThreadCount() <= 1) {
        for (int h = 0; h < NUM_HULLS; h++)
            build(h);
        return;
    }
    ThreadRunOptions options;
    options.quiet = true;
    RunThreadsOn(
        NUM_HULLS, false,
        [&build](int) {
            for (int h; (h = GetThreadWork()) != -1;)
                build(h);
        },
        options);
}

void ClearHullIndexes()
{
    for (HullIndex& index : s_index) {
        std::vector<int>().swap(index.cellstart);
        std::vector<IndexEntry>().swap(index.entries);
        std::vector<IndexEntry>().swap(index.big);
        index.valid = false;
    }
    for (int h = 0; h < NUM_HULLS; h++) {
        std::vector<csghullbrush_t>().swap(s_records[h]);
        std::vector<int>().swap(s_planes[h]);
    }
}

const csghullbrush_t& CSGHullBrush(int brushnum, int hull)
{
    return s_records[hull][(size_t)(brushnum - s_recordfirst)];
}

const int* CSGHullPlanes(int hull)
{
    return s_planes[hull].data();
}

namespace {

// Takes the entries of [e, end) that may overlap the box q (its bounds
// rounded outwards to float: the test holds wherever BoundsOverlap does) and
// that begin at or after `start` on each axis, appending their brushes to
// `out`. An entry's rounded bounds hold the grown ones, so nothing that
// overlaps is missed.
void TakeOverlapping(const IndexEntry* e, const IndexEntry* end, const float qlo[3], const float qhi[3],
                     const float start[3], std::vector<int>& out)
{
    size_t n = out.size();
    out.resize(n + (size_t)(end - e));
    int* o = out.data() + n;
    for (; e != end; e++) {
        const bool hit = (qlo[0] <= e->hi[0]) & (qlo[1] <= e->hi[1]) & (qlo[2] <= e->hi[2]) & (e->lo[0] <= qhi[0]) &
                         (e->lo[1] <= qhi[1]) & (e->lo[2] <= qhi[2]) & (e->lo[0] >= start[0]) &
                         (e->lo[1] >= start[1]) & (e->lo[2] >= start[2]);
        *o = e->brushnum;
        o += hit;
    }
    out.resize((size_t)(o - out.data()));
}

}  // namespace

// The brushes of the entity whose hull-h bounds may overlap those of brush
// `brushnum` (every one for which BoundsOverlap holds, and perhaps a few
// more), in brush order; without an index every brush of the entity.
void CandidateBrushes(int brushnum, int hull, int first, int count, std::vector<int>& out)
{
    out.clear();
    const HullIndex& index = s_index[hull];
    const brushhull_t& bh = g_mapbrushes[brushnum].hulls[hull];
    int64_t lo[3], hi[3];
    bool fits = index.valid && !bh.bounds.isEmpty();
    if (fits) {
        for (int i = 0; i < 3; i++) {
            lo[i] = std::max(CellOf(bh.bounds.mins[i], index.cellsize), index.origin[i]);
            hi[i] = std::min(CellOf(bh.bounds.maxs[i], index.cellsize), index.origin[i] + index.dims[i] - 1);
        }
        fits = CellCount(lo, hi) <= CSG_INDEX_MAX_CELLS;  // outside the grid: no cell is visited
    }
    if (!fits) {
        for (int bn = first; bn < first + count; bn++)
            out.push_back(bn);
        return;
    }
    float qlo[3], qhi[3];
    for (int i = 0; i < 3; i++) {
        qlo[i] = FloatBelow(bh.bounds.mins[i]);
        qhi[i] = FloatAbove(bh.bounds.maxs[i]);
    }
    // A brush kept in several of the cells is taken only in the first of
    // them the query meets: on each axis where the cell is past the query's
    // first cell, the brush's own cells must begin there (its lower bound
    // is not below the cell's start; cell starts are exact in float).
    int lists = 0;  // sorted lists gathered; more than one needs a sort
    for (int64_t z = lo[2]; z <= hi[2]; z++)
        for (int64_t y = lo[1]; y <= hi[1]; y++)
            for (int64_t x = lo[0]; x <= hi[0]; x++) {
                const size_t c = (size_t)(((z - index.origin[2]) * index.dims[1] + (y - index.origin[1])) *
                                              index.dims[0] +
                                          (x - index.origin[0]));
                const IndexEntry* e = index.entries.data() + index.cellstart[c];
                const IndexEntry* end = index.entries.data() + index.cellstart[c + 1];
                if (e == end)
                    continue;
                const int64_t cell[3] = {x, y, z};
                float start[3];
                for (int i = 0; i < 3; i++)
                    start[i] = cell[i] > lo[i] ? (float)((double)cell[i] * index.cellsize) : -INFINITY;
                size_t before = out.size();
                TakeOverlapping(e, end, qlo, qhi, start, out);
                lists += out.size() > before;
            }
    size_t before = out.size();
    const float nostart[3] = {-INFINITY, -INFINITY, -INFINITY};
    TakeOverlapping(index.big.data(), index.big.data() + index.big.size(), qlo, qhi, nostart, out);
    lists += out.size() > before;
    if (lists > 1)
        std::sort(out.begin(), out.end());
}

void SetCSGIndexMinBrushes(int count)
{
    s_index_min_brushes = count;
}

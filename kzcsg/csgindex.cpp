// Spatial index of one entity's brushes per hull, for the CSG: only brushes
// whose hull bounds overlap are cut against each other.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "csg.h"

namespace {

// Spatial index of one entity's brushes per hull: a grid of square cells in
// x and y. Only brushes whose hull bounds overlap are compared, so the CSG of
// a large world costs about the number of neighbouring pairs rather than the
// square of the brush count. Each cell entry carries the brush's hull bounds,
// so the overlap test runs over compact arrays; the brushes that pass are
// taken in brush order, exactly as a walk over all brushes would meet them.
int s_index_min_brushes = 32;  // entities with fewer brushes compare every pair
#define CSG_INDEX_CELL 256.0
#define CSG_INDEX_MAX_CELLS 256  // brushes covering more cells are "big"

struct IndexEntry {
    vec3_t mins, maxs;  // the hull bounds
    int brushnum;
};

struct HullIndex {
    bool valid = false;
    std::unordered_map<uint64_t, std::vector<IndexEntry>> cells;
    std::vector<IndexEntry> big;  // brushes checked against every brush
};
HullIndex s_index[NUM_HULLS];

// The brush records of the indexed entity per hull and their plane lists.
int s_recordfirst = 0;
std::vector<csghullbrush_t> s_records[NUM_HULLS];
std::vector<int> s_planes[NUM_HULLS];

void BuildHullRecords(int first, int count)
{
    s_recordfirst = first;
    for (int h = 0; h < NUM_HULLS; h++) {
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
}

int64_t CellOf(double v)
{
    return (int64_t)std::floor(v / CSG_INDEX_CELL);
}

uint64_t CellKey(int64_t cx, int64_t cy)
{
    return ((uint64_t)(uint32_t)(int32_t)cx << 32) | (uint64_t)(uint32_t)(int32_t)cy;
}

// Cell ranges of a box grown by `slack`; false when it covers too many.
bool CellRange(const BoundingBox& b, double slack, int64_t range[4])
{
    range[0] = CellOf(b.mins[0] - slack);
    range[1] = CellOf(b.maxs[0] + slack);
    range[2] = CellOf(b.mins[1] - slack);
    range[3] = CellOf(b.maxs[1] + slack);
    double n = (double)(range[1] - range[0] + 1) * (double)(range[3] - range[2] + 1);
    return n <= CSG_INDEX_MAX_CELLS;
}

}  // namespace

void BuildHullIndexes(int first, int count)
{
    BuildHullRecords(first, count);
    for (int h = 0; h < NUM_HULLS; h++) {
        HullIndex& index = s_index[h];
        index.cells.clear();
        index.big.clear();
        index.valid = count >= s_index_min_brushes;
        if (!index.valid)
            continue;
        for (int bn = first; bn < first + count; bn++) {
            const brushhull_t& hull = g_mapbrushes[bn].hulls[h];
            if (!hull.faces || hull.bounds.isEmpty())
                continue;
            IndexEntry entry;
            VectorCopy(hull.bounds.mins, entry.mins);
            VectorCopy(hull.bounds.maxs, entry.maxs);
            entry.brushnum = bn;
            int64_t r[4];
            if (!CellRange(hull.bounds, CSG_BOUNDS_SLACK, r)) {
                index.big.push_back(entry);
                continue;
            }
            for (int64_t x = r[0]; x <= r[1]; x++)
                for (int64_t y = r[2]; y <= r[3]; y++)
                    index.cells[CellKey(x, y)].push_back(entry);
        }
    }
}

void ClearHullIndexes()
{
    for (HullIndex& index : s_index) {
        index.cells.clear();
        index.big.clear();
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

// The same test as BoundsOverlap, on an index entry.
bool EntryOverlaps(const BoundingBox& a, const IndexEntry& e)
{
    for (int i = 0; i < 3; i++)
        if (a.mins[i] > e.maxs[i] + CSG_BOUNDS_SLACK || e.mins[i] - CSG_BOUNDS_SLACK > a.maxs[i])
            return false;
    return true;
}

}  // namespace

// The brushes of the entity whose hull-h bounds overlap those of brush
// `brushnum` (BoundsOverlap), in brush order; without an index every brush
// of the entity, for the caller to test.
void CandidateBrushes(int brushnum, int hull, int first, int count, std::vector<int>& out)
{
    out.clear();
    const HullIndex& index = s_index[hull];
    const brushhull_t& bh = g_mapbrushes[brushnum].hulls[hull];
    int64_t r[4];
    if (!index.valid || bh.bounds.isEmpty() || !CellRange(bh.bounds, 0, r)) {
        for (int bn = first; bn < first + count; bn++)
            out.push_back(bn);
        return;
    }
    int lists = 0;  // sorted lists gathered; more than one needs a merge
    for (int64_t x = r[0]; x <= r[1]; x++)
        for (int64_t y = r[2]; y <= r[3]; y++) {
            auto it = index.cells.find(CellKey(x, y));
            if (it == index.cells.end())
                continue;
            size_t before = out.size();
            for (const IndexEntry& e : it->second)
                if (EntryOverlaps(bh.bounds, e))
                    out.push_back(e.brushnum);
            lists += out.size() > before;
        }
    size_t before = out.size();
    for (const IndexEntry& e : index.big)
        if (EntryOverlaps(bh.bounds, e))
            out.push_back(e.brushnum);
    lists += out.size() > before;
    if (lists > 1) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

void SetCSGIndexMinBrushes(int count)
{
    s_index_min_brushes = count;
}

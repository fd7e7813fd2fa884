// Visibility rows: each portal leaf's final set widened to the level's
// visible leaves, compressed into the visibility lump; overview points; the
// uncut visibility file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bsptrace.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "threads.h"
#include "vis.h"
#include "visrle.h"

overview_t g_overview[MAX_OVERVIEW];
int g_overview_count = 0;

int VisLeafnumForPoint(const vec3_t point)
{
    // Visible leaves are numbered from level leaf 1 on: the solid leaf 0 is -1.
    const float p[3] = {point[0], point[1], point[2]};
    return LeafnumForPoint(p, 0) - 1;
}

void GatherOverviewPoints()
{
    g_overview_count = 0;
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        if (strcmp(ValueForKey(ent, "classname"), "info_overview_point"))
            continue;
        if (g_overview_count >= MAX_OVERVIEW)
            continue;
        overview_t& o = g_overview[g_overview_count++];
        GetVectorForKey(ent, "origin", o.origin);
        o.visleafnum = VisLeafnumForPoint(o.origin);
        o.reverse = IntForKey(ent, "reverse");
    }
}

void MarkOverviewLeafs()
{
    for (unsigned int j = 0; j < g_portalleafs; j++) {
        for (int i = 0; i < g_overview_count; i++) {
            const overview_t& o = g_overview[i];
            if (o.visleafnum >= g_leafstarts[j] && o.visleafnum < g_leafstarts[j] + g_leafcounts[j])
                g_leafinfos[j][o.reverse ? 1 : 0] = 1;
        }
    }
}

namespace {

// One portal leaf's row, built on the pool and written out in leaf order.
struct leafrow_t {
    std::vector<uint8_t> compressed;
    int numvis = 0;
    int sawinto = -1;  // index in the leaf's list of the portal whose set first held the leaf itself
};

// Builds the row of leafnum: the union of the final sets of the portals
// leading out of it, the leaf itself and the overview points' leaves,
// widened to the level's visible leaves and compressed. `row` holds
// g_bitlongs words; `reverse` is the set of leaves seen from everywhere.
void BuildRow(int leafnum, std::vector<uint64_t>& row, const std::vector<uint64_t>& reverse, leafrow_t& out)
{
    const size_t words = (size_t)g_bitlongs;
    row.assign(words > 0 ? words : 1, 0);
    uint64_t* bits = row.data();
    const std::vector<portal_t*>& portals = g_leafs[leafnum].portals;
    const uint64_t self = (uint64_t)1 << (leafnum & 63);
    out.sawinto = -1;
    for (size_t i = 0; i < portals.size(); i++) {
        const portal_t* p = portals[i];
        if (p->status.load(std::memory_order_acquire) != stat_done)
            Error("portal not done (leaf %d)", leafnum);
        // The sets are g_bitlongs words long.
        const uint64_t* vis = reinterpret_cast<const uint64_t*>(p->visbits);
        for (size_t j = 0; j < words; j++)
            bits[j] |= vis[j];
        if (out.sawinto < 0 && (bits[leafnum >> 6] & self))
            out.sawinto = (int)i;
    }
    bits[leafnum >> 6] |= self;
    if (g_leafinfos[leafnum][0]) {
        for (unsigned int j = 0; j < g_portalleafs; j++)
            bits[j >> 6] |= (uint64_t)1 << (j & 63);
    }
    int numvis = 0;
    for (size_t j = 0; j < words; j++) {
        bits[j] |= reverse[j];
        numvis += __builtin_popcountll(bits[j]);
    }
    out.numvis = numvis;

    // Widen to the visible leaves of the level.
    uint8_t uncompressed[MAX_ROW_BYTES];
    const int rowbytes = (g_leafcount_all + 7) / 8;
    memset(uncompressed, 0, (size_t)rowbytes);
    for (size_t w = 0; w < words; w++) {
        for (uint64_t m = bits[w]; m; m &= m - 1) {
            const unsigned int j = (unsigned int)(w * 64 + (size_t)__builtin_ctzll(m));
            for (int k = 0; k < g_leafcounts[j]; k++)
                SetBit(uncompressed, (unsigned int)(g_leafstarts[j] + k));
        }
    }
    uint8_t compressed[MAX_ROW_BYTES];
    const int length = CompressVis(uncompressed, (unsigned int)rowbytes, compressed, sizeof compressed);
    out.compressed.assign(compressed, compressed + length);
}

// Writes a built row: its warning, its count and its bytes at the end of
// the visibility lump.
void WriteRow(int leafnum, const leafrow_t& row)
{
    if (row.sawinto >= 0) {
        const portal_t* p = g_leafs[leafnum].portals[(size_t)row.sawinto];
        Warning("Leaf portals saw into leaf");
        Log("    Problem at portal between leaves %i and %i:\n   ", leafnum, (int)p->leaf);
        for (int i = 0; i < p->winding->numpoints; i++)
            Log("    (%4.3f %4.3f %4.3f)\n", (double)p->winding->points[i][0], (double)p->winding->points[i][1],
                (double)p->winding->points[i][2]);
        Log("\n");
    }
    Verbose("leaf %4i : %4i visible\n", leafnum, row.numvis);
    totalvis += row.numvis;

    const int length = (int)row.compressed.size();
    if (length > vismap_end - vismap_p)
        Error("Vismap expansion overflow");
    int offset = (int)(vismap_p - g_dvisdata);
    for (int k = 0; k < g_leafcounts[leafnum]; k++)
        g_dleafs[g_leafstarts[leafnum] + k + 1].visofs = offset;
    if (length)
        memcpy(vismap_p, row.compressed.data(), (size_t)length);
    vismap_p += length;
}

}  // namespace

void BuildAllRows()
{
    // Rows are built on the pool, each into its own buffer, and written in
    // leaf order afterwards, so the lump and the messages do not depend on
    // the thread count.
    const size_t words = (size_t)(g_bitlongs > 0 ? g_bitlongs : 1);
    std::vector<uint64_t> reverse(words, 0);
    for (unsigned int j = 0; j < g_portalleafs; j++)
        if (g_leafinfos[j][1])
            reverse[j >> 6] |= (uint64_t)1 << (j & 63);
    std::vector<leafrow_t> rows(g_portalleafs);
    ThreadRunOptions options;
    options.quiet = true;
    RunThreadsOn((int)g_portalleafs, false, [&](int) {
        std::vector<uint64_t> row;
        for (int leaf; (leaf = GetThreadWork()) != -1;)
            BuildRow(leaf, row, reverse, rows[(size_t)leaf]);
    }, options);
    for (unsigned int i = 0; i < g_portalleafs; i++) {
        WriteRow((int)i, rows[i]);
        std::vector<uint8_t>().swap(rows[i].compressed);
    }
}

void ResetRows()
{
    vismap_p = g_dvisdata;
}

void SaveVisData(const char* filename)
{
    FILE* f = fopen(filename, "wb");
    if (!f)
        return;
    SafeWrite(f, g_dvisdata, (int)(vismap_p - g_dvisdata));
    for (int i = 0; i < g_numleafs; i++) {
        int32_t visofs = g_dleafs[i].visofs;
        SafeWrite(f, &visofs, sizeof visofs);
    }
    fclose(f);
}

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

static std::vector<uint8_t> s_row;  // the portal-leaf row being built

void LeafFlow(int leafnum)
{
    // One row buffer serves every leaf: a row is needed only while it is
    // compressed.
    s_row.assign((size_t)(g_bitbytes > 0 ? g_bitbytes : 8), 0);
    uint8_t* outbuffer = s_row.data();

    bool warned = false;
    for (const portal_t* p : g_leafs[leafnum].portals) {
        if (p->status.load(std::memory_order_acquire) != stat_done)
            Error("portal not done (leaf %d)", leafnum);
        for (int j = 0; j < g_bitbytes; j++)
            outbuffer[j] |= p->visbits[j];
        if (!warned && TestBit(outbuffer, (unsigned int)leafnum)) {
            warned = true;
            Warning("Leaf portals saw into leaf");
            Log("    Problem at portal between leaves %i and %i:\n   ", leafnum, (int)p->leaf);
            for (int i = 0; i < p->winding->numpoints; i++)
                Log("    (%4.3f %4.3f %4.3f)\n", (double)p->winding->points[i][0], (double)p->winding->points[i][1],
                    (double)p->winding->points[i][2]);
            Log("\n");
        }
    }
    SetBit(outbuffer, (unsigned int)leafnum);
    if (g_leafinfos[leafnum][0]) {
        for (unsigned int j = 0; j < g_portalleafs; j++)
            SetBit(outbuffer, j);
    }
    for (unsigned int j = 0; j < g_portalleafs; j++) {
        if (g_leafinfos[j][1])
            SetBit(outbuffer, j);
    }

    int numvis = 0;
    for (unsigned int j = 0; j < g_portalleafs; j++)
        if (TestBit(outbuffer, j))
            numvis++;
    Verbose("leaf %4i : %4i visible\n", leafnum, numvis);
    totalvis += numvis;

    // Widen to the visible leaves of the level.
    uint8_t uncompressed[MAX_ROW_BYTES];
    const int rowbytes = (g_leafcount_all + 7) / 8;
    memset(uncompressed, 0, sizeof uncompressed);
    for (unsigned int j = 0; j < g_portalleafs; j++) {
        if (!TestBit(outbuffer, j))
            continue;
        for (int k = 0; k < g_leafcounts[j]; k++)
            SetBit(uncompressed, (unsigned int)(g_leafstarts[j] + k));
    }

    uint8_t compressed[MAX_ROW_BYTES];
    int length = CompressVis(uncompressed, (unsigned int)rowbytes, compressed, sizeof compressed);
    if (length > vismap_end - vismap_p)
        Error("Vismap expansion overflow");
    int offset = (int)(vismap_p - g_dvisdata);
    for (int k = 0; k < g_leafcounts[leafnum]; k++)
        g_dleafs[g_leafstarts[leafnum] + k + 1].visofs = offset;
    memcpy(vismap_p, compressed, (size_t)length);
    vismap_p += length;
}

void BuildAllRows()
{
    for (unsigned int i = 0; i < g_portalleafs; i++)
        LeafFlow((int)i);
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

// Brush unions: for every pair of brushes of one entity with equal contents
// the volume they share in hull 0 is measured, and a large overlap is
// reported. Nothing is changed.
//
// The pairs are measured on the thread pool; each brush's messages are kept
// and printed in brush order afterwards, so the log does not depend on the
// thread count.
#include <cmath>
#include <string>
#include <vector>

#include "csg.h"
#include "threads.h"
#include "winding.h"

namespace {

// One slot per brush, sized before the pool starts. Each work item writes only to the slot of its
// own brush number, and the vector must not be resized during the run because the scopes hold
// pointers into it.
std::vector<item_messages_t> s_messages;

void PrintWinding(const Winding* w)
{
    for (uint32_t i = 0; i < w->m_NumPoints; i++)
        ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "(%5.2f, %5.2f, %5.2f)\n", (double)w->m_Points[i][0],
                      (double)w->m_Points[i][1], (double)w->m_Points[i][2]);
}

// tail points at the link to fill next, so appending needs no walk and keeps face order. f must
// not be in another list, since its next link is overwritten.
void AppendFace(bface_t**& tail, bface_t* f)
{
    f->next = nullptr;
    *tail = f;
    tail = &f->next;
}

int CountFaces(const bface_t* list)
{
    int n = 0;
    for (; list; list = list->next)
        n++;
    return n;
}

// The part of brush b's hull 0 that lies inside brush j, as a closed face
// list, or null when nothing is left.
bface_t* IntersectHulls(const bface_t* bfaces, const bface_t* jfaces)
{
    // Works on a copy, since the brush's own faces are also read by the other pairs on other
    // threads. Each plane of jfaces then cuts away what lies in front of it, and the loop ends
    // early once nothing is left.
    bface_t* list = CopyFaceList(bfaces);
    for (const bface_t* F = jfaces; F && list; F = F->next) {
        bface_t* newlist = nullptr;
        bface_t** tail = &newlist;
        bool clipped = false;
        for (bface_t* U = list; U; U = U->next) {
            // A face on the very plane being cut by is part of the shared boundary, so it is kept
            // whole without clipping.
            if (U->planenum == F->planenum) {
                AppendFace(tail, CopyFace(U));
                continue;
            }
            Winding *front = nullptr, *back = nullptr;
            U->w->Clip(F->plane->normal, F->plane->dist, &front, &back, 0.04);
            // No front part means the face is already wholly behind F. It is kept as a copy and
            // does not count as a cut, so it alone calls for no cap.
            if (!front) {
                delete back;
                AppendFace(tail, CopyFace(U));
                continue;
            }
            // Something stuck out in front of F, which leaves the solid open there. The front
            // piece is dropped and the back piece, if there is one, passes to the new face, which
            // then owns it.
            clipped = true;
            delete front;
            if (back) {
                bface_t* nf = NewFaceFromFace(U);
                nf->w = back;
                back->getBounds(nf->bounds);
                AppendFace(tail, nf);
            }
        }
        FreeFaceList(list);
        list = newlist;

        // A cap is made only if at least three faces remain, as fewer cannot enclose a volume
        // together with it. A cube halved parallel to a side keeps five faces and gets the cap as
        // its sixth.
        if (clipped && CountFaces(list) > 2) {
            // Close the cut with a cap on F's plane.
            Winding* w = new Winding(F->plane->normal, F->plane->dist);
            for (const bface_t* g = list; g && w->m_NumPoints; g = g->next) {
                vec3_t back_normal;
                // The plane is turned round so that Chop keeps the part behind face g. For normal
                // (1,0,0) and dist 64 it becomes (-1,0,0) and -64, which keeps x up to 64.
                VectorNegate(g->plane->normal, back_normal);
                w->Chop(back_normal, -g->plane->dist, 0.04);
            }
            if (w->m_NumPoints == 0) {
                ItemDeveloper(DEVELOPER_LEVEL_ERROR, "NewFaceFromPlane returning NULL");
                delete w;
            } else {
                bface_t* cap = new bface_t;
                // The cap goes to the head of the list, so later planes of jfaces clip it like any
                // other face.
                cap->next = list;
                cap->planenum = F->planenum;
                cap->plane = F->plane;
                cap->w = w;
                cap->texinfo = -1;
                cap->used = false;
                cap->contents = CONTENTS_EMPTY;
                cap->backcontents = 0;
                cap->bevel = false;
                w->getBounds(cap->bounds);
                list = cap;
            }
        }
    }
    return list;
}

void CalculateAllUnionsItem(int brushnum)
{
    ItemMessageScope scope(&s_messages[brushnum]);
    CalculateBrushUnions(brushnum);
}

}  // namespace

void DumpHullWindings(const bface_t* list)
{
    int i = 0;
    for (const bface_t* f = list; f; f = f->next, i++) {
        ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "Winding %d\n", i);
        if (f->w)
            PrintWinding(f->w);
        ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "\n");
    }
}

double CalculateSolidVolume(const bface_t* list)
{
    // Splits the solid into pyramids, one per face, with their tips at the average of the face
    // centres. That point lies inside only if the solid is convex, and the sum relies on it. Every
    // face needs a winding.
    vec3_t midpoint = {0, 0, 0};
    int count = 0;
    for (const bface_t* f = list; f; f = f->next, count++) {
        vec3_t c;
        f->w->getCenter(c);
        VectorAdd(midpoint, c, midpoint);
        ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "Midpoint for face %d is %f %f %f\n", count, (double)c[0],
                      (double)c[1], (double)c[2]);
    }
    // An empty list skips the division and ends with volume 0.
    if (count)
        VectorScale(midpoint, 1.0 / count, midpoint);
    ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "Midpoint for hull is %f %f %f\n", (double)midpoint[0],
                  (double)midpoint[1], (double)midpoint[2]);

    double volume = 0;
    for (const bface_t* f = list; f; f = f->next) {
        double area = f->w->getArea();
        double dist = std::fabs(DotProduct(midpoint, f->plane->normal) - f->plane->dist);
        // Pyramid volume is base times height over three. A cube of side 2 has six faces of area 4
        // at distance 1, giving 6 * 4 / 3 = 8.
        volume += area * dist / 3.0;
    }
    ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "Volume for brush is %f\n", volume);
    return volume;
}

void CalculateBrushUnions(int brushnum)
{
    const brush_t* b1 = &g_mapbrushes[brushnum];
    if (!b1->hulls[0].faces)
        return;
    const entity_t* e = &g_entities[b1->entitynum];
    const int last = e->firstbrush + e->numbrushes;

    // Starting after brushnum visits each pair once, so both directions of the overlap are
    // reported from here.
    for (int bn = brushnum + 1; bn < last; bn++) {
        const brush_t* b2 = &g_mapbrushes[bn];
        if (!b2->hulls[0].faces || b2->contents != b1->contents)
            continue;
        ItemDeveloper(DEVELOPER_LEVEL_SPAM, "Processing hull %d brush %d and brush %d\n", 0, b1->brushnum,
                      b2->brushnum);

        bface_t* list = IntersectHulls(b1->hulls[0].faces, b2->hulls[0].faces);
        if (!list)
            continue;

        if (g_developer >= DEVELOPER_LEVEL_MESSAGE) {
            ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "\nUnion windings\n");
            DumpHullWindings(list);
            ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "\nBrush %d windings\n", b1->brushnum);
            DumpHullWindings(b1->hulls[0].faces);
            ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "\nBrush %d windings\n", b2->brushnum);
            DumpHullWindings(b2->hulls[0].faces);
        }

        // Starts inverted so that the points of the shared solid pull both bounds in.
        vec3_t mins = {99999, 99999, 99999}, maxs = {-99999, -99999, -99999};
        for (const bface_t* f = list; f; f = f->next)
            for (uint32_t i = 0; i < f->w->m_NumPoints; i++)
                for (int k = 0; k < 3; k++) {
                    if (f->w->m_Points[i][k] < mins[k])
                        mins[k] = f->w->m_Points[i][k];
                    if (f->w->m_Points[i][k] > maxs[k])
                        maxs[k] = f->w->m_Points[i][k];
                }
        bool inside = true;
        for (int k = 0; k < 3; k++)
            if (mins[k] < -BOGUS_WORLD_LIMIT || maxs[k] > BOGUS_WORLD_LIMIT)
                inside = false;
        // A shared solid reaching past the world limit is not measured, and the pair gets no
        // report.
        if (inside) {
            double v = CalculateSolidVolume(list);
            double vb = CalculateSolidVolume(b1->hulls[0].faces);
            double vj = CalculateSolidVolume(b2->hulls[0].faces);
            // A degenerate brush without volume cannot be compared.
            if (vb > 0) {
                // The same overlap is rated against each brush in turn. Cubes of side 64 and 128
                // sharing 32 x 64 x 64 units give 50 percent of the first and 6.25 percent of the
                // second.
                double percent = 100.0 * v / vb;
                // The threshold itself does not report, only values above it. A developer level
                // above warning reports every measured percentage, even 0.
                if (percent > g_BrushUnionThreshold || g_developer > DEVELOPER_LEVEL_WARNING)
                    ItemWarning("Entity %d : Brush %d intersects with brush %d by %2.3f percent",
                                b1->originalentitynum, b1->originalbrushnum, b2->originalbrushnum, percent);
            }
            if (vj > 0) {
                double percent = 100.0 * v / vj;
                if (percent > g_BrushUnionThreshold || g_developer > DEVELOPER_LEVEL_WARNING)
                    ItemWarning("Entity %d : Brush %d intersects with brush %d by %2.3f percent",
                                b1->originalentitynum, b2->originalbrushnum, b1->originalbrushnum, percent);
            }
        }
        FreeFaceList(list);
    }
}

void CalculateAllBrushUnions()
{
    s_messages.assign(g_nummapbrushes, {});
    Log("%s\n", Localize("CalculateBrushUnions:"));
    // Messages are printed only after the pool run, walking the slots in brush order.
    RunThreadsOnIndividual(g_nummapbrushes, g_estimate, CalculateAllUnionsItem);
    for (item_messages_t& list : s_messages)
        PrintItemMessages(list);
    s_messages.clear();
}

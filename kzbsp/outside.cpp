// Leak test, outside filling, inside filling, leak files and the lists of
// entity classes that may stand in the void.
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "bsp.h"
#include "bsptree.h"
#include "entities.h"
#include "filelib.h"
#include "itemmessages.h"
#include "messages.h"

// ---------------------------------------------------------------------------
// Allowable void lists
// ---------------------------------------------------------------------------

char** g_strAllowableOutsideList = nullptr;
// Names in use; g_maxAllowableOutside is the number of allocated slots, which
// LoadAllowableOutsideList raises in steps of 64.
int g_nAllowableOutside = 0;
int g_maxAllowableOutside = 0;
static char* s_allowableOutsideText = nullptr;  // the loaded file; the list points into it

// The names are pointers into the loaded text, so both are dropped together. Pointers and counts
// are reset, so a second call does nothing and the next load starts from an empty list.
void FreeAllowableOutsideList()
{
    free(g_strAllowableOutsideList);
    g_strAllowableOutsideList = nullptr;
    g_nAllowableOutside = 0;
    g_maxAllowableOutside = 0;
    free(s_allowableOutsideText);
    s_allowableOutsideText = nullptr;
}

// Reads a whole regular file; false (and nothing read) when it cannot be read.
static bool ReadWholeFile(const char* filename, char*& text, size_t& length)
{
    text = nullptr;
    length = 0;
    // Binary mode, so the size from ftell matches the number of bytes fread can deliver.
    FILE* f = OpenReadFile(filename, "rb");
    if (!f)
        return false;
    long end = -1;
    if (fseek(f, 0, SEEK_END) == 0)
        end = ftell(f);
    if (end < 0 || end >= 0x7fffffffL || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return false;
    }
    // One byte more than the file holds, for the closing zero. An empty file therefore still
    // yields a buffer, which the caller has to free.
    char* buffer = (char*)malloc((size_t)end + 1);
    kzassume(buffer != nullptr, assume_NoMemory);
    const size_t got = fread(buffer, 1, (size_t)end, f);
    const bool ok = got == (size_t)end && !ferror(f);
    fclose(f);
    if (!ok) {
        free(buffer);
        return false;
    }
    buffer[end] = 0;
    text = buffer;
    length = (size_t)end;
    return true;
}

// Replaces the list with the lines of the file. The text is cut in place: each line end becomes a
// zero and the list stores pointers into the text, so the text has to live as long as the list.
void LoadAllowableOutsideList(const char* filename)
{
    char* text;
    size_t length;
    if (!filename || !ReadWholeFile(filename, text, length))
        return;
    if (length == 0) {
        free(text);
        return;
    }
    Log("Reading allowable void entities from file '%s'\n", filename);
    // The old list goes only now, after the new text was read and found non-empty. A missing,
    // unreadable or empty file leaves the earlier list in force.
    FreeAllowableOutsideList();
    s_allowableOutsideText = text;

    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        text[i] = 0;
        // Skips empty lines, including the gap inside a "\r\n" pair: in "a\r\nb\n" the '\r' at
        // index 1 ends "a" and start becomes 2, then the '\n' at index 2 equals start and adds
        // nothing.
        if (i > start && text[start] != 0) {
            // The array is full, so the 65th name takes it from 64 to 128 slots. The names point
            // into the text and not into the array, so moving the array leaves them valid.
            if (g_nAllowableOutside == g_maxAllowableOutside) {
                g_maxAllowableOutside += 64;
                char** grown =
                    (char**)realloc(g_strAllowableOutsideList, sizeof(char*) * (size_t)g_maxAllowableOutside);
                kzassume(grown != nullptr, assume_NoMemory);
                g_strAllowableOutsideList = grown;
            }
            g_strAllowableOutsideList[g_nAllowableOutside++] = text + start;
            Verbose("Adding entity '%s' to the allowable void list\n", text + start);
        }
        start = i + 1;
    }
}

// Ignores case. With no list loaded no classname is allowable.
bool isClassnameAllowableOutside(const char* classname)
{
    for (int i = 0; i < g_nAllowableOutside; i++)
        if (strcasecmp(classname, g_strAllowableOutsideList[i]) == 0)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Point location and leaf filling
// ---------------------------------------------------------------------------

node_t* PointInLeaf(node_t* node, const double point[3])
{
    // Stops at the portal leaf and does not go down into the detail nodes below it. A point
    // exactly on a plane (d == 0) goes to children[1]. Nodes above the portal leaves need both
    // children.
    while (!node->portal_leaf) {
        const plane_t* plane = &g_mapplanes[node->planenum];
        const double d = DotProduct(point, plane->normal) - plane->dist;
        node = d > 0 ? node->children[0] : node->children[1];
    }
    return node;
}

static void FreeNodeFaces(node_t* node)
{
    face_t* next;
    for (face_t* f = node->faces; f; f = next) {
        // Read before FreeFace, because f may not be touched afterwards.
        next = f->next;
        FreeFace(f);
    }
    node->faces = nullptr;
}

// Frees the subtree below a portal leaf, with its nodes and their faces.
static void FreeDetailNode_r(node_t* node)
{
    // A leaf has nothing below it but its array of face pointers. Only the array is freed here;
    // the faces themselves belong to the face lists of the nodes.
    if (node->planenum == -1) {
        if (!(node->portal_leaf && node->contents == CONTENTS_SOLID)) {
            free(node->bounding_faces);
            node->bounding_faces = nullptr;
        }
        return;
    }
    std::vector<node_t*> stack;
    for (int i = 0; i < 2; i++)
        if (node->children[i])
            stack.push_back(node->children[i]);
    // Detached before the children are freed, so node never points at freed nodes.
    node->children[0] = node->children[1] = nullptr;
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (n->planenum != -1) {
            // The children go on the stack before n is freed, since n holds the links to them.
            for (int i = 0; i < 2; i++)
                if (n->children[i])
                    stack.push_back(n->children[i]);
            FreeNodeFaces(n);
        } else if (!(n->portal_leaf && n->contents == CONTENTS_SOLID)) {
            free(n->bounding_faces);
        }
        FreeNode(n);
    }
    FreeNodeFaces(node);
}

// Turns a portal leaf into a plain solid leaf. Its detail subtree is freed, but the node and its
// portals stay, so neighbours keep valid links and a flood can still go on through the portals of
// a leaf it has just filled.
void FillLeaf(node_t* l)
{
    if (!l->portal_leaf) {
        ItemWarning("FillLeaf: not leaf");
        return;
    }
    if (l->contents == CONTENTS_SOLID) {
        ItemWarning("FillLeaf: fill solid");
        return;
    }
    FreeDetailNode_r(l);
    l->contents = CONTENTS_SOLID;
    // The subtree is gone, so the node has to read as a leaf; code that tests planenum would
    // otherwise follow the null children.
    l->planenum = -1;
}

// ---------------------------------------------------------------------------
// Outside filling
// ---------------------------------------------------------------------------

// Nodes taken out of a tree by the face clearing. Their faces may still be
// listed by leaves that stay, so they are kept (and stay reachable) until
// the end of the run (a list that is never destroyed, so they stay
// reachable while the exit handlers run). Hulls filled at once add to it
// under its lock.
static std::vector<node_t*>& s_retired_nodes = *new std::vector<node_t*>;
static std::mutex& s_retired_lock = *new std::mutex;

// A portal sits in the lists of both its nodes, with next[0] continuing the list of nodes[0] and
// next[1] that of nodes[1]. n must be one of the two, as any other node silently gets next[1].
static inline portal_t* NextPortalOf(const portal_t* p, const node_t* n)
{
    return p->nodes[0] == n ? p->next[0] : p->next[1];
}

static inline node_t* OtherNode(const portal_t* p, const node_t* n)
{
    return p->nodes[0] == n ? p->nodes[1] : p->nodes[0];
}

// Extends the leak trace by one portal (the trace is built from the entity
// towards the outside). The steps are kept in the hull state and written
// to the leak files afterwards, when this hull's leak is the run's first.
static void MarkLeakTrail(hullstate_t& hull, const portal_t* n2)
{
    // backdraw limits the trace: it is set to 1000 when an entity is hit, and calls that find it
    // at 0 or below add nothing.
    const int was = hull.backdraw;
    hull.backdraw--;
    if (was <= 0)
        return;
    // A step joins the centers of two successive portals, so the first call only stores its
    // portal. A path of 4 portals gives 3 steps.
    const portal_t* n1 = hull.prevleaknode;
    hull.prevleaknode = n2;
    if (!n1)
        return;
    leakstep_t step;
    n1->winding->getCenter(step.from);
    n2->winding->getCenter(step.to);
    hull.leaktrail.push_back(step);
}

// One step of the trace in the leak files: the line, then points 2 units
// apart from its start.
static void WriteLeakStep(FILE* pointfile, FILE* linefile, const leakstep_t& step)
{
    const double* p1 = step.from;
    const double* p2 = step.to;
    fprintf(linefile, "%f %f %f - %f %f %f\n", p1[0], p1[1], p1[2], p2[0], p2[1], p2[2]);
    fprintf(pointfile, "%f %f %f\n", p1[0], p1[1], p1[2]);
    double dir[3];
    VectorSubtract(p2, p1, dir);
    float len = (float)std::sqrt(DotProduct(dir, dir));
    // A step longer than any world (or not a number) gets no points between
    // its ends: they would never end or fill the disk.
    if (!(len <= 4194304.0f))
        len = 0;
    if (len < 1e-5f) {
        VectorClear(dir);
    } else {
        VectorScale(dir, 1.0 / len, dir);
    }
    double p[3];
    VectorCopy(p1, p);
    // For a step of 5 units the start is written again here, then the point at 2; at that moment
    // len is 1 and the loop ends.
    while (len > 2) {
        fprintf(pointfile, "%f %f %f\n", p[0], p[1], p[2]);
        VectorMA(p, 2, dir, p);
        len -= 2;
    }
}

// Depth-first flood through the portals from node. True when it reaches a
// leaf that holds an entity (hit_occupied names it and the trace is drawn
// while the search unwinds). The search keeps its own stack, so paths of any
// length are safe.
static bool RecursiveFillOutside(hullstate_t& hull, node_t* start, bool fill)
{
    struct frame_t {
        node_t* node;
        portal_t* next;     // next portal to follow
        portal_t* current;  // portal followed to reach the frame above
    };
    std::vector<frame_t> stack;
    // 0: not entered, 1: entered (frame pushed), 2: holds an entity.
    auto enter = [&](node_t* node) -> int {
        // A fill_pass equal to hull.valid means the leaf was already entered by this flood, so
        // raising hull.valid starts a new flood without clearing the tree. The solid test also
        // keeps the flood out of the outside node, which MakeHeadnodePortals makes solid.
        if (node->contents == CONTENTS_SOLID || node->contents == CONTENTS_SKY || node->fill_pass == hull.valid)
            return 0;
        if (node->occupied) {
            hull.hit_occupied = node->occupied;
            hull.backdraw = 1000;
            return 2;
        }
        node->fill_pass = hull.valid;
        if (fill)
            FillLeaf(node);
        hull.outleafs++;
        stack.push_back({node, node->portals, nullptr});
        return 1;
    };

    const int first = enter(start);
    if (first == 2)
        return true;
    if (first == 0)
        return false;
    while (!stack.empty()) {
        frame_t& top = stack.back();
        portal_t* p = top.next;
        if (!p) {
            stack.pop_back();
            continue;
        }
        top.current = p;
        // Stored before enter is called: enter may push a frame and so move the stack's storage,
        // after which top must not be used.
        top.next = NextPortalOf(p, top.node);
        node_t* other = OtherNode(p, top.node);
        if (!other)
            continue;
        if (enter(other) == 2) {
            // The current portal of the top frame leads to the occupied leaf and that of every
            // lower frame leads to the frame above it. Going from the top down thus lists the
            // portals from the entity back to the start.
            for (size_t i = stack.size(); i-- > 0;)
                MarkLeakTrail(hull, stack[i].current);
            return true;
        }
    }
    return false;
}

// Marks every face seen from the leaves below node.
static void MarkFacesInside_r(node_t* node)
{
    std::vector<node_t*> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (n->planenum == -1) {
            // Clears the -1 that ClearOutFaces_r gave the faces on its way down; a face still at
            // -1 afterwards is freed.
            if (n->bounding_faces)
                for (face_t** fp = n->bounding_faces; *fp; fp++)
                    (*fp)->output_index = 0;
            continue;
        }
        for (int i = 0; i < 2; i++)
            if (n->children[i])
                stack.push_back(n->children[i]);
    }
}

// Frees the faces that no inside leaf sees and collapses nodes with a solid
// side. Returns the node that takes node's place.
static node_t* ClearOutFaces_r(hullstate_t& hull, std::vector<node_t*>& retired, node_t* node)
{
    // fill_pass gets a second use here, as a mark that the split still borders an open leaf. Marks
    // on the node and its faces are reset before the descent, set by the leaves during it and read
    // after it; this order must stay.
    node->fill_pass = 0;
    for (face_t* f = node->faces; f; f = f->next)
        f->output_index = -1;

    if (!node->portal_leaf) {
        node->children[0] = ClearOutFaces_r(hull, retired, node->children[0]);
        node->children[1] = ClearOutFaces_r(hull, retired, node->children[1]);

        face_t* kept = nullptr;
        face_t* next;
        for (face_t* f = node->faces; f; f = next) {
            next = f->next;
            if (f->output_index == -1) {
                hull.c_free_faces++;
                FreeFace(f);
            } else {
                hull.c_keep_faces++;
                // Kept faces are pushed at the head, so the list ends up in reverse order.
                f->next = kept;
                kept = f;
            }
        }
        node->faces = kept;

        // An open leaf below still has a portal made by this node's split, so the node has to
        // stay.
        if (node->fill_pass)
            return node;
        const bool frontsolid = node->children[0]->contents == CONTENTS_SOLID;
        const bool backsolid = node->children[1]->contents == CONTENTS_SOLID;
        // With both sides solid the node itself becomes a solid portal leaf, which lets its parent
        // collapse in turn.
        if (frontsolid && backsolid) {
            retired.push_back(node->children[0]);
            retired.push_back(node->children[1]);
            node->children[0] = node->children[1] = nullptr;
            node->portal_leaf = true;
            node->contents = CONTENTS_SOLID;
            node->planenum = -1;
            return node;
        }
        // The split borders no open leaf and one side is solid, so the other child replaces the
        // node. The caller has to store the returned pointer.
        if (frontsolid) {
            retired.push_back(node);
            retired.push_back(node->children[0]);
            return node->children[1];
        }
        if (backsolid) {
            retired.push_back(node);
            retired.push_back(node->children[1]);
            return node->children[0];
        }
        hull.c_falsenodes++;
        return node;
    }

    // An open leaf protects what it touches: the nodes whose splits made its portals, and the
    // faces it sees. Solid leaves, including those the flood has just filled, protect nothing.
    if (node->contents != CONTENTS_SOLID) {
        for (portal_t* p = node->portals; p; p = NextPortalOf(p, node))
            if (p->split_node)
                p->split_node->fill_pass = 1;
        MarkFacesInside_r(node);
    }
    return node;
}

static const char* const kLeakExplanation =
    "\n  A LEAK is a hole in the map, where the inside of it is exposed to the\n(unwanted) outside region.  The "
    "entity listed in the error is just a helpful\nindication of where the beginning of the leak pointfile starts, "
    "so the\nbeginning of the line can be quickly found and traced to until reaching the\noutside. Unless this "
    "entity is accidentally on the outside of the map, it\nprobably should not be deleted.  Some complex rotating "
    "objects entities need\ntheir origins outside the map.  To deal with these, just enclose the origin\nbrush "
    "with a solid world brush\n";

// Stores the entity's index in the leaf that holds it and tells whether any entity stands outside
// solid. The loop starts at 1, as an occupied value of 0 reads as empty. Of several entities in
// one leaf the last one stays.
static bool MarkEntityLeaves(node_t* node)
{
    bool inside = false;
    for (int i = 1; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        const char* classname = ValueForKey(ent, "classname");
        if (isClassnameAllowableOutside(classname))
            continue;
        if (!*ValueForKey(ent, "origin"))
            continue;
        vec3_t origin;
        GetVectorForKey(ent, "origin", origin);
        // Raised by one unit, so an origin lying exactly on a floor is looked up in the space
        // above it.
        origin[2] += 1;
        if (!strcmp(classname, "info_player_start")) {
            bool found = false;
            // The player start is tried at nine points, from (-16,-16) to (16,16) around its
            // origin, and the first one outside solid is taken. One free point is enough when the
            // origin itself is in a wall.
            for (int dx = -16; dx <= 16 && !found; dx += 16)
                for (int dy = -16; dy <= 16 && !found; dy += 16) {
                    const double p[3] = {origin[0] + dx, origin[1] + dy, origin[2]};
                    node_t* leaf = PointInLeaf(node, p);
                    if (leaf->contents != CONTENTS_SOLID) {
                        leaf->occupied = i;
                        inside = true;
                        found = true;
                    }
                }
        } else {
            node_t* leaf = PointInLeaf(node, origin);
            if (leaf->contents != CONTENTS_SOLID) {
                leaf->occupied = i;
                inside = true;
            }
        }
    }
    return inside;
}

// The node on the inside of the first outside portal, or null.
static node_t* FloodStart()
{
    const node_t& outside = CurrentHull().outside_node;
    return outside.portals ? OtherNode(outside.portals, &outside) : nullptr;
}

// Floods the hull without changing its contents. Returns none when the hull is skipped or cannot
// be tested, and otherwise leaves hit_occupied and leaktrail in the hull state for ReportLeak and
// WriteLeakFiles.
leaktest_e LeakTest(node_t* node, int hullnum)
{
    ItemVerbose("----- FillOutside ----\n");
    if (hullnum == 2 && g_nohull2)
        return leaktest_none;

    if (!MarkEntityLeaves(node)) {
        ItemWarning("No entities exist in hull %i, no filling performed for this hull", hullnum);
        return leaktest_none;
    }
    node_t* start = FloodStart();
    if (!start) {
        ItemWarning("No outside node portal found in hull %i, no filling performed for this hull", hullnum);
        return leaktest_none;
    }

    hullstate_t& hull = CurrentHull();
    // The trace state is cleared for this search; a leftover prevleaknode would join the new trace
    // to an old portal.
    hull.outleafs = 0;
    hull.prevleaknode = nullptr;
    hull.leaktrail.clear();
    hull.valid++;
    bool leaked = false;
    RunOnLargeStack([&] { leaked = RecursiveFillOutside(hull, start, false); });
    return leaked ? leaktest_leaked : leaktest_sealed;
}

// Writes the trace of the current hull, so it has to run after that hull's LeakTest.
void WriteLeakFiles(bool leaked)
{
    FILE* pointfile = fopen(g_pointfilename, "w");
    if (!pointfile)
        Error("Couldn't open pointfile %s\n", g_pointfilename);
    FILE* linefile = fopen(g_linefilename, "w");
    if (!linefile) {
        fclose(pointfile);
        Error("Couldn't open linefile %s\n", g_linefilename);
    }
    if (leaked)
        for (const leakstep_t& step : CurrentHull().leaktrail)
            WriteLeakStep(pointfile, linefile, step);
    fclose(pointfile);
    fclose(linefile);
    // Without a leak both files are removed again, so no trace from an earlier run is left to
    // mislead.
    if (!leaked) {
        remove(g_pointfilename);
        remove(g_linefilename);
    }
}

// Meant for a hull that LeakTest found sealed: start is not checked for null here, and the flood
// would stop at the first occupied leaf. The root may be collapsed, so the caller must go on with
// the returned node.
node_t* FillFromOutside(node_t* node, int hullnum, bool portalfile)
{
    hullstate_t& hull = CurrentHull();
    node_t* start = FloodStart();
    // The leaves still carry the pass number of the leak test; without a new one the flood would
    // stop at its first leaf.
    hull.valid++;
    std::vector<node_t*> retired;
    RunOnLargeStack([&] {
        RecursiveFillOutside(hull, start, true);
        hull.c_free_faces = hull.c_keep_faces = hull.c_falsenodes = 0;
        node = ClearOutFaces_r(hull, retired, node);
    });
    {
        // The nodes were gathered in a local list, so the lock is held only for this one append.
        std::lock_guard<std::mutex> lock(s_retired_lock);
        s_retired_nodes.insert(s_retired_nodes.end(), retired.begin(), retired.end());
    }
    ItemVerbose("%5i outleafs\n", hull.outleafs);
    ItemVerbose("%5i freed faces\n", hull.c_free_faces);
    ItemVerbose("%5i keep faces\n", hull.c_keep_faces);
    ItemVerbose("%5i falsenodes\n", hull.c_falsenodes);
    // Written after the filling, so filled leaves are solid and stay out of the portal file.
    if (hullnum == 0 && portalfile)
        WritePortalfile(node);
    return node;
}

void ReportLeak(int hullnum, int hit_occupied)
{
    const entity_t* ent = &g_entities[hit_occupied];
    vec3_t origin;
    GetVectorForKey(ent, "origin", origin);
    Warning("=== LEAK in hull %i ===\nEntity %s @ (%4.0f,%4.0f,%4.0f)", hullnum, ValueForKey(ent, "classname"),
            (double)origin[0], (double)origin[1], (double)origin[2]);
    PrintOnce("%s", kLeakExplanation);
    if (!g_bLeaked)
        Log("Leak pointfile generated\n\n");
    // With g_bLeakOnly the run stops here, which is why FillOutside writes the leak files before
    // calling this.
    if (g_bLeakOnly)
        Error("Stopped by leak.");
    g_bLeaked = true;
}

// Runs the steps for one hull in order: test, leak files, then filling or the leak report. A hull
// that leaks or cannot be tested keeps its tree unchanged.
node_t* FillOutside(node_t* node, bool leakfile, int hullnum)
{
    const leaktest_e test = LeakTest(node, hullnum);
    if (test == leaktest_none)
        return node;
    if (leakfile)
        WriteLeakFiles(test == leaktest_leaked);
    if (test == leaktest_sealed)
        return FillFromOutside(node, hullnum, leakfile);
    ReportLeak(hullnum, CurrentHull().hit_occupied);
    return node;
}

// ---------------------------------------------------------------------------
// Inside filling
// ---------------------------------------------------------------------------

static void ForEachPortalLeaf(node_t* node, const std::function<void(node_t*)>& fn)
{
    std::vector<node_t*> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (n->portal_leaf) {
            fn(n);
            continue;
        }
        // The back child is pushed first, so the front child is visited first.
        stack.push_back(n->children[1]);
        stack.push_back(n->children[0]);
    }
}

static void MarkOccupied_r(node_t* leaf)
{
    std::vector<node_t*> stack;
    stack.push_back(leaf);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        // A leaf can be pushed by several neighbours before it is popped; the later copies find
        // mark 0 and are dropped.
        if (n->mark != 1)
            continue;
        n->mark = 0;
        for (portal_t* p = n->portals; p; p = NextPortalOf(p, n)) {
            node_t* other = OtherNode(p, n);
            if (other && other->mark == 1)
                stack.push_back(other);
        }
    }
}

// Fills the open leaves that no entity can reach. A mark of 1 means open and not yet reached;
// floods from the entities set it to 0, and what is still 1 at the end becomes solid. The
// allowable void list plays no part here.
void FillInside(node_t* node)
{
    ForEachPortalLeaf(node, [](node_t* n) {
        n->mark = (n->contents != CONTENTS_SOLID && n->contents != CONTENTS_SKY) ? 1 : 0;
    });
    // The outside node is not part of the tree, so the pass above does not reach it; 0 keeps the
    // floods from running through it.
    CurrentHull().outside_node.mark = 0;
    for (int i = 1; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        if (!*ValueForKey(ent, "origin"))
            continue;
        vec3_t origin;
        GetVectorForKey(ent, "origin", origin);
        // Tried one unit above and below, so an origin lying on a horizontal plane reaches the
        // leaves on both sides.
        const double up[3] = {origin[0], origin[1], origin[2] + 1};
        const double down[3] = {origin[0], origin[1], origin[2] - 1};
        MarkOccupied_r(PointInLeaf(node, up));
        MarkOccupied_r(PointInLeaf(node, down));
    }
    ForEachPortalLeaf(node, [](node_t* n) {
        if (n->mark == 1)
            FillLeaf(n);
    });
}

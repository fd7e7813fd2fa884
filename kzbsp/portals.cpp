// Node portals: the polygons through which the region of a structural node
// touches its neighbours, and the portal file of the world's hull 0.
#include <cstdio>

#include "bsp.h"
#include "bsptree.h"
#include "filelib.h"
#include "itemmessages.h"
#include "messages.h"

// Both counts are reset by WritePortalfile and raised by NumberLeafs; they form the first two
// lines of the portal file.
int num_visleafs = 0;
int num_visportals = 0;

// Open only while WritePortalfile runs. A null pf_view means that no view file was asked for.
static FILE* pf = nullptr;
static FILE* pf_view = nullptr;

// ---------------------------------------------------------------------------
// Linking
// ---------------------------------------------------------------------------

void AddPortalToNodes(portal_t* p, node_t* front, node_t* back)
{
    // A portal must be unlinked from both nodes before it is linked again, because its two next
    // pointers can serve only one pair of lists.
    if (p->nodes[0] || p->nodes[1])
        Error("AddPortalToNode: allready included");
    // front is the node on the side the portal's plane normal points to. The clipping in
    // MakeNodePortal relies on this order.
    p->nodes[0] = front;
    p->next[0] = front->portals;
    front->portals = p;
    p->nodes[1] = back;
    p->next[1] = back->portals;
    back->portals = p;
}

void RemovePortalFromNode(portal_t* portal, node_t* l)
{
    // pp is the address of the link that leads to t, either the list head or a next field, so the
    // portal can be cut out without a special case for the head.
    portal_t** pp = &l->portals;
    for (;;) {
        portal_t* t = *pp;
        if (!t)
            Error("RemovePortalFromNode: portal not in leaf");
        if (t == portal)
            break;
        if (t->nodes[0] == l)
            pp = &t->next[0];
        else if (t->nodes[1] == l)
            pp = &t->next[1];
        else
            Error("RemovePortalFromNode: portal not bounding leaf");
    }
    // Only this node's side is cleared; the portal stays in the list of the other node until it is
    // removed there too.
    if (portal->nodes[0] == l) {
        *pp = portal->next[0];
        portal->nodes[0] = nullptr;
    } else if (portal->nodes[1] == l) {
        *pp = portal->next[1];
        portal->nodes[1] = nullptr;
    } else {
        Error("RemovePortalFromNode: portal not bounding leaf");
    }
}

// Gives the same plane facing the other way: normal (1,0,0) with dist 64 becomes (-1,0,0) with
// dist -64.
static void ReversedPlane(const plane_t& in, plane_t& out)
{
    out = in;
    VectorNegate(in.normal, out.normal);
    out.dist = -in.dist;
}

// ---------------------------------------------------------------------------
// Head portals and splits
// ---------------------------------------------------------------------------

void MakeHeadnodePortals(node_t* node, const double mins[3], const double maxs[3])
{
    double bmins[3], bmaxs[3];
    for (int i = 0; i < 3; i++) {
        // Moves the six planes 24 units away from the box. Bounds of -64 to 64 give sides at -88
        // and 88; the high side is stored as normal -1 with dist -88, so all planes face inwards.
        bmins[i] = mins[i] - 24;
        bmaxs[i] = maxs[i] + 24;
    }
    node_t& outside = CurrentHull().outside_node;
    outside = node_t{};
    outside.planenum = -1;
    outside.portal_leaf = true;
    // Solid contents keep the outside flood from entering this node, and keep its portals out of
    // the portal file, which joins leaves of equal contents only.
    outside.contents = CONTENTS_SOLID;
    outside.portals = nullptr;

    portal_t* portals[6];  // x low, y low, z low, x high, y high, z high
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 2; j++) {
            portal_t* p = AllocPortal();
            plane_t plane = {};
            if (j == 0) {
                plane.normal[i] = 1;
                plane.dist = bmins[i];
            } else {
                plane.normal[i] = -1;
                plane.dist = -bmaxs[i];
            }
            p->plane = plane;
            p->winding = new Winding(plane);
            AddPortalToNodes(p, node, &outside);
            portals[j * 3 + i] = p;
        }
    }
    // Each side starts as a polygon on its whole plane and is cut by the other five planes into a
    // face of the box. This needs all six planes, hence the second loop.
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) {
            if (j == i)
                continue;
            portals[i]->winding->Clip(portals[j]->plane, true, ON_EPSILON);
        }
}

void CalcNodeBounds(node_t* node)
{
    // The box starts inverted, so the first point sets both ends. A node without portals keeps
    // mins of 144000 and maxs of -144000.
    VectorFill(node->mins, 144000);
    VectorFill(node->maxs, -144000);
    for (portal_t* p = node->portals; p;) {
        int side;
        if (p->nodes[0] == node)
            side = 0;
        else if (p->nodes[1] == node)
            side = 1;
        else
            Error("CalcNodeBounds: mislinked portal");
        for (uint32_t i = 0; i < p->winding->m_NumPoints; i++)
            for (int k = 0; k < 3; k++) {
                const double v = p->winding->m_Points[i][k];
                if (v < node->mins[k])
                    node->mins[k] = v;
                if (v > node->maxs[k])
                    node->maxs[k] = v;
            }
        p = p->next[side];
    }
}

// Builds the portal between the two children from the node's plane, cut down to the node's region
// by its portals. It has to run before SplitNodePortals, which empties the list used here for
// cutting.
void MakeNodePortal(node_t* node)
{
    const plane_t& plane = g_mapplanes[node->planenum];
    Winding* w = new Winding(plane);
    for (portal_t* p = node->portals; p;) {
        plane_t clipplane;
        // As nodes[0] the node lies in front of the portal's plane, which then already faces into
        // the region. As nodes[1] it lies behind, so the plane is turned round first.
        if (p->nodes[0] == node) {
            clipplane = p->plane;
            p = p->next[0];
        } else if (p->nodes[1] == node) {
            ReversedPlane(p->plane, clipplane);
            p = p->next[1];
        } else {
            delete w;
            Error("MakeNodePortal: mislinked portal");
        }
        // Nothing is left of the polygon, so the children get no portal between them. The node
        // itself stays split.
        if (!w->Clip(clipplane, true, ON_EPSILON) || w->m_NumPoints == 0) {
            ItemDeveloper(DEVELOPER_LEVEL_WARNING,
                          "MakeNodePortal:new portal was clipped away from node@(%.0f,%.0f,%.0f)-(%.0f,%.0f,%.0f)",
                          node->mins[0], node->mins[1], node->mins[2], node->maxs[0], node->maxs[1], node->maxs[2]);
            delete w;
            return;
        }
    }
    portal_t* newportal = AllocPortal();
    newportal->plane = plane;
    // Remembers which split made the portal. The face clearing after the outside filling uses it
    // to find the nodes that still border open leaves.
    newportal->split_node = node;
    newportal->winding = w;
    AddPortalToNodes(newportal, node->children[0], node->children[1]);
}

// Hands the node's portals down to its children, cutting in two those that cross the node's plane.
// Afterwards the node has none, so portals hang only on nodes that are not split further.
void SplitNodePortals(node_t* node)
{
    const plane_t& plane = g_mapplanes[node->planenum];
    node_t* f = node->children[0];
    node_t* b = node->children[1];
    portal_t* next;
    for (portal_t* p = node->portals; p; p = next) {
        int side;
        if (p->nodes[0] == node)
            side = 0;
        else if (p->nodes[1] == node)
            side = 1;
        else
            Error("SplitNodePortals: mislinked portal");
        // Both values are read before the unlinking and relinking below, which overwrite the
        // portal's nodes and next pointers.
        next = p->next[side];
        node_t* other = p->nodes[!side];
        RemovePortalFromNode(p, p->nodes[0]);
        RemovePortalFromNode(p, p->nodes[1]);

        Winding* frontwinding = nullptr;
        Winding* backwinding = nullptr;
        p->winding->Divide(plane, &frontwinding, &backwinding, ON_EPSILON);

        if (frontwinding && backwinding) {
            // The copy keeps the plane and split_node, so both pieces still belong to the split
            // that made the original. The links are cleared because AddPortalToNodes rejects a
            // portal that looks linked.
            portal_t* newportal = AllocPortal();
            *newportal = *p;
            newportal->nodes[0] = newportal->nodes[1] = nullptr;
            newportal->next[0] = newportal->next[1] = nullptr;
            newportal->winding = backwinding;
            // The old winding is deleted only when neither piece is that same object.
            if (frontwinding != p->winding && backwinding != p->winding)
                delete p->winding;
            p->winding = frontwinding;
            // The child takes the place the node had, on side 0 or 1, so the portal's plane still
            // points towards nodes[0].
            if (side == 0) {
                AddPortalToNodes(p, f, other);
                AddPortalToNodes(newportal, b, other);
            } else {
                AddPortalToNodes(p, other, f);
                AddPortalToNodes(newportal, other, b);
            }
        } else if (frontwinding) {
            if (side == 0)
                AddPortalToNodes(p, f, other);
            else
                AddPortalToNodes(p, other, f);
        } else if (backwinding) {
            if (side == 0)
                AddPortalToNodes(p, b, other);
            else
                AddPortalToNodes(p, other, b);
        } else {
            FreePortal(p);
        }
    }
    node->portals = nullptr;
}

// ---------------------------------------------------------------------------
// Freeing
// ---------------------------------------------------------------------------

void FreePortals(node_t* node)
{
    if (!node)
        return;
    std::vector<node_t*> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (!n->portal_leaf) {
            if (n->children[1])
                stack.push_back(n->children[1]);
            if (n->children[0])
                stack.push_back(n->children[0]);
            continue;
        }
        // Each removal changes the list head, so it is read afresh. The portal is taken out of
        // both lists before it is freed, or the neighbour would keep a pointer to freed memory.
        while (portal_t* p = n->portals) {
            if (p->nodes[0])
                RemovePortalFromNode(p, p->nodes[0]);
            if (p->nodes[1])
                RemovePortalFromNode(p, p->nodes[1]);
            FreePortal(p);
        }
    }
}

// ---------------------------------------------------------------------------
// Portal file
// ---------------------------------------------------------------------------

// Portal leaves in front-first order (the order of the portal file).
static void CollectPortalLeaves(node_t* node, std::vector<node_t*>& leaves)
{
    std::vector<node_t*> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        if (!n->portal_leaf) {
            // Overwrites any leaf number on a node that is not a portal leaf.
            n->portal_leaf_number = -99;
            // The back child is pushed first, so the front child comes off the stack first.
            stack.push_back(n->children[1]);
            stack.push_back(n->children[0]);
            continue;
        }
        leaves.push_back(n);
    }
}

static inline portal_t* NextPortalOf(const portal_t* p, const node_t* n)
{
    return p->nodes[0] == n ? p->next[0] : p->next[1];
}

// Numbers the leaves that are not solid from 0 in file order; solid ones get -1. This runs over
// the whole list before any portal is written, since a portal line also names the neighbour's
// number.
static void NumberLeafs(const std::vector<node_t*>& leaves)
{
    for (node_t* n : leaves) {
        if (n->contents == CONTENTS_SOLID) {
            n->portal_leaf_number = -1;
            continue;
        }
        n->portal_leaf_number = num_visleafs++;
        // A portal is counted only from its nodes[0] side, so two open leaves sharing one portal
        // give a count of 1. The test has to agree with the one in WritePortalsOfLeaf, or the
        // count in the header will not match the lines.
        for (portal_t* p = n->portals; p; p = NextPortalOf(p, n))
            if (p->nodes[0] == n && p->nodes[1] && p->nodes[1]->contents == n->contents)
                num_visportals++;
    }
}

// Leaves below a portal leaf (itself when it is a leaf) that are not inside
// detail brushes.
static int CountChildLeafs(node_t* node)
{
    int count = 0;
    std::vector<node_t*> stack;
    stack.push_back(node);
    while (!stack.empty()) {
        node_t* n = stack.back();
        stack.pop_back();
        // planenum marks the real leaves here, not portal_leaf, because the walk goes below the
        // portal leaf into its detail nodes.
        if (n->planenum == -1) {
            if (!n->in_detail_brush)
                count++;
            continue;
        }
        stack.push_back(n->children[1]);
        stack.push_back(n->children[0]);
    }
    return count;
}

static void WriteViewPortal(const portal_t* p)
{
    const Winding* w = p->winding;
    double center[3];
    w->getCenter(center);
    const double* n = p->plane.normal;
    double cfront[3], cback[3];
    // Two points half a normal to either side of the center; for a unit normal they lie one unit
    // apart.
    for (int k = 0; k < 3; k++) {
        cfront[k] = center[k] + n[k] / 2;
        cback[k] = center[k] - n[k] / 2;
    }
    fprintf(pf_view, "%5.2f %5.2f %5.2f\n", 0.0, 0.0, -65536.0);
    fprintf(pf_view, "%5.2f %5.2f %5.2f\n", cfront[0], cfront[1], cfront[2]);
    // Each edge gives four points, and the modulo joins the last point to the first. A portal with
    // 4 points writes 2 + 4 * 4 = 18 lines.
    for (uint32_t i = 0; i < w->m_NumPoints; i++) {
        const vec_t* a = w->m_Points[i];
        const vec_t* b = w->m_Points[(i + 1) % w->m_NumPoints];
        fprintf(pf_view, "%5.2f %5.2f %5.2f\n", a[0], a[1], a[2]);
        fprintf(pf_view, "%5.2f %5.2f %5.2f\n", b[0], b[1], b[2]);
        fprintf(pf_view, "%5.2f %5.2f %5.2f\n", cback[0], cback[1], cback[2]);
        fprintf(pf_view, "%5.2f %5.2f %5.2f\n", cfront[0], cfront[1], cfront[2]);
    }
}

static void WritePortalsOfLeaf(node_t* n)
{
    for (portal_t* p = n->portals; p; p = NextPortalOf(p, n)) {
        if (!p->winding || p->nodes[0] != n || !p->nodes[1] || p->nodes[1]->contents != n->contents)
            continue;
        const Winding* w = p->winding;
        plane_t plane2 = {};
        // The plane is computed again from the points and compared with the stored one. A dot
        // product near 1 means that the point order agrees with the stored normal.
        w->getPlane(plane2);
        const double dot = DotProduct(plane2.normal, p->plane.normal);
        int first = p->nodes[0]->portal_leaf_number;
        int second = p->nodes[1]->portal_leaf_number;
        // Below 0.96 the two leaf numbers are swapped. A polygon wound the other way has a dot
        // product near -1 and gives the "Backward" warning; values in between give "Colinear".
        if (dot < 0.96) {
            if (dot > -0.96)
                Warning("Colinear portal @");
            else
                Warning("Backward portal @");
            w->Print();
            const int t = first;
            first = second;
            second = t;
        }
        fprintf(pf, "%u %i %i ", w->m_NumPoints, first, second);
        for (uint32_t i = 0; i < w->m_NumPoints; i++)
            fprintf(pf, "(%f %f %f) ", (double)w->m_Points[i][0], (double)w->m_Points[i][1],
                    (double)w->m_Points[i][2]);
        fprintf(pf, "\n");
        if (pf_view)
            WriteViewPortal(p);
    }
}

// Writes the leaf count, the portal count, one line per open leaf with its number of child leaves,
// and then the portals. The lines per leaf follow the numbering, so line n of that block belongs
// to leaf n, counted from 0.
void WritePortalfile(node_t* headnode)
{
    num_visleafs = 0;
    num_visportals = 0;
    std::vector<node_t*> leaves;
    CollectPortalLeaves(headnode, leaves);
    NumberLeafs(leaves);

    pf = fopen(g_portfilename, "w");
    if (!pf)
        Error("Error writing portal file %s", g_portfilename);
    char viewname[_MAX_PATH];
    pf_view = nullptr;
    if (g_viewportal) {
        MapFileName(viewname, sizeof(viewname), "_portal.pts");
        pf_view = fopen(viewname, "w");
        if (!pf_view) {
            fclose(pf);
            pf = nullptr;
            Error("Couldn't open %s", viewname);
        }
        Log("Writing '%s' ...\n", viewname);
    }

    fprintf(pf, "%i\n", num_visleafs);
    fprintf(pf, "%i\n", num_visportals);
    for (node_t* n : leaves)
        if (n->contents != CONTENTS_SOLID)
            fprintf(pf, "%i\n", CountChildLeafs(n));
    for (node_t* n : leaves)
        if (n->contents != CONTENTS_SOLID)
            WritePortalsOfLeaf(n);

    // Asked before fclose, as the stream may not be used afterwards. The error is raised only once
    // both files are closed.
    const bool failed = ferror(pf) != 0;
    fclose(pf);
    pf = nullptr;
    if (pf_view) {
        fclose(pf_view);
        pf_view = nullptr;
    }
    if (failed)
        Error("Error writing portal file %s", g_portfilename);
    Log("BSP generation successful, writing portal file '%s'\n", g_portfilename);
}

// T-junction fixing: every face gains a point wherever a corner of another
// face lies on one of its edges, and faces that grow beyond MAXPOINTS are cut
// into pieces that hang from the face.
#include <cmath>
#include <cstring>

#include "bsp.h"
#include "messages.h"

#define MAX_WEDGES 131072
#define MAX_WVERTS 262144
#define MAX_SUPERFACEEDGES 679
#define TJUNC_HASH_NUMSLOTS 64
#define T_EPSILON 0.04            // positions closer than this along a line are one
#define LINE_BORDER 0.08          // neighbour hash cells searched within this of a border
#define ORIGIN_EPSILON 0.004      // line origins closer than this are one line
#define DIR_EPSILON 1e-5
// Limits on the dot product of two unit directions in IsCorner. Below 0.96 the direction has
// turned by more than about 16 degrees; smaller bends count as straight on.
#define CORNER_LOW 0.96
#define CORNER_HIGH 1.04
// Just a filler value: the walks over a position list stop at the address of the head, never by
// comparing with this number.
#define SENTINEL_T 99999.0

struct wvert_s {
    double t;
    wvert_s* prev;
    wvert_s* next;
};

// One infinite line, shared by the face edges that lie on it. origin is the foot of the
// perpendicular from the world's zero point, so a position t on the line is the point origin + t *
// dir.
struct wedge_s {
    wedge_s* next;     // in the hash bucket
    double dir[3];
    double origin[3];
    wvert_s head;      // sentinel of the sorted circular position list
};

static wedge_s wedges[MAX_WEDGES];
static int numwedges;
static wvert_s wverts[MAX_WVERTS];
static int numwverts;
static wedge_s* wedge_hash[TJUNC_HASH_NUMSLOTS * TJUNC_HASH_NUMSLOTS];
static int tjuncs;
static int tjuncfaces;

// The work face of one fix: up to 679 points.
static double superface[MAX_SUPERFACEEDGES][3];
static int superface_n;

// Gives both directions of a line the same sign, so that an edge and its reverse find the same
// record. Leading components within DIR_EPSILON of zero are zeroed and do not decide the sign:
// (0.000001, -0.6, 0.8) becomes (0, 0.6, -0.8).
static void CanonicalVector(double vec[3])
{
    for (int i = 0; i < 3; i++) {
        if (vec[i] > DIR_EPSILON)
            return;
        if (vec[i] < -DIR_EPSILON) {
            for (int j = i; j < 3; j++)
                vec[j] = -vec[j];
            return;
        }
        vec[i] = 0;
    }
}

// Finds or creates the line through p1 and p2 and returns the two positions with t1 <= t2. From
// (10,5,0) to (2,5,0) the direction turns into (1,0,0), the origin is (0,5,0), and the positions
// 10 and 2 are swapped to 2 and 10.
static wedge_s* FindEdge(const double p1[3], const double p2[3], double& t1, double& t2)
{
    double dir[3];
    VectorSubtract(p2, p1, dir);
    double len = std::sqrt(DotProduct(dir, dir));
    // Too short to normalize: with a zero direction both positions become 0 and the origin is p1
    // itself.
    if (len < DIR_EPSILON)
        VectorClear(dir);
    else
        VectorScale(dir, 1.0 / len, dir);
    CanonicalVector(dir);

    t1 = DotProduct(p1, dir);
    t2 = DotProduct(p2, dir);
    double origin[3];
    VectorMA(p1, -t1, dir, origin);
    if (t2 < t1) {
        double tmp = t1;
        t1 = t2;
        t2 = tmp;
    }

    int buckets[4], own;
    // A line is filed under its own bucket alone, but rounding can put the same line's origin just
    // across a cell border, so the neighbouring buckets are searched too.
    int n = HashVec(origin, LINE_BORDER, buckets, own);
    for (int b = 0; b < n; b++) {
        for (wedge_s* w = wedge_hash[buckets[b]]; w; w = w->next) {
            if (std::fabs(w->origin[0] - origin[0]) > ORIGIN_EPSILON ||
                std::fabs(w->origin[1] - origin[1]) > ORIGIN_EPSILON ||
                std::fabs(w->origin[2] - origin[2]) > ORIGIN_EPSILON)
                continue;
            if (std::fabs(w->dir[0] - dir[0]) > DIR_EPSILON || std::fabs(w->dir[1] - dir[1]) > DIR_EPSILON ||
                std::fabs(w->dir[2] - dir[2]) > DIR_EPSILON)
                continue;
            return w;
        }
    }

    // The fix pass can also get here, when an edge of the work face matches no stored line. The
    // new line has an empty list, so that edge gains no point.
    kzassume(numwedges < MAX_WEDGES, assume_MAX_WEDGES);
    wedge_s* w = &wedges[numwedges++];
    VectorCopy(dir, w->dir);
    VectorCopy(origin, w->origin);
    w->head.t = SENTINEL_T;
    w->head.next = w->head.prev = &w->head;
    w->next = wedge_hash[own];
    wedge_hash[own] = w;
    return w;
}

static void AddVert(wedge_s* w, double t)
{
    // Sorted upwards; the walk ends at the sentinel whatever t is.
    wvert_s* v = w->head.next;
    for (; v != &w->head; v = v->next) {
        // This must come before the order test: a position slightly below a stored one would
        // otherwise be inserted as a second, nearly equal entry. With 0 and 64 stored, 64.03 is
        // dropped and 32 goes in before 64.
        if (std::fabs(v->t - t) < T_EPSILON)
            return;
        if (v->t > t)
            break;
    }
    kzassume(numwverts < MAX_WVERTS, assume_MAX_WVERTS);
    wvert_s* nv = &wverts[numwverts++];
    nv->t = t;
    // v may be the head, which appends at the end. The old v->prev is used twice before it is
    // overwritten.
    nv->next = v;
    nv->prev = v->prev;
    v->prev->next = nv;
    v->prev = nv;
}

static void tjunc_find_r(node_t* node)
{
    if (node->planenum == -1)
        return;
    for (face_t* f = node->faces; f; f = f->next) {
        for (int i = 0; i < f->numpoints; i++) {
            double t1, t2;
            wedge_s* w = FindEdge(f->pts[i], f->pts[(i + 1) % f->numpoints], t1, t2);
            AddVert(w, t1);
            AddVert(w, t2);
        }
    }
    tjunc_find_r(node->children[0]);
    tjunc_find_r(node->children[1]);
}

// Inserts every position that lies inside an edge of the work face.
static void SplitFaceForTjunc()
{
// After an insertion the scan starts again, because edge i has become two shorter edges and either
// may hold further positions.
restart:
    for (int i = 0; i < superface_n; i++) {
        const int j = (i + 1) % superface_n;
        double t1, t2;
        wedge_s* w = FindEdge(superface[i], superface[j], t1, t2);
        wvert_s* v = w->head.next;
        // Positions at the edge's own ends are passed over. On an edge from 0 to 64 with 0, 32 and
        // 64 stored, 0 is skipped and 32 is taken since it is below 63.96; the new edge from 0 to
        // 32 then finds nothing.
        while (v != &w->head && v->t < t1 + T_EPSILON)
            v = v->next;
        if (v == &w->head || !(v->t < t2 - T_EPSILON))
            continue;
        // Tested before the shift, which already writes to index superface_n. For the closing edge
        // nothing is shifted and the point goes to the end of the list.
        kzassume(superface_n < MAX_SUPERFACEEDGES, assume_MAX_SUPERFACEEDGES);
        for (int k = superface_n; k > i + 1; k--)
            VectorCopy(superface[k - 1], superface[k]);
        VectorMA(w->origin, v->t, w->dir, superface[i + 1]);
        superface_n++;
        tjuncs++;
        goto restart;
    }
}

static void UnitDirection(const double from[3], const double to[3], double out[3])
{
    VectorSubtract(to, from, out);
    double len = std::sqrt(DotProduct(out, out));
    if (len < DIR_EPSILON)
        VectorClear(out);
    else
        VectorScale(out, 1.0 / len, out);
}

// A zero direction from UnitDirection gives a dot of 0 and so counts as a corner.
static bool IsCorner(const double dir[3], const double d[3])
{
    double dot = DotProduct(dir, d);
    return dot < CORNER_LOW || dot > CORNER_HIGH;
}

static void CopyWorkFace(face_t* f, int count)
{
    ReserveFacePoints(f, count);
    f->numpoints = count;
    for (int i = 0; i < count; i++)
        VectorCopy(superface[i], f->pts[i]);
}

// Moves f to newlist, with its added points. If it has grown too large, pieces are cut off the
// work face until the rest fits; f keeps the rest and the pieces are chained from its linked_face.
static void FixFaceEdges(face_t* f, face_t*& newlist)
{
    superface_n = f->numpoints;
    for (int i = 0; i < f->numpoints; i++)
        VectorCopy(f->pts[i], superface[i]);
    SplitFaceForTjunc();

    if (superface_n <= MAXPOINTS) {
        CopyWorkFace(f, superface_n);
        f->next = newlist;
        newlist = f;
        return;
    }

    // The field is about to be overwritten with the chain of pieces, so it must not be in use yet.
    kzassume(f->linked_face == nullptr, assume_ValidPointer);
    face_t* newest = nullptr;
    while (superface_n > MAXPOINTS) {
        const int n = superface_n;
        int firstcorner, lastcorner;
        int rotations = 0;
        for (;;) {
            double d[3], dir[3];
            UnitDirection(superface[0], superface[n - 1], d);
            // Walking backwards from point 0, the first point where the direction turns; 0 if
            // there is none.
            lastcorner = 0;
            for (int k = n - 1; k >= 1; k--) {
                UnitDirection(superface[k], superface[k - 1], dir);
                if (IsCorner(dir, d)) {
                    lastcorner = k;
                    break;
                }
            }
            UnitDirection(superface[0], superface[1], d);
            // The same walking forwards, n - 1 if there is none. Points 0 to firstcorner are then
            // nearly in line, and a piece needs the point after them to have any area.
            firstcorner = n - 1;
            for (int k = 1; k <= n - 2; k++) {
                UnitDirection(superface[k], superface[k + 1], dir);
                if (IsCorner(dir, d)) {
                    firstcorner = k;
                    break;
                }
            }
            if (firstcorner < 26)
                break;
            // A face whose points all lie on one line has no corner to cut at.
            if (++rotations > n)
                Error("tjunc: a face of %d points near (%.0f,%.0f,%.0f) has all its points on one line", n,
                      superface[0][0], superface[0][1], superface[0][2]);
            // Rotating the list by one brings the corner one place nearer to point 0: a first
            // corner at 30 needs five turns to reach 25.
            double first[3];
            VectorCopy(superface[0], first);
            for (int k = 0; k < n - 1; k++)
                VectorCopy(superface[k + 1], superface[k]);
            VectorCopy(first, superface[n - 1]);
        }

        int m;
        // A cut of m points leaves n - (m - 2). Cutting at firstcorner + 2 leaves n - firstcorner
        // and at lastcorner + 2 leaves n - lastcorner, so these two tests ask whether a single cut
        // finishes the face. Otherwise the largest piece is cut and the loop goes on.
        if (n - firstcorner <= MAXPOINTS)
            m = firstcorner + 2;
        else if (lastcorner <= 25 && n - lastcorner <= MAXPOINTS)
            m = lastcorner + 2;
        else
            m = MAXPOINTS;
        tjuncfaces++;

        face_t* piece = NewFaceFromFace(f, m);
        CopyWorkFace(piece, m);
        piece->linked_face = newest;
        newest = piece;
        piece->next = newlist;
        newlist = piece;

        // The work face keeps point 0 and points m-1 onward.
        for (int k = m - 1; k < n; k++)
            VectorCopy(superface[k], superface[k - (m - 2)]);
        // With n = 40 and m = 20 the piece has points 0 to 19 and the work face keeps 0 and 19 to
        // 39, which is 22 points.
        superface_n = n - (m - 2);
    }
    CopyWorkFace(f, superface_n);
    f->linked_face = newest;
    f->next = newlist;
    newlist = f;
}

static void tjunc_fix_r(node_t* node)
{
    if (node->planenum == -1)
        return;
    face_t* newlist = nullptr;
    face_t* next;
    for (face_t* f = node->faces; f; f = next) {
        // Read first, because FixFaceEdges relinks f into newlist. Cut pieces go there as well and
        // are not visited again.
        next = f->next;
        FixFaceEdges(f, newlist);
    }
    node->faces = newlist;
    tjunc_fix_r(node->children[0]);
    tjunc_fix_r(node->children[1]);
}

// Two passes over the tree: the first collects the end positions of the face edges on their lines,
// the second inserts them into the faces. The first must be complete before any face changes, as a
// point may come from a face anywhere in the tree. Clearing the buckets and counters is enough to
// reuse the pools.
void tjunc(node_t* headnode)
{
    Verbose("---- tjunc ----\n");
    if (g_notjunc)
        return;
    std::memset(wedge_hash, 0, sizeof(wedge_hash));
    numwedges = 0;
    numwverts = 0;
    tjunc_find_r(headnode);
    Verbose("%i world edges  %i edge points\n", numwedges, numwverts);
    tjuncs = 0;
    tjuncfaces = 0;
    tjunc_fix_r(headnode);
    Verbose("%i edges added by tjunctions\n", tjuncs);
    Verbose("%i faces added by tjunctions\n", tjuncfaces);
}

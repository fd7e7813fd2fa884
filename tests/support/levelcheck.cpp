// Structural checker for level files; see levelcheck.h.
#include "levelcheck.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kztest {

using namespace level;

// Reads a level file into typed tables and tests those tables against each other, collecting
// readable problem lines instead of stopping at the first fault. ReadLevel fills a LevelData,
// CheckLevel runs the structural passes over it, and CheckLightLump and CheckPortalFile are
// separate calls on the same data. Later passes don't rely on earlier ones having found nothing:
// they repeat the range tests they need and skip what was already reported. PointInLeaf and
// PointContents walk the trees for a single point, and the portal check builds on the first. Lumps
// are copied byte for byte into the record types, so the sizes asserted here must equal the sizes
// on disk.
static_assert(sizeof(Plane) == 20 && sizeof(Node) == 24 && sizeof(ClipNode) == 8 && sizeof(TexInfo) == 40 &&
              sizeof(Face) == 20 && sizeof(Leaf) == 28 && sizeof(Edge) == 4 && sizeof(Vertex) == 12 &&
              sizeof(Model) == 64);

namespace {

// Four bytes of version followed by 15 lump entries of offset and length, 8 bytes each: 4 + 15 * 8
// = 124. ReadLump reads its entry without a bounds test and relies on ReadLevel having required
// this many bytes.
constexpr int kHeaderSize = 124;
// Largest distance, in level units, that a face's vertex may lie from the face's plane.
constexpr double kPlanarEpsilon = 0.1;
constexpr size_t kMaxProblems = 200;

// Collects problems, keeping the list readable when a level is badly
// broken.
class Problems {
public:
    // The implicit this pointer counts as argument 1, so the format string is argument 2 and the
    // values start at 3. Text beyond the 511 characters that fit the buffer is cut off.
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // The list ends at 201 entries: 200 problems and the closing note. The note itself raises
        // the size above the limit, so later calls stop here and it is added just once.
        if (m_list.size() > kMaxProblems)
            return;
        if (m_list.size() == kMaxProblems) {
            m_list.push_back("... further problems not listed");
            return;
        }
        char buf[512];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        m_list.push_back(buf);
    }
    // Moves the list out, so call it last, when a check has nothing more to add.
    std::vector<std::string> Take() { return std::move(m_list); }

private:
    std::vector<std::string> m_list;
};

// Copying with memcpy avoids a misaligned read, since the bytes may start at an odd address. The
// value is taken in the host's byte order.
int32_t ReadInt(const uint8_t* p)
{
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Copies one lump into a vector of records. Entry n of the table starts at byte 4 + 8 * n, so lump
// 14 has its offset at 116 and its length at 120, the last four bytes of the header. On failure it
// sets the error text and leaves the output vector as it was.
template <typename T>
bool ReadLump(const std::vector<uint8_t>& file, int lump, std::vector<T>& out, std::string& error)
{
    int32_t ofs = ReadInt(file.data() + 4 + 8 * lump);
    int32_t len = ReadInt(file.data() + 8 + 8 * lump);
    char buf[160];
    // The sum is formed in 64 bits because two large 32-bit values could overflow and appear to
    // fit.
    if (ofs < 0 || len < 0 || static_cast<int64_t>(ofs) + len > static_cast<int64_t>(file.size())) {
        snprintf(buf, sizeof buf, "lump %d (offset %d, length %d) lies outside the file of %zu bytes", lump, ofs,
                 len, file.size());
        error = buf;
        return false;
    }
    // The cast keeps the division signed, to match the length. A plane lump of 50 bytes leaves 10
    // over after two 20-byte records and is refused.
    if (len % static_cast<int32_t>(sizeof(T))) {
        snprintf(buf, sizeof buf, "lump %d length %d is not a multiple of its record size %zu", lump, len,
                 sizeof(T));
        error = buf;
        return false;
    }
    out.resize(static_cast<size_t>(len) / sizeof(T));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (len)
        memcpy(out.data(), file.data() + ofs, static_cast<size_t>(len));
    return true;
}

// Accepts -1 to -6 and -9 to -15. The values -7 and -8, zero and positive numbers are refused.
bool ValidContents(int c)
{
    return (c <= -1 && c >= -6) || (c <= -9 && c >= -15);
}

bool Finite3(const float* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Signed distance to the plane: positive on the side the normal points to, negative behind it. The
// floats are widened before multiplying, so the products are formed in double.
double PlaneDist(const Plane& p, const double point[3])
{
    return static_cast<double>(p.normal[0]) * point[0] + static_cast<double>(p.normal[1]) * point[1] +
           static_cast<double>(p.normal[2]) * point[2] - p.dist;
}

// Start and end vertex of a signed edge index, which must be valid.
void EdgeEnds(const LevelData& lv, int32_t se, int& from, int& to)
{
    // The sign gives the direction of travel: 5 runs along edge 5 from v[0] to v[1], and -5 runs
    // along the same edge from v[1] to v[0]. Callers must have passed the index through
    // SurfedgeValid first.
    const Edge& e = lv.edges[static_cast<size_t>(se >= 0 ? se : -se)];
    from = se >= 0 ? e.v[0] : e.v[1];
    to = se >= 0 ? e.v[1] : e.v[0];
}

void CheckPlanes(const LevelData& lv, Problems& pr)
{
    for (size_t i = 0; i < lv.planes.size(); i++) {
        const Plane& p = lv.planes[i];
        double len = std::sqrt(static_cast<double>(p.normal[0]) * p.normal[0] +
                               static_cast<double>(p.normal[1]) * p.normal[1] +
                               static_cast<double>(p.normal[2]) * p.normal[2]);
        // The finiteness tests are needed beside the length test: with a NaN in the normal the
        // length is NaN too, and comparing that with 0.01 gives false.
        if (!Finite3(p.normal) || !std::isfinite(p.dist) || std::fabs(len - 1) > 0.01)
            pr.Add("plane %zu: normal (%g %g %g) dist %g is not a unit plane", i, p.normal[0], p.normal[1],
                   p.normal[2], p.dist);
        if (p.type < 0 || p.type > 5)
            pr.Add("plane %zu: type %d", i, p.type);
    }
}

void CheckEdgesAndTexinfo(const LevelData& lv, Problems& pr)
{
    for (size_t i = 0; i < lv.vertexes.size(); i++)
        if (!Finite3(lv.vertexes[i].point))
            pr.Add("vertex %zu is not finite", i);
    // Edge 0 is a placeholder that no face may use (a signed index -0 would
    // not tell its direction); a level without faces has no vertexes for it.
    bool edge0used = false;
    for (size_t i = 0; i < lv.surfedges.size(); i++) {
        int64_t e = lv.surfedges[i];
        int64_t abs = e < 0 ? -e : e;
        edge0used = edge0used || abs == 0;
        if (abs == 0 || abs >= static_cast<int64_t>(lv.edges.size()))
            pr.Add("surfedge %zu: edge %lld is not one of edges 1 to %zu", i, static_cast<long long>(e),
                   lv.edges.empty() ? 0 : lv.edges.size() - 1);
    }
    for (size_t i = edge0used ? 0 : 1; i < lv.edges.size(); i++)
        for (int k = 0; k < 2; k++)
            if (lv.edges[i].v[k] >= lv.vertexes.size())
                pr.Add("edge %zu: vertex %d outside the %zu vertexes", i, lv.edges[i].v[k], lv.vertexes.size());
    int textures = lv.TextureCount();
    for (size_t i = 0; i < lv.texinfo.size(); i++) {
        const TexInfo& t = lv.texinfo[i];
        if (t.miptex != -1 && (t.miptex < 0 || t.miptex >= textures))
            pr.Add("texinfo %zu: texture %d outside the %d textures", i, t.miptex, textures);
        for (int a = 0; a < 2; a++)
            for (int k = 0; k < 4; k++)
                if (!std::isfinite(t.vecs[a][k]))
                    pr.Add("texinfo %zu: axis value not finite", i);
    }
    for (size_t i = 0; i < lv.marksurfaces.size(); i++)
        if (lv.marksurfaces[i] >= lv.faces.size())
            pr.Add("marksurface %zu: face %d outside the %zu faces", i, lv.marksurfaces[i], lv.faces.size());
}

// Tests the whole chain from surfedge to edge to both vertexes, which is what EdgeEnds and the
// vertex lookups after it need. The index is 64-bit so callers can add to firstedge without
// overflow.
bool SurfedgeValid(const LevelData& lv, int64_t se)
{
    if (se < 0 || se >= static_cast<int64_t>(lv.surfedges.size()))
        return false;
    int64_t e = lv.surfedges[static_cast<size_t>(se)];
    int64_t abs = e < 0 ? -e : e;
    if (abs == 0 || abs >= static_cast<int64_t>(lv.edges.size()))
        return false;
    const Edge& edge = lv.edges[static_cast<size_t>(abs)];
    return edge.v[0] < lv.vertexes.size() && edge.v[1] < lv.vertexes.size();
}

void CheckFaces(const LevelData& lv, Problems& pr)
{
    for (size_t i = 0; i < lv.faces.size(); i++) {
        const Face& f = lv.faces[i];
        // Remembered rather than acted on at once, so the edge loop of a face with a bad plane is
        // still checked. Only the distance test further down needs the plane.
        bool planeok = f.planenum >= 0 && static_cast<size_t>(f.planenum) < lv.planes.size();
        if (!planeok)
            pr.Add("face %zu: plane %d outside the %zu planes", i, f.planenum, lv.planes.size());
        if (f.texinfo < 0 || static_cast<size_t>(f.texinfo) >= lv.texinfo.size())
            pr.Add("face %zu: texinfo %d outside the %zu texinfos", i, f.texinfo, lv.texinfo.size());
        // Fewer than three edges enclose no area, and the remaining tests have nothing useful to
        // say about such a face.
        if (f.numedges < 3) {
            pr.Add("face %zu: %d edges", i, f.numedges);
            continue;
        }
        if (f.firstedge < 0 || static_cast<int64_t>(f.firstedge) + f.numedges > static_cast<int64_t>(lv.surfedges.size())) {
            pr.Add("face %zu: surfedges %d..%d outside the %zu surfedges", i, f.firstedge,
                   f.firstedge + f.numedges - 1, lv.surfedges.size());
            continue;
        }
        bool edgesok = true;
        for (int k = 0; k < f.numedges; k++)
            edgesok = edgesok && SurfedgeValid(lv, static_cast<int64_t>(f.firstedge) + k);
        if (!edgesok)
            continue;  // reported with the surfedges and edges
        // Each edge must end where the next one starts, and the modulo joins the last to the
        // first: with 4 edges, k = 3 is compared with edge 0. One gap per face is reported.
        for (int k = 0; k < f.numedges; k++) {
            int from, to, nextfrom, nextto;
            EdgeEnds(lv, lv.surfedges[static_cast<size_t>(f.firstedge + k)], from, to);
            EdgeEnds(lv, lv.surfedges[static_cast<size_t>(f.firstedge + (k + 1) % f.numedges)], nextfrom, nextto);
            if (to != nextfrom) {
                pr.Add("face %zu: not closed: edge %d ends at vertex %d, the next starts at vertex %d", i, k, to,
                       nextfrom);
                break;
            }
        }
        if (!planeok)
            continue;
        const Plane& p = lv.planes[static_cast<size_t>(f.planenum)];
        // Looking at start vertices is enough, because in a closed loop each corner is the start
        // of one edge.
        for (int k = 0; k < f.numedges; k++) {
            int from, to;
            EdgeEnds(lv, lv.surfedges[static_cast<size_t>(f.firstedge + k)], from, to);
            const float* v = lv.vertexes[static_cast<size_t>(from)].point;
            double pt[3] = {v[0], v[1], v[2]};
            double d = PlaneDist(p, pt);
            if (std::fabs(d) > kPlanarEpsilon) {
                pr.Add("face %zu: vertex %d (%g %g %g) is %g off its plane %d", i, from, v[0], v[1], v[2], d,
                       f.planenum);
                break;
            }
        }
    }
}

void CheckLeafs(const LevelData& lv, Problems& pr)
{
    // Returns early because the next test reads leaf 0.
    if (lv.leafs.empty()) {
        pr.Add("no leaves (leaf 0 must be the shared solid leaf)");
        return;
    }
    if (lv.leafs[0].contents != kContentsSolid)
        pr.Add("leaf 0: contents %d, not SOLID", lv.leafs[0].contents);
    for (size_t i = 0; i < lv.leafs.size(); i++) {
        const Leaf& l = lv.leafs[i];
        if (!ValidContents(l.contents))
            pr.Add("leaf %zu: invalid contents %d", i, l.contents);
        else if (i > 0 && l.contents == kContentsSolid)
            pr.Add("leaf %zu: SOLID (only leaf 0 may be)", i);
        // Written as first + count <= size, so a leaf with no marksurfaces may have its first
        // index equal to the table size.
        if (static_cast<size_t>(l.firstmarksurface) + l.nummarksurfaces > lv.marksurfaces.size())
            pr.Add("leaf %zu: marksurfaces %d+%d outside the %zu marksurfaces", i, l.firstmarksurface,
                   l.nummarksurfaces, lv.marksurfaces.size());
        // Leaf 0 is the shared solid leaf; the engine never reads its row.
        if (i > 0 && l.visofs != -1 && (l.visofs < 0 || static_cast<size_t>(l.visofs) >= lv.visibility.size()))
            pr.Add("leaf %zu: visibility offset %d outside the %zu-byte lump", i, l.visofs, lv.visibility.size());
    }
}

// A child of zero or more is a node number; a negative one stands for leaf -(c + 1), so -1 is leaf
// 0 and -2 is leaf 1.
bool ChildValid(const LevelData& lv, int c)
{
    if (c >= 0)
        return static_cast<size_t>(c) < lv.nodes.size();
    return static_cast<size_t>(-(c + 1)) < lv.leafs.size();
}

void CheckNodes(const LevelData& lv, Problems& pr)
{
    for (size_t i = 0; i < lv.nodes.size(); i++) {
        const Node& n = lv.nodes[i];
        if (n.planenum < 0 || static_cast<size_t>(n.planenum) >= lv.planes.size())
            pr.Add("node %zu: plane %d outside the %zu planes", i, n.planenum, lv.planes.size());
        for (int k = 0; k < 2; k++)
            if (!ChildValid(lv, n.children[k]))
                pr.Add("node %zu: child %d (%d) outside the tables", i, k, n.children[k]);
        // The continue protects the loop below, which indexes the faces without a further test.
        if (static_cast<size_t>(n.firstface) + n.numfaces > lv.faces.size()) {
            pr.Add("node %zu: faces %d+%d outside the %zu faces", i, n.firstface, n.numfaces, lv.faces.size());
            continue;
        }
        // Plane numbers are compared, not geometry: a face on an equal plane stored under another
        // number is still reported. Only the first such face of a node is listed.
        for (int k = 0; k < n.numfaces; k++)
            if (lv.faces[n.firstface + k].planenum != n.planenum) {
                pr.Add("node %zu: face %d lies on plane %d, the node on plane %d", i, n.firstface + k,
                       lv.faces[n.firstface + k].planenum, n.planenum);
                break;
            }
    }
    for (size_t i = 0; i < lv.clipnodes.size(); i++) {
        const ClipNode& c = lv.clipnodes[i];
        if (c.planenum < 0 || static_cast<size_t>(c.planenum) >= lv.planes.size())
            pr.Add("clipnode %zu: plane %d outside the %zu planes", i, c.planenum, lv.planes.size());
        for (int k = 0; k < 2; k++) {
            int ch = c.children[k];
            // Clipnodes have no leaves. A negative child is itself the contents value, so it is
            // checked against the permitted contents instead of a table size.
            if (ch >= 0 ? static_cast<size_t>(ch) >= lv.clipnodes.size() : !ValidContents(ch))
                pr.Add("clipnode %zu: child %d (%d) is neither a clipnode nor valid contents", i, k, ch);
        }
    }
}

// Walks the drawing trees of all models front child first: every node
// and every leaf but leaf 0 must be reached exactly once, the leaves in
// the order of their numbers, model after model.
void CheckDrawingTrees(const LevelData& lv, Problems& pr)
{
    std::vector<int> nodeseen(lv.nodes.size(), 0);
    std::vector<int> leafseen(lv.leafs.size(), 0);
    std::vector<int> faceowner(lv.faces.size(), -1);
    // Counting starts at 1 because leaf 0 is shared by the trees and has no place in the order.
    // The counter is not reset between models, so numbering must continue from one model into the
    // next.
    int nextleaf = 1;
    bool orderreported = false;

    for (size_t m = 0; m < lv.models.size(); m++) {
        const Model& model = lv.models[m];
        int64_t firstface = model.firstface, endface = static_cast<int64_t>(model.firstface) + model.numfaces;
        if (model.firstface < 0 || model.numfaces < 0 || endface > static_cast<int64_t>(lv.faces.size()))
            pr.Add("model %zu: faces %d+%d outside the %zu faces", m, model.firstface, model.numfaces,
                   lv.faces.size());
        for (int h = 1; h < 4; h++) {
            int head = model.headnode[h];
            // A clip hull may consist of a contents value alone, with no clipnode, so a negative
            // head is accepted here. The drawing hull's head below must be a real node.
            if (head >= 0 ? static_cast<size_t>(head) >= lv.clipnodes.size() : !ValidContents(head))
                pr.Add("model %zu: hull %d head %d is neither a clipnode nor valid contents", m, h, head);
        }
        int head = model.headnode[0];
        if (head < 0 || static_cast<size_t>(head) >= lv.nodes.size()) {
            pr.Add("model %zu: head node %d outside the %zu nodes", m, head, lv.nodes.size());
            continue;
        }
        int modelleaves = 0;
        // An explicit stack keeps a very deep or damaged tree from exhausting the call stack. A
        // node's children are pushed only on its first visit, so the walk ends even if the nodes
        // form a cycle.
        std::vector<int> stack{head};
        while (!stack.empty()) {
            int c = stack.back();
            stack.pop_back();
            if (c < 0) {
                size_t leaf = static_cast<size_t>(-(c + 1));
                // Leaf 0 may be reached many times and is not counted. A leaf number past the
                // table was already reported by CheckNodes.
                if (leaf == 0 || leaf >= lv.leafs.size())
                    continue;
                if (leafseen[leaf]++) {
                    pr.Add("leaf %zu reached more than once (model %zu)", leaf, m);
                    continue;
                }
                modelleaves++;
                // One shifted number would put many later leaves out of place, so the order is
                // reported once for the whole level.
                if (static_cast<int>(leaf) != nextleaf && !orderreported) {
                    pr.Add("model %zu: leaf %zu comes where leaf %d should (leaves must be numbered in tree "
                           "order, front child first)",
                           m, leaf, nextleaf);
                    orderreported = true;
                }
                // Continues from the leaf actually found, not from the one expected.
                nextleaf = static_cast<int>(leaf) + 1;
                const Leaf& l = lv.leafs[leaf];
                if (static_cast<size_t>(l.firstmarksurface) + l.nummarksurfaces <= lv.marksurfaces.size())
                    for (int k = 0; k < l.nummarksurfaces; k++) {
                        int f = lv.marksurfaces[l.firstmarksurface + k];
                        // Drawing a model must not reach another model's faces, so each marked
                        // face has to lie in firstface up to, but not including, endface.
                        if (f < firstface || f >= endface) {
                            pr.Add("leaf %zu of model %zu marks face %d outside the model's faces", leaf, m, f);
                            break;
                        }
                    }
                continue;
            }
            if (static_cast<size_t>(c) >= lv.nodes.size())
                continue;
            if (nodeseen[static_cast<size_t>(c)]++) {
                pr.Add("node %d reached more than once (model %zu)", c, m);
                continue;
            }
            const Node& n = lv.nodes[static_cast<size_t>(c)];
            // The second condition cuts off a face range that runs past the table, which
            // CheckNodes has already reported.
            for (int k = 0; k < n.numfaces && static_cast<size_t>(n.firstface + k) < lv.faces.size(); k++) {
                int f = n.firstface + k;
                // Faces start with owner -1, so a value of zero or more means an earlier visit
                // claimed this one. The new owner then replaces the old, and a third claim would
                // name the second node.
                if (faceowner[static_cast<size_t>(f)] >= 0)
                    pr.Add("face %d belongs to nodes %d and %d", f, faceowner[static_cast<size_t>(f)], c);
                faceowner[static_cast<size_t>(f)] = c;
                if (f < firstface || f >= endface)
                    pr.Add("node %d of model %zu holds face %d outside the model's faces", c, m, f);
            }
            // Back child pushed first so the front child is walked first.
            stack.push_back(n.children[1]);
            stack.push_back(n.children[0]);
        }
        // The count takes in each leaf the first time it is reached and leaves out leaf 0, so
        // visleafs must do the same.
        if (model.visleafs != modelleaves)
            pr.Add("model %zu: visleafs %d, but its tree has %d leaves", m, model.visleafs, modelleaves);
    }
    // What the walks never touched is reported last, after the trees of all models have been
    // followed. Nodes below a rejected head therefore show up here as well.
    for (size_t i = 0; i < nodeseen.size(); i++)
        if (!nodeseen[i])
            pr.Add("node %zu is in no model's tree", i);
    for (size_t i = 1; i < leafseen.size(); i++)
        if (!leafseen[i])
            pr.Add("leaf %zu is in no model's tree", i);
    for (size_t i = 0; i < faceowner.size(); i++)
        if (faceowner[i] < 0)
            pr.Add("face %zu belongs to no node", i);
}

// Every clip hull is a finite tree (a directed graph without cycles; equal
// subtrees may be shared).
void CheckClipHulls(const LevelData& lv, Problems& pr)
{
    // The states are kept across hulls and models, so a subtree shared by several of them is
    // walked once and the whole pass visits each clipnode at most once.
    std::vector<uint8_t> state(lv.clipnodes.size(), 0);  // 0 new, 1 on the path, 2 done
    for (size_t m = 0; m < lv.models.size(); m++) {
        for (int h = 1; h < 4; h++) {
            int head = lv.models[m].headnode[h];
            if (head < 0 || static_cast<size_t>(head) >= lv.clipnodes.size() || state[static_cast<size_t>(head)] == 2)
                continue;
            // Depth-first with an explicit stack of (node, next child).
            std::vector<std::pair<int, int>> stack{{head, 0}};
            state[static_cast<size_t>(head)] = 1;
            while (!stack.empty()) {
                // The second value is the child to visit next: 0, then 1, and 2 when both are
                // finished. Both names refer into the stack's top entry, so they must not be used
                // after the push below, which may move the stack's storage.
                auto& [node, child] = stack.back();
                // A node is marked done only after both children are, so state 1 marks exactly the
                // nodes between the head and the current one.
                if (child == 2) {
                    state[static_cast<size_t>(node)] = 2;
                    stack.pop_back();
                    continue;
                }
                int c = lv.clipnodes[static_cast<size_t>(node)].children[child++];
                if (c < 0 || static_cast<size_t>(c) >= lv.clipnodes.size())
                    continue;
                // Meeting a node that is still on the path means it is its own descendant. Meeting
                // one in state 2 is merely a shared subtree and is passed over without a report.
                if (state[static_cast<size_t>(c)] == 1) {
                    pr.Add("model %zu hull %d: clipnode %d leads back to clipnode %d (a cycle)", m, h, node, c);
                    continue;
                }
                if (state[static_cast<size_t>(c)] == 0) {
                    state[static_cast<size_t>(c)] = 1;
                    stack.push_back({c, 0});
                }
            }
        }
    }
}

}  // namespace

// The lump begins with a 32-bit count. A lump too short to hold it, or a negative count, gives 0.
int LevelData::TextureCount() const
{
    if (textures.size() < 4)
        return 0;
    int32_t n = ReadInt(textures.data());
    return n < 0 ? 0 : n;
}

// Loads the whole file, checks its size and version, then splits it into lumps. It returns false
// with the reason in error; the contents are not judged here, only whether each lump fits the file
// and its record size.
bool ReadLevel(const std::string& path, LevelData& lv, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < static_cast<size_t>(kHeaderSize)) {
        error = "file shorter than a level header";
        return false;
    }
    if (ReadInt(file.data()) != 30) {
        error = "version " + std::to_string(ReadInt(file.data())) + ", not 30";
        return false;
    }
    // Cleared only after the header has passed, so a file refused earlier leaves the caller's data
    // alone. A bad lump after this point leaves it partly filled.
    lv = LevelData();
    std::vector<char> ents;
    // Evaluation stops at the first lump that fails, so error describes that one.
    if (!ReadLump(file, 0, ents, error) || !ReadLump(file, 1, lv.planes, error) ||
        !ReadLump(file, 2, lv.textures, error) || !ReadLump(file, 3, lv.vertexes, error) ||
        !ReadLump(file, 4, lv.visibility, error) || !ReadLump(file, 5, lv.nodes, error) ||
        !ReadLump(file, 6, lv.texinfo, error) || !ReadLump(file, 7, lv.faces, error) ||
        !ReadLump(file, 8, lv.lighting, error) || !ReadLump(file, 9, lv.clipnodes, error) ||
        !ReadLump(file, 10, lv.leafs, error) || !ReadLump(file, 11, lv.marksurfaces, error) ||
        !ReadLump(file, 12, lv.edges, error) || !ReadLump(file, 13, lv.surfedges, error) ||
        !ReadLump(file, 14, lv.models, error))
        return false;
    // The text ends at the first zero byte, or at the end of the lump if there is none.
    if (!ents.empty())
        lv.entities.assign(ents.data(), strnlen(ents.data(), ents.size()));
    return true;
}

// Runs every structural pass even after problems were found, so one call can show several separate
// faults. The light lump is not included; it has its own check.
std::vector<std::string> CheckLevel(const LevelData& lv)
{
    Problems pr;
    if (lv.models.empty())
        pr.Add("no models (model 0 is the world)");
    CheckPlanes(lv, pr);
    CheckEdgesAndTexinfo(lv, pr);
    CheckFaces(lv, pr);
    CheckLeafs(lv, pr);
    CheckNodes(lv, pr);
    CheckDrawingTrees(lv, pr);
    CheckClipHulls(lv, pr);
    return pr.Take();
}

// Projects the face's corners on both texture axes and counts the samples needed to cover the
// extents, one every 16 units. The size is meaningful only when this returns true, since the first
// axis may be written before the second fails.
bool FaceLightmapSize(const LevelData& lv, int facenum, int size[2])
{
    if (facenum < 0 || static_cast<size_t>(facenum) >= lv.faces.size())
        return false;
    const Face& f = lv.faces[static_cast<size_t>(facenum)];
    if (f.texinfo < 0 || static_cast<size_t>(f.texinfo) >= lv.texinfo.size() || f.numedges < 1)
        return false;
    const TexInfo& t = lv.texinfo[static_cast<size_t>(f.texinfo)];
    // The products are summed in double in a fixed order and rounded to
    // float, so the extents agree with the tools' to the last bit.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int k = 0; k < f.numedges; k++) {
        if (!SurfedgeValid(lv, static_cast<int64_t>(f.firstedge) + k))
            return false;
        int from, to;
        EdgeEnds(lv, lv.surfedges[static_cast<size_t>(f.firstedge + k)], from, to);
        const float* v = lv.vertexes[static_cast<size_t>(from)].point;
        for (int a = 0; a < 2; a++) {
            double d = static_cast<double>(v[0]) * t.vecs[a][0];
            d = d + static_cast<double>(v[1]) * t.vecs[a][1];
            d = d + static_cast<double>(v[2]) * t.vecs[a][2];
            d = t.vecs[a][3] + d;
            float p = static_cast<float>(d);
            lo[a] = std::min(lo[a], p);
            hi[a] = std::max(hi[a], p);
        }
    }
    for (int a = 0; a < 2; a++) {
        // The extents are widened outward to multiples of 16, and n steps need n + 1 samples. From
        // -8 to 40 gives ceil(2.5) - floor(-0.5) = 3 + 1 = 4 steps, so 5 samples.
        double units = std::ceil(hi[a] * 0.0625f) - std::floor(lo[a] * 0.0625f);
        // Phrased as a negated range so that NaN is refused too; the upper limit also keeps the
        // conversion to int in range.
        if (!(units >= 0 && units < 1e6))
            return false;
        size[a] = static_cast<int>(units) + 1;
    }
    return true;
}

// Checks each face's style slots and that its samples fit in the light lump. Slots are used from
// the front and 255 marks a free one.
std::vector<std::string> CheckLightLump(const LevelData& lv)
{
    Problems pr;
    if (lv.lighting.empty())
        pr.Add("light lump is empty (an unlit level holds one zero byte)");
    const int64_t lumpsize = static_cast<int64_t>(lv.lighting.size());
    for (size_t i = 0; i < lv.faces.size(); i++) {
        const Face& f = lv.faces[i];
        int used = 0;
        while (used < 4 && f.styles[used] != 255)
            used++;
        // Counting stopped at the first free slot, so any other value after it would be a style
        // behind a gap.
        for (int k = used; k < 4; k++)
            if (f.styles[k] != 255) {
                pr.Add("face %zu: style %d in slot %d after an unused slot", i, f.styles[k], k);
                break;
            }
        for (int a = 0; a < used; a++)
            for (int b = a + 1; b < used; b++)
                if (f.styles[a] == f.styles[b])
                    pr.Add("face %zu: style %d in slots %d and %d", i, f.styles[a], a, b);
        // Bit 0 of the texinfo flags marks a special face, which must have no styles and a light
        // offset of -1.
        bool special = f.texinfo >= 0 && static_cast<size_t>(f.texinfo) < lv.texinfo.size() &&
                       (lv.texinfo[static_cast<size_t>(f.texinfo)].flags & 1);
        if (special) {
            if (used || f.lightofs != -1)
                pr.Add("face %zu: special face lit (styles %d %d %d %d, light offset %d)", i, f.styles[0],
                       f.styles[1], f.styles[2], f.styles[3], f.lightofs);
            continue;
        }
        if (!used) {
            // An unlit face reads no samples, so its offset may be -1 or anything from 0 up to and
            // including the lump size.
            if (f.lightofs < -1 || f.lightofs > lumpsize)
                pr.Add("face %zu: light offset %d outside the %lld-byte lump", i, f.lightofs,
                       static_cast<long long>(lumpsize));
            continue;
        }
        int size[2];
        if (!FaceLightmapSize(lv, static_cast<int>(i), size)) {
            pr.Add("face %zu: lit, but its texture extents cannot be computed", i);
            continue;
        }
        if (size[0] > 65 || size[1] > 65) {
            pr.Add("face %zu: lightmap of %d x %d samples (at most 65 x 65)", i, size[0], size[1]);
            continue;
        }
        // Three bytes per sample, with one full map for each style: 8 x 5 samples in 2 styles take
        // 8 * 5 * 3 * 2 = 240 bytes.
        int64_t need = static_cast<int64_t>(size[0]) * size[1] * 3 * used;
        if (f.lightofs < 0 || static_cast<int64_t>(f.lightofs) + need > lumpsize)
            pr.Add("face %zu: light offset %d with %d styles of %d x %d samples passes the %lld-byte lump", i,
                   f.lightofs, used, size[0], size[1], static_cast<long long>(lumpsize));
    }
    return pr.Take();
}

std::vector<std::string> CheckLevelFile(const std::string& path)
{
    LevelData lv;
    std::string error;
    if (!ReadLevel(path, lv, error))
        return {path + ": " + error};
    return CheckLevel(lv);
}

// Follows the drawing tree of one model down to the leaf holding the point, taking the front child
// when the point lies exactly on a plane. Returns -1 for a bad model number or a broken tree,
// which differs from 0, the solid leaf.
int PointInLeaf(const LevelData& lv, const double point[3], int model)
{
    if (model < 0 || static_cast<size_t>(model) >= lv.models.size())
        return -1;
    int num = lv.models[static_cast<size_t>(model)].headnode[0];
    for (size_t steps = 0; num >= 0; steps++) {
        // A path without repeats cannot have more steps than there are nodes, so a larger count
        // means a cycle. This lets the function be used on levels that failed the other checks.
        if (steps > lv.nodes.size() || static_cast<size_t>(num) >= lv.nodes.size())
            return -1;
        const Node& n = lv.nodes[static_cast<size_t>(num)];
        if (n.planenum < 0 || static_cast<size_t>(n.planenum) >= lv.planes.size())
            return -1;
        num = PlaneDist(lv.planes[static_cast<size_t>(n.planenum)], point) >= 0 ? n.children[0] : n.children[1];
    }
    size_t leaf = static_cast<size_t>(-(num + 1));
    return leaf < lv.leafs.size() ? static_cast<int>(leaf) : -1;
}

// Hull 0 looks the contents up in the leaf it finds. Hulls 1 to 3 walk the clipnodes, where the
// negative number that ends the walk is the answer itself. kContentsBroken reports bad arguments
// or a broken tree.
int PointContents(const LevelData& lv, int hull, const double point[3], int model)
{
    if (hull == 0) {
        int leaf = PointInLeaf(lv, point, model);
        return leaf < 0 ? kContentsBroken : lv.leafs[static_cast<size_t>(leaf)].contents;
    }
    if (hull < 1 || hull > 3 || model < 0 || static_cast<size_t>(model) >= lv.models.size())
        return kContentsBroken;
    int num = lv.models[static_cast<size_t>(model)].headnode[hull];
    for (size_t steps = 0; num >= 0; steps++) {
        if (steps > lv.clipnodes.size() || static_cast<size_t>(num) >= lv.clipnodes.size())
            return kContentsBroken;
        const ClipNode& c = lv.clipnodes[static_cast<size_t>(num)];
        if (c.planenum < 0 || static_cast<size_t>(c.planenum) >= lv.planes.size())
            return kContentsBroken;
        num = PlaneDist(lv.planes[static_cast<size_t>(c.planenum)], point) >= 0 ? c.children[0] : c.children[1];
    }
    return num;
}

// Compares the portal file's leaf numbering with the level: the leaf counts must add up to the
// world's visleafs, and points just off each portal must fall in the two leaves it names.
std::vector<std::string> CheckPortalFile(const LevelData& lv, const std::string& prt_path)
{
    Problems pr;
    std::ifstream in(prt_path);
    if (!in)
        return {"cannot open portal file " + prt_path};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Brackets become spaces, so points written as (x y z) can be read as plain numbers.
    for (char& ch : text)
        if (ch == '(' || ch == ')')
            ch = ' ';
    std::istringstream is(text);
    long long leafcount = -1, portalcount = -1;
    if (!(is >> leafcount >> portalcount) || leafcount < 0 || portalcount < 0)
        return {"portal file: bad leaf or portal count"};
    // Checked before the vectors are sized from the count, so a damaged file cannot ask for an
    // enormous allocation.
    if (leafcount > 1000000 || portalcount > 10000000)
        return {"portal file: implausible counts"};

    // Level-file leaves of portal leaf i: first[i] .. first[i] + count[i] - 1.
    std::vector<long long> first(static_cast<size_t>(leafcount)), count(static_cast<size_t>(leafcount));
    // Level-file numbering starts at 1, after the solid leaf. Counts of 2, 0 and 3 give first = 1,
    // 3, 3 and leave next at 6, for a total of 5 leaves.
    long long next = 1;
    for (long long i = 0; i < leafcount; i++) {
        if (!(is >> count[static_cast<size_t>(i)]) || count[static_cast<size_t>(i)] < 0)
            return {"portal file: bad leaf count line " + std::to_string(i)};
        first[static_cast<size_t>(i)] = next;
        next += count[static_cast<size_t>(i)];
    }
    long long visleafs = lv.models.empty() ? 0 : lv.models[0].visleafs;
    if (next - 1 != visleafs)
        pr.Add("portal file: leaf counts add up to %lld, the world has %lld visleafs", next - 1, visleafs);

    // The portal leaf holding level-file leaf `leaf`: the last one starting
    // at or before it (first[] ascends), when it covers it.
    auto portalLeafOf = [&](int leaf) -> long long {
        auto after = std::upper_bound(first.begin(), first.end(), static_cast<long long>(leaf));
        for (auto at = after; at != first.begin();) {
            --at;
            size_t i = static_cast<size_t>(at - first.begin());
            // A portal leaf with a count of zero covers nothing and is stepped over. With counts
            // 2, 0 and 3, leaf 2 belongs to portal leaf 0 and leaf 3 to portal leaf 2.
            if (count[i] > 0)
                return leaf < first[i] + count[i] ? static_cast<long long>(i) : -1;
        }
        return -1;
    };

    for (long long p = 0; p < portalcount; p++) {
        long long n, a, b;
        // After a bad header or a missing number the reading position is no longer known, so the
        // loop ends. The later faults come after the portal has been read in full, so those
        // continue with the next one.
        if (!(is >> n >> a >> b) || n < 3 || n > 1000) {
            pr.Add("portal file: portal %lld has a bad header", p);
            break;
        }
        std::vector<double> pts(static_cast<size_t>(3 * n));
        bool ok = true;
        for (double& v : pts)
            ok = ok && static_cast<bool>(is >> v);
        if (!ok) {
            pr.Add("portal file: portal %lld is cut short", p);
            break;
        }
        if (a < 0 || a >= leafcount || b < 0 || b >= leafcount || a == b) {
            pr.Add("portal %lld: leaves %lld and %lld are not two of the %lld portal leaves", p, a, b, leafcount);
            continue;
        }
        // Plane of the polygon from its first three points; its normal
        // points to the first leaf.
        const double* p0 = &pts[0];
        const double* p1 = &pts[3];
        const double* p2 = &pts[6];
        // The normal is (p0 - p1) x (p2 - p1). For p0 (0 1 0), p1 (0 0 0) and p2 (1 0 0) it is (0
        // 0 -1), so the corners run clockwise when seen from the side the normal points to.
        double u[3] = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
        double v[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
        double nrm[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        double len = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
        // The length is twice the area of the triangle formed by the first three points, so it
        // nears zero when they lie on one line. Dividing by it below would then give no usable
        // direction.
        if (len < 1e-5) {
            pr.Add("portal %lld: degenerate polygon", p);
            continue;
        }
        double centre[3] = {0, 0, 0};
        for (long long k = 0; k < n; k++)
            for (int j = 0; j < 3; j++)
                centre[j] += pts[static_cast<size_t>(3 * k + j)] / static_cast<double>(n);
        // Probe points inside the polygon: its centre, then points a third
        // of the way from the centre to each corner; each at offsets from
        // 0.1 down, so a leaf thinner than an offset (a sliver beside the
        // portal) is still reached. A side is wrong only when some probe
        // lands in a non-solid leaf and none lands in the expected one.
        static const double kOffsets[] = {0.1, 0.03, 0.01, 0.003, 0.001};
        std::vector<std::array<double, 3>> inside = {{centre[0], centre[1], centre[2]}};
        for (long long k = 0; k < n; k++) {
            std::array<double, 3> q;
            for (int j = 0; j < 3; j++)
                q[static_cast<size_t>(j)] = centre[j] + (pts[static_cast<size_t>(3 * k + j)] - centre[j]) / 3;
            inside.push_back(q);
        }
        const long long expect[2] = {a, b};
        // Side 0 steps along the normal and expects the first leaf; side 1 steps against it and
        // expects the second.
        for (int side = 0; side < 2; side++) {
            bool found = false;
            bool wrong = false;
            double wrongpt[3] = {0, 0, 0};
            int wrongleaf = 0;
            long long wronggot = -1;
            for (const std::array<double, 3>& q : inside) {
                for (double offset : kOffsets) {
                    double s = side == 0 ? offset : -offset;
                    double pt[3] = {q[0] + s * nrm[0] / len, q[1] + s * nrm[1] / len, q[2] + s * nrm[2] / len};
                    int leaf = PointInLeaf(lv, pt, 0);
                    if (leaf <= 0)
                        continue;  // solid or detail: says nothing about the numbering
                    // A leaf that no portal leaf covers gives -1, which cannot equal an expected
                    // number and so counts as a wrong hit.
                    long long got = portalLeafOf(leaf);
                    if (got == expect[side]) {
                        found = true;
                        break;
                    }
                    // Only the first wrong hit is kept for the message, and it is dropped if a
                    // later probe finds the expected leaf.
                    if (!wrong) {
                        wrong = true;
                        memcpy(wrongpt, pt, sizeof pt);
                        wrongleaf = leaf;
                        wronggot = got;
                    }
                }
                if (found)
                    break;
            }
            // When every probe was skipped, neither flag is set and nothing is reported, because
            // there is no evidence either way.
            if (wrong && !found)
                pr.Add("portal %lld (%lld -> %lld): the point %s it at (%g %g %g) is in leaf %d, of portal leaf %lld",
                       p, a, b, side == 0 ? "in front of" : "behind", wrongpt[0], wrongpt[1], wrongpt[2], wrongleaf,
                       wronggot);
        }
    }
    return pr.Take();
}

// Each problem ends with a newline, the last one too, so an empty list gives an empty string.
std::string JoinProblems(const std::vector<std::string>& problems)
{
    std::string out;
    for (const std::string& p : problems)
        out += p + "\n";
    return out;
}

}  // namespace kztest

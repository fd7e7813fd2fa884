// Visibility between patches: the pair test and its three storages, the
// Normal bit matrix, the Sparse columns of 8-patch groups and None (tested
// on demand), with the drivers that build the transfers over them.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "filelib.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"
#include "visrle.h"

// The MakeScales drivers publish the chosen method through these pointers before
// RunTransferBuilders, which takes no arguments. g_CheckVisBit answers for one pair, while
// g_VisibleList gives the whole ascending list for a receiver and is set only while the rows it
// reads exist.
CheckVisBitFunc g_CheckVisBit = nullptr;
VisibleListFunc g_VisibleList = nullptr;

static const char* const VismatrixMethodStrings[] = {"Normal", "Sparse", "None"};
const char* GetVismatrixMethodString(eVisMethods method)
{
    // The cast turns a negative method into a large number, so one comparison rejects both ends of
    // the range.
    return (unsigned)method < 3 ? VismatrixMethodStrings[method] : "Unknown";
}

static inline vec_t Dot(const vec_t* a, const vec_t* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static const vec_t* PatchNormal(const patch_s* p) { return getPlaneFromFaceNumber((unsigned)p->facenum)->normal; }

// One test for all three methods, so that the storage chosen never changes
// the light: a patch's alternate point is taken only when the other patch
// lies within its emitter range, as in the transfers and the test from
// behind.
bool TestPatchPair(const patch_s* P, const patch_s* Q, float colour[3], int& style)
{
    colour[0] = colour[1] = colour[2] = 1.0f;
    style = -1;
    const vec_t* nP = PatchNormal(P);
    const vec_t* nQ = PatchNormal(Q);
    const vec_t dP = PatchPlaneDist(P), dQ = PatchPlaneDist(Q);
    if (!(Dot(P->origin, nQ) > dQ + 0.04f - P->emitter_range))
        return false;
    double sq = 0;
    for (int k = 0; k < 3; k++) {
        double d = (double)(P->origin[k] - Q->origin[k]);
        sq += d * d;
    }
    const float d = (float)sqrt(sq);
    vec_t qQ[3], qP[3];
    if (Q->emitter_range - 0.04f > d)
        GetAlternateOrigin(P->origin, nP, Q, qQ);
    else
        memcpy(qQ, Q->origin, sizeof qQ);
    if (!(Dot(qQ, nP) > dP + 0.04f))
        return false;
    if (P->emitter_range - 0.04f > d)
        GetAlternateOrigin(Q->origin, nQ, P, qP);
    else
        memcpy(qP, P->origin, sizeof qP);
    if (!(Dot(qP, nQ) > dQ + 0.04f))
        return false;
    if (TestLine(qP, qQ) != CONTENTS_EMPTY)
        return false;
    float scale[3] = {1, 1, 1};
    if (TestSegmentAgainstOpaqueList(qP, qQ, scale, style)) {
        style = -1;
        return false;
    }
    memcpy(colour, scale, sizeof scale);
    return true;
}

// The pair test for a free point and normal in place of the first patch. p1 serves only as a key
// for the style array, so its own origin and plane are not read here.
bool CheckVisBitBackwards(uint32_t p1, uint32_t p2, const vec_t* backorigin, const vec_t* backnormal,
                          float colour[3])
{
    colour[0] = colour[1] = colour[2] = 1.0f;
    const patch_s* Q = &g_patches[p2];
    const vec_t* nQ = PatchNormal(Q);
    if (!(Dot(backorigin, nQ) > PatchPlaneDist(Q) + 0.04f))
        return false;
    double sq = 0;
    for (int k = 0; k < 3; k++) {
        double d = (double)(backorigin[k] - Q->origin[k]);
        sq += d * d;
    }
    const float d = (float)sqrt(sq);
    vec_t qQ[3];
    if (Q->emitter_range - 0.04f > d)
        GetAlternateOrigin(backorigin, backnormal, Q, qQ);
    else
        memcpy(qQ, Q->origin, sizeof qQ);
    // The plane of the receiving side is built from the point itself: its distance is the dot
    // product of backorigin and backnormal, and the emitting point must lie more than 0.04 beyond
    // it.
    if (!(Dot(qQ, backnormal) > Dot(backorigin, backnormal) + 0.04f))
        return false;
    if (TestLine(backorigin, qQ) != CONTENTS_EMPTY)
        return false;
    float scale[3] = {1, 1, 1};
    int style = -1;
    if (TestSegmentAgainstOpaqueList(backorigin, qQ, scale, style))
        return false;
    AddStyleToStyleArray(p1, p2, style);
    // The style is recorded whatever the setting, but the tint reaches the caller only with
    // coloured shadows on; otherwise colour stays at 1.
    if (g_rad.customshadow_with_bouncelight)
        memcpy(colour, scale, sizeof scale);
    return true;
}

// ---------------------------------------------------------------------------
// The walk shared by the Normal and Sparse builders.

namespace {

struct VisBuild {
    std::vector<std::vector<uint32_t>> leafpatches;  // patches of each leaf, ascending
    std::vector<std::vector<int>> leaffaces;         // faces with a patch in each leaf, ascending
    std::vector<transparencybatch_t> tints;          // per leaf, merged in leaf order
    int visleafs = 0;
};

VisBuild PrepareVisBuild()
{
    VisBuild b;
    b.visleafs = g_dmodels[0].visleafs;
    b.leafpatches.resize((size_t)b.visleafs + 1);
    b.leaffaces.resize((size_t)b.visleafs + 1);
    b.tints.resize((size_t)b.visleafs + 1);
    for (int i = 0; i < g_num_patches; i++) {
        int leaf = g_patches[i].leaf_number;
        if (leaf >= 1 && leaf <= b.visleafs)
            b.leafpatches[(size_t)leaf].push_back((uint32_t)i);
    }
    // Faces in increasing order, so each leaf's list comes out ascending.
    for (int g = 0; g < g_numfaces; g++)
        for (const patch_s* Q = g_face_patches[(size_t)g]; Q; Q = Q->next) {
            const int leaf = Q->leaf_number;
            if (leaf < 1 || leaf > b.visleafs)
                continue;
            std::vector<int>& faces = b.leaffaces[(size_t)leaf];
            if (faces.empty() || faces.back() != g)
                faces.push_back(g);
        }
    return b;
}

// A thread's working lists for one leaf: its row of visible leaves, and
// the patches of those leaves face by face, in face and patch order.
struct LeafScratch {
    std::vector<uint8_t> row = std::vector<uint8_t>(MAX_MAP_LEAFS / 8 + 1);
    std::vector<uint8_t> facemark;
    std::vector<int> faces;           // faces with a visible patch, ascending
    std::vector<uint32_t> facestart;  // each face's first entry in `patches`, and the end
    std::vector<uint32_t> patches;    // the visible patches of those faces, in list order
};

// The faces of L's visible leaves and their patches that lie in one of
// them: the only candidates of the walks from L's patches. Built once per
// leaf, where the walk of each patch would ask the row of every patch of
// every later face.
void ListVisiblePatches(const VisBuild& b, LeafScratch& s)
{
    const std::vector<uint8_t>& row = s.row;
    s.facemark.resize((size_t)g_numfaces);  // all clear between leaves
    s.faces.clear();
    for (int ql = 0; ql < b.visleafs; ql++) {
        if (!(row[(size_t)ql >> 3] & (1 << (ql & 7))))
            continue;
        for (int g : b.leaffaces[(size_t)ql + 1])
            if (!s.facemark[(size_t)g]) {
                s.facemark[(size_t)g] = 1;
                s.faces.push_back(g);
            }
    }
    std::sort(s.faces.begin(), s.faces.end());
    for (int g : s.faces)
        s.facemark[(size_t)g] = 0;
    s.facestart.clear();
    s.patches.clear();
    for (int g : s.faces) {
        s.facestart.push_back((uint32_t)s.patches.size());
        for (const patch_s* Q = g_face_patches[(size_t)g]; Q; Q = Q->next) {
            const int leaf = Q->leaf_number;
            if (leaf < 1 || leaf > b.visleafs)
                continue;
            const int ql = leaf - 1;
            if (row[(size_t)ql >> 3] & (1 << (ql & 7)))
                s.patches.push_back((uint32_t)(Q - g_patches));
        }
    }
    s.facestart.push_back((uint32_t)s.patches.size());
}

// The patches visible from each patch of leaf L that have a higher number
// and lie on a later face; `visible` gets (P, Q) in increasing order. The
// faces and patches of leaves L cannot see are left out before the walks,
// so the pairs come in the order a walk over every later face and every
// patch of it would meet them.
template <typename OnPair>
void WalkLeaf(VisBuild& b, int leaf, LeafScratch& s, OnPair&& onpair)
{
    const bspleaf_t& l = g_dleafs[leaf];
    std::vector<uint8_t>& row = s.row;
    const size_t rowbytes = ((size_t)b.visleafs + 7) / 8;
    if (g_visdatasize) {
        if (l.visofs == -1) {
            Developer(DEVELOPER_LEVEL_ERROR, "Error: No visdata for leaf %d\n", leaf);
            return;
        }
        memset(row.data(), 0, row.size());
        DecompressVis(&g_dvisdata[l.visofs], row.data(), (unsigned)row.size());
    } else {
        memset(row.data(), 0xFF, rowbytes);
    }
    if (b.leafpatches[(size_t)leaf].empty())
        return;
    ListVisiblePatches(b, s);
    transparencybatch_t& tints = b.tints[(size_t)leaf];
    for (uint32_t pnum : b.leafpatches[(size_t)leaf]) {
        const patch_s* P = &g_patches[pnum];
        onpair(pnum, UINT32_MAX, -1);  // start of P's walk
        const size_t later = (size_t)(std::upper_bound(s.faces.begin(), s.faces.end(), P->facenum) - s.faces.begin());
        for (size_t f = later; f < s.faces.size(); f++) {
            const patch_s* first = g_face_patches[(size_t)s.faces[f]];
            if (!(Dot(P->origin, PatchNormal(first)) > PatchPlaneDist(first) + 0.04f - P->emitter_range))
                continue;
            for (uint32_t k = s.facestart[f]; k < s.facestart[f + 1]; k++) {
                const uint32_t qnum = s.patches[k];
                if (qnum <= pnum)
                    continue;
                const patch_s* Q = &g_patches[qnum];
                float colour[3];
                int style;
                if (!TestPatchPair(P, Q, colour, style))
                    continue;
                if (style != -1) {
                    AddStyleToStyleArray(qnum, pnum, style);
                    AddStyleToStyleArray(pnum, qnum, style);
                }
                if (g_rad.customshadow_with_bouncelight &&
                    (fabsf(colour[0] - 1) > 0.004f || fabsf(colour[1] - 1) > 0.004f ||
                     fabsf(colour[2] - 1) > 0.004f))
                    tints.push_back({pnum, qnum, {colour[0], colour[1], colour[2]}});
                onpair(pnum, qnum, 0);
            }
        }
        onpair(pnum, UINT32_MAX, 1);  // end of P's walk
    }
}

// The visible pairs found and the runs of consecutive higher-numbered
// patches they form, for the predicted size of the transfers.
struct VisCounts {
    uint64_t pairs = 0, runs = 0;
};

VisCounts RunVisBuild(VisBuild& b, const std::function<void(uint32_t, uint32_t, int, int)>& onpair)
{
    Log("%s\n", Localize("BuildVisLeafs:"));
    std::vector<VisCounts> counts(MAX_THREADS + 1);
    RunThreadsOn(b.visleafs, g_estimate, [&](int threadnum) {
        LeafScratch scratch;
        VisCounts& c = counts[(size_t)threadnum];
        uint32_t last = UINT32_MAX;
        for (int item; (item = GetThreadWork()) != -1;)
            WalkLeaf(b, item + 1, scratch, [&](uint32_t p, uint32_t q, int phase) {
                if (phase < 0) {
                    last = UINT32_MAX;
                } else if (phase == 0) {
                    c.pairs++;
                    if (q != last + 1)
                        c.runs++;
                    last = q;
                }
                onpair(p, q, phase, threadnum);
            });
    });
    for (const transparencybatch_t& t : b.tints)
        MergeTransparencyBatch(t);
    VisCounts total;
    for (const VisCounts& c : counts) {
        total.pairs += c.pairs;
        total.runs += c.runs;
    }
    return total;
}

std::string TransfersPath()
{
    return std::string(g_Mapname) + ".inc";
}

// The transfers from the file; true when it was sound and matched.
bool TransfersFromFile(const std::string& path)
{
    // Without incremental mode an existing file is ignored here, and FinishTransfers removes it
    // after the new transfers are built.
    if (!g_rad.incremental)
        return false;
    return readtransfers(path.c_str(), g_num_patches);
}

void MakeAllScales()
{
    if (g_rad.rgb_transfers) {
        Log("%s\n", Localize("MakeRGBScales:"));
    } else {
        Log("%s\n", Localize("MakeScales:"));
    }
    RunTransferBuilders();
}

void FinishTransfers(const std::string& path)
{
    // Reached only when the transfers were computed. After a successful load the drivers return
    // earlier, so the file is not rewritten.
    if (g_rad.incremental)
        writetransfers(path.c_str(), g_num_patches);
    else
        unlink(path.c_str());
    DumpTransfersMemoryUsage();
    CreateFinalStyleArrays("dynamic shadow array");
}

void LogMegs(const char* name, double bytes) { Log("%-20s: %5.1f megs\n", name, bytes / 1048576); }

}  // namespace

// ---------------------------------------------------------------------------
// The lower half. Both stored methods keep a pair a < b only under a; the
// rows hold, for each patch b, the groups of lower-numbered patches that
// see it. With them a receiver's emitters are listed in increasing order
// without asking every pair, so the transfers walk only the visible pairs.

struct sparse_column_t {
    // Patch 21 is in group 2 at position 5, so alone it gives the entry 0x20000002. Entries are
    // kept in ascending group order, one per group, which the binary search and the ordered lists
    // rely on.
    uint32_t* entries = nullptr;  // bits 0-23 group, 24-31 mask of visible patches
    uint32_t count = 0;
};

// The entries pointers of these rows point into the single block s_lower_entries, so a row must
// not be freed by itself, unlike the columns of s_sparse.
static sparse_column_t* s_lower_rows = nullptr;
static uint32_t* s_lower_entries = nullptr;

// The patch numbers of a list of group entries, appended in order.
static void AddGroupEntries(const sparse_column_t& c, std::vector<uint32_t>& out)
{
    for (uint32_t k = 0; k < c.count; k++) {
        const uint32_t e = c.entries[k];
        // An entry of 0x28000002 has base 16 and mask 0x28, and yields patches 19 and 21. Clearing
        // the lowest set bit each time gives them in ascending order.
        const uint32_t base = (e & 0xFFFFFFu) << 3;
        for (uint32_t mask = e >> 24; mask; mask &= mask - 1)
            out.push_back(base + (uint32_t)__builtin_ctz(mask));
    }
}

// forEachPair(visit) calls visit(a, b) for every visible pair a < b, with a
// ascending, so each row's groups of a come in order: a row needs a new
// entry whenever a's group changes.
template <typename ForEachPair>
static void BuildLowerRows(ForEachPair&& forEachPair)
{
    // Two passes over the same pairs: the first counts the entries of each row, the second fills
    // them. Both passes must visit identical pairs in the same order, or a row would run into its
    // neighbour. For b = 20 seen by 3, 5 and 9, the row gets two entries, 0x28000000 and
    // 0x02000001.
    const size_t n = (size_t)g_num_patches;
    s_lower_rows = new (std::nothrow) sparse_column_t[n ? n : 1];
    uint32_t* lastgroup = static_cast<uint32_t*>(malloc((n ? n : 1) * sizeof(uint32_t)));
    kzassume(s_lower_rows && lastgroup, assume_NoMemory);
    uint64_t total = 0;
    // Fills each element with 0xFFFFFFFF, which a patch number shifted right by 3 cannot equal, so
    // the first pair of a row always opens an entry.
    memset(lastgroup, 0xFF, n * sizeof(uint32_t));
    forEachPair([&](uint32_t a, uint32_t b) {
        if (lastgroup[b] != (a >> 3)) {
            lastgroup[b] = a >> 3;
            s_lower_rows[b].count++;
            total++;
        }
    });
    // The size in bytes is four times the count, so the count is bounded before the
    // multiplication.
    kzassume(total <= SIZE_MAX / 4, assume_NoMemory);
    s_lower_entries = static_cast<uint32_t*>(AllocBlock((size_t)(total ? total : 1) * 4));
    kzassume(s_lower_entries != nullptr, assume_NoMemory);
    uint64_t at = 0;
    for (size_t b = 0; b < n; b++) {
        s_lower_rows[b].entries = s_lower_entries + at;
        at += s_lower_rows[b].count;
        // The count is needed to place the next row, then returns to 0 to serve as the fill
        // position in the second pass.
        s_lower_rows[b].count = 0;
    }
    // Must be reset between the passes: a row with a single group would otherwise find it already
    // noted and write its bit before its first entry.
    memset(lastgroup, 0xFF, n * sizeof(uint32_t));
    forEachPair([&](uint32_t a, uint32_t b) {
        sparse_column_t& r = s_lower_rows[b];
        if (lastgroup[b] != (a >> 3)) {
            lastgroup[b] = a >> 3;
            r.entries[r.count++] = a >> 3;
        }
        r.entries[r.count - 1] |= 1u << (24 + (a & 7));
    });
    free(lastgroup);
    LogMegs("visibility rows", 16.0 * (double)n + 4.0 * (double)total);
}

static void FreeLowerRows()
{
    delete[] s_lower_rows;
    s_lower_rows = nullptr;
    if (s_lower_entries)
        FreeBlock(s_lower_entries);
    s_lower_entries = nullptr;
}

// ---------------------------------------------------------------------------
// Normal: one bit per unordered pair.

static uint8_t* s_vismatrix = nullptr;

// Row a of a triangle that includes the diagonal, with a < b expected. For 4 patches, row 0 has
// pairs at bits 1 to 3, row 1 at bits 5 and 6, and row 2 at bit 8; bits 0, 4, 7 and 9 belong to
// the diagonal and stay clear.
static inline uint32_t PairBit(uint32_t a, uint32_t b)
{
    const uint32_t n = (uint32_t)g_num_patches;
    return b + a * n - a * (a + 1) / 2;
}

bool CheckVisBitVismatrix(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor)
{
    colour[0] = colour[1] = colour[2] = 1.0f;
    // Only the lower number's row holds the pair, so the question is put in order first and gives
    // the same answer both ways.
    uint32_t a = std::min(p1, p2), b = std::max(p1, p2);
    if (a > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), p1 > num_patches");
    if (b > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), p2 > num_patches");
    if (a == b)
        return false;
    uint32_t k = PairBit(a, b);
    if (!(s_vismatrix[k >> 3] & (1 << (k & 7))))
        return false;
    if (g_rad.customshadow_with_bouncelight)
        GetTransparency(p1, p2, colour, cursor);
    return true;
}

// visit(b) for every b > a whose pair with a is set, ascending: the pairs of
// a lie in consecutive bits.
template <typename Visit>
static void ForEachMatrixPair(uint32_t a, Visit&& visit)
{
    const uint32_t n = (uint32_t)g_num_patches;
    if (a + 1 >= n)
        return;
    // For 4 patches and a = 1 the range is bits 5 and 6, so k1 is 7 and is not itself read.
    const uint32_t k0 = PairBit(a, a + 1), k1 = k0 + (n - a - 1);
    for (uint32_t k = k0; k < k1;) {
        // Skips 64 clear bits at once. The read happens only where k is on a byte boundary and the
        // whole word belongs to this row, so it cannot run past the matrix.
        if ((k & 63) == 0 && k + 64 <= k1) {
            uint64_t word;
            memcpy(&word, s_vismatrix + (k >> 3), 8);
            if (!word) {
                k += 64;
                continue;
            }
        }
        // Handles the rest of one byte, cut at the end of the row. The mask matters for the last
        // byte, whose upper bits already belong to the row of a + 1.
        const uint32_t end = std::min(k1, ((k >> 3) + 1) << 3);
        uint32_t bits = (uint32_t)(s_vismatrix[k >> 3] >> (k & 7)) & ((1u << (end - k)) - 1);
        for (; bits; bits &= bits - 1)
            visit(a + 1 + (k - k0) + (uint32_t)__builtin_ctz(bits));
        k = end;
    }
}

void VismatrixVisibleList(uint32_t receiver, std::vector<uint32_t>& visible)
{
    visible.clear();
    // Lower numbers come first and higher ones after, so the joined list is ascending; the
    // receiver itself is in neither half.
    AddGroupEntries(s_lower_rows[receiver], visible);
    ForEachMatrixPair(receiver, [&](uint32_t b) { visible.push_back(b); });
}

void BuildVismatrix()
{
    const uint32_t n = (uint32_t)g_num_patches;
    const uint32_t bytes = (((n + 1) * (n + 1)) >> 4) + 1;
    LogMegs("visibility matrix", bytes);
    s_vismatrix = static_cast<uint8_t*>(AllocBlock(bytes));
    if (!s_vismatrix) {
        Log("Failed to allocate s_vismatrix");
        kzassume(false, assume_NoMemory);
    }
    VisBuild b = PrepareVisBuild();
    const VisCounts found = RunVisBuild(b, [&](uint32_t p, uint32_t q, int phase, int) {
        if (phase != 0)
            return;
        uint32_t k = PairBit(p, q);
        // Other threads set bits of the same bytes: an atomic OR keeps them.
        std::atomic_ref<uint8_t>(s_vismatrix[k >> 3]).fetch_or((uint8_t)(1 << (k & 7)), std::memory_order_relaxed);
    });
    BuildLowerRows([](auto&& visit) {
        for (uint32_t a = 0; a < (uint32_t)g_num_patches; a++)
            ForEachMatrixPair(a, [&](uint32_t b) { visit(a, b); });
    });
    LogPredictedTransfers(found.pairs, found.runs);
    g_CheckVisBit = CheckVisBitVismatrix;
}

void FreeVismatrix()
{
    if (s_vismatrix)
        FreeBlock(s_vismatrix);
    s_vismatrix = nullptr;
    FreeLowerRows();
}

void MakeScalesVismatrix()
{
    // The bit numbers and the size are 32-bit. With 65534 patches, (n + 1) squared is 4294836225
    // and still fits; with 65535 it would wrap to 0.
    kzassume(g_num_patches < 65535, assume_MAX_PATCHES);
    std::string path = TransfersPath();
    if (TransfersFromFile(path))
        return;
    BuildVismatrix();
    // Follows the build, which has merged the tints, and precedes the transfers, whose pair checks
    // look them up.
    CreateFinalTransparencyArrays("custom shadow array");
    g_VisibleList = VismatrixVisibleList;
    MakeAllScales();
    // Cleared before the matrix and rows go, so the pointer does not outlive the data its function
    // reads.
    g_VisibleList = nullptr;
    FreeVismatrix();
    FreeTransparencyArrays();
    FinishTransfers(path);
}

// ---------------------------------------------------------------------------
// Sparse: per patch, the groups of 8 higher-numbered patches it sees.

static sparse_column_t* s_sparse = nullptr;

// A binary search on the low 24 bits only, so the mask in the high byte does not disturb the
// order. When the group is missing, entry is left unwritten and the caller must not read it.
bool SparseColumnFind(const uint32_t* entries, uint32_t count, uint32_t group, uint32_t& entry)
{
    uint32_t lo = 0, hi = count;  // half-open: an empty column has nothing to search
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t g = entries[mid] & 0xFFFFFFu;
        if (g == group) {
            entry = entries[mid];
            return true;
        }
        if (g < group)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

bool CheckVisBitSparse(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor)
{
    colour[0] = colour[1] = colour[2] = 1.0f;
    if (p1 == p2)
        return true;
    uint32_t a = std::min(p1, p2), b = std::max(p1, p2);
    if (a > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), x > num_patches");
    if (b > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), y > num_patches");
    const sparse_column_t& c = s_sparse[a];
    uint32_t entry;
    if (!SparseColumnFind(c.entries, c.count, b >> 3, entry))
        return false;
    if (g_rad.customshadow_with_bouncelight)
        GetTransparency(p1, p2, colour, cursor);
    // Finding the group is not enough, since it may be there for another of its 8 patches; b = 21
    // needs bit 29 of the entry.
    return (entry >> (24 + (b & 7))) & 1;
}

// Packs ascending patch numbers above `patchnum` into group entries.
uint32_t* MakeSparseColumn(uint32_t patchnum, const std::vector<uint32_t>& visible, uint32_t& count)
{
    // Counts the groups first so that the block has its exact size, then packs. The input has to
    // be ascending: a group met again after another one would get a second entry, which the search
    // does not expect.
    count = 0;
    uint32_t last = UINT32_MAX;
    for (uint32_t q : visible) {
        if (q <= patchnum)
            Error("SetVisColumn: invalid parameter: m < patchnum");
        if ((q >> 3) != last) {
            count++;
            last = q >> 3;
        }
    }
    // A patch that sees nothing higher has a null column with count 0, which the search, the lists
    // and the free routine accept.
    if (!count)
        return nullptr;
    uint32_t* entries = static_cast<uint32_t*>(AllocBlock((size_t)count * 4));
    kzassume(entries != nullptr, assume_NoMemory);
    uint32_t k = 0;
    last = UINT32_MAX;
    for (uint32_t q : visible) {
        if ((q >> 3) != last) {
            last = q >> 3;
            // Assigned rather than ORed, so the entry starts with an empty mask whatever the block
            // held.
            entries[k++] = last & 0xFFFFFFu;
        }
        entries[k - 1] |= 1u << (24 + (q & 7));
    }
    if (k != count)
        Error("SetVisColumn: internal error");
    return entries;
}

void SparseVisibleList(uint32_t receiver, std::vector<uint32_t>& visible)
{
    visible.clear();
    AddGroupEntries(s_lower_rows[receiver], visible);  // lower numbers
    AddGroupEntries(s_sparse[receiver], visible);      // higher numbers
}

void BuildSparseVismatrix()
{
    const size_t n = (size_t)g_num_patches;
    s_sparse = new (std::nothrow) sparse_column_t[n ? n : 1];
    if (!s_sparse) {
        Log("Failed to allocate vismatrix");
        kzassume(false, assume_NoMemory);
    }
    VisBuild b = PrepareVisBuild();
    std::vector<std::vector<uint32_t>> visible((size_t)MAX_THREADS * 9);
    const VisCounts found = RunVisBuild(b, [&](uint32_t p, uint32_t q, int phase, int threadnum) {
        std::vector<uint32_t>& v = visible[(size_t)threadnum];
        if (phase < 0) {
            v.clear();
        } else if (phase == 0) {
            v.push_back(q);
        } else {
            sparse_column_t& c = s_sparse[p];
            if (c.entries || c.count)
                Error("SetVisColumn: column has been set");
            c.entries = MakeSparseColumn(p, v, c.count);
        }
    });
    visible.clear();
    uint64_t entries = 0;
    for (size_t i = 0; i < n; i++)
        entries += s_sparse[i].count;
    LogMegs("visibility matrix", 16.0 * (double)n + 4.0 * (double)entries);
    BuildLowerRows([](auto&& visit) {
        for (uint32_t a = 0; a < (uint32_t)g_num_patches; a++) {
            const sparse_column_t& c = s_sparse[a];
            for (uint32_t k = 0; k < c.count; k++) {
                const uint32_t e = c.entries[k];
                const uint32_t base = (e & 0xFFFFFFu) << 3;
                for (uint32_t mask = e >> 24; mask; mask &= mask - 1)
                    visit(a, base + (uint32_t)__builtin_ctz(mask));
            }
        }
    });
    LogPredictedTransfers(found.pairs, found.runs);
    g_CheckVisBit = CheckVisBitSparse;
}

void FreeSparseVismatrix()
{
    const size_t n = (size_t)g_num_patches;
    if (s_sparse) {
        // Each column owns its own block, so these are freed before the array that holds the
        // pointers.
        for (size_t i = 0; i < n; i++)
            if (s_sparse[i].entries)
                FreeBlock(s_sparse[i].entries);
    }
    delete[] s_sparse;
    s_sparse = nullptr;
    FreeLowerRows();
}

void MakeScalesSparseVismatrix()
{
    // Numbers below this limit give groups below 131070, well inside the 24 bits of an entry.
    kzassume(g_num_patches < 1048560, assume_MAX_PATCHES);
    std::string path = TransfersPath();
    if (TransfersFromFile(path))
        return;
    BuildSparseVismatrix();
    CreateFinalTransparencyArrays("custom shadow array");
    g_VisibleList = SparseVisibleList;
    MakeAllScales();
    g_VisibleList = nullptr;
    FreeSparseVismatrix();
    FreeTransparencyArrays();
    FinishTransfers(path);
}

// ---------------------------------------------------------------------------
// None: every question answered by the pair test itself.

bool CheckVisBitNoVismatrix(uint32_t p1, uint32_t p2, float colour[3], uint32_t&)
{
    if (p1 > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), patchnum1 > num_patches");
    if (p2 > (uint32_t)g_num_patches)
        Warning("in CheckVisBit(), patchnum2 > num_patches");
    colour[0] = colour[1] = colour[2] = 1.0f;
    float found[3];
    int style;
    if (!TestPatchPair(&g_patches[p1], &g_patches[p2], found, style))
        return false;
    AddStyleToStyleArray(p1, p2, style);
    if (g_rad.customshadow_with_bouncelight)
        memcpy(colour, found, sizeof found);
    return true;
}

void MakeScalesNoVismatrix()
{
    kzassume(g_num_patches < 1048560, assume_MAX_PATCHES);
    std::string path = TransfersPath();
    if (TransfersFromFile(path))
        return;
    // There is no matrix to build or free and no visible list to install; the pair function is the
    // only thing the transfers need set from here.
    g_CheckVisBit = CheckVisBitNoVismatrix;
    MakeAllScales();
    FinishTransfers(path);
}

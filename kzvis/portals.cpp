// The portal file reader: portal leaves with their visible-leaf counts and
// the portals between them, two directed portals per portal of the file.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "assume.h"
#include "filelib.h"
#include "messages.h"
#include "scriplib.h"
#include "vis.h"

unsigned int g_portalleafs = 0;
// Counts the portals of the file; g_portals holds twice as many entries.
int g_numportals = 0;
portal_t* g_portals = nullptr;
portalleaf_t* g_leafs = nullptr;
// Level leaves merged into each portal leaf. Counts 2, 1, 3 give the starts 0, 2, 3 in
// g_leafstarts and a total of 6 in g_leafcount_all.
int* g_leafcounts = nullptr;
int* g_leafstarts = nullptr;
// Flags set from the overview points: with column 0 set the leaf sees all portal leaves, with
// column 1 set it is seen from all of them.
uint8_t (*g_leafinfos)[2] = nullptr;
int g_leafcount_all = 0;
int g_bitbytes = 0;
int g_bitlongs = 0;
long long originalvismapsize = 0;
// Next free byte of the visibility lump; rows are appended here up to vismap_end, which is one
// past the last byte.
uint8_t* vismap_p = g_dvisdata;
uint8_t* vismap_end = g_dvisdata + MAX_MAP_VISIBILITY;
// Sum of visible portal leaves over the rows written. WriteRow adds to it, so it must be cleared
// before a second build.
long long totalvis = 0;

// Returns a zeroed winding owned by the caller. A negative count is treated as 0, while one above
// the limit is an error.
winding_t* NewWinding(int points)
{
    if (points > MAX_POINTS_ON_WINDING)
        Error("NewWinding: %i points > MAX_POINTS_ON_WINDING", points);
    if (points < 0)
        points = 0;
    // The points follow the header in the same block.
    size_t size = sizeof(winding_t) + (size_t)points * sizeof(vec3_t);
    winding_t* w = static_cast<winding_t*>(calloc(1, size));
    kzassume(w != nullptr, assume_NoMemory);
    w->numpoints = points;
    w->points = reinterpret_cast<vec3_t*>(w + 1);
    return w;
}

void FreeWinding(winding_t* w)
{
    // Releases the points too, because they share the header's block; a separate free of w->points
    // would be wrong.
    free(w);
}

// Also runs at the start of each load, so it has to cope with empty tables and with ones left half
// filled by a failed load. Resetting the pointers and counts allows it to be called again.
void FreePortals()
{
    if (g_portals) {
        for (int i = 0; i < 2 * g_numportals; i++) {
            portal_t* p = &g_portals[i];
            FreeWinding(p->winding);
            // visbits may point to the same block as mightsee, which must then be freed only once.
            if (p->visbits != p->mightsee)
                free(p->visbits);
            free(p->mightsee);
        }
        delete[] g_portals;
    }
    delete[] g_leafs;
    free(g_leafcounts);
    free(g_leafstarts);
    free(g_leafinfos);
    FreePortalBounds();
    g_portals = nullptr;
    g_leafs = nullptr;
    g_leafcounts = g_leafstarts = nullptr;
    g_leafinfos = nullptr;
    g_portalleafs = 0;
    g_numportals = 0;
    g_leafcount_all = 0;
    g_bitbytes = g_bitlongs = 0;
    originalvismapsize = 0;
    vismap_p = g_dvisdata;
    totalvis = 0;
}

namespace {

// Tokens of the portal file: runs of bytes between blanks, parentheses,
// carriage returns, line feeds and tabs.
class PortalTokens {
public:
    PortalTokens(const char* text, int size) : m_text(text), m_p(text), m_end(text + (size > 0 ? size : 0)) {}

    static bool IsSeparator(char c) { return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '\t'; }

    // The next token, whole and NUL-terminated (valid until the next call);
    // its length in length. A missing token ends the run.
    const char* Next(size_t& length)
    {
        SkipSeparators();
        if (m_p >= m_end)
            Error("LoadPortals: Damaged or invalid .prt file\n");
        const char* start = m_p;
        while (m_p < m_end && !IsSeparator(*m_p))
            m_p++;
        m_token.assign(start, (size_t)(m_p - start));
        length = m_token.size();
        return m_token.c_str();
    }

    // Tokens left from the current position.
    long long CountRest() const
    {
        long long count = 0;
        const char* p = m_p;
        while (p < m_end) {
            while (p < m_end && IsSeparator(*p))
                p++;
            if (p >= m_end)
                break;
            count++;
            while (p < m_end && !IsSeparator(*p))
                p++;
        }
        return count;
    }

    // Moves to the next token and tells whether there is one; NUL bytes at
    // the very end of the text (a NUL-terminated buffer) are no token.
    bool SkipToToken()
    {
        SkipSeparators();
        const char* p = m_p;
        while (p < m_end && *p == '\0')
            p++;
        return p < m_end;
    }

    // Line of the current position, counted from 1.
    int Line() const
    {
        int line = 1;
        for (const char* p = m_text; p < m_p; p++)
            line += *p == '\n';
        return line;
    }

private:
    void SkipSeparators()
    {
        while (m_p < m_end && IsSeparator(*m_p))
            m_p++;
    }

    const char* m_text;
    const char* m_p;
    const char* m_end;
    std::string m_token;  // the current token; keeps its room between tokens
};

// "%u": a leading unsigned number; values past 32 bits read as UINT_MAX.
// The whole token is converted, however many leading zeros it has.
bool ReadUnsigned(PortalTokens& tokens, unsigned int& value)
{
    size_t length;
    const char* buf = tokens.Next(length);
    char* end;
    errno = 0;
    unsigned long long v = strtoull(buf, &end, 10);
    if (end == buf)
        return false;
    // A negative number wraps as with "%u"; anything past 32 bits is huge.
    if (errno == ERANGE || (buf[0] != '-' && v > UINT_MAX))
        v = UINT_MAX;
    value = (unsigned int)v;
    return true;
}

// "%i": a leading integer in C notation; a value outside int is unreadable.
bool ReadInt(PortalTokens& tokens, int& value)
{
    size_t length;
    const char* buf = tokens.Next(length);
    char* end;
    errno = 0;
    long long v = strtoll(buf, &end, 0);
    if (end == buf || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = (int)v;
    return true;
}

// "%lf" stored as float: the value must be finite in float.
bool ReadCoordinate(PortalTokens& tokens, float& value)
{
    size_t length;
    const char* buf = tokens.Next(length);
    char* end;
    double v;
    if (length < INT_MAX && ParsePlainDecimal(buf, (int)length, &v)) {
        value = (float)v;
        return true;
    }
    v = strtod(buf, &end);
    if (end == buf || !std::isfinite(v) || std::fabs(v) > 3.0e38)
        return false;
    value = (float)v;
    return true;
}

// The portal's plane from its first three points.
void PlaneFromWinding(const winding_t* w, visplane_t& plane)
{
    vec3_t v1, v2, normal;
    // Needs at least 3 points, which the caller checks first. If the first three lie on one line,
    // the normal is zero and so is the distance.
    VectorSubtract(w->points[0], w->points[1], v1);
    VectorSubtract(w->points[2], w->points[1], v2);
    CrossProduct(v1, v2, normal);
    double length = std::sqrt((double)normal[0] * normal[0] + (double)normal[1] * normal[1] +
                              (double)normal[2] * normal[2]);
    if (length < 1e-5) {
        VectorClear(normal);
    } else {
        for (int i = 0; i < 3; i++)
            normal[i] = (float)(normal[i] / length);
    }
    VectorCopy(normal, plane.normal);
    plane.dist = DotProduct(normal, w->points[0]);
}

void ListPortal(portalleaf_t& leaf, portal_t* p)
{
    // Checked before the insertion, so a list never grows past MAX_PORTALS_ON_LEAF.
    kzassume(leaf.portals.size() < MAX_PORTALS_ON_LEAF, assume_MAX_PORTALS_ON_LEAF);
    leaf.portals.push_back(p);
}

}  // namespace

void LoadPortalText(char* text, int size, const char* filename)
{
    FreePortals();
    PortalTokens tokens(text, size);

    unsigned int portalleafs = 0;
    if (!ReadUnsigned(tokens, portalleafs))
        Error("LoadPortals: failed to read header: number of leafs");
    int numportals = 0;
    if (!ReadInt(tokens, numportals))
        Error("LoadPortals: failed to read header: number of portals");
    Log("%4i portalleafs\n", (int)portalleafs);
    Log("%4i numportals\n", numportals);

    // Counts are checked against the limits and against the tokens the file
    // really holds before anything is allocated from them.
    if (portalleafs > MAX_MAP_LEAFS)
        Error("Too many portalleafs (g_portalleafs(%d) > MAX_MAP_LEAFS(%d)).", (int)portalleafs, MAX_MAP_LEAFS);
    if (numportals < 0)
        Error("LoadPortals: invalid number of portals (%i)", numportals);
    if (numportals > MAX_PORTALS)
        Error("LoadPortals: too many portals (%i > %i)", numportals, MAX_PORTALS);
    // Each portal takes at least 3 numbers and 3 points.
    if ((long long)portalleafs + 12LL * numportals > tokens.CountRest())
        Error("LoadPortals: Damaged or invalid .prt file\n");

    const int visleafs = g_nummodels > 0 ? g_dmodels[0].visleafs : 0;
    if (visleafs < 0 || visleafs >= (g_numleafs > 0 ? g_numleafs : 1))
        Error("The level file's world model covers %d visible leaves, but the level holds %d leaves", visleafs,
              g_numleafs);

    g_portalleafs = portalleafs;
    g_numportals = numportals;
    g_bitlongs = (int)((portalleafs + 63) / 64);
    g_bitbytes = g_bitlongs * 8;
    g_portals = new portal_t[2 * (size_t)numportals]();
    g_leafs = new portalleaf_t[portalleafs ? portalleafs : 1];
    g_leafinfos = static_cast<uint8_t(*)[2]>(calloc(portalleafs + 1, 2));
    g_leafcounts = static_cast<int*>(calloc(portalleafs + 1, sizeof(int)));
    g_leafstarts = static_cast<int*>(calloc(portalleafs + 1, sizeof(int)));
    kzassume(g_leafinfos && g_leafcounts && g_leafstarts, assume_NoMemory);
    originalvismapsize = (long long)portalleafs * ((portalleafs + 7) / 8);
    vismap_p = g_dvisdata;

    long long all = 0;
    for (unsigned int i = 0; i < portalleafs; i++) {
        int count = 0;
        if (!ReadInt(tokens, count) || count < 0)
            Error("LoadPortals: read leaf %i failed", (int)i);
        g_leafcounts[i] = count;
        g_leafstarts[i] = (int)(all < INT_MAX ? all : INT_MAX);
        all += count;
    }
    g_leafcount_all = (int)(all < INT_MAX ? all : INT_MAX);
    if (all != visleafs)
        Error("Corrupted leaf mapping (g_leafcount_all(%d) != g_dmodels[0].visleafs(%d)).", g_leafcount_all, visleafs);

    MarkOverviewLeafs();

    for (int k = 0; k < numportals; k++) {
        int numpoints = 0, leafa = 0, leafb = 0;
        bool read = ReadInt(tokens, numpoints);
        read = ReadInt(tokens, leafa) && read;
        read = ReadInt(tokens, leafb) && read;
        if (!read)
            Error("LoadPortals: reading portal %i", k);
        if (numpoints > MAX_POINTS_ON_WINDING)
            Error("LoadPortals: portal %i has too many points", k);
        if (numpoints < 3)
            Error("LoadPortals: portal %i has fewer than 3 points", k);
        if (leafa < 0 || leafb < 0 || (unsigned int)leafa >= portalleafs || (unsigned int)leafb >= portalleafs)
            Error("LoadPortals: reading portal %i", k);
        // A portal into its own leaf would let the flow pass it forever.
        if (leafa == leafb)
            Error("LoadPortals: portal %i leads from leaf %i into itself", k, leafa);

        winding_t* w = NewWinding(numpoints);
        w->original = 1;
        g_portals[2 * k].winding = w;  // owned from here, freed with the tables
        for (int i = 0; i < numpoints; i++) {
            for (int j = 0; j < 3; j++) {
                if (!ReadCoordinate(tokens, w->points[i][j]))
                    Error("LoadPortals: reading portal %i", k);
            }
        }
        visplane_t plane;
        PlaneFromWinding(w, plane);

        portal_t* p = &g_portals[2 * k];
        VectorNegate(plane.normal, p->plane.normal);
        p->plane.dist = -plane.dist;
        p->leaf = (uint32_t)leafb;
        ListPortal(g_leafs[leafa], p);

        p = &g_portals[2 * k + 1];
        p->winding = NewWinding(numpoints);
        for (int i = 0; i < numpoints; i++)
            VectorCopy(w->points[numpoints - 1 - i], p->winding->points[i]);
        p->plane = plane;
        p->leaf = (uint32_t)leafa;
        ListPortal(g_leafs[leafb], p);
    }
    // Numbers after the declared portals mean the counts do not describe
    // the file: a portal count read short would drop portals unseen.
    if (tokens.SkipToToken()) {
        const int line = tokens.Line();
        size_t length;
        std::string token = tokens.Next(length);
        if (token.size() > 40)
            token = token.substr(0, 40) + "...";
        for (char& c : token) {
            if ((unsigned char)c < ' ' || (unsigned char)c > '~')
                c = '?';
        }
        Error("LoadPortals: portal file '%s' line %i: \"%s\" follows the last of the %i portals its header declares",
              filename, line, token.c_str(), numportals);
    }
    BuildPortalBounds();
}

void LoadPortals(const char* filename)
{
    if (!q_exists(filename))
        Error("Portal file '%s' does not exist, cannot vis the map\n", filename);
    char* buffer = nullptr;
    int size = LoadFile(filename, &buffer);
    try {
        LoadPortalText(buffer, size, filename);
    } catch (...) {
        Free(buffer);
        throw;
    }
    Free(buffer);
}

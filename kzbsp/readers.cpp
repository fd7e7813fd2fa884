// Readers of kzcsg's side files: the face files "%s.p0".."%s.p3", the
// detail-brush files "%s.b0".."%s.b3", the hull-size file "%s.hsz" and the
// plane file "%s.pln".
//
// Everything read is checked before it is used as an index or a count; a
// malformed file ends the run with a message naming the line.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "bsp.h"
#include "filelib.h"
#include "itemmessages.h"
#include "messages.h"
#include "bsptree.h"
#include "textscan.h"

#define EMPTY_MINS 99999.0
// kzcsg refuses brushes beyond +/-131072 in any hull, so no point it writes
// lies further out (one unit allows for the rounding of the text).
#define WORLD_LIMIT 131072.0
#define WORLD_SLACK 1.0
#define EMPTY_MAXS -99999.0

FILE* polyfiles[NUM_HULLS];
FILE* brushfiles[NUM_HULLS];
char g_polyfilenames[NUM_HULLS][4096];
char g_brushfilenames[NUM_HULLS][4096];

// The faces of the model being read are gathered by plane number in the
// hull state (CurrentHull().validfaces), with the lowest and highest plane
// number that holds one, so the chain building visits only the lists that
// can be filled. Hulls read at once each have their own.

// Line counters of the face files and detail-brush files (index NUM_HULLS:
// a file that is none of the driver's open files).
static int s_polylines[NUM_HULLS + 1];
static int s_brushlines[NUM_HULLS + 1];

static int HullOfFile(FILE* const files[NUM_HULLS], FILE* file)
{
    for (int h = 0; h < NUM_HULLS; h++)
        if (files[h] == file)
            return h;
    return -1;
}

static const char* FileLabel(const char names[NUM_HULLS][4096], int hull)
{
    if (hull >= 0 && names[hull][0])
        return names[hull];
    return "face file";
}

// Empties the gathered face lists of the hull state.
static void ForgetGatheredFaces(hullstate_t& hull)
{
    for (int p = hull.minplane; p >= 0 && p <= hull.maxplane; p++) {
        face_t* next;
        for (face_t* f = hull.validfaces[p]; f; f = next) {
            next = f->next;
            FreeFace(f);
        }
        hull.validfaces[p] = nullptr;
    }
    hull.minplane = hull.maxplane = -1;
}

void ResetReaders()
{
    ForgetGatheredFaces(CurrentHull());
    std::memset(s_polylines, 0, sizeof(s_polylines));
    std::memset(s_brushlines, 0, sizeof(s_brushlines));
}

void FreeSurfChain(surfchain_t* chain)
{
    if (!chain)
        return;
    surface_t* snext;
    for (surface_t* s = chain->surfaces; s; s = snext) {
        snext = s->next;
        face_t* fnext;
        for (face_t* f = s->faces; f; f = fnext) {
            fnext = f->next;
            FreeFace(f);
        }
        FreeSurface(s);
    }
    std::free(chain);
}

// ---------------------------------------------------------------------------
// Face classes by texture name
// ---------------------------------------------------------------------------

static const char* FaceTextureName(const face_t* f)
{
    if (f->texinfo_index < 0 || f->texinfo_index >= g_numtexinfo)
        return "";
    return GetTextureByNumber(f->texinfo_index);
}


bool CheckFaceForHint(const face_t* f)
{
    return HasPrefixNoCase(FaceTextureName(f), "hint");
}

bool CheckFaceForSkip(const face_t* f)
{
    return HasPrefixNoCase(FaceTextureName(f), "skip");
}

bool CheckFaceForNull(const face_t* f)
{
    const char* name = FaceTextureName(f);
    if (f->contents == CONTENTS_SKY && !HasPrefixNoCase(name, "sky"))
        return true;
    return g_bUseNullTex && HasPrefixNoCase(name, "null");
}

bool CheckFaceForDiscardable(const face_t* f)
{
    return HasPrefixNoCase(FaceTextureName(f), "SOLIDHINT");
}

bool CheckFaceForEnv_Sky(const face_t* f)
{
    return HasPrefixNoCase(FaceTextureName(f), "env_sky");
}

bool FaceIsNeverDrawn(const face_t* f)
{
    return CheckFaceForHint(f) || CheckFaceForSkip(f) || CheckFaceForNull(f) || CheckFaceForDiscardable(f) ||
           CheckFaceForEnv_Sky(f);
}

// ---------------------------------------------------------------------------
// Face files
// ---------------------------------------------------------------------------

static surfchain_t* NewChain()
{
    surfchain_t* chain = static_cast<surfchain_t*>(std::calloc(1, sizeof(surfchain_t)));
    kzassume(chain != nullptr, assume_NoMemory);
    VectorFill(chain->mins, EMPTY_MINS);
    VectorFill(chain->maxs, EMPTY_MAXS);
    return chain;
}

// Moves the gathered faces into one surface per plane pair and merges them.
static surfchain_t* BuildSurfChain(hullstate_t& hull)
{
    surfchain_t* chain = NewChain();
    std::vector<face_t*>& validfaces = hull.validfaces;
    if (hull.maxplane >= 0) {
        int first = hull.minplane & ~1;
        for (int p = first; p <= hull.maxplane && p < g_numplanes; p += 2) {
            if (!validfaces[p] && !validfaces[p + 1])
                continue;
            surface_t* s = AllocSurface();
            s->planenum = p;
            VectorFill(s->mins, EMPTY_MINS);
            VectorFill(s->maxs, EMPTY_MAXS);
            s->detaillevel = -1;
            s->next = chain->surfaces;
            chain->surfaces = s;
            for (int k = p; k <= p + 1; k++) {
                face_t* next;
                for (face_t* f = validfaces[k]; f; f = next) {
                    next = f->next;
                    f->next = s->faces;
                    s->faces = f;
                    AddFaceToBounds(f, s->mins, s->maxs);
                    if (s->detaillevel == -1 || f->detaillevel < s->detaillevel)
                        s->detaillevel = f->detaillevel;
                }
                validfaces[k] = nullptr;
            }
            for (int j = 0; j < 3; j++) {
                if (s->mins[j] < chain->mins[j])
                    chain->mins[j] = s->mins[j];
                if (s->maxs[j] > chain->maxs[j])
                    chain->maxs[j] = s->maxs[j];
            }
        }
    }
    hull.minplane = hull.maxplane = -1;
    MergeAll(chain->surfaces);
    return chain;
}

// A point read from a file that may be used: finite and inside the world.
static bool PointInWorld(const double p[3])
{
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return false;
    for (int i = 0; i < 3; i++)
        if (std::fabs(p[i]) > WORLD_LIMIT + WORLD_SLACK)
            return false;
    return true;
}

static int FaceKindOf(const face_t* f)
{
    if (CheckFaceForHint(f))
        return face_hint;
    if (CheckFaceForSkip(f))
        return face_skip;
    if (CheckFaceForNull(f))
        return face_null;
    if (CheckFaceForDiscardable(f))
        return face_discardable;
    if (CheckFaceForEnv_Sky(f))
        return face_null;
    return face_normal;
}

// ---------------------------------------------------------------------------
// A large model read on the hull's helper threads
// ---------------------------------------------------------------------------
//
// The rest of the face file is read ahead in blocks; each block is cut into
// pieces at lines that look like face headers (five numbers), and the
// pieces are read at once. A piece takes the plain face records that start
// in it, as reading one record at a time takes them without a message, and
// stops before anything else (the model's end, a face of texture "skip", a
// malformed or out-of-range record). The pieces are then taken in file
// order as long as each one ends where the next begins (a cut that fell
// inside a record is found there); the reading one record at a time goes on
// from the first record not taken. So the faces, their order and every
// message are those of reading the whole model one record at a time.

size_t g_threaded_read_block = 8 << 20;   // bytes read ahead at once
size_t g_threaded_read_piece = 256 << 10; // bytes of a piece
long g_threaded_read_rest = 4 << 20;      // least rest of a file read on threads
std::atomic<int> g_threaded_read_blocks{0};
#define THREADED_READ_TAIL 8192           // bytes at a block's end left to the next block (a record is shorter)

struct readpiece_t {
    size_t begin = 0, end = 0;  // the records starting in [begin, end) of the block
    size_t stop = 0;            // the first record not taken
    int lines = 0;              // lines of the records taken
    std::vector<face_t*> faces; // taken, in file order
};

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The start of the first line at or after from (its first character that is
// not white space) holding five numbers, or 0 when there is none before
// limit.
static size_t NextHeaderLine(const char* block, size_t from, size_t limit)
{
    size_t p = from;
    for (;;) {
        const void* nl = std::memchr(block + p, '\n', limit - p);
        if (!nl)
            return 0;
        p = (size_t)((const char*)nl - block) + 1;
        while (p < limit && IsBlank(block[p]))
            p++;
        if (p >= limit)
            return 0;
        int fields = 0;
        size_t q = p;
        while (q < limit && block[q] != '\n') {
            while (q < limit && (block[q] == ' ' || block[q] == '\t'))
                q++;
            if (q >= limit || block[q] == '\n' || block[q] == '\r')
                break;
            fields++;
            while (q < limit && !IsBlank(block[q]))
                q++;
        }
        if (fields == 5)
            return p;
    }
}

// A face for a record header (detail level, plane, texture projection,
// contents, point count), with room for its points.
static face_t* NewFaceRecord(const int header[5])
{
    face_t* f = AllocFace(header[4]);
    f->detaillevel = header[0];
    f->planenum = header[1];
    f->texinfo_index = header[2];
    f->contents = header[3];
    f->numpoints = header[4];
    return f;
}

static void ReadPiece(const char* block, size_t size, readpiece_t& piece)
{
    TextScanner in(block + piece.begin, size - piece.begin);
    size_t taken = 0;
    while (piece.begin + taken < piece.end) {
        int header[5];
        if (in.Ints(header, 5) != 5)
            break;
        const int detaillevel = header[0], planenum = header[1], texinfo = header[2], numpoints = header[4];
        if (planenum < 0 || planenum >= g_numplanes || numpoints < 3 || numpoints > MAXPOINTS ||
            texinfo < -1 || texinfo >= g_numtexinfo || detaillevel < 0)
            break;
        if (strcasecmp(texinfo >= 0 ? GetTextureByNumber(texinfo) : "", "skip") == 0)
            break;
        face_t* f = NewFaceRecord(header);
        bool read = true;
        for (int i = 0; i < numpoints && read; i++)
            read = in.Doubles(f->pts[i], 3) == 3 && PointInWorld(f->pts[i]);
        if (!read) {
            FreeFace(f);
            break;
        }
        f->face_kind = FaceKindOf(f);
        piece.faces.push_back(f);
        piece.lines += 1 + numpoints;
        taken = in.Position();
    }
    piece.stop = piece.begin + taken;
}

// Reads a block of the file at its position on the helper threads and
// gathers the faces taken; the file is left at the first record not taken.
// Returns the bytes taken.
static size_t ReadBlockOnThreads(FILE* file, hullstate_t& state, int& line, int& faces_read,
                                 std::vector<char>& block)
{
    const long start = std::ftell(file);
    if (start < 0)
        return 0;
    block.resize(g_threaded_read_block + 1);
    const size_t size = std::fread(block.data(), 1, g_threaded_read_block, file);
    block[size] = '\0';
    size_t taken = 0;
    if (size > THREADED_READ_TAIL) {
        g_threaded_read_blocks++;
        const char* text = block.data();
        const size_t last = NextHeaderLine(text, size - THREADED_READ_TAIL, size);
        std::vector<readpiece_t> pieces;
        size_t begin = 0;
        while (last > 0 && begin < last) {
            size_t end = begin + g_threaded_read_piece < last
                             ? NextHeaderLine(text, begin + g_threaded_read_piece, last)
                             : last;
            if (end == 0)
                end = last;
            readpiece_t piece;
            piece.begin = begin;
            piece.end = end;
            pieces.push_back(std::move(piece));
            begin = end;
        }
        RunOnHelperThreads((int)pieces.size(), state.helperthreads,
                           [&pieces, text, size](int i) { ReadPiece(text, size, pieces[(size_t)i]); });
        bool going = true;
        for (readpiece_t& piece : pieces) {
            if (!going || piece.begin != taken) {
                going = false;
                for (face_t* f : piece.faces)
                    FreeFace(f);
                continue;
            }
            for (face_t* f : piece.faces) {
                f->next = state.validfaces[f->planenum];
                state.validfaces[f->planenum] = f;
                if (state.minplane < 0 || f->planenum < state.minplane)
                    state.minplane = f->planenum;
                if (f->planenum > state.maxplane)
                    state.maxplane = f->planenum;
            }
            faces_read += (int)piece.faces.size();
            line += piece.lines;
            taken = piece.stop;
            going = piece.stop == piece.end;
        }
    }
    std::fseek(file, start + (long)taken, SEEK_SET);
    return taken;
}

// Bytes of the file after its position (0 when not known).
static long RestOfFile(FILE* file)
{
    struct stat st;
    const long at = std::ftell(file);
    if (at < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return (long)st.st_size - at;
}

// A point read from a file: finite and inside the world.
static void CheckPoint(const double p[3], const char* filename, int line)
{
    if (PointInWorld(p))
        return;
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        Error("%s (line %i): point coordinate is not a finite number", filename, line);
    for (int i = 0; i < 3; i++)
        if (std::fabs(p[i]) > WORLD_LIMIT + WORLD_SLACK)
            Error("%s (line %i): point (%g %g %g) outside the world (+/-%.0f)", filename, line, p[0], p[1], p[2],
                  WORLD_LIMIT);
}

// Reads one point line of a face; a failure ends the run naming the line.
static void ReadPoint(TextScanner& in, double p[3], int& line, bool skipped, const char* filename)
{
    line++;
    if (in.Doubles(p, 3) != 3) {
        if (skipped)
            Error("::ReadSurfs (face_skip), fscanf of points failed at line %i", line);
        Error("::ReadSurfs (face_normal), fscanf of points failed at line %i", line);
    }
    CheckPoint(p, filename, line);
}

surfchain_t* ReadSurfs(FILE* file)
{
    const int hull = HullOfFile(polyfiles, file);
    if (hull == 2 && g_nohull2)
        return NewChain();
    int& line = s_polylines[hull < 0 ? NUM_HULLS : hull];
    const char* filename = FileLabel(g_polyfilenames, hull);
    hullstate_t& state = CurrentHull();
    if (state.modelnum <= 0)
        TimelineMark("hull %d read", hull);
    // One list per plane (and the odd plane of the last pair).
    const size_t lists = (size_t)g_numplanes + 1;
    if (state.validfaces.size() < lists)
        state.validfaces.resize(lists, nullptr);

    const bool stats = g_developer >= DEVELOPER_LEVEL_MEGASPAM;
    double inacc_sum = 0, inacc_max = 0;
    int inacc_count = 0;
    int faces_read = 0;

    // A large rest of a driver's face file is read on the helper threads
    // while that takes most of each block.
    bool threaded = state.helperthreads > 1 && !stats && hull >= 0;
    std::vector<char> block;
    std::optional<TextScanner> scanner;
    for (;;) {
        if (threaded) {
            scanner.reset();  // the file at the next record
            threaded = RestOfFile(file) >= g_threaded_read_rest &&
                       ReadBlockOnThreads(file, state, line, faces_read, block) >= g_threaded_read_block / 2;
        }
        if (!scanner)
            scanner.emplace(file);
        TextScanner& in = *scanner;
        int header[5] = {0, 0, 0, 0, 0};
        int r = in.Ints(header, 5);
        const int detaillevel = header[0], planenum = header[1], texinfo = header[2], numpoints = header[4];
        if (r == EOF) {
            if (faces_read > 0)
                Error("%s (line %i): file ends inside a model (no \"-1 -1 -1 -1 -1\" line)", filename, line);
            return nullptr;
        }
        line++;
        if (r == 0)
            Error("ReadSurfs (line %i): scanf failure", line);
        if (r >= 2 && planenum == -1) {
            if (stats)
                ItemDeveloper(DEVELOPER_LEVEL_MEGASPAM, "inaccuracy: average %.8f max %.8f\n",
                          inacc_count ? inacc_sum / inacc_count : 0.0, inacc_max);
            if (state.modelnum <= 0)
                TimelineMark("hull %d parsed", hull);
            surfchain_t* chain = BuildSurfChain(state);
            if (state.modelnum <= 0)
                TimelineMark("hull %d merged", hull);
            return chain;
        }
        if (r < 5)
            Error("ReadSurfs (line %i): scanf failure", line);
        if (numpoints > MAXPOINTS)
            Error("ReadSurfs (line %i): %i > MAXPOINTS\nThis is caused by a face with too many verticies "
                  "(typically found on end-caps of high-poly cylinders)\n",
                  line, numpoints);
        if (numpoints < 3)
            Error("%s (line %i): a face of %i points (a face needs at least 3)", filename, line, numpoints);
        if (planenum >= g_numplanes)
            Error("ReadSurfs (line %i): %i > g_numplanes\n", line, planenum);
        if (planenum < 0)
            Error("%s (line %i): plane number %i is negative", filename, line, planenum);
        if (texinfo >= g_numtexinfo)
            Error("ReadSurfs (line %i): %i > g_numtexinfo", line, texinfo);
        if (texinfo < -1)
            Error("%s (line %i): texture projection %i is below -1", filename, line, texinfo);
        if (detaillevel < 0)
            Error("ReadSurfs (line %i): detaillevel %i < 0", line, detaillevel);
        faces_read++;

        if (strcasecmp(texinfo >= 0 ? GetTextureByNumber(texinfo) : "", "skip") == 0) {
            ItemVerbose("ReadSurfs (line %i): skipping a surface", line);
            for (int i = 0; i < numpoints; i++) {
                double p[3];
                ReadPoint(in, p, line, true, filename);
            }
            continue;
        }

        face_t* f = NewFaceRecord(header);
        f->next = state.validfaces[planenum];
        state.validfaces[planenum] = f;
        if (state.minplane < 0 || planenum < state.minplane)
            state.minplane = planenum;
        if (planenum > state.maxplane)
            state.maxplane = planenum;

        f->face_kind = FaceKindOf(f);

        const plane_t* plane = &g_mapplanes[planenum];
        for (int i = 0; i < numpoints; i++) {
            ReadPoint(in, f->pts[i], line, false, filename);
            if (stats) {
                double d = std::fabs(DotProduct(f->pts[i], plane->normal) - plane->dist);
                inacc_sum += d;
                inacc_count++;
                if (d > inacc_max)
                    inacc_max = d;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Detail-brush files
// ---------------------------------------------------------------------------

static void FreeBrushList(brush_t* list)
{
    brush_t* next;
    for (brush_t* b = list; b; b = next) {
        next = b->next;
        FreeBrush(b);
    }
}

brush_s* ReadBrushes(FILE* file)
{
    const int hull = HullOfFile(brushfiles, file);
    if (hull == 2 && g_nohull2)
        return nullptr;
    int& line = s_brushlines[hull < 0 ? NUM_HULLS : hull];
    const char* filename = FileLabel(g_brushfilenames, hull);
    TextScanner in(file);

    brush_t* brushes = nullptr;
    // Frees what this model has so far, then ends the run.
#define FAIL(...)                   \
    do {                            \
        FreeBrushList(brushes);     \
        Error(__VA_ARGS__);         \
    } while (0)

    for (;;) {
        int value = 0;
        int r = in.Ints(&value, 1);
        line++;
        if (r != 1) {
            if (brushes)
                FAIL("ReadBrushes: file end");
            FAIL("ReadBrushes: no more models");
        }
        if (value == -1)
            return brushes;

        brush_t* b = AllocBrush();
        b->next = brushes;
        brushes = b;
        side_t** tail = &b->sides;
        for (;;) {
            int planenum = 0;
            unsigned numpoints = 0;
            line++;
            if (in.IntAndUnsigned(&planenum, &numpoints) < 2)
                FAIL("ReadBrushes: get side failed");
            if (planenum == -1)
                break;
            if (planenum < 0 || planenum >= g_numplanes)
                FAIL("%s (line %i): plane number %i outside the plane table (%i planes)", filename, line, planenum,
                     g_numplanes);
            if (numpoints < 3 || numpoints > MAX_POINTS_ON_WINDING)
                FAIL("%s (line %i): a brush side of %u points (3 to %i allowed)", filename, line, numpoints,
                     MAX_POINTS_ON_WINDING);
            side_t* s = AllocSide();
            s->plane = g_mapplanes[planenum ^ 1];
            s->winding = new Winding((uint32_t)numpoints);
            *tail = s;
            tail = &s->next;
            for (unsigned i = 0; i < numpoints; i++) {
                // Read into a local first: a failure frees the brushes
                // before the message is formatted.
                double p[3];
                line++;
                if (in.Doubles(p, 3) != 3)
                    FAIL("ReadBrushes: get point failed");
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                    FAIL("%s (line %i): point coordinate is not a finite number", filename, line);
                for (int k = 0; k < 3; k++)
                    if (std::fabs(p[k]) > WORLD_LIMIT + WORLD_SLACK)
                        FAIL("%s (line %i): point (%g %g %g) outside the world (+/-%.0f)", filename, line, p[0], p[1],
                             p[2], WORLD_LIMIT);
                VectorCopy(p, s->winding->m_Points[numpoints - 1 - i]);
            }
        }
    }
#undef FAIL
}

// ---------------------------------------------------------------------------
// Hull sizes and planes
// ---------------------------------------------------------------------------

void DefaultHullSizes()
{
    static const double builtin[NUM_HULLS][2][3] = {
        {{0, 0, 0}, {0, 0, 0}},
        {{-16, -16, -36}, {16, 16, 36}},
        {{-32, -32, -32}, {32, 32, 32}},
        {{-16, -16, -18}, {16, 16, 18}},
    };
    std::memcpy(g_hull_size, builtin, sizeof(builtin));
}

bool ReadHullSizeFile(const char* filename)
{
    FILE* f = OpenReadFile(filename, "r");
    if (!f)
        return false;
    for (int h = 0; h < NUM_HULLS; h++) {
        float v[6];
        if (fscanf(f, "%f %f %f %f %f %f\n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) < 6) {
            fclose(f);
            Error("Load hull size (line %i): scanf failure", h + 1);
        }
        for (int i = 0; i < 6; i++) {
            if (!std::isfinite(v[i])) {
                fclose(f);
                Error("%s (line %i): hull size is not a finite number", filename, h + 1);
            }
        }
        for (int i = 0; i < 3; i++) {
            g_hull_size[h][0][i] = v[i];
            g_hull_size[h][1][i] = v[i + 3];
        }
    }
    fclose(f);
    return true;
}

void PlanesFromLevelFile()
{
    for (int i = 0; i < g_numplanes && i < MAX_INTERNAL_MAP_PLANES; i++) {
        plane_t* p = &g_mapplanes[i];
        std::memset(p, 0, sizeof(*p));
        for (int j = 0; j < 3; j++)
            p->normal[j] = g_dplanes[i].normal[j];
        p->dist = g_dplanes[i].dist;
        p->type = g_dplanes[i].type;
    }
}

bool ReadPlaneFile(const char* filename)
{
    FILE* f = OpenReadFile(filename, "rb");
    if (!f)
        return false;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        Error("Invalid plane data");
    }
    long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (g_numplanes < 0 || g_numplanes > MAX_INTERNAL_MAP_PLANES ||
        length != (long)g_numplanes * (long)sizeof(plane_t)) {
        fclose(f);
        Error("Invalid plane data");
    }
    size_t got = fread(g_mapplanes, sizeof(plane_t), (size_t)g_numplanes, f);
    fclose(f);
    if (got != (size_t)g_numplanes)
        Error("Invalid plane data");
    for (int i = 0; i < g_numplanes; i++) {
        plane_t* p = &g_mapplanes[i];
        bool ok = std::isfinite(p->dist) && p->type >= PLANE_X && p->type <= PLANE_ANYZ;
        for (int j = 0; j < 3; j++)
            ok = ok && std::isfinite(p->normal[j]) && std::isfinite(p->origin[j]);
        if (!ok)
            Error("Invalid plane data");
        p->pad = 0;
    }
    return true;
}

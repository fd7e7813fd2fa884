// Contents of texture names and brushes, and brush creation: planes, texture
// projections and the faces of every hull.
#include <cstring>
#include <new>
#include <strings.h>

#include "csg.h"
#include "threads.h"

// The brush table keeps its place for the whole run (records are used
// through pointers while others are appended), but a record is built only
// when it is first appended: every brush starts with empty hull boxes, and
// building all of them at start would touch the whole table (20 MiB) on
// every run, whatever the map holds.
alignas(brush_t) static unsigned char s_brushstorage[sizeof(brush_t) * MAX_MAP_BRUSHES];
brush_t* const g_mapbrushes = reinterpret_cast<brush_t*>(s_brushstorage);
int g_nummapbrushes = 0;
static int s_brushesbuilt = 0;  // records 0 .. s_brushesbuilt - 1 exist

brush_t* BrushRecord(int index)
{
    kzassume(index >= 0 && index < MAX_MAP_BRUSHES, assume_MAX_MAP_BRUSHES);
    for (; s_brushesbuilt <= index; s_brushesbuilt++)
        new (s_brushstorage + sizeof(brush_t) * (size_t)s_brushesbuilt) brush_t();
    return &g_mapbrushes[index];
}
side_t g_brushsides[MAX_MAP_SIDES];
int g_numbrushsides = 0;

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// Contents
// ---------------------------------------------------------------------------
contents_t TextureContents(const char* name)
{
    if (HasPrefixNoCase(name, "contentsolid"))
        return CONTENTS_SOLID;
    if (HasPrefixNoCase(name, "contentwater"))
        return CONTENTS_WATER;
    if (HasPrefixNoCase(name, "contentempty"))
        return CONTENTS_TOEMPTY;
    if (HasPrefixNoCase(name, "contentsky") || HasPrefixNoCase(name, "sky") || HasPrefixNoCase(name, "env_sky"))
        return CONTENTS_SKY;
    if (name[0]) {
        if (HasPrefixNoCase(name + 1, "!lava"))
            return CONTENTS_LAVA;
        if (HasPrefixNoCase(name + 1, "!slime"))
            return CONTENTS_SLIME;
    }
    if (HasPrefixNoCase(name, "!lava"))
        return CONTENTS_LAVA;
    if (HasPrefixNoCase(name, "!slime"))
        return CONTENTS_SLIME;
    if (name[0] == '!') {
        if (HasPrefixNoCase(name, "!cur_90"))
            return CONTENTS_CURRENT_90;
        if (HasPrefixNoCase(name, "!cur_0"))
            return CONTENTS_CURRENT_0;
        if (HasPrefixNoCase(name, "!cur_270"))
            return CONTENTS_CURRENT_270;
        if (HasPrefixNoCase(name, "!cur_180"))
            return CONTENTS_CURRENT_180;
        if (HasPrefixNoCase(name, "!cur_up"))
            return CONTENTS_CURRENT_UP;
        if (HasPrefixNoCase(name, "!cur_dwn"))
            return CONTENTS_CURRENT_DOWN;
        return CONTENTS_WATER;
    }
    if (HasPrefixNoCase(name, "origin"))
        return CONTENTS_ORIGIN;
    if (HasPrefixNoCase(name, "boundingbox"))
        return CONTENTS_BOUNDINGBOX;
    if (HasPrefixNoCase(name, "solidhint"))
        return CONTENTS_NULL;
    if (HasPrefixNoCase(name, "splitface"))
        return CONTENTS_HINT;
    if (HasPrefixNoCase(name, "hint") || HasPrefixNoCase(name, "skip"))
        return CONTENTS_TOEMPTY;
    if (name[0] == '@' || HasPrefixNoCase(name, "translucent"))
        return CONTENTS_TRANSLUCENT;
    if (HasPrefixNoCase(name, "null") || HasPrefixNoCase(name, "bevel"))
        return CONTENTS_NULL;
    return CONTENTS_SOLID;
}

// At most size - 1 bytes of src, always terminated (as safe_strncpy,
// without its formatted print: this runs for every side of the map).
static void CopyName(char* dest, const char* src, size_t size)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dest, src, n);
    dest[n] = '\0';
}

void ApplyTextureNameRules(brush_t* b, side_t* s, const char* token)
{
    char name[MAX_TEXTURE_NAME];
    CopyName(name, token, sizeof(name));
    if (HasPrefixNoCase(name, "NOCLIP") || HasPrefixNoCase(name, "NULLNOCLIP")) {
        strcpy(name, "NULL");
        b->noclip = 1;
    }
    if (HasPrefixNoCase(name, "BEVELBRUSH")) {
        strcpy(name, "NULL");
        b->bevel = true;
    }
    if (HasPrefixNoCase(name, "BEVEL")) {
        strcpy(name, "NULL");
        s->bevel = true;
    }
    if (HasPrefixNoCase(name, "CLIP")) {
        b->cliphull |= CLIPHULL_FROM_CLIP;
        if (HasPrefixNoCase(name, "CLIPHULL") && name[8] >= '1' && name[8] <= '3')
            b->cliphull |= 1u << (name[8] - '0');
        if (HasPrefixNoCase(name, "CLIPBEVEL"))
            s->bevel = true;
        if (HasPrefixNoCase(name, "CLIPBEVELBRUSH"))
            b->bevel = true;
        strcpy(name, "SKIP");
    }
    CopyName(s->td.name, name, sizeof(s->td.name));
}

static bool IsMarkedSide(const side_t* s)
{
    return HasPrefixNoCase(s->td.name, "content") || HasPrefixNoCase(s->td.name, "skip");
}

contents_t CheckBrushContents(const brush_t* b)
{
    if (b->numsides <= 0)
        Error("Entity %i, Brush %i: Brush with no sides.\n", b->originalentitynum, b->originalbrushnum);

    const side_t* sides = &g_brushsides[b->firstside];
    int decider = 0;
    contents_t best = TextureContents(sides[0].td.name);
    bool marked = IsMarkedSide(&sides[0]);
    for (int i = 1; i < b->numsides && !marked; i++) {
        if (IsMarkedSide(&sides[i])) {
            decider = i;
            best = TextureContents(sides[i].td.name);
            marked = true;
            break;
        }
        contents_t c = TextureContents(sides[i].td.name);
        if (c > best) {
            decider = i;
            best = c;
        }
    }

    for (int i = 0; i < b->numsides; i++) {
        contents_t c = TextureContents(sides[i].td.name);
        if (marked && !IsMarkedSide(&sides[i]) && c != CONTENTS_BOUNDINGBOX && c != CONTENTS_HINT && c != CONTENTS_ORIGIN)
            continue;
        if (c == CONTENTS_NULL || c == CONTENTS_SKY || c == best)
            continue;
        ItemFatal(assume_MIXED_FACE_CONTENTS, "Entity %i, Brush %i: mixed face contents\n    Texture %s and %s",
                  b->originalentitynum, b->originalbrushnum, sides[decider].td.name, sides[i].td.name);
    }

    const entity_t* ent = &g_entities[b->entitynum];
    bool worldlike = b->entitynum == 0 || strcmp(ValueForKey(ent, "classname"), "func_group") == 0;
    bool isgroup = b->entitynum != 0 && strcmp(ValueForKey(ent, "classname"), "func_group") == 0;

    if (best == CONTENTS_NULL) {
        best = CONTENTS_SOLID;
        if (worldlike)
            return best;
    } else if (worldlike) {
        if (best == CONTENTS_ORIGIN && isgroup)
            return best;
        if (best == CONTENTS_ORIGIN || best == CONTENTS_BOUNDINGBOX)
            ItemFatal(assume_BRUSH_NOT_ALLOWED_IN_WORLD,
                      "Entity %i, Brush %i: %s brushes not allowed in world\n(did you forget to tie this origin brush to a rotating entity?)",
                      b->originalentitynum, b->originalbrushnum, ContentsToString(best));
        return best;
    }

    switch (best) {
    case CONTENTS_TOEMPTY:
    case CONTENTS_BOUNDINGBOX:
    case CONTENTS_HINT:
    case CONTENTS_ORIGIN:
    case CONTENTS_LAVA:
    case CONTENTS_SLIME:
    case CONTENTS_WATER:
    case CONTENTS_SOLID:
        return best;
    default:
        ItemFatal(assume_BRUSH_NOT_ALLOWED_IN_ENTITY, "Entity %i, Brush %i: %s brushes not allowed in entity",
                  b->originalentitynum, b->originalbrushnum, ContentsToString(best));
        return best;
    }
}

// ---------------------------------------------------------------------------
// Brush creation
// ---------------------------------------------------------------------------
void FreeHullFaces(brush_t* b, int hull)
{
    bface_t* next;
    for (bface_t* f = b->hulls[hull].faces; f; f = next) {
        next = f->next;
        delete f->w;
        delete f;
    }
    b->hulls[hull].faces = nullptr;
}

bool MakeBrushPlanes(brush_t* b)
{
    vec3_t origin;
    GetVectorForKey(&g_entities[b->entitynum], "origin", origin);

    for (int i = 0; i < b->numsides; i++) {
        side_t* s = &g_brushsides[b->firstside + i];
        for (int j = 0; j < 3; j++)
            VectorSubtract(s->planepts[j], origin, s->planepts[j]);
        int planenum = PlaneFromPoints(s->planepts[0], s->planepts[1], s->planepts[2]);
        if (planenum == -1) {
            ItemFatal(assume_PLANE_WITH_NO_NORMAL, "Entity %i, Brush %i, Side %i: plane with no normal",
                      b->originalentitynum, b->originalbrushnum, i);
            continue;
        }
        for (bface_t* f = b->hulls[0].faces; f; f = f->next) {
            if (f->planenum == planenum || f->planenum == (planenum ^ 1)) {
                ItemFatal(assume_BRUSH_WITH_COPLANAR_FACES,
                          "Entity %i, Brush %i, Side %i: has a coplanar plane at (%.0f, %.0f, %.0f), texture %s",
                          b->originalentitynum, b->originalbrushnum, i, s->planepts[0][0] + origin[0],
                          s->planepts[0][1] + origin[1], s->planepts[0][2] + origin[2], s->td.name);
                break;
            }
        }
        // The projection first: it may end the run, and the face would be
        // lost if it were already made.
        const int texinfo = g_onlyents ? 0 : TexinfoForBrushTexture(&g_mapplanes[planenum], &s->td, origin);
        bface_t* f = new bface_t();
        f->next = b->hulls[0].faces;
        f->planenum = planenum;
        f->plane = &g_mapplanes[planenum];
        f->w = nullptr;
        f->contents = CONTENTS_EMPTY;
        f->backcontents = 0;
        f->used = false;
        f->texinfo = texinfo;
        f->bevel = b->bevel || s->bevel;
        b->hulls[0].faces = f;
    }
    return true;
}

// Which clip hulls a brush gets after its hull 0 is made (bit 1 << hull).
static unsigned ClipHullsToMake(const brush_t* b)
{
    if (b->contents == CONTENTS_TOEMPTY || b->contents == CONTENTS_HINT || g_noclip)
        return 0;
    if (b->cliphull == 0)
        return b->noclip ? 0 : (2u | 4u | 8u);
    return b->cliphull & (2u | 4u | 8u);
}

// Clip brushes only block movement: they are solid and have no hull 0.
static void FinishClipBrush(brush_t* b)
{
    if (b->cliphull == 0)
        return;
    if (b->contents == CONTENTS_TOEMPTY || b->contents == CONTENTS_HINT)
        return;
    if (!g_noclip)
        b->contents = CONTENTS_SOLID;
    FreeHullFaces(b, 0);
}

void CreateBrush(int brushnum)
{
    brush_t* b = &g_mapbrushes[brushnum];
    if (b->contents == CONTENTS_ORIGIN || b->contents == CONTENTS_BOUNDINGBOX)
        return;
    MakeBrushPlanes(b);
    MakeHullFaces(b, &b->hulls[0]);
    unsigned hulls = ClipHullsToMake(b);
    for (int h = 1; h < NUM_HULLS; h++) {
        if (!(hulls & (1u << h)))
            continue;
        ExpandBrush(b, h);
        MakeHullFaces(b, &b->hulls[h]);
    }
    FinishClipBrush(b);
}

// Staged creation of all brushes. The plane table is only ever extended on
// the main thread, in brush order; the pool does the geometry in between:
//   1. main: hull-0 planes and texture projections, hull shapes chosen;
//   2. pool: hull-0 windings, clip-hull planes recorded and looked up in
//      the table (which does not grow meanwhile);
//   3. main: recorded clip-hull planes missing from the table added;
//   4. pool: clip-hull faces and windings.
// Messages of the pool stages are printed in brush order after them.
namespace {

struct brushwork_t {
    item_messages_t messages;
    std::vector<pending_hullplane_t> pending;
    const hullshape_t* shapes[NUM_HULLS];
    unsigned hulls;
    bool skip;
};

std::vector<brushwork_t> s_work;

void ExpandWorker(int n)
{
    brush_t* b = &g_mapbrushes[n];
    brushwork_t& work = s_work[n];
    if (work.skip)
        return;
    ItemMessageScope scope(&work.messages);
    MakeHullFaces(b, &b->hulls[0]);
    SetPendingHullPlanes(&work.pending);
    for (int h = 1; h < NUM_HULLS; h++)
        if (work.hulls & (1u << h))
            ExpandBrushWithShape(b, h, work.shapes[h]);
    SetPendingHullPlanes(nullptr);
}

void HullFacesWorker(int n)
{
    brush_t* b = &g_mapbrushes[n];
    brushwork_t& work = s_work[n];
    if (work.skip)
        return;
    ItemMessageScope scope(&work.messages);
    AddPendingHullFaces(work.pending);
    work.pending.clear();
    work.pending.shrink_to_fit();
    for (int h = 1; h < NUM_HULLS; h++)
        if (work.hulls & (1u << h))
            MakeHullFaces(b, &b->hulls[h]);
}

}  // namespace

void CreateAllBrushes()
{
    s_work.assign((size_t)g_nummapbrushes, brushwork_t());
    for (int n = 0; n < g_nummapbrushes; n++) {
        brush_t* b = &g_mapbrushes[n];
        brushwork_t& work = s_work[n];
        work.skip = b->contents == CONTENTS_ORIGIN || b->contents == CONTENTS_BOUNDINGBOX;
        work.hulls = 0;
        if (work.skip)
            continue;
        MakeBrushPlanes(b);
        work.hulls = ClipHullsToMake(b);
        for (int h = 1; h < NUM_HULLS; h++)
            if (work.hulls & (1u << h))
                work.shapes[h] = FindHullShapeForBrush(b, h);
    }

    RunThreadsOnIndividual(g_nummapbrushes, g_estimate, ExpandWorker);
    std::vector<planequery_t> queries;
    for (int n = 0; n < g_nummapbrushes; n++)
        for (pending_hullplane_t& p : s_work[n].pending)
            if (p.planenum < 0)
                queries.push_back(planequery_t{p.normal, p.origin, &p.planenum});
    // Resolving prints nothing unless the plane table fills up, which the
    // pool leaves to the one-by-one order, so messages come out the same.
    if (FindIntPlanesOnPool(queries)) {
        for (int n = 0; n < g_nummapbrushes; n++)
            PrintItemMessages(s_work[n].messages);
    } else {
        for (int n = 0; n < g_nummapbrushes; n++) {
            PrintItemMessages(s_work[n].messages);
            ResolvePendingHullPlanes(s_work[n].pending);
        }
    }
    queries.clear();
    queries.shrink_to_fit();

    RunThreadsOnIndividual(g_nummapbrushes, g_estimate, HullFacesWorker);
    for (int n = 0; n < g_nummapbrushes; n++) {
        PrintItemMessages(s_work[n].messages);
        if (!s_work[n].skip)
            FinishClipBrush(&g_mapbrushes[n]);
    }
    s_work.clear();
    s_work.shrink_to_fit();
}

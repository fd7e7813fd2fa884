// Map source parser: entities with key/value pairs and brushes, in the
// classic side format and in the format with texture axes (mapversion 220),
// and every rule that depends on one entity alone.
#include <string_view>
#include <unordered_map>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "csg.h"
#include "bspfile.h"
#include "filelib.h"
#include "scriplib.h"

#ifndef KZ_VERSION_TEXT
// A build may define this first. It must stay a string literal, because ParseMapEntity joins it to
// the date by literal concatenation for the "compiler" key.
#define KZ_VERSION_TEXT "1.0"
#endif

// Stays 0 until a "mapversion" key is read, and ParseBrush takes any value below 220 as the
// classic side format.
int g_nMapFileVersion = 0;
// Counts entities as they stand in the source text, so it keeps rising when an entity is merged
// into the world or deleted and g_numentities falls back. Messages use it to name the entity the
// way the map's text orders it.
int g_numparsedentities = 0;
int g_numparsedbrushes = 0;

namespace {


// The copy comes from new[] and belongs to the brush record that holds it; ClearBrushRecord
// releases it with delete[].
char* CopyName(const char* s)
{
    size_t n = strlen(s) + 1;
    char* c = new char[n];
    memcpy(c, s, n);
    return c;
}

// Keys and values are released with free but the pair itself with delete, so code that builds a
// pair has to allocate the three parts to match. The next pointer is saved before its pair goes.
void FreeKeys(entity_t* ent)
{
    keyvalue_t* next;
    for (keyvalue_t* ep = ent->epairs; ep; ep = next) {
        next = ep->next;
        free(ep->key);
        free(ep->value);
        delete ep;
    }
    ent->epairs = nullptr;
}

// The owned names and faces have to go before the record is overwritten, since the assignment
// would lose the only pointers to them.
void ClearBrushRecord(brush_t* b)
{
    for (int h = 0; h < NUM_HULLS; h++) {
        delete[] b->hullshapes[h];
        b->hullshapes[h] = nullptr;
        FreeHullFaces(b, h);
    }
    *b = brush_t();
}

void ClearSides(int first, int count)
{
    for (int i = 0; i < count; i++)
        g_brushsides[first + i] = side_t();
}

// A token read without copying becomes g_token (for strtod and messages).
void CopyToken(const char* token, int length)
{
    // NextTokenOnLine may already have handed out g_token itself, and then there is nothing to
    // copy. Otherwise the length must leave room in g_token for the closing NUL.
    if (token != g_token) {
        memcpy(g_token, token, (size_t)length);
        g_token[length] = '\0';
    }
}

// The next token of the current line, left in the text.
void NextTokenOnLine(const char** token, int* length)
{
    // When no view is given, the caller gets g_token with its length instead, so both cases can be
    // handled alike.
    if (!GetTokenView(false, token, length)) {
        *token = g_token;
        *length = (int)strlen(g_token);
    }
}

bool TokenIs(const char* token, int length, char c)
{
    return length == 1 && token[0] == c;
}

// Numbers of a side: text that reads as infinity or not-a-number would
// poison every plane and projection made from it, so it stops the run.
// The tokenizer counts the lines already ended; the token is on the next.
double ReadSideNumber(const brush_t* b)
{
    const char* token;
    int length;
    NextTokenOnLine(&token, &length);
    double v;
    // Plain decimals are read straight from the text; anything else is copied out for strtod,
    // which needs a terminated string. strtod gives 0 for text that does not begin with a number,
    // and such a 0 passes the finite test.
    if (ParsePlainDecimal(token, length, &v))
        return v;
    CopyToken(token, length);
    v = strtod(g_token, nullptr);
    if (!std::isfinite(v))
        Error("Parsing Entity %i, Brush %i, Side %i : bad number '%s' on line %i", g_numparsedentities,
              g_numparsedbrushes, b->numsides, g_token, ScriptLine() + 1);
    return v;
}

void ReadPoint(const brush_t* b, vec_t* point, bool first)
{
    // The side loop has already fetched the first '(' into g_token while looking for the closing
    // brace, so the first point starts from there and the other two fetch their own.
    const char* token = g_token;
    int length = (int)strlen(g_token);
    if (!first)
        NextTokenOnLine(&token, &length);
    if (!TokenIs(token, length, '(')) {
        CopyToken(token, length);
        Error("Parsing Entity %i, Brush %i, Side %i : Expecting '(' got '%s'", g_numparsedentities,
              g_numparsedbrushes, b->numsides, g_token);
    }
    for (int i = 0; i < 3; i++)
        point[i] = ReadSideNumber(b);
    NextTokenOnLine(&token, &length);
    if (!TokenIs(token, length, ')')) {
        CopyToken(token, length);
        Error("Parsing\tEntity %i, Brush %i, Side %i : Expecting ')' got '%s'", g_numparsedentities,
              g_numparsedbrushes, b->numsides, g_token);
    }
}

// The next token on the line must be the one character c.
bool NextTokenIs(char c)
{
    const char* token;
    int length;
    NextTokenOnLine(&token, &length);
    if (TokenIs(token, length, c))
        return true;
    CopyToken(token, length);
    return false;
}

// Texture vectors of the editor's "TX1"/"TX2" comment from the side's points.
void TextureVectorsFromPoints(side_t* side, char command)
{
    const vec_t* p0 = side->planepts[0];
    const vec_t* p1 = side->planepts[1];
    const vec_t* p2 = side->planepts[2];
    float a[3], b[3];
    for (int i = 0; i < 3; i++) {
        // The two commands differ only in which edge serves as a and which as b. Dividing by 128
        // makes each the step for one texture unit, so a whole edge spans 128 units.
        if (command == '1') {
            a[i] = (float)((p2[i] - p0[i]) / 128.0);
            b[i] = (float)((p1[i] - p0[i]) / 128.0);
        } else {
            a[i] = (float)((p1[i] - p0[i]) / 128.0);
            b[i] = (float)((p2[i] - p0[i]) / 128.0);
        }
    }
    // These dot products form the 2x2 system for vectors in the plane of a and b, with v[0] giving
    // 1 along a and 0 along b, and v[1] giving 0 along a and -1 along b. For TX1 points (64,0,0),
    // (64,128,0), (192,0,0), a is (1,0,0), b is (0,1,0) and det is 1, so v[0] is (1,0,0) and v[1]
    // is (0,-1,0).
    float aa = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
    float ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    float bb = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
    float det = aa * bb - ab * ab;
    float (*v)[4] = side->td.vects.st.vects;
    // Points on one line, or two equal points, give a determinant near 0, and the division below
    // would blow up. The side then gets all-zero vectors and the run goes on.
    if (det > -0.000001f && det < 0.000001f) {
        Warning("Degenerate QuArK-style brush texture : Entity %i, Brush %i @ (%f,%f,%f) (%f,%f,%f)\t(%f,%f,%f)",
                g_numparsedentities, g_numparsedbrushes, p0[0], p0[1], p0[2], p1[0], p1[1], p1[2], p2[0], p2[1],
                p2[2]);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 4; j++)
                v[i][j] = 0;
        return;
    }
    for (int i = 0; i < 3; i++) {
        v[0][i] = (bb * a[i] - ab * b[i]) / det;
        v[1][i] = -(aa * b[i] - ab * a[i]) / det;
    }
    // The offsets put texture coordinate 0,0 at the first point. With p0 at (64,0,0) and v[0] of
    // (1,0,0) the offset is -64, so a third point at x 192 lands on 128.
    v[0][3] = (float)-(v[0][0] * p0[0] + v[0][1] * p0[1] + v[0][2] * p0[2]);
    v[1][3] = (float)-(v[1][0] * p0[0] + v[1][1] * p0[1] + v[1][2] * p0[2]);
}

bool EntityIsInvisible(const entity_t* ent)
{
    const char* classname = ValueForKey(ent, "classname");
    const char* targetname = ValueForKey(ent, "targetname");
    if (IsInvisibleItem(classname) || IsInvisibleItem(targetname))
        return true;
    // Only an empty value or exactly "0" leaves the entity visible; any other text, "00" included,
    // hides it.
    const char* v = ValueForKey(ent, "vorq_invisible");
    return *v && strcmp(v, "0") != 0;
}

void SetSideName(side_t* s, const char* name)
{
    safe_strncpy(s->td.name, name, sizeof(s->td.name));
}

// Works only while b is the newest brush and its sides are the last in g_brushsides, because the
// counters are simply wound back. ParseBrush therefore calls it before any CopyCurrentBrush.
void RemoveLastBrush(entity_t* ent, brush_t* b)
{
    ClearSides(b->firstside, b->numsides);
    g_numbrushsides -= b->numsides;
    ClearBrushRecord(b);
    g_nummapbrushes--;
    ent->numbrushes--;
}

// Makes an ORIGIN or BOUNDINGBOX brush as a solid brush, only for its
// bounds; then it goes back to its marker contents without faces.
void MakeMarkerBrush(brush_t* b, contents_t marker)
{
    b->contents = CONTENTS_SOLID;
    CreateBrush((int)(b - g_mapbrushes));
    b->contents = marker;
    // The callers read hulls[0].bounds after this returns, so only the faces are released.
    for (int h = 0; h < NUM_HULLS; h++)
        FreeHullFaces(b, h);
}

void ParseBrush(entity_t* ent)
{
    int entnum = (int)(ent - g_entities);
    bool invisible = EntityIsInvisible(ent);

    kzassume(g_nummapbrushes < MAX_MAP_BRUSHES, assume_MAX_MAP_BRUSHES);
    int brushindex = g_nummapbrushes;
    brush_t* b = BrushRecord(brushindex);
    *b = brush_t();
    b->firstside = g_numbrushsides;
    b->numsides = 0;
    // The two original numbers give the position in the source text for messages, while entitynum
    // and brushnum are indexes into the tables, and MergeIntoWorld rewrites those. If entity 1 is
    // a merged func_group, the next one is parsed entity 2 but sits at index 1.
    b->originalentitynum = g_numparsedentities;
    b->originalbrushnum = g_numparsedbrushes;
    b->entitynum = entnum;
    b->brushnum = ent->numbrushes;
    b->noclip = IntForKey(ent, "vorq_noclip") != 0 ? 1 : 0;
    b->cliphull = 0;
    b->bevel = false;
    b->detaillevel = IntForKey(ent, "vorq_detaillevel");
    b->chopdown = IntForKey(ent, "vorq_chopdown");
    b->chopup = IntForKey(ent, "vorq_chopup");
    b->clipnodedetaillevel = IntForKey(ent, "vorq_clipnodedetaillevel");
    b->coplanarpriority = IntForKey(ent, "vorq_coplanarpriority");
    bool bad = false;
    int* levels[4] = {&b->detaillevel, &b->chopdown, &b->chopup, &b->clipnodedetaillevel};
    // Negative levels are raised to 0 with one warning for the brush, however many are wrong. The
    // coplanar priority is not in the list, so a negative one is kept.
    for (int* level : levels) {
        if (*level < 0) {
            *level = 0;
            bad = true;
        }
    }
    if (bad)
        Warning("Entity %i, Brush %i: incorrect settings for detail brush.", b->originalentitynum,
                b->originalbrushnum);
    static const char* const kHullShapeKeys[NUM_HULLS] = {"vorq_hull0", "vorq_hull1", "vorq_hull2", "vorq_hull3"};
    for (int h = 0; h < NUM_HULLS; h++) {
        const char* name = ValueForKey(ent, kHullShapeKeys[h]);
        b->hullshapes[h] = *name ? CopyName(name) : nullptr;
    }
    for (int h = 0; h < NUM_HULLS; h++) {
        b->hulls[h].bounds.reset();
        b->hulls[h].faces = nullptr;
    }
    // The brush counts as part of the entity before its sides are read, so from here on it is the
    // newest brush, which RemoveLastBrush and CopyCurrentBrush rely on.
    g_nummapbrushes++;
    ent->numbrushes++;

    // sides
    bool more = GetToken(true);
    while (more && strcmp(g_token, "}") != 0) {
        // Cleared for each side, so that a side without a TX comment does not inherit the command
        // of the side before it.
        g_TXcommand = 0;
        kzassume(g_numbrushsides < MAX_MAP_SIDES, assume_MAX_MAP_SIDES);
        side_t* side = &g_brushsides[g_numbrushsides];
        *side = side_t();
        g_numbrushsides++;
        b->numsides++;
        side->bevel = false;

        for (int j = 0; j < 3; j++)
            ReadPoint(b, side->planepts[j], j == 0);

        const char* token;
        int length;
        NextTokenOnLine(&token, &length);
        // The name is copied out because the token may be a view of the map text, which is not
        // terminated at the name's end, and strupr writes in place.
        char texname[MAXTOKEN];
        memcpy(texname, token, (size_t)length);
        texname[length] = '\0';
        strupr(texname);
        ApplyTextureNameRules(b, side, texname);

        uvaxes_t& vv = side->td.vects.uv;
        // The format is chosen per side from the version read so far, so "mapversion" has to come
        // before the first brush. The newer form is "[ ux uy uz shift ] [ vx vy vz shift ]
        // rotation scale scale".
        if (g_nMapFileVersion >= 220) {
            kzassume(NextTokenIs('['), assume_MISSING_BRACKET_IN_TEXTUREDEF);
            for (int i = 0; i < 3; i++)
                vv.UAxis[i] = ReadSideNumber(b);
            vv.shift[0] = ReadSideNumber(b);
            if (!NextTokenIs(']'))
                Error("missing ']' in texturedef (U)");
            if (!NextTokenIs('['))
                Error("missing '[' in texturedef (V)");
            for (int i = 0; i < 3; i++)
                vv.VAxis[i] = ReadSideNumber(b);
            vv.shift[1] = ReadSideNumber(b);
            if (!NextTokenIs(']'))
                Error("missing ']' in texturedef (V)");
            ReadSideNumber(b);  // rotation: the axes already hold it
            vv.rotate = 0;
        } else {
            // In the classic form the five numbers are two shifts, a rotation and two scales: "16
            // 0 90 1 1" gives shifts 16 and 0, a rotation of 90 and both scales 1.
            vv.shift[0] = ReadSideNumber(b);
            vv.shift[1] = ReadSideNumber(b);
            vv.rotate = ReadSideNumber(b);
        }
        vv.scale[0] = ReadSideNumber(b);
        vv.scale[1] = ReadSideNumber(b);

        // The next token is fetched before the command is looked at, so that a TX comment at the
        // end of this side's line has been passed by then. The token itself is the '(' of the next
        // side or the closing brace.
        more = GetToken(true);
        if (g_TXcommand == '1' || g_TXcommand == '2')
            TextureVectorsFromPoints(side, g_TXcommand);
        side->td.txcommand = g_TXcommand;
    }
    if (!more)
        return;  // the entity loop reports the missing brace

    // A value without a single hull bit would clip in no hull, so it is widened to all of them; a
    // value that names some hulls is left alone.
    if (b->cliphull != 0 && !(b->cliphull & CLIPHULL_HULLS))
        b->cliphull |= CLIPHULL_HULLS;
    // The contents have to be settled before the renames below, which erase the marker names from
    // the sides.
    b->contents = CheckBrushContents(b);

    side_t* sides = &g_brushsides[b->firstside];
    if (invisible) {
        // Sides of an invisible entity become NULL unless their name begins with one of these. The
        // match is by prefix, so "SKYBOX" is kept by "SKY" while "BRICK" turns into NULL.
        static const char* const kept[] = {"BEVEL", "ORIGIN", "HINT", "SKIP", "SOLIDHINT",
                                           "SPLITFACE", "BOUNDINGBOX", "CONTENT", "SKY"};
        for (int i = 0; i < b->numsides; i++) {
            bool keep = false;
            for (const char* k : kept)
                if (HasPrefixNoCase(sides[i].td.name, k))
                    keep = true;
            if (!keep)
                SetSideName(&sides[i], "NULL");
        }
    }
    for (int i = 0; i < b->numsides; i++) {
        if (HasPrefixNoCase(sides[i].td.name, "SPLITFACE"))
            SetSideName(&sides[i], "SKIP");
        else if (HasPrefixNoCase(sides[i].td.name, "CONTENT"))
            SetSideName(&sides[i], "NULL");
        else if (g_nullifytrigger && HasPrefixNoCase(sides[i].td.name, "AAATRIGGER"))
            SetSideName(&sides[i], "NULL");
    }

    if (b->contents == CONTENTS_ORIGIN) {
        // An origin value that is already there, from the map text or from an earlier ORIGIN
        // brush, stops the run, so a centre is never overwritten by a second one.
        if (*ValueForKey(ent, "origin"))
            Error("Entity %i, Brush %i: Only one ORIGIN brush allowed.", b->originalentitynum, b->originalbrushnum);
        MakeMarkerBrush(b, CONTENTS_ORIGIN);
        if (entnum != 0) {
            const BoundingBox& bb = b->hulls[0].bounds;
            char value[128];
            // The key gets the centre of the bounds, and the casts cut toward zero: bounds from 0
            // to 33 have their middle at 16.5 and give 16, bounds from -33 to 0 give -16.
            snprintf(value, sizeof(value), "%i %i %i", (int)((bb.mins[0] + bb.maxs[0]) * 0.5),
                     (int)((bb.mins[1] + bb.maxs[1]) * 0.5), (int)((bb.mins[2] + bb.maxs[2]) * 0.5));
            SetKeyValue(ent, "origin", value);
        }
    }

    // This comes after the ORIGIN step on purpose: an entity that borrows a model still needs the
    // origin from its own brush, though it keeps none of its brushes.
    if (*ValueForKey(ent, "vorq_usemodel")) {
        RemoveLastBrush(ent, b);
        return;
    }

    // the brushes of a shape stay as they are for the hull shape (and keep
    // the brush number of the shape's first brush)
    if (strcmp(ValueForKey(ent, "classname"), "info_hullshape") == 0)
        return;

    if (b->contents == CONTENTS_BOUNDINGBOX) {
        if (*ValueForKey(ent, "vorq_minsmaxs"))
            Error("Entity %i, Brush %i: Only one BoundingBox brush allowed.", b->originalentitynum,
                  b->originalbrushnum);
        // The origin is emptied while the marker brush is made and put back afterwards, so the
        // bounds are built without it. The value is held in a string of its own because
        // SetKeyValue replaces the pair's text.
        std::string origin = ValueForKey(ent, "origin");
        if (!origin.empty())
            SetKeyValue(ent, "origin", "");
        MakeMarkerBrush(b, CONTENTS_BOUNDINGBOX);
        if (entnum != 0) {
            const BoundingBox& bb = b->hulls[0].bounds;
            char value[256];
            // Mins come first, then maxs, each rounded to a whole number, as in "-16 -16 -36 16 16
            // 36".
            snprintf(value, sizeof(value), "%.0f %.0f %.0f %.0f %.0f %.0f", bb.mins[0], bb.mins[1], bb.mins[2],
                     bb.maxs[0], bb.maxs[1], bb.maxs[2]);
            SetKeyValue(ent, "vorq_minsmaxs", value);
        }
        if (!origin.empty())
            SetKeyValue(ent, "origin", origin.c_str());
    }

    bool skipclip = false;
    if (g_skyclip && b->contents == CONTENTS_SKY) {
        // The sky brush itself stays as it is, and the clipping comes from a second brush with
        // solid contents, NULL sides and every cliphull bit set. With noclip set no such copy is
        // made.
        if (!b->noclip) {
            brush_t* copy = CopyCurrentBrush(ent, b);
            copy->contents = CONTENTS_SOLID;
            copy->cliphull = ~0u;
            for (int i = 0; i < copy->numsides; i++)
                SetSideName(&g_brushsides[copy->firstside + i], "NULL");
        } else {
            skipclip = true;
        }
    }

    if (!skipclip && b->cliphull != 0 && b->contents == CONTENTS_TOEMPTY) {
        if (b->numsides == 0) {
            b->contents = CONTENTS_SOLID;
        } else {
            bool visible = false;
            // NULL sides become SKIP first, so what is left besides SKIP is a side with something
            // to show.
            for (int i = 0; i < b->numsides; i++) {
                side_t* s = &g_brushsides[b->firstside + i];
                if (HasPrefixNoCase(s->td.name, "NULL"))
                    SetSideName(s, "SKIP");
                if (!HasPrefixNoCase(s->td.name, "SKIP"))
                    visible = true;
            }
            // One brush cannot both show faces and clip, so a brush with a visible side is split.
            // The copy has to be taken before the renames below: five NULL sides and one BRICK
            // give a copy with five SKIP sides and the BRICK and no clipping, while the original
            // becomes solid with six NULL sides.
            if (visible) {
                brush_t* copy = CopyCurrentBrush(ent, b);
                copy->cliphull = 0;
            }
            b->contents = CONTENTS_SOLID;
            for (int i = 0; i < b->numsides; i++)
                SetSideName(&g_brushsides[b->firstside + i], "NULL");
        }
    }

    // Counts once per brush in the source text, even when copies were added above, so message
    // numbers keep matching the map.
    g_numparsedbrushes++;
}

// vorq_transform and the world scale of -scale / "csg_scale".
void TransformEntity(entity_t* ent)
{
    bool worldscale = g_scalesize > 0;
    double g = g_scalesize;
    bool havescale = false, havetrans = false;
    double s = 1;
    vec3_t t = {0, 0, 0};
    const char* tv = ValueForKey(ent, "vorq_transform");
    if (*tv) {
        double v[4];
        // The number of values decides the meaning: "2" scales by 2, "0 0 64" moves up by 64, and
        // "2 0 0 64" does both. Two values, or one that is not finite, only bring a warning.
        int count = sscanf(tv, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]);
        bool finite = true;
        for (int i = 0; i < count && i < 4; i++)
            if (!std::isfinite(v[i]))
                finite = false;
        if (!finite)
            count = 0;
        if (count == 1) {
            havescale = true;
            s = v[0];
        } else if (count == 3) {
            havetrans = true;
            VectorCopy(v, t);
        } else if (count == 4) {
            havescale = havetrans = true;
            s = v[0];
            VectorCopy(v + 1, t);
        } else {
            Warning("bad value '%s' for key 'vorq_transform'", tv);
        }
        // The key goes only after the warning has used tv, which may point into the pair.
        DeleteKey(ent, "vorq_transform");
    }
    if (!havescale && !havetrans && !worldscale)
        return;
    // The shift corrections below need the explicit U and V axes, which only sides of version 220
    // carry. Whether the map has TX commands is judged from its very first side.
    if (g_nMapFileVersion < 220 || (g_numbrushsides > 0 && g_brushsides[0].td.txcommand)) {
        Warning("kzcsg scaling hack is not supported in Plotwright 2.1- or QuArK mode");
        return;
    }
    vec3_t o;
    GetVectorForKey(ent, "origin", o);

    // The order is fixed: scale about the entity's origin, then move, then scale the world about
    // 0. With origin 100, scale 2, move 8 and world scale 0.5, the coordinate 110 becomes 120,
    // then 128, then 64. The texture steps below follow the same order.
    auto transformPoint = [&](vec_t* p) {
        if (havescale)
            for (int i = 0; i < 3; i++)
                p[i] = (p[i] - o[i]) * s + o[i];
        if (havetrans)
            for (int i = 0; i < 3; i++)
                p[i] += t[i];
        if (worldscale)
            for (int i = 0; i < 3; i++)
                p[i] *= g;
    };

    for (int bi = 0; bi < ent->numbrushes; bi++) {
        const brush_t* b = &g_mapbrushes[ent->firstbrush + bi];
        for (int si = 0; si < b->numsides; si++) {
            side_t* side = &g_brushsides[b->firstside + si];
            for (int j = 0; j < 3; j++)
                transformPoint(side->planepts[j]);
            uvaxes_t& vv = side->td.vects.uv;
            // A scale of 0 is taken as 1 before anything divides by it.
            for (int k = 0; k < 2; k++)
                if (vv.scale[k] == 0)
                    vv.scale[k] = 1;
            auto checkScale = [&](double scale) {
                if (std::fabs(scale) <= 0.00001)
                    Error("Entity %i, Brush %i: invalid texture scale.\n", b->originalentitynum, b->originalbrushnum);
            };
            if (havescale) {
                const vec_t* axes[2] = {vv.UAxis, vv.VAxis};
                for (int k = 0; k < 2; k++) {
                    double d = DotProduct(axes[k], o);
                    double oldscale = vv.scale[k];
                    double newscale = oldscale * s;
                    checkScale(oldscale);
                    checkScale(newscale);
                    // Keeps the texture fixed to the surface, where a texture coordinate is axis
                    // times point over scale, plus shift. With d 64, an old scale of 1 and s 2,
                    // the shift grows by 64 - 32 = 32, so the origin point still reads 64: 64 / 2
                    // + 32.
                    vv.shift[k] = vv.shift[k] + d / oldscale - d / newscale;
                    vv.scale[k] = newscale;
                }
            }
            if (havetrans) {
                checkScale(vv.scale[0]);
                checkScale(vv.scale[1]);
                // Takes back what the move adds to the texture coordinate: moving 16 along U at
                // scale 2 would add 8, so the shift drops by 8.
                vv.shift[0] -= DotProduct(vv.UAxis, t) / vv.scale[0];
                vv.shift[1] -= DotProduct(vv.VAxis, t) / vv.scale[1];
            }
            // Points and texture scale grow by the same factor about 0, so their quotient is
            // unchanged and the shifts need no correction.
            if (worldscale) {
                vv.scale[0] *= g;
                vv.scale[1] *= g;
            }
        }
    }

    if (worldscale) {
        if (*ValueForKey(ent, "origin")) {
            char value[128];
            // The origin is a text key and has to be scaled apart from the sides. lround rounds
            // halves away from zero, so 33 scaled by 0.5 gives 17.
            snprintf(value, sizeof(value), "%d %d %d", (int)std::lround(o[0] * g), (int)std::lround(o[1] * g),
                     (int)std::lround(o[2] * g));
            SetKeyValue(ent, "origin", value);
        }
        const char* mm = ValueForKey(ent, "vorq_minsmaxs");
        if (*mm) {
            double v[6];
            // The bounds are rewritten only if all six numbers can be read; otherwise the text
            // stays as it was.
            if (sscanf(mm, "%lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
                transformPoint(v);
                transformPoint(v + 3);
                char value[256];
                snprintf(value, sizeof(value), "%.0f %.0f %.0f %.0f %.0f %.0f", v[0], v[1], v[2], v[3], v[4], v[5]);
                SetKeyValue(ent, "vorq_minsmaxs", value);
            }
        }
    }
}

// Moves the brushes of a func_group / func_detail into the world.
void MergeIntoWorld(entity_t* ent)
{
    entity_t* world = &g_entities[0];
    int entnum = (int)(ent - g_entities);
    int n = ent->numbrushes;
    int worldend = world->firstbrush + world->numbrushes;
    if (n > 0) {
        // Brushes of one entity must lie in one run, so the group's block is rotated to just
        // behind the world's. With world brushes 0 to 9, entity 1 at 10 to 14 and the group at 15
        // to 17, the group lands on 10 to 12 and entity 1 on 13 to 17. The sides do not move, as
        // each brush keeps its firstside.
        std::rotate(&g_mapbrushes[worldend], &g_mapbrushes[ent->firstbrush], &g_mapbrushes[ent->firstbrush + n]);
        for (int i = 0; i < n; i++) {
            brush_t* b = &g_mapbrushes[worldend + i];
            b->entitynum = 0;
            b->brushnum = world->numbrushes + i;
        }
        world->numbrushes += n;
        // The entities between the world and the group had their brushes pushed back by n, so
        // their first index follows, from 10 to 13 in that case.
        for (int e = 1; e < entnum; e++)
            g_entities[e].firstbrush += n;
    }
    // The pairs are freed before the reset, which would lose the list. Dropping the entity by
    // count alone works because it is the last one read.
    FreeKeys(ent);
    *ent = entity_t();
    g_numentities--;
}

}  // namespace

int CountEngineEntities()
{
    int count = 0;
    for (int i = 0; i < g_numentities; i++) {
        const entity_t* ent = &g_entities[i];
        // Plain lights are left out: the class name begins with "light", there is no targetname
        // and the style is 0. A light with a name or a style still counts.
        if (HasPrefixNoCase(ValueForKey(ent, "classname"), "light") && !*ValueForKey(ent, "targetname") &&
            IntForKey(ent, "style") == 0)
            continue;
        count++;
    }
    return count;
}

// Appends a copy of the brush and its sides to the entity, which must own the newest brush, since
// an entity's brushes have to stay in one run.
brush_t* CopyCurrentBrush(entity_t* entity, const brush_t* brush)
{
    if (entity->firstbrush + entity->numbrushes != g_nummapbrushes)
        Error("CopyCurrentBrush: internal error.");
    kzassume(g_nummapbrushes < MAX_MAP_BRUSHES, assume_MAX_MAP_BRUSHES);
    // Written as a subtraction so that the test cannot overflow, as a sum of the two counts might.
    kzassume(brush->numsides <= MAX_MAP_SIDES - g_numbrushsides, assume_MAX_MAP_SIDES);
    brush_t* copy = BrushRecord(g_nummapbrushes);
    *copy = *brush;
    copy->firstside = g_numbrushsides;
    for (int i = 0; i < brush->numsides; i++)
        g_brushsides[copy->firstside + i] = g_brushsides[brush->firstside + i];
    g_numbrushsides += brush->numsides;
    copy->entitynum = (int)(entity - g_entities);
    copy->brushnum = entity->numbrushes;
    for (int h = 0; h < NUM_HULLS; h++) {
        // The plain assignment above also copied the pointers. The names are duplicated and the
        // faces cleared, because two records owning the same memory would free it twice.
        copy->hullshapes[h] = brush->hullshapes[h] ? CopyName(brush->hullshapes[h]) : nullptr;
        copy->hulls[h].faces = nullptr;
        copy->hulls[h].bounds.reset();
    }
    g_nummapbrushes++;
    entity->numbrushes++;
    return copy;
}

// Undoes the newest entity by winding the counters back, which is possible only while its brushes
// and sides are the last in their tables; the checks stop the run otherwise.
void DeleteCurrentEntity(entity_t* entity)
{
    if (entity != &g_entities[g_numentities - 1])
        Error("DeleteCurrentEntity: internal error.");
    if (entity->firstbrush + entity->numbrushes != g_nummapbrushes) {
        const brush_t* b = &g_mapbrushes[entity->firstbrush];
        Error("DeleteCurrentEntity: internal error. (Entity %i, Brush %i)", b->originalentitynum,
              b->originalbrushnum);
    }
    if (entity->numbrushes > 0) {
        const brush_t* first = &g_mapbrushes[entity->firstbrush];
        const brush_t* last = &g_mapbrushes[entity->firstbrush + entity->numbrushes - 1];
        if (last->firstside + last->numsides != g_numbrushsides)
            Error("DeleteCurrentEntity: internal error.");
        // Taken from the brush record before the records are cleared below.
        int firstside = first->firstside;
        ClearSides(firstside, g_numbrushsides - firstside);
        g_numbrushsides = firstside;
    }
    for (int i = 0; i < entity->numbrushes; i++)
        ClearBrushRecord(&g_mapbrushes[entity->firstbrush + i]);
    g_nummapbrushes -= entity->numbrushes;
    FreeKeys(entity);
    *entity = entity_t();
    g_numentities--;
}

// The pairs of the entity being read, by key: a key given again replaces
// the value of its pair in place and a new key goes to the front of the
// list (as SetKeyValue does), without a search of the list per pair.
typedef std::unordered_map<std::string_view, keyvalue_t*> PairIndex;

// Stores a parsed pair as SetKeyValue would. An empty value deletes the
// key: its pair is emptied here and dropped once the entity is read.
static void StorePair(entity_t* ent, PairIndex& keys, keyvalue_t* ep)
{
    auto found = keys.find(ep->key);
    if (found != keys.end()) {
        keyvalue_t* pair = found->second;
        // The index entry goes now, but the emptied pair stays in the list. If the same key comes
        // again it gets a new pair at the front: "a" "1", then "a" "", then "a" "2" leaves the 2
        // in front and the empty pair to be dropped.
        if (!*ep->value)
            keys.erase(found);
        free(pair->value);
        // The older pair takes over the new value and keeps its own key text, which the index
        // still refers to; the rest of ep is freed.
        pair->value = ep->value;
        free(ep->key);
        delete ep;
        return;
    }
    if (!*ep->value) {
        free(ep->key);
        free(ep->value);
        delete ep;
        return;
    }
    ep->next = ent->epairs;
    ent->epairs = ep;
    // The index holds only a view of the key, so the pair's key text must outlive the entry.
    keys.emplace(ep->key, ep);
}

// Walks by the address of the link, so removing the first pair needs no special case. After a
// removal the link stays where it is, because it now leads to a pair not yet tested.
static void DropEmptyPairs(entity_t* ent)
{
    for (keyvalue_t** link = &ent->epairs; *link;) {
        keyvalue_t* ep = *link;
        if (*ep->value) {
            link = &ep->next;
            continue;
        }
        *link = ep->next;
        free(ep->key);
        free(ep->value);
        delete ep;
    }
}

// Bytes of entity text that the entities read so far will certainly write
// (the terminating NUL included): the pairs of keys that nothing after the
// parser sets, changes or removes. Once they alone do not fit the entity
// lump, the text is refused at once, as its writer would refuse it.
static size_t s_writtentext = 1;

// A key listed here only makes the count lower, so the limit shows up later. A key that is changed
// later but not listed could get a map refused that would have fitted.
static bool KeyRewrittenLater(const char* key)
{
    static const char* const rewritten[] = {"_fake", "_tex", "angles", "classname", "compiler", "convertfrom",
                                            "convertto", "model", "model_center", "origin", "pitch", "style",
                                            "targetname", "vorq_minsmaxs", "vorq_transform", "wad"};
    for (const char* k : rewritten)
        if (!strcmp(key, k))
            return true;
    return false;
}

static void CountWrittenText(const entity_t* ent)
{
    size_t text = 0;
    // A pair "a" "12" counts 1 + 2 + 6 = 9 bytes, and an entity with only that pair 13. An entity
    // whose pairs are all rewritten later adds nothing.
    for (const keyvalue_t* ep = ent->epairs; ep; ep = ep->next)
        if (!KeyRewrittenLater(ep->key))
            text += strlen(ep->key) + strlen(ep->value) + 6;  // "\"k\" \"v\"\n"
    if (text)
        s_writtentext += text + 4;  // "{\n" and "}\n"
    if (s_writtentext > MAX_MAP_ENTSTRING)
        Error("Entity text too long");
}

// Reads one entity and returns false only when the text ends before another begins; an end inside
// an entity stops the run. Pairs are complete before the entity is transformed, and only then is
// it merged, turned into a hull shape or kept.
bool ParseMapEntity()
{
    g_numparsedbrushes = 0;
    if (!GetToken(true))
        return false;
    if (strcmp(g_token, "{"))
        Error("Parsing Entity %i, expected '{' got '%s'", g_numparsedentities, g_token);
    kzassume(g_numentities < MAX_MAP_ENTITIES, assume_MAX_MAP_ENTITIES);
    entity_t* ent = &g_entities[g_numentities];
    *ent = entity_t();
    PairIndex keys;
    ent->firstbrush = g_nummapbrushes;
    ent->numbrushes = 0;
    g_numentities++;

    for (;;) {
        if (!GetToken(true))
            Error("ParseEntity: EOF without closing brace");
        if (!strcmp(g_token, "}"))
            break;
        if (!strcmp(g_token, "{")) {
            ParseBrush(ent);
            continue;
        }
        // ParseBrush looks up its settings as each brush is read, so a key that comes later has no
        // effect on the brushes before it.
        if (ent->numbrushes > 0)
            Warning("Error: ParseEntity: Keyvalue comes after brushes.");
        keyvalue_t* ep = ParseEpair();
        if (!strcmp(ep->key, "mapversion"))
            g_nMapFileVersion = atoi(ep->value);
        StorePair(ent, keys, ep);
    }
    DropEmptyPairs(ent);

    int entnum = (int)(ent - g_entities);
    const char* classname = ValueForKey(ent, "classname");
    if (*ValueForKey(ent, "vorq_usemodel")) {
        if (!*ValueForKey(ent, "origin"))
            Warning("Entity %i: 'vorq_usemodel' requires the entity to have an origin brush.", g_numparsedentities);
        ent->numbrushes = 0;
    }
    if (strcmp(classname, "info_hullshape") != 0)
        TransformEntity(ent);
    CheckFatal();

    if (entnum == 0)
        SetKeyValue(ent, "compiler", KZ_VERSION_TEXT " (" __DATE__ ")");
    // Looked up again after the calls above, since changing pairs may free the text an older
    // pointer leads to.
    classname = ValueForKey(ent, "classname");
    if (!strcmp(classname, "info_compile_parameters"))
        GetParamsFromEnt(ent);
    // Read only now, because an ORIGIN brush or the world scale may have set the key since the
    // entity began.
    GetVectorForKey(ent, "origin", ent->origin);

    classname = ValueForKey(ent, "classname");
    // The world is excluded because it cannot be merged into itself.
    if (entnum != 0 && (!strcmp(classname, "func_group") || !strcmp(classname, "func_detail"))) {
        MergeIntoWorld(ent);
    } else if (!strcmp(classname, "info_hullshape")) {
        // The shape is built while the entity's brushes still exist; only then is the entity
        // deleted.
        CreateHullShape(entnum, IntForKey(ent, "disabled") != 0, ValueForKey(ent, "targetname"),
                        IntForKey(ent, "defaulthulls"));
        DeleteCurrentEntity(ent);
    } else {
        CountWrittenText(ent);
        bool outside = false;
        for (int i = 0; i < 3; i++)
            if (std::fabs(ent->origin[i]) > ENTITY_ORIGIN_LIMIT)
                outside = true;
        if (outside && strncmp(classname, "light", 5) != 0)
            Warning("Entity %i (classname \"%s\"): origin outside +/-%.0f: (%.0f,%.0f,%.0f)", g_numparsedentities,
                    classname, (double)BOGUS_WORLD_LIMIT, ent->origin[0], ent->origin[1], ent->origin[2]);
    }
    return true;
}

static void ParseAllEntities(const char* name)
{
    s_writtentext = 1;
    g_numentities = 0;
    g_numparsedentities = 0;
    // The number advances only after an entity is finished, so messages during its parse carry its
    // own number, starting at 0.
    while (ParseMapEntity())
        g_numparsedentities++;

    // Every later stage works on the world entity.
    if (g_numentities == 0)
        Error("%s: the map holds no entities", name);

    // Counted once all entities are in, as the limit here concerns this smaller count and not the
    // table, which ParseMapEntity checks for each entity.
    int engine = CountEngineEntities();
    kzassume(engine < MAX_MAP_ENTITIES, assume_MAX_ENGINE_ENTITIES);
    CheckFatal();

    Verbose("Load map:%s\n", name);
    Verbose("%5i brushes\n", g_nummapbrushes);
    Verbose("%5i map entities \n", g_numentities - engine);
    Verbose("%5i engine entities\n", engine);
}

void LoadMapFile(const char* filename)
{
    LoadScriptFile(filename);
    ParseAllEntities(filename);
}

void LoadMapFromMemory(char* buffer, int size)
{
    ParseFromMemory(buffer, size);
    ParseAllEntities("memory buffer");
}

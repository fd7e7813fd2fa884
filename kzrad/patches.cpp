// Patches: the pieces of the lit faces between which light bounces. Every
// face gets its settings (entity, light_surface, emitted light,
// reflectivity, bounce share, chop size) and is cut into pieces on the main
// thread; then every patch is placed in the open world on the pool, each
// item writing only its own patch; then the patches are sorted and linked
// per face.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "entities.h"
#include "filelib.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"
#include "winding.h"

// Data moves through three stages: MakePatches fills the static vector s_patches, PlacePatches
// settles origins, and SortAndLinkPatches orders the records by face. The order matters, because
// s_tiny holds indices into the unsorted vector and g_patches must be set again whenever the
// vector may have moved. Windings are raw pointers owned by the records and are deleted by hand in
// FreePatches, so copying or sorting a record merely passes the pointer along. Running out of
// memory while patches are made or sorted ends in kzassume.
patch_s* g_patches = nullptr;
int g_num_patches = 0;
std::vector<patch_s*> g_face_patches;
vec3_t g_face_offset[MAX_MAP_FACES];
// The entity of the model a face belongs to; MakePatchForFace sets it even for faces that get no
// patch.
entity_t* g_face_entity[MAX_MAP_FACES];
entity_t* g_face_texlights[MAX_MAP_FACES];
// Mean of the face's vertices with the model offset added. It is filled in only for faces that get
// a patch.
vec3_t g_face_centroids[MAX_MAP_FACES];
// Sum of the face areas, added once per face before cutting, so the pieces do not count again.
vec_t totalarea = 0;

// The patches while they are made, then sorted, with one zeroed record at
// the end; g_patches points into it.
static std::vector<patch_s> s_patches;
// Patches left whole because they are too small to cut (logged once they
// are placed).
static std::vector<int> s_tiny;

// ---------------------------------------------------------------------------
// Per-face settings

// The front plane's normal and a texture axis made parallel to the face,
// normalised; a length below 1e-5 gives the zero vector.
static void AxisInPlane(const float axis[4], const vec_t* normal, vec3_t out)
{
    // Removes the part of the axis along the normal: axis (1,0,1) on a face with normal (0,0,1)
    // has d = 1 and leaves (1,0,0).
    const vec_t d = DotProduct(axis, normal);
    for (int k = 0; k < 3; k++)
        out[k] = axis[k] - d * normal[k];
    // An axis almost parallel to the normal has no usable direction in the face. With the zero
    // vector, CutPieces measures an extent of 0 and returns the winding whole.
    if (VectorNormalize(out) < 1e-5)
        VectorClear(out);
}

// World units per texture unit on the face, as the geometric mean of its two axes. Projected axis
// lengths of 0.5 and 2 give factors 2 and 0.5, hence a scale of 1.
vec_t getScale(int facenum)
{
    // With texture scaling off, chop sizes are plain world units.
    if (!g_rad.texscale)
        return 1;
    const dface_t& face = g_dfaces[facenum];
    const dplane_t* plane = getPlaneFromFace(&face);
    const bsptexinfo_t& ti = g_texinfo[face.texinfo];
    vec_t factor[2];
    for (int a = 0; a < 2; a++) {
        vec3_t v;
        // Only the part of the axis lying in the face counts, since a slanted projection stretches
        // the texture over the surface.
        const vec_t d = DotProduct(ti.vecs[a], plane->normal);
        for (int k = 0; k < 3; k++)
            v[k] = ti.vecs[a][k] - d * plane->normal[k];
        const vec_t len = VectorLength(v);
        // A projected axis of nearly zero length would divide by zero, so it gets a large fixed
        // factor instead.
        factor[a] = len < 1e-5 ? 100000.0f : 1.0f / len;
    }
    return std::sqrt(factor[0] * factor[1]);
}

vec_t getScale(const patch_s* patch)
{
    return getScale(patch->facenum);
}

// A light_surface entity with its values read once.
struct LightSurface {
    // Kept so that the chosen entity's remaining keys can be read later; tex, fclass and fname are
    // the pointers ValueForKey returned, not copies.
    entity_t* ent;
    vec3_t origin;
    // These tell a key that is absent (no limit) from one set to 0, which atof alone cannot do.
    bool has_frange, has_fdist;
    double frange, fdist;
    const char* tex;
    const char* fclass;
    const char* fname;
};

static std::vector<LightSurface> CollectLightSurfaces()
{
    // Read once up front because ChooseLightSurface walks this list for every face and would
    // otherwise look up the same keys each time.
    std::vector<LightSurface> out;
    for (int i = 0; i < g_numentities; i++) {
        entity_t* ent = &g_entities[i];
        if (strcmp(ValueForKey(ent, "classname"), "light_surface") != 0)
            continue;
        LightSurface ls;
        ls.ent = ent;
        GetVectorForKey(ent, "origin", ls.origin);
        const char* frange = ValueForKey(ent, "_frange");
        const char* fdist = ValueForKey(ent, "_fdist");
        ls.has_frange = frange[0] != '\0';
        ls.has_fdist = fdist[0] != '\0';
        ls.frange = atof(frange);
        ls.fdist = atof(fdist);
        ls.tex = ValueForKey(ent, "_tex");
        ls.fclass = ValueForKey(ent, "_fclass");
        ls.fname = ValueForKey(ent, "_fname");
        out.push_back(ls);
    }
    return out;
}

// The nearest light_surface that applies to a face; a later one wins at
// equal distance.
static entity_t* ChooseLightSurface(const std::vector<LightSurface>& surfaces, const char* texname,
                                    const vec3_t centre, const dplane_t* plane, const entity_t* faceent)
{
    entity_t* chosen = nullptr;
    double bestdist = 0;
    for (const LightSurface& ls : surfaces) {
        // Texture names compare without regard to case, while the class and target names below
        // must match exactly.
        if (strcasecmp(ls.tex, texname) != 0)
            continue;
        vec3_t d;
        VectorSubtract(ls.origin, centre, d);
        const double dist = VectorLength(d);
        if (ls.has_frange && ls.frange < dist)
            continue;
        // The limit is on the distance from the origin to the face's plane, on either side;
        // _frange limits the straight distance to the face's centre.
        if (ls.has_fdist && ls.fdist < std::fabs(DotProduct(d, plane->normal)))
            continue;
        // An empty class or name filter accepts any entity.
        if (ls.fclass[0] && strcmp(ls.fclass, ValueForKey(faceent, "classname")) != 0)
            continue;
        if (ls.fname[0] && strcmp(ls.fname, ValueForKey(faceent, "targetname")) != 0)
            continue;
        // The <= is what lets a later entity replace an earlier one at the same distance.
        if (!chosen || dist <= bestdist) {
            chosen = ls.ent;
            bestdist = dist;
        }
    }
    return chosen;
}

// The light a face's texture emits: its light_surface's "_light", else the
// first texlight of the texture's name.
static void EmitLight(const entity_t* surface, const char* texname, vec3_t out)
{
    VectorClear(out);
    if (!surface) {
        if (const float* light = LookupTexLight(texname))
            VectorCopy(light, out);
    } else {
        const char* value = ValueForKey(surface, "_light");
        // A bad value is logged and the run goes on; the loop below still cleans whatever is in
        // out.
        if (ParseLightValue(value, out) == LIGHTVALUE_BAD) {
            vec3_t origin;
            GetVectorForKey(surface, "origin", origin);
            Log("light at (%f,%f,%f) has bad or missing '_light' value : '%s'\n", origin[0], origin[1], origin[2],
                value);
        }
    }
    // Written as a negated test so that NaN becomes 0 as well as negative values.
    for (int k = 0; k < 3; k++)
        if (!(out[k] > 0))
            out[k] = 0;
}

// The texture of a face's projection, or null when it is not loaded.
static const radtexture_t* FaceTexture(const dface_t& face, int* miptex)
{
    *miptex = -1;
    // A bad texinfo index leaves *miptex at -1, which callers use to skip their per-texture
    // tables.
    if (face.texinfo < 0 || face.texinfo >= g_numtexinfo)
        return nullptr;
    *miptex = g_texinfo[face.texinfo].miptex;
    // Here *miptex may already hold a real index although null is returned, so per-texture chop
    // scales still apply when no texture is loaded.
    if (!g_textures || *miptex < 0 || *miptex >= g_numtextures)
        return nullptr;
    return &g_textures[*miptex];
}

// The opaque entry of an entity, or null.
static const opaqueentry_t* OpaqueEntryOf(int entnum)
{
    // A linear search where the first entry for the entity wins.
    for (const opaqueentry_t& e : g_opaque_face_list)
        if (e.entity == entnum)
            return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Cutting

// Takes the next patch record; the table is limited to MAX_PATCHES.
static patch_s& NewPatch()
{
    // Checked before the record is added, so the table cannot grow past the limit. The returned
    // reference holds only until the next NewPatch call, which may move the vector.
    kzassume(g_num_patches <= MAX_PATCHES - 1, assume_MAX_PATCHES);
    s_patches.emplace_back();
    g_num_patches++;
    return s_patches.back();
}

// Cuts a copy of w into strips across direction, from the low end to the high end, and appends
// them to pieces. The caller owns the appended windings and w is left alone. At least one piece
// comes out, even for an empty winding or a zero direction.
void CutPieces(const Winding& w, const vec3_t direction, vec_t chop, std::vector<Winding*>& pieces)
{
    // Start values reversed, so an empty winding gives a negative extent and falls through to a
    // single strip.
    vec_t lo = 131072, hi = -131072;
    for (uint32_t k = 0; k < w.m_NumPoints; k++) {
        const vec_t d = DotProduct(w.m_Points[k], direction);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    const vec_t extent = hi - lo;
    const vec_t mid = (lo + hi) / 2;
    // Counted in double: far-off or broken coordinates must not overflow
    // the conversion (anything beyond 64 is cut into 64 anyway).
    const double strips = std::ceil(((double)extent - 1.2f) / chop);
    // The 1.2 units of slack avoid a cut for a slight excess. With chop 64, an extent of 129 gives
    // 127.8 / 64, so 2 strips, while 130 gives 128.8 / 64, so 3. The cap of 65 just means "more
    // than 64", and a NaN count gives 1.
    int count = strips >= 1 ? (strips > 65 ? 65 : (int)strips) : 1;
    vec_t step, start;
    if (count <= 64) {
        step = chop;
        // The strips are centred on the winding, so the two end strips share the remainder. Extent
        // 130 with chop 64 is cut at mid - 32 and mid + 32, into pieces 33, 64 and 33 wide.
        start = mid - count * 0.5f * chop;
    } else {
        // Too many strips: chop is given up for 64 equal ones. Extent 1000 with chop 10 would need
        // 100 strips and gets 64 of 15.625.
        count = 64;
        step = extent / 64;
        start = mid - 32 * step;
    }
    // The part not yet cut off. It is replaced by the front side after each successful cut, and
    // what is left is the last piece.
    Winding* current = new Winding(w);
    for (int k = 1; k < count; k++) {
        const vec_t dist = start + k * step;
        Winding* front = nullptr;
        Winding* back = nullptr;
        current->Clip(direction, dist, &front, &back, 0.04f);
        // The remainder lies wholly behind this cut, and later cuts are farther forward still, so
        // none of them can reach it.
        if (!front) {
            delete back;
            break;
        }
        // The front side would be a sliver within 0.6 of the cut. It stays joined to the
        // remainder, which becomes the last piece.
        if (front->WindingOnPlaneSide(direction, dist, 0.6f) == SIDE_ON) {
            delete front;
            delete back;
            break;
        }
        // Nothing lies behind this cut yet, but a later one may still cross the remainder.
        if (!back) {
            delete front;
            continue;
        }
        // A sliver behind the cut is not split off either; it stays in current and goes into the
        // next strip.
        if (back->WindingOnPlaneSide(direction, dist, 0.6f) == SIDE_ON) {
            delete front;
            delete back;
            continue;
        }
        // Ownership of back passes to the caller; front becomes the new remainder and the old one
        // is freed.
        pieces.push_back(back);
        delete current;
        current = front;
    }
    pieces.push_back(current);
}

// Cuts the base patch `base` of its face along the texture's t, then s
// axis into pieces of about its chop size; the first piece stays in the
// base record, the others become new patches copied from it.
static void SubdividePatch(int base)
{
    // A copy, not a reference: NewPatch may move s_patches while the pieces are being added.
    const patch_s proto = s_patches[base];
    const dface_t& face = g_dfaces[proto.facenum];
    const dplane_t* plane = getPlaneFromFace(&face);
    const bsptexinfo_t& ti = g_texinfo[face.texinfo];
    vec3_t directions[2];
    AxisInPlane(ti.vecs[1], plane->normal, directions[0]);
    AxisInPlane(ti.vecs[0], plane->normal, directions[1]);
    // A floor of one unit also keeps CutPieces from dividing by zero or by a negative chop.
    const vec_t chop = proto.chop < 1.0f ? 1.0f : proto.chop;

    std::vector<Winding*> pass1, pieces;
    CutPieces(*proto.winding, directions[0], chop, pass1);
    // Each strip is cut about its own middle, so on an irregular face the cuts of neighbouring
    // strips need not line up.
    for (Winding* w : pass1) {
        CutPieces(*w, directions[1], chop, pieces);
        delete w;
    }

    // From here proto.winding points to freed memory. It must not be read; each record copied from
    // proto gets its own winding below.
    delete s_patches[base].winding;
    for (size_t i = 0; i < pieces.size(); i++) {
        // A new record takes all settings from proto, then its own winding, area and origin. The
        // face is already counted in totalarea.
        patch_s& p = i == 0 ? s_patches[base] : NewPatch();
        if (i > 0)
            p = proto;
        p.next = nullptr;
        p.winding = pieces[i];
        p.area = pieces[i]->getArea();
        pieces[i]->getCenter(p.origin);
    }
}

// Settings of the patches of one model.
struct ModelSettings {
    // Shared by every face of the model, so MakePatches works these out once per model.
    entity_t* ent;
    int entnum;
    vec3_t offset;
    int style;
    int bounce_style;  // of a light_bounce targeting the entity, -1 for none
};

// Builds one patch covering the whole face with all its settings, and only then cuts it, so the
// pieces inherit everything. Special and degenerate faces return early without a patch, but their
// entity, offset and light_surface are recorded.
static void MakePatchForFace(int facenum, const ModelSettings& model, const std::vector<LightSurface>& surfaces)
{
    const dface_t& face = g_dfaces[facenum];
    g_face_entity[facenum] = model.ent;
    VectorCopy(model.offset, g_face_offset[facenum]);

    Winding facewinding(face, 0.04f);
    vec3_t centre;
    facewinding.getCenter(centre);
    // The winding is in model coordinates while light_surface origins are in world coordinates, so
    // the centre is shifted before distances are measured.
    VectorAdd(centre, model.offset, centre);
    const dplane_t* plane = getPlaneFromFace(&face);
    const char* texname = GetTextureByNumber(face.texinfo);
    entity_t* surface = ChooseLightSurface(surfaces, texname, centre, plane, model.ent);
    g_face_texlights[facenum] = surface;

    if (face.texinfo < 0 || face.texinfo >= g_numtexinfo || (g_texinfo[face.texinfo].flags & TEX_SPECIAL))
        return;
    // A light_surface sets the style of the emitted light; without one the model's own style is
    // used.
    const int emit_style = surface ? LightStyleForKey(surface, "style") : model.style;
    if (facewinding.m_NumPoints < 3) {
        Developer(DEVELOPER_LEVEL_WARNING, "Face %d only has %d points on winding\n", facenum,
                  (int)facewinding.m_NumPoints);
        return;
    }
    if (facewinding.m_NumPoints > MAX_POINTS_ON_WINDING)
        Error("numpoints %d > MAX_POINTS_ON_WINDING", (int)facewinding.m_NumPoints);

    // The index is kept for s_tiny and SubdividePatch, because the reference p below stops being
    // usable once another patch is added.
    const int base = g_num_patches;
    patch_s& p = NewPatch();
    p = patch_s{};
    p.winding = new Winding(facewinding);
    // The patch's winding is moved into world position here, so later stages must not add the
    // model offset to its points again.
    for (uint32_t k = 0; k < p.winding->m_NumPoints; k++)
        VectorAdd(p.winding->m_Points[k], model.offset, p.winding->m_Points[k]);
    p.area = p.winding->getArea();
    p.winding->getCenter(p.origin);
    p.facenum = facenum;
    totalarea += p.area;

    EmitLight(surface, texname, p.emit_light);
    p.emit_style = (uint8_t)emit_style;

    int miptex;
    const radtexture_t* tex = FaceTexture(face, &miptex);
    if (tex)
        VectorCopy(tex->reflectivity, p.reflectivity);
    // The colour from _texcolor replaces the texture's own reflectivity.
    if (surface && ValueForKey(surface, "_texcolor")[0]) {
        vec3_t c;
        GetVectorForKey(surface, "_texcolor", c);
        // Drops fractions but absorbs rounding error: 127.9995 becomes 128, while 127.5 becomes
        // 127.
        for (int k = 0; k < 3; k++)
            c[k] = std::floor(c[k] + 0.001f);
        const vec_t lo = std::min({c[0], c[1], c[2]});
        const vec_t hi = std::max({c[0], c[1], c[2]});
        if (lo < -0.001f || hi > 255.001f) {
            vec3_t o;
            GetVectorForKey(surface, "origin", o);
            Error("light_surface entity at (%g,%g,%g): texture color (%g,%g,%g) must be numbers between 0 and 255.",
                  o[0], o[1], o[2], c[0], c[1], c[2]);
        }
        // Gamma is applied to the 0 to 1 value before scaling, so a channel of 255 gives exactly
        // texreflectscale.
        for (int k = 0; k < 3; k++)
            p.reflectivity[k] = std::pow(c[k] / 255.0f, g_rad.texreflectgamma) * g_rad.texreflectscale;
        if (std::max({p.reflectivity[0], p.reflectivity[1], p.reflectivity[2]}) > 1.00001f)
            Warning("Texture '%s': reflectivity (%f,%f,%f) greater than 1.0.", texname, p.reflectivity[0],
                    p.reflectivity[1], p.reflectivity[2]);
    }

    // A texture light whose patches could be brighter than any light may be
    // (the light of a patch grows with its area, at most the face's) gives
    // no light at all.
    const vec_t surfacescale = surface && ValueForKey(surface, "_scale")[0] ? FloatForKey(surface, "_scale") : 1;
    // Checked before cutting, with the area of the whole face, so the verdict holds for each
    // piece.
    vec3_t brightest;
    for (int c = 0; c < 3; c++)
        brightest[c] = p.emit_light[c] * p.reflectivity[c];
    if (!LightInRange(brightest, (double)surfacescale * p.area / Q_PI)) {
        Warning("texture light on face %d (texture '%s') is brighter than %g; it gives no light", facenum, texname,
                MAX_LIGHT_VALUE);
        VectorClear(p.emit_light);
    }

    // The share of received light the patch sends on, and its style.
    vec_t k = 0;
    const int lb = model.bounce_style;
    const opaqueentry_t* opaque = model.entnum == 0 ? nullptr : OpaqueEntryOf(model.entnum);
    // The world always bounces light. Another entity does so through its opaque entry, where a
    // transparent one keeps back the average it lets through: transparency (0.5, 0.5, 0.2) leaves
    // a share of 0.6.
    if (model.entnum == 0 || opaque) {
        k = 1;
        if (opaque && opaque->transparent)
            k = std::clamp(1 - (opaque->transparency[0] + opaque->transparency[1] + opaque->transparency[2]) / 3,
                           0.0f, 1.0f);
        // An opaque entity with a style of its own bounces nothing unless a light_bounce targets
        // it.
        if (opaque && opaque->style != -1 && lb == -1)
            k = 0;
        p.bounce_style = lb > 0 ? lb : -1;
    } else {
        // An entity that is not opaque bounces light only when a light_bounce targets it. Style 0
        // counts as a target here but is stored as -1.
        k = lb != -1 ? 1 : 0;
        p.bounce_style = lb > 0 ? lb : -1;
    }
    VectorScale(p.reflectivity, k, p.bounce_reflectivity);

    // Mean over the channels of emitted light times reflectivity, which decides whether the patch
    // counts as an emitter.
    vec_t a = DotProduct(p.reflectivity, p.emit_light) / 3;
    if (surface && ValueForKey(surface, "_scale")[0])
        a *= surfacescale;
    // The second test keeps patches without light from becoming emitters when the threshold is 0.
    p.emitter = a >= g_rad.dlight_threshold && a > 0;
    if (surface) {
        // _fast overrides the threshold: 1 forces the patch off the emitters, 2 forces it on.
        const int fast = IntForKey(surface, "_fast");
        if (fast == 1)
            p.emitter = false;
        else if (fast == 2)
            p.emitter = true;
    }

    // Must come after the emitter flag is settled, since that picks between texchop and chop
    // below.
    p.scale = getScale(facenum);
    if (surface && ValueForKey(surface, "_chop")[0]) {
        // An explicit _chop is in world units and is not multiplied by the texture scale.
        p.chop = std::max(FloatForKey(surface, "_chop"), 1.0f);
    } else {
        const vec_t chopscale = miptex >= 0 && miptex < (int)chopscales.size() ? chopscales[miptex] : 1.0f;
        p.chop = p.scale * (p.emitter ? g_rad.texchop : g_rad.chop) * chopscale;
    }
    if (miptex >= 0 && miptex < (int)g_translucenttextures.size())
        for (int c = 0; c < 3; c++)
            p.translucent_colour[c] = g_translucenttextures[miptex][c];
    p.translucent = std::fabs(p.translucent_colour[0]) > 0.004 || std::fabs(p.translucent_colour[1]) > 0.004 ||
                    std::fabs(p.translucent_colour[2]) > 0.004;

    // The centroid of the face's edges.
    vec3_t sum = {0, 0, 0};
    // Each edge adds both its end points, so around a closed outline each vertex counts twice, and
    // the division by 2 * numedges gives their mean. The sign of a surfedge only tells its
    // direction, which does not matter here.
    for (int e = 0; e < face.numedges; e++) {
        const int32_t se = g_dsurfedges[face.firstedge + e];
        const bspedge_t& edge = g_dedges[se >= 0 ? se : -se];
        VectorAdd(sum, g_dvertexes[edge.v[0]].point, sum);
        VectorAdd(sum, g_dvertexes[edge.v[1]].point, sum);
    }
    for (int c = 0; c < 3; c++)
        g_face_centroids[facenum][c] = sum[c] / (2.0f * face.numedges) + model.offset[c];

    if (!g_rad.subdivide)
        return;
    vec3_t mins, maxs, diag;
    p.winding->getBounds(mins, maxs);
    VectorSubtract(maxs, mins, diag);
    // A patch whose bounding box diagonal fits the chop size stays whole. The negated test also
    // leaves a NaN size uncut.
    if (!(VectorLength(diag) > p.chop))
        return;
    if (p.area < 1.0f) {
        // Only the index is stored, because the message prints the origin and that is final only
        // after placement.
        s_tiny.push_back(base);
        return;
    }
    // Must stay last: it may move s_patches, after which p is no longer valid.
    SubdividePatch(base);
}

// ---------------------------------------------------------------------------
// Placement

bool PlacePatchInside(patch_s* patch)
{
    const dplane_t* plane = getPlaneFromFaceNumber(patch->facenum);
    const vec_t* offset = g_face_offset[patch->facenum];
    const Winding& w = *patch->winding;
    vec3_t center;
    w.getCenter(center);

    // The array parameter is really a pointer, so HuntForWorld moves the caller's q. The second
    // attempt uses a wider step, 0.8 instead of 0.2.
    auto hunt = [&](vec3_t q) {
        return HuntForWorld(q, offset, plane, 4, 0.2f, 0.5f) || HuntForWorld(q, offset, plane, 4, 0.8f, 0.5f);
    };
    bool found = false;
    int hits = 0;
    vec3_t best = {0, 0, 0};
    vec_t bestdist = 0;
    vec3_t q;
    VectorMA(center, 0.5f, plane->normal, q);
    if (hunt(q)) {
        found = true;
        hits = 1;
        VectorCopy(q, best);
        vec3_t d;
        VectorSubtract(best, center, d);
        bestdist = VectorLength(d);
    }
    for (uint32_t i = 0; i < w.m_NumPoints; i++) {
        const vec_t* a = w.m_Points[i];
        const vec_t* b = w.m_Points[(i + 1) % w.m_NumPoints];
        // The centroid of the triangle formed by this edge and the centre, raised half a unit off
        // the face.
        for (int k = 0; k < 3; k++)
            q[k] = (a[k] + b[k] + center[k]) / 3 + 0.5f * plane->normal[k];
        if (!hunt(q))
            continue;
        hits++;
        vec3_t d;
        VectorSubtract(q, center, d);
        const vec_t dist = VectorLength(d);
        // Strictly nearer, so on a tie the earlier point stays, starting with the centre.
        if (!found || dist < bestdist) {
            found = true;
            VectorCopy(q, best);
            bestdist = dist;
        }
    }
    // The share of tried points that were usable: a four-sided patch has 5, so 3 hits give 0.6.
    patch->exposure = (vec_t)hits / (vec_t)(1 + w.m_NumPoints);
    if (found) {
        VectorCopy(best, patch->origin);
        patch->outside = 0;
    } else {
        // Even a patch outside the world gets a defined origin, which the emitter info and leaf
        // lookup still read.
        VectorMA(center, 0.5f, plane->normal, patch->origin);
        patch->outside = 1;
    }
    return found;
}

// Classes a patch by how compact it is, comparing its area with the square of r, its farthest
// corner's distance from the origin. With the origin half a unit above the middle, a 2 by 2 square
// has r 1.5 and gets level 5 and range 6; a 2 by 20 strip gets level 6.
void UpdateEmitterInfo(patch_s* patch)
{
    const Winding& w = *patch->winding;
    // The minimum keeps r above zero for a tiny patch.
    vec_t r = 0.04f;
    for (uint32_t i = 0; i < w.m_NumPoints; i++) {
        vec3_t d;
        VectorSubtract(w.m_Points[i], patch->origin, d);
        r = std::max(r, VectorLength(d));
    }
    const vec_t area = w.getArea();
    int level;
    if (area >= 0.8f * r * r) {
        level = 5;
    } else if (area >= 0.2f * r * r) {
        level = 6;
    } else {
        level = 7;
        // For a very thin patch the longest reach overstates its size, so r is reduced to fit the
        // area: an area of 0.2 gives r = 2 and a range of 8.
        if (area < 0.05f * r * r)
            r = std::sqrt(area / 0.05f);
    }
    patch->emitter_range = g_rad.noemitterrange ? 0 : 4 * r;
    patch->emitter_level = level;
}

// Patches per pool item: placing one takes about a microsecond, too little
// to hand out one at a time under the pool's mutex.
#define PATCHES_PER_ITEM 64

// One pool item: the origin, exposure, emitter info and leaf of a run of
// patches.
static void PlacePatchRun(int item)
{
    // The last run is cut short at the patch count: with 130 patches, item 2 handles only 128 and
    // 129.
    const int end = std::min(g_num_patches, (item + 1) * PATCHES_PER_ITEM);
    for (int i = item * PATCHES_PER_ITEM; i < end; i++) {
        patch_s* p = &s_patches[i];
        // Placement goes first, because the emitter info and the leaf are both worked out from the
        // final origin.
        PlacePatchInside(p);
        UpdateEmitterInfo(p);
        p->leaf_number = (int)(PointInLeaf(p->origin) - g_dleafs);
    }
}

// ---------------------------------------------------------------------------
// The whole stage

void MakePatches()
{
    try {
        FreePatches();
        // A starting size only; cutting may grow the vector beyond it.
        s_patches.reserve(std::max(g_numfaces, 16));
        g_face_patches.assign(g_numfaces, nullptr);
        const std::vector<LightSurface> surfaces = CollectLightSurfaces();
        for (int m = 0; m < g_nummodels; m++) {
            ModelSettings model;
            model.ent = EntityForModel(m);
            model.entnum = (int)(model.ent - g_entities);
            ModelOffset(model.ent, model.offset);
            model.style = ValueForKey(model.ent, "style")[0] ? LightStyleForKey(model.ent, "style") : 0;
            model.bounce_style = -1;
            const char* name = ValueForKey(model.ent, "targetname");
            // The first light_bounce whose target matches the model's targetname wins. An empty
            // target is skipped, so it cannot match a model without a name.
            for (int i = 0; i < g_numentities; i++) {
                const entity_t* other = &g_entities[i];
                if (strcmp(ValueForKey(other, "classname"), "light_bounce") != 0)
                    continue;
                // Style 255 marks an empty style slot: such a light_bounce
                // counts as absent (the direct lights warn about it).
                const char* target = ValueForKey(other, "target");
                const int style = LightStyleForKey(other, "style");
                if (target[0] && strcmp(target, name) == 0 && style != 255) {
                    model.bounce_style = style;
                    break;
                }
            }
            const dmodel_t& dm = g_dmodels[m];
            // The model's face range is clipped to the face table, so bad counts cannot index past
            // the per-face arrays.
            for (int f = dm.firstface; f < dm.firstface + dm.numfaces; f++)
                if (f >= 0 && f < g_numfaces)
                    MakePatchForFace(f, model, surfaces);
        }
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    }
    // Published only now, as the vector may have moved with each added patch.
    g_patches = s_patches.data();
}

void PlacePatches()
{
    // Rounds up so that a partial last run gets an item: 130 patches make 3 items.
    RunThreadsOnIndividual((g_num_patches + PATCHES_PER_ITEM - 1) / PATCHES_PER_ITEM, g_estimate, PlacePatchRun);
    // Messages in patch order, whatever order the pool placed them in.
    for (int i : s_tiny) {
        const patch_s& p = s_patches[i];
        Developer(DEVELOPER_LEVEL_WARNING,
                  "Patch at (%4.3f %4.3f %4.3f) (face %d) tiny area (%4.3f) not subdividing \n", p.origin[0],
                  p.origin[1], p.origin[2], p.facenum, p.area);
    }
    for (int i = 0; i < g_num_patches; i++)
        if (s_patches[i].outside)
            Developer(DEVELOPER_LEVEL_FLUFF, "Patch @ (%4.3f %4.3f %4.3f) outside world\n", s_patches[i].origin[0],
                      s_patches[i].origin[1], s_patches[i].origin[2]);
}

// Compares nothing but the face number, so the order within a face depends on the sort being
// stable.
bool patch_sorter(const patch_s& a, const patch_s& b)
{
    return a.facenum < b.facenum;
}

// Runs after PlacePatches, whose s_tiny indices refer to the order before sorting. Afterwards a
// face's patches are contiguous, linked by next, and start at g_face_patches.
void SortAndLinkPatches()
{
    try {
        // Stable: patches of one face keep the order they were cut in.
        std::stable_sort(s_patches.begin(), s_patches.end(), patch_sorter);
        // The zeroed end record is not counted in g_num_patches.
        s_patches.emplace_back();
        s_patches.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        kzassume(false, assume_NoMemory);
    }
    // Sorting keeps the storage, but adding the end record and shrinking may move it, so the
    // pointer is refreshed before any links are made from it.
    g_patches = s_patches.data();
    std::fill(g_face_patches.begin(), g_face_patches.end(), nullptr);
    for (int i = 0; i < g_num_patches; i++) {
        patch_s* p = &g_patches[i];
        // Equal face numbers are neighbours after the sort, so comparing with the record on either
        // side finds where each face's list begins and ends.
        const bool first = i == 0 || g_patches[i - 1].facenum != p->facenum;
        if (first)
            g_face_patches[p->facenum] = p;
        const bool last = i + 1 == g_num_patches || g_patches[i + 1].facenum != p->facenum;
        p->next = last ? nullptr : &g_patches[i + 1];
    }
}

void FreePatches()
{
    // The end record has a null winding, which delete accepts.
    for (patch_s& p : s_patches)
        delete p.winding;
    // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
    std::vector<patch_s>().swap(s_patches);
    std::vector<int>().swap(s_tiny);
    g_patches = nullptr;
    g_num_patches = 0;
    totalarea = 0;
    // The entries would otherwise point into the freed table; the vector keeps its length.
    std::fill(g_face_patches.begin(), g_face_patches.end(), nullptr);
}

void CheckPatchLimit(eVisMethods method, int numpatches)
{
    // The vismatrix method has its own limit; the other methods share the general one.
    const int limit = method == eMethodVismatrix ? MAX_VISMATRIX_PATCHES : MAX_PATCHES - 1;
    kzassume(numpatches <= limit, assume_MAX_PATCHES);
}

// ---------------------------------------------------------------------------
// Debug point files

void WritePointMarker(FILE* f, const vec_t* point)
{
    // One unbroken path for a point-file viewer: it starts at the centre, runs along each of the
    // 12 edges of an octahedron once, and ends at the centre.
    static const int offsets[15][3] = {{0, 0, 0},  {1, 0, 0},  {0, 1, 0}, {-1, 0, 0}, {0, -1, 0},
                                       {1, 0, 0},  {0, 0, 1},  {-1, 0, 0}, {0, 0, -1}, {0, -1, 0},
                                       {0, 0, 1},  {0, 1, 0},  {0, 0, -1}, {1, 0, 0},  {0, 0, 0}};
    for (const auto& o : offsets)
        fprintf(f, "%g %g %g\n", point[0] + o[0], point[1] + o[1], point[2] + o[2]);
}

void WritePatchFile()
{
    char name[_MAX_PATH];
    safe_snprintf(name, sizeof name, "%s_patch.pts", g_Mapname);
    Log("Writing '%s' ...\n", name);
    FILE* f = fopen(name, "w");
    // A debug file that cannot be opened is logged and skipped; it does not stop the run.
    if (!f) {
        Log("Error.\n");
        return;
    }
    // Patches outside the world are left out, since their origin is only a fallback.
    for (int i = 0; i < g_num_patches; i++)
        if (g_patches[i].outside != 1)
            WritePointMarker(f, g_patches[i].origin);
    fclose(f);
    Log("OK.\n");
}

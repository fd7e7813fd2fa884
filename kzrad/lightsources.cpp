// Direct light sources: the sky direction sets, and every source of direct
// light (texture lights, light entities, sun and sky) filed by the leaf that
// holds it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"

// ---------------------------------------------------------------------------
// Sky direction sets.

void CopyToSkynormals(int skylevel, int numpoints, const double (*points)[3], int numedges,
                      const skyedge_t* /*edges*/, int numtriangles, const skytriangle_t* triangles)
{
    // Level n must be the octahedron split n - 1 times, so the three counts follow from 4^n. Level
    // 1 has 4 + 2 = 6 points, 3 * 4 = 12 edges and 2 * 4 = 8 triangles; level 2 has 18, 48 and 32.
    // A split that loses or doubles an element fails here, before the stored set is touched.
    kzassume(skylevel >= 1 && skylevel <= SKYLEVELMAX, assume_first);
    const int64_t quads = (int64_t)1 << (2 * skylevel);
    kzassume(numpoints == quads + 2, assume_first);
    kzassume(numedges == 3 * quads, assume_first);
    kzassume(numtriangles == 2 * quads, assume_first);
    kzassume(numpoints <= SKYNORMALS_MAX, assume_first);
    std::vector<double> weights(numpoints, 0.0);
    double total = 0;
    for (int j = 0; j < numtriangles; j++) {
        const double* a = points[triangles[j].point[0]];
        const double* b = points[triangles[j].point[1]];
        const double* c = points[triangles[j].point[2]];
        const double cross[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
        // The triple product a . (b x c) is six times the volume of the tetrahedron the triangle
        // spans with the origin. It stands in for the triangle's share of the sphere, and each
        // corner is credited with a third of it.
        const double d = a[0] * cross[0] + a[1] * cross[1] + a[2] * cross[2];
        // Positive only when the corners wind the outward way and the triangle is not flat.
        // BuildDiffuseNormals orders the corners to meet this; one reversed triangle would
        // subtract from its points' weights.
        kzassume(d > 0, assume_first);
        for (int k = 0; k < 3; k++)
            weights[triangles[j].point[k]] += d / 3;
        total += d;
    }
    // The previous arrays of this level are released first, so the sets can be built again. The
    // old pointers must be null or come from new[].
    delete[] g_skynormals[skylevel];
    delete[] g_skynormalsizes[skylevel];
    g_numskynormals[skylevel] = numpoints;
    g_skynormals[skylevel] = new vec3_t[numpoints];
    g_skynormalsizes[skylevel] = new vec_t[numpoints];
    for (int i = 0; i < numpoints; i++) {
        for (int k = 0; k < 3; k++)
            g_skynormals[skylevel][i][k] = (vec_t)points[i][k];
        // Dividing by the total makes the sizes of one level sum to 1. At level 1 all eight
        // triangles have d = 1 and a point touches four of them, so its size is (4/3) / 8 = 1/6.
        g_skynormalsizes[skylevel][i] = (vec_t)(weights[i] / total);
    }
}

// The unordered point pair of an edge as one sortable key.
static uint64_t EdgeKey(int a, int b)
{
    // The smaller index goes in the high 32 bits, so (5, 2) and (2, 5) both give 2 << 32 | 5. The
    // order of the ends must not matter, because the two triangles that share an edge may walk it
    // in opposite directions.
    return (uint64_t)(uint32_t)std::min(a, b) << 32 | (uint32_t)std::max(a, b);
}

// Starts from an octahedron and splits each triangle into four per round, handing the lists of
// levels 1 to SKYLEVELMAX to CopyToSkynormals. CollectSpreadNormals and the light count in
// CreateDirectLights read these sets, so this has to run before them.
void BuildDiffuseNormals()
{
    std::vector<std::array<double, 3>> points;
    std::vector<skyedge_t> edges;
    std::vector<skytriangle_t> triangles;
    // Opposite directions sit side by side: points 0 and 1 on x, 2 and 3 on y, 4 and 5 on z. The
    // index ranges in the loops below rely on this order to join only perpendicular axes.
    static const double axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (const auto& a : axes)
        points.push_back({a[0], a[1], a[2]});
    for (int x = 0; x < 2; x++)
        for (int y = 2; y < 4; y++) {
            // The four edges between an x and a y axis; the later loop adds the eight that end on
            // a z axis, which makes 12.
            edges.push_back({{x, y}});
            for (int z = 4; z < 6; z++) {
                skytriangle_t t = {{x, y, z}};
                const double* a = points[x].data();
                const double* b = points[y].data();
                const double* c = points[z].data();
                const double d = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                                 a[2] * (b[0] * c[1] - b[1] * c[0]);
                // Half of the octants come out wound the wrong way. Points 0, 2, 4 give d = 1 and
                // stay, while 1, 2, 4 give d = -1 and have two corners swapped to satisfy the d >
                // 0 check in CopyToSkynormals.
                if (d < 0)
                    std::swap(t.point[1], t.point[2]);
                triangles.push_back(t);
            }
        }
    for (int x = 0; x < 4; x++)
        for (int z = 4; z < 6; z++)
            edges.push_back({{x, z}});
    size_t edgecount = edges.size();  // also at the finest level, whose list is not kept
    for (int level = 1;; level++) {
        // The cast relies on std::array<double, 3> being laid out like double[3], so the vector
        // reads as rows of three. CopyToSkynormals looks at the edge count but not at the edges,
        // which is why an empty list will do at the last level.
        CopyToSkynormals(level, (int)points.size(), reinterpret_cast<const double(*)[3]>(points.data()),
                         (int)edgecount, edges.data(), (int)triangles.size(), triangles.data());
        if (level == SKYLEVELMAX)
            break;
        // Every edge gets the normalised sum of its ends as a new direction:
        // edge e's is point n0 + e. The vectors are sized exactly, and the
        // edge of a point pair is found in a sorted table, so the last and
        // largest level needs little more than its own lists.
        const int n0 = (int)points.size();
        const size_t numedges = edges.size(), numtriangles = triangles.size();
        points.reserve(points.size() + numedges);
        // The finest level needs no edges: nothing is split after it.
        const bool last = level + 1 == SKYLEVELMAX;
        std::vector<skyedge_t> newedges;
        if (!last)
            newedges.reserve(2 * numedges + 3 * numtriangles);
        std::vector<std::pair<uint64_t, int>> mid;
        mid.reserve(numedges);
        for (size_t i = 0; i < numedges; i++) {
            const skyedge_t& e = edges[i];
            const auto& a = points[e.point[0]];
            const auto& b = points[e.point[1]];
            std::array<double, 3> s = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
            const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            // Two nearly opposite ends would sum to almost nothing and have no usable middle
            // direction. The longest edges, those of the octahedron, join perpendicular unit
            // vectors and give about 1.414.
            kzassume(len > 0.2, assume_first);
            for (double& c : s)
                c /= len;
            // Must equal the index that the push_back below gives the point. That holds because
            // this loop adds exactly one point per edge, in edge order, starting at n0.
            const int n = n0 + (int)i;
            points.push_back(s);
            mid.push_back({EdgeKey(e.point[0], e.point[1]), n});
            if (!last) {
                newedges.push_back({{e.point[0], n}});
                newedges.push_back({{n, e.point[1]}});
            }
        }
        // Equal pairs keep the last edge's point: the largest number.
        std::sort(mid.begin(), mid.end());
        auto midof = [&mid](int a, int b) {
            const uint64_t key = EdgeKey(a, b);
            // upper_bound stops at the first larger key, so the entry before it is the last one
            // with this key. The check that follows catches a triangle side that is missing from
            // the edge list.
            auto it = std::upper_bound(mid.begin(), mid.end(), key,
                                       [](uint64_t k, const auto& m) { return k < m.first; });
            kzassume(it != mid.begin() && (it - 1)->first == key, assume_first);
            return (it - 1)->second;
        };
        std::vector<skytriangle_t> newtriangles;
        newtriangles.reserve(4 * numtriangles);
        for (const skytriangle_t& t : triangles) {
            const int a = t.point[0], b = t.point[1], c = t.point[2];
            const int ab = midof(a, b), bc = midof(b, c), ca = midof(c, a);
            // Three corner triangles and the middle one, all listed in the parent's winding. The
            // orientation fixed on the octahedron therefore carries through the levels and needs
            // no further swap.
            newtriangles.push_back({{a, ab, ca}});
            newtriangles.push_back({{ab, b, bc}});
            newtriangles.push_back({{ca, bc, c}});
            newtriangles.push_back({{ab, bc, ca}});
            // The inner triangle's edges are new as well.
            if (!last) {
                newedges.push_back({{ab, bc}});
                newedges.push_back({{bc, ca}});
                newedges.push_back({{ca, ab}});
            }
        }
        // Each edge became two halves and each triangle added three inner edges: 12 edges and 8
        // triangles give 24 + 24 = 48, the count that level 2 expects. It is computed because
        // newedges stays empty in the last round.
        edgecount = 2 * numedges + 3 * numtriangles;
        edges.swap(newedges);
        triangles.swap(newtriangles);
    }
}

// ---------------------------------------------------------------------------
// Light records.

static int LeafIndex(const vec_t* point)
{
    // The pointer difference is the leaf's number, which doubles as the index into the
    // directlights table.
    return (int)(PointInLeaf(point) - g_dleafs);
}

// Puts the light at the head of its leaf's list, which then owns it, so the light filed last comes
// first. The origin must be final and the table sized before the call, since the leaf is looked up
// from the origin here.
static void FileLight(directlights_t& lights, lightsource_t* dl)
{
    const int leaf = LeafIndex(dl->origin);
    dl->next = lights.directlights[leaf];
    lights.directlights[leaf] = dl;
}

static void FreeLight(lightsource_t* dl)
{
    // The record owns its sun direction arrays. They may be null, which delete[] accepts, as for a
    // light dropped before its directions were collected.
    delete[] dl->sunnormals;
    delete[] dl->sunnormalweights;
    delete dl;
}

// The bad-value line of a light entity's light value text.
static void LogBadLightValue(const vec3_t origin, const char* key, const char* text)
{
    Log("light at (%f,%f,%f) has bad or missing '%s' value : '%s'\n", origin[0], origin[1], origin[2], key, text);
}

// Scales a point or spot light by the brightest channel's square over 10.
// False when the light would then be too bright, counting its fade (the
// light at unit distance is the intensity over the fade); the range is
// checked in double, as the factor of a bright light leaves the float range.
static bool ScaleByBrightest(const entity_t* e, lightsource_t* dl)
{
    const vec_t m = std::max(dl->intensity[0], std::max(dl->intensity[1], dl->intensity[2]));
    // The scaling makes brightness grow with the cube of the value: (10, 5, 0) has m = 10, a
    // factor of 10, and becomes (100, 50, 0).
    const double factor = (double)m * m / 10;
    if (!LightInRange(dl->intensity, factor)) {
        LogBadLightValue(dl->origin, "_light", ValueForKey(e, "_light"));
        return false;
    }
    // A fade below 1 raises the light at unit distance, so a light that passed the first check can
    // still fail this one: a fade of 0.5 doubles it. The caller must have set the fade, with its
    // default applied, by now.
    if (!LightInRange(dl->intensity, factor / dl->fade)) {
        Warning("light at (%f,%f,%f) has the '_fade' value '%s', which makes its light brighter than %g; it "
                "gives no light",
                dl->origin[0], dl->origin[1], dl->origin[2], ValueForKey(e, "_fade"), MAX_LIGHT_VALUE);
        return false;
    }
    // Reached only when both checks passed. On a false return the intensity is left unscaled and
    // the caller frees the record.
    VectorScale(dl->intensity, m * m / 10, dl->intensity);
    return true;
}

// The sun directions of a sky light with a spread angle.
static void CollectSpreadNormals(lightsource_t* dl, const char* spreadtext)
{
    const vec_t spread = dl->sunspreadangle;
    // Written as a negated range test so that a NaN is refused too.
    if (!(spread >= 0 && spread <= 180))
        Error("Invalid spread angle '%s'. Please use a number between 0 and 180.\n", spreadtext);
    // No spread means a single sun direction, the light's own, with the full weight of 1.
    if (spread == 0) {
        dl->numsunnormals = 1;
        dl->sunnormals = new vec3_t[1];
        dl->sunnormalweights = new vec_t[1];
        VectorCopy(dl->normal, dl->sunnormals[0]);
        dl->sunnormalweights[0] = 1;
        return;
    }
    // 0.9659258 is the cosine of 15 degrees. A narrower cone would hold few of the fixed
    // directions, so it is sampled at 15 degrees and squeezed to its real width at the end. A
    // spread of 30 uses cos 30 = 0.866 directly.
    const vec_t test = spread < 15 ? 0.9659258f : (vec_t)cos(spread * (Q_PI / 180.0));
    // Level 7 has 4^7 + 2 = 16386 directions, and BuildDiffuseNormals must have filled it.
    const int level = 7;
    const int count = g_numskynormals[level];
    int taken = 0;
    double total = 0;
    for (int i = 0; i < count; i++) {
        const vec_t dot = DotProduct(dl->normal, g_skynormals[level][i]);
        // The small tolerance also takes directions right on the rim. The weight is the cosine
        // above the limit times the direction's size, clamped at zero, so it is greatest at the
        // centre and fades out towards the rim.
        if (dot >= test - 1e-5f) {
            taken++;
            total += std::max(0.0f, dot - test) * g_skynormalsizes[level][i];
        }
    }
    // Also protects the division by total below. A zero light direction, which SpotDirection can
    // leave, has dot 0 everywhere and with a spread of 30 collects nothing, so it ends up here.
    if (taken <= 10 || total <= 1e-5)
        Error("collect spread normals: internal error: can not collect enough normals.");
    dl->numsunnormals = taken;
    dl->sunnormals = new vec3_t[taken];
    dl->sunnormalweights = new vec_t[taken];
    int k = 0;
    for (int i = 0; i < count; i++) {
        const vec_t dot = DotProduct(dl->normal, g_skynormals[level][i]);
        // Has to be the exact opposite of the test in the first pass: the arrays were sized from
        // that count, and the checks on k guard against the two passes disagreeing.
        if (dot < test - 1e-5f)
            continue;
        if (k >= taken)
            Error("collect spread normals: internal error.");
        VectorCopy(g_skynormals[level][i], dl->sunnormals[k]);
        dl->sunnormalweights[k] = (vec_t)(std::max(0.0f, dot - test) * g_skynormalsizes[level][i] / total);
        k++;
    }
    if (k != taken)
        Error("collect spread normals: internal error.");
    // Pulls the 15 degree sample in to the real spread. v / nv is where the direction meets the
    // plane touching the unit sphere at n, and its offset from n is scaled by spread / 15. For a
    // spread of 5, a rim direction's offset of tan 15 = 0.268 becomes 0.089, about 5.1 degrees.
    // The weights stay as they were.
    if (spread < 15) {
        const vec_t* n = dl->normal;
        for (int i = 0; i < taken; i++) {
            vec_t* v = dl->sunnormals[i];
            const vec_t nv = DotProduct(n, v);
            vec3_t r;
            for (int c = 0; c < 3; c++)
                r[c] = n[c] + (spread / 15) * (v[c] / nv - n[c]);
            if (VectorNormalize(r) < 1e-5f)
                VectorClear(r);
            VectorCopy(r, v);
        }
    }
}

static void CreateTextureLights(directlights_t& lights, std::set<int>& styles)
{
    // Remembers the last face that was warned about; -1 matches no face.
    int toobright_face = -1;
    for (int i = 0; i < g_num_patches; i++) {
        patch_s* p = &g_patches[i];
        const entity_t* surface = g_face_texlights[p->facenum];
        // The mean over the channels of emitted light times reflectivity. A red light (300, 0, 0)
        // on a face that reflects (0, 1, 1) gives 0 and creates no light.
        const vec_t mean = DotProduct(p->emit_light, p->reflectivity) / 3;
        if (p->emit_style == 255) {
            // 255 marks an empty style slot: light stored under it would be
            // read back as no style at all.
            if (mean > 0)
                Warning("texture light on face %d has the invalid style 255", p->facenum);
            continue;
        }
        // Done before the brightness tests, so the logged style count includes styles whose
        // patches end up giving no light.
        styles.insert(p->emit_style);
        if (!(mean > 0))
            continue;
        // The text is tested first, so that a missing key means a scale of 1 and not 0. A scale
        // that is given as zero or negative switches the light off.
        if (surface && *ValueForKey(surface, "_scale") && FloatForKey(surface, "_scale") <= 0)
            continue;
        lightsource_t* dl = new lightsource_t{};
        dl->type = emit_surface;
        VectorCopy(p->origin, dl->origin);
        dl->style = p->emit_style;
        dl->topatch = !p->emitter || g_rad.fastmode;
        dl->patch_area = p->area;
        dl->patch_emitter_range = p->emitter_range;
        dl->patch = p;
        dl->texlightgap = g_rad.texlightgap;
        // An explicit "0" overrides the global gap as well, since the test is on the text and not
        // on the number.
        if (surface && *ValueForKey(surface, "_texlightgap"))
            dl->texlightgap = FloatForKey(surface, "_texlightgap");
        VectorCopy(getPlaneFromFaceNumber(p->facenum)->normal, dl->normal);
        if (surface) {
            if (*ValueForKey(surface, "_cone")) {
                const vec_t v = FloatForKey(surface, "_cone");
                // The cone is kept as the cosine of its angle: 60 gives 0.5. From 90 up it is held
                // at 0, the whole half space in front of the face.
                dl->stopdot = v < 90 ? (vec_t)cos(v * (Q_PI / 180.0)) : 0;
            }
            if (*ValueForKey(surface, "_cone2")) {
                const vec_t v = FloatForKey(surface, "_cone2");
                dl->stopdot2 = v < 90 ? (vec_t)cos(v * (Q_PI / 180.0)) : 0;
            }
            // A larger cosine is a narrower cone, so this keeps the outer cone at least as wide as
            // the inner. With _cone 60 and _cone2 30 the cosines are 0.5 and 0.866, and the second
            // is lowered to 0.5.
            if (dl->stopdot2 > dl->stopdot)
                dl->stopdot2 = dl->stopdot;
        }
        vec_t scale = 1;
        if (surface && *ValueForKey(surface, "_scale"))
            scale = FloatForKey(surface, "_scale");
        // The patch's area is folded in, so the record stands for the light of the whole patch.
        // Emission 100, scale 1, area 64, exposure 1 and reflectivity 0.5 give 3200 / pi, about
        // 1019.
        for (int k = 0; k < 3; k++)
            dl->intensity[k] =
                (vec_t)(p->emit_light[k] * scale * p->area * p->exposure * (1.0 / Q_PI) * p->reflectivity[k]);
        const dface_t& face = g_dfaces[p->facenum];
        const int miptex = g_texinfo[face.texinfo].miptex;
        const char* texname = (g_textures && miptex >= 0 && miptex < g_numtextures) ? g_textures[miptex].name : "";
        if (!LightInRange(dl->intensity)) {
            // The patches refuse a face that could be too bright; this
            // catches a product that overflowed on the way. Once per face:
            // its patches follow each other.
            if (p->facenum != toobright_face)
                Warning("texture light on face %d (texture '%s') is brighter than %g; it gives no light", p->facenum,
                        texname, MAX_LIGHT_VALUE);
            toobright_face = p->facenum;
            FreeLight(dl);
            continue;
        }
        FileLight(lights, dl);
        // Faces of an entity other than the world, entity 0, whose texture name starts with '!'
        // shine from both sides and get a second light.
        const entity_t* owner = g_face_entity[p->facenum];
        if (owner && owner != &g_entities[0] && texname[0] == '!') {
            // The copy shares the pointers of the first record, which works because a texture
            // light has no sun direction arrays; with them, FreeLight would release the same
            // arrays twice. The copied next is overwritten by FileLight.
            lightsource_t* back = new lightsource_t(*dl);
            // Moved two units behind the face while the normal still points forward, and only then
            // turned round. Filing comes last because the moved origin may lie in another leaf.
            VectorMA(back->origin, -2, back->normal, back->origin);
            VectorNegate(back->normal, back->normal);
            FileLight(lights, back);
        }
    }
}

// The direction a spot or sky light shines in.
static void SpotDirection(const entity_t* e, lightsource_t* dl)
{
    // A target that exists decides the direction alone. If it is named but not found, a warning is
    // logged and the angle keys are used instead.
    const char* target = ValueForKey(e, "target");
    if (*target) {
        const entity_t* t = FindTargetEntity(target);
        if (t) {
            vec3_t to;
            GetVectorForKey(t, "origin", to);
            VectorSubtract(to, dl->origin, dl->normal);
            // A target at the light's own position gives no direction, and the normal is then
            // zero.
            if (VectorNormalize(dl->normal) < 1e-5f)
                VectorClear(dl->normal);
            return;
        }
        Warning("light at (%i %i %i) has missing target", (int)dl->origin[0], (int)dl->origin[1],
                (int)dl->origin[2]);
    }
    vec3_t angles;
    GetVectorForKey(e, "angles", angles);
    // A nonzero "angle" key wins over the yaw in "angles"; "pitch" further down wins over its
    // first number in the same way.
    vec_t yaw = FloatForKey(e, "angle");
    if (yaw == 0)
        yaw = angles[1];
    vec_t x = 0, y = 0;
    if (yaw != -1 && yaw != -2) {
        x = (vec_t)cos(yaw * (Q_PI / 180.0));
        y = (vec_t)sin(yaw * (Q_PI / 180.0));
    }
    vec_t pitch = FloatForKey(e, "pitch");
    if (pitch == 0)
        pitch = angles[0];
    const vec_t cp = (vec_t)cos(pitch * (Q_PI / 180.0));
    // Pitch is measured up from the horizontal, so a negative one shines down: yaw 0 with pitch
    // -30 gives (0.866, 0, -0.5). Outside the special yaw values the result has unit length
    // without normalising.
    dl->normal[0] = x * cp;
    dl->normal[1] = y * cp;
    dl->normal[2] = (vec_t)sin(pitch * (Q_PI / 180.0));
}

static void CreateEntityLights(directlights_t& lights, std::set<int>& styles)
{
    for (int i = 0; i < g_numentities; i++) {
        entity_t* e = &g_entities[i];
        const char* name = ValueForKey(e, "classname");
        // Compares the first five characters only, so any class name that begins with "light"
        // passes.
        if (strncmp(name, "light", 5) != 0)
            continue;
        const int style = LightStyleForKey(e, "style");
        vec3_t origin;
        GetVectorForKey(e, "origin", origin);
        const bool targeting = !strcmp(name, "light_shadow") || !strcmp(name, "light_bounce");
        if (style == 255) {
            // 255 marks an empty style slot; see the texture lights. A
            // light_shadow or light_bounce of this style is left out where
            // its target is lit, so the warning names the target.
            if (targeting)
                Warning("%s targeting '%s' has the invalid style 255; it is ignored", name,
                        ValueForKey(e, "target"));
            else
                Warning("light at (%i %i %i) has the invalid style 255", (int)origin[0], (int)origin[1],
                        (int)origin[2]);
            continue;
        }
        // Replaces the default that CreateDirectLights stored beforehand. It comes before the
        // exits below, so light_shadow, light_bounce and light_surface entities can set it too.
        // When several entities share a style, the last one wins.
        if (style >= 1 && *ValueForKey(e, "vorq_stylecoring"))
            lights.corings[style] = FloatForKey(e, "vorq_stylecoring");
        // These two add their style to the count but create no light of their own.
        if (targeting) {
            styles.insert(style);
            continue;
        }
        if (!strcmp(name, "light_surface"))
            continue;
        // Counted before the light value is parsed, so a light that is dropped below still adds
        // its style.
        styles.insert(style);
        lightsource_t* dl = new lightsource_t{};
        VectorCopy(origin, dl->origin);
        dl->style = style;
        dl->topatch = IntForKey(e, "_fast") == 1 || g_rad.fastmode;
        const char* lighttext = ValueForKey(e, "_light");
        if (ParseLightValue(lighttext, dl->intensity) != LIGHTVALUE_OK) {
            LogBadLightValue(origin, "_light", lighttext);
            FreeLight(dl);
            continue;
        }
        // Must be settled before ScaleByBrightest, which divides by it. A missing or zero fade
        // takes the global one.
        dl->fade = FloatForKey(e, "_fade");
        if (dl->fade == 0)
            dl->fade = g_rad.fade;
        // A target turns any light that got this far into a spot light, whatever its class. Sky
        // lights are a subset of spots, so "_sky" on a plain light without a target has no effect.
        const bool spot = !strcmp(name, "light_spot") || !strcmp(name, "light_environment") || *ValueForKey(e, "target");
        const bool sky = spot && (FloatForKey(e, "_sky") != 0 || !strcmp(name, "light_environment"));
        // Sky lights keep their intensity; the others are scaled, and one
        // that would be too bright is dropped.
        if (!sky && !ScaleByBrightest(e, dl)) {
            FreeLight(dl);
            continue;
        }
        if (!spot) {
            dl->type = emit_point;
            FileLight(lights, dl);
            continue;
        }
        dl->type = emit_spotlight;
        vec_t c1 = FloatForKey(e, "_cone");
        if (c1 == 0)
            c1 = 10;
        const vec_t c2 = FloatForKey(e, "_cone2");
        dl->stopdot = (vec_t)cos(c1 * (Q_PI / 180.0));
        // Taking the larger angle keeps the outer cone from being narrower than the inner: 30 and
        // 20 give cos 30 for both. A missing outer cone equals the inner.
        dl->stopdot2 = c2 == 0 ? dl->stopdot : (vec_t)cos(std::max(c1, c2) * (Q_PI / 180.0));
        SpotDirection(e, dl);
        // Filed before the sun directions, which may end the run: the
        // record is then freed with the lists.
        FileLight(lights, dl);
        if (sky) {
            // The record is already in its leaf's list, which holds this same pointer, so the
            // changes from here on show up there.
            dl->type = emit_skylight;
            // A diffuse colour that is missing or bad is the intensity.
            const char* diffuse = ValueForKey(e, "_diffuse_light");
            const lightvalue_e d1 = ParseLightValue(diffuse, dl->diffuse_intensity);
            if (d1 == LIGHTVALUE_BAD)
                LogBadLightValue(origin, "_diffuse_light", diffuse);
            if (d1 != LIGHTVALUE_OK)
                VectorCopy(dl->intensity, dl->diffuse_intensity);
            const char* diffuse2 = ValueForKey(e, "_diffuse_light2");
            const lightvalue_e d2 = ParseLightValue(diffuse2, dl->diffuse_intensity2);
            if (d2 == LIGHTVALUE_BAD)
                LogBadLightValue(origin, "_diffuse_light2", diffuse2);
            // Falls back to the first diffuse colour, which may itself have fallen back to the
            // intensity, so the order of the two blocks matters.
            if (d2 != LIGHTVALUE_OK)
                VectorCopy(dl->diffuse_intensity, dl->diffuse_intensity2);
            dl->sunspreadangle = FloatForKey(e, "_spread");
            // With spreading switched off, CollectSpreadNormals takes its zero case and stores one
            // direction.
            if (!g_rad.allow_spread)
                dl->sunspreadangle = 0;
            CollectSpreadNormals(dl, ValueForKey(e, "_spread"));
        }
    }
}

static bool Lit(const vec_t* v)
{
    // Tests magnitudes, so negative light counts as lit. It serves only the logged totals; an
    // unlit light stays in its list.
    return std::fabs(v[0]) > 0.004f || std::fabs(v[1]) > 0.004f || std::fabs(v[2]) > 0.004f;
}

// Rebuilds everything from scratch, so it can be called again on the same object. The steps depend
// on their order: tables and default corings first, then the lights, then the count, the
// regrouping of sky lights and finally the list of leaves in use.
void CreateDirectLights(directlights_t& lights)
{
    DeleteDirectLights(lights);
    lights.directlights.assign(MAX_MAP_LEAFS, nullptr);
    lights.corings[0] = 0;
    for (int i = 1; i < MAX_STYLES_CORED; i++)
        lights.corings[i] = g_rad.coring;
    std::set<int> styles = {0};
    CreateTextureLights(lights, styles);
    CreateEntityLights(lights, styles);

    // Capped one below the table size because the loops here include visleafs itself.
    const int visleafs = std::min(g_dmodels[0].visleafs, MAX_MAP_LEAFS - 1);
    int numdlights = 0, numdlights_fast = 0;
    for (int i = 0; i <= visleafs; i++)
        for (lightsource_t* dl = lights.directlights[i]; dl; dl = dl->next) {
            int count = 0;
            switch (dl->type) {
            case emit_surface:
            case emit_point:
            case emit_spotlight:
                count = Lit(dl->intensity) ? 1 : 0;
                break;
            case emit_skylight:
                // A sun with a spread counts once for each of its directions.
                count = Lit(dl->intensity) ? (dl->sunspreadangle > 0 ? dl->numsunnormals : 1) : 0;
                // The diffuse sky goes into the fast total whatever topatch says: 16386 directions
                // of level 7 with a soft sky, otherwise the 4^4 + 2 = 258 of level 4.
                if (Lit(dl->diffuse_intensity) && g_rad.indirect_sun > 0)
                    numdlights_fast += g_numskynormals[g_rad.softsky ? 7 : 4];
                break;
            default:
                kzassume(false, assume_BAD_LIGHT_TYPE);
            }
            (dl->topatch ? numdlights_fast : numdlights) += count;
        }
    Log("%i direct lights and %i fast direct lights\n", numdlights, numdlights_fast);
    Log("%i light styles\n", (int)styles.size());

    if (g_rad.sky_lighting_fix) {
        lightsource_t* sky = nullptr;
        for (int i = 0; i <= visleafs; i++) {
            // link points at the pointer that leads to the current light, so the head and later
            // entries are unlinked alike. After an unlink it stays put, because it already leads
            // to the next light.
            lightsource_t** link = &lights.directlights[i];
            while (*link) {
                lightsource_t* dl = *link;
                if (dl->type == emit_skylight) {
                    *link = dl->next;
                    dl->next = sky;
                    sky = dl;
                } else {
                    link = &dl->next;
                }
            }
        }
        // The sky lights have been taken out by now, so this frees only the other lights filed in
        // leaf 0. Without it they would leak when the head is overwritten with the sky chain.
        for (lightsource_t* dl = lights.directlights[0]; dl;) {
            lightsource_t* next = dl->next;
            FreeLight(dl);
            dl = next;
        }
        lights.directlights[0] = sky;
        int environments = 0;
        bool sunlight = false;
        for (int i = 0; i < g_numentities; i++) {
            const char* name = ValueForKey(&g_entities[i], "classname");
            environments += !strcmp(name, "light_environment");
            sunlight |= !strcmp(name, "info_sunlight");
        }
        if (environments > 1 && !sunlight)
            Warning("More than one light_environments are in use. Add entity info_sunlight to clarify the "
                    "sunlight's brightness for in-game model(.mdl) rendering.");
    }
    // Built after the regrouping, so leaf 0 is listed when it holds the sky lights and leaves that
    // were emptied are not. The numbers come out in ascending order.
    lights.lightleafs.clear();
    for (int i = 0; i <= visleafs; i++)
        if (lights.directlights[i])
            lights.lightleafs.push_back(i);
}

void DeleteDirectLights(directlights_t& lights)
{
    // Lights are filed in the leaves of the world's tree; every list is
    // freed so none is left behind whatever the visible-leaf count says.
    for (lightsource_t*& head : lights.directlights) {
        for (lightsource_t* dl = head; dl;) {
            // Read before FreeLight, which destroys the record that holds it.
            lightsource_t* next = dl->next;
            FreeLight(dl);
            dl = next;
        }
        head = nullptr;
    }
    // Leaves the table empty, so a second call finds nothing to free. FileLight cannot be used
    // again until CreateDirectLights has sized the table anew.
    lights.directlights.clear();
    lights.directlights.shrink_to_fit();
    lights.lightleafs.clear();
}

directlights_t::~directlights_t()
{
    // The lists hold raw owning pointers, which the vector's own destructor would not free.
    DeleteDirectLights(*this);
}

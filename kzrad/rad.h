// kzrad: the lighting tool. It reads the level file that kzcsg, kzbsp and
// kzvis wrote and fills the light lump and every face's styles and light
// offsets.
//
// This header is the tool's table of contents: one block per source file,
// in the order the stages run. Each stage lives in its own file; the run
// order itself is RadWorld in radworld.cpp.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bspfile.h"
#include "entities.h"
#include "filelib.h"
#include "levelvocab.h"
#include "mathlib.h"
#include "threads.h"
#include "winding.h"

// ---------------------------------------------------------------------------
// kzrad.cpp: the driver, its options, the settings table and the settings
// derived after the entities are read.

// Visibility method between patches (-vismatrix, key rad_vismatrix).
enum eVisMethods {
    eMethodVismatrix = 0,        // "normal": one bit per patch pair
    eMethodSparseVismatrix = 1,  // "sparse"
    eMethodNoVismatrix = 2       // "off": every pair traced when needed
};

#define MAX_RAD_BOUNCE 1000   // -bounce and rad_bounce accept 0..1000
#define MAX_RAD_BLUR 64.0f    // -blur and rad_blur: larger values would size
                              // per-face sample grids of gigabytes
#define MAX_STYLES_CORED 256  // entries of the coring table (one per style)

// Every setting of the tool, with its default. The options set them, the
// compile-parameters keys override them while the entities are parsed, and
// DeriveSettings derives the last few right after; from then on they are
// only read (the stages get them as const radsettings_t&). Tests reset them
// with one assignment: g_rad = radsettings_t{}.
struct radsettings_t {
    bool fastmode = false;                  // -fast: after the entities, 0 bounces and soft sky off
    bool extra = false;                     // -extra: 3 x 3 oversampling of lightmap samples
    eVisMethods method = eMethodSparseVismatrix;
    int numbounce = 8;                      // [0..MAX_RAD_BOUNCE] radiosity bounces
    float ambient[3] = {0, 0, 0};           // [0..128] per channel: 128 x the option's 0..1
    float limitthreshold = 188;             // light clipping threshold; negative: no limit
    bool circus = false;
    bool allow_spread = true;               // sunlight spread angles (-nospread clears)
    bool allow_opaques = true;              // opaque entities (-nopaque clears)
    float smoothing_value = 50;             // [degrees] smoothing angle for blending
    float smoothing_value_2 = -1;           // [degrees] between textures; negative: as above
    float smoothing_threshold = 0;          // cosine of smoothing_value (derived)
    float smoothing_threshold_2 = 0;        // cosine of smoothing_value_2 (derived)
    float chop = 64;                        // [>= 1, units] patch size of normal textures
    float texchop = 32;                     // [>= 1, units] patch size of texture-light faces
    bool texscale = true;                   // patches scale with the texture scale
    bool subdivide = true;                  // patches are cut to the chop size
    float coring = 0.01f;                   // light below this becomes black (every style but 0)
    float dlight_threshold = 10;            // direct lighting threshold
    float direct_scale = 1;                 // -dscale: direct light scale as given
    float direct_light_scale = 1;           // direct_scale, 0 with -drawlerp (derived)
    int lerp_enabled = 1;                   // 0: nearest patch light instead of interpolation
    float fade = 1;                         // [> 0] global fade of point and spot lights
    float texlightgap = 0;                  // [units] global gap distance for texlights
    float colour_lightscale[3] = {2, 2, 2}; // [> 0] final light scale per channel
    float colour_qgamma[3] = {0.55f, 0.55f, 0.55f};  // [> 0] final gamma per channel
    float indirect_sun = 1;                 // ambient sunlight contribution in the shade
    std::string user_lights;                // -lights / rad_lights texlight file; empty: none
    bool sky_lighting_fix = true;           // light_environment is global (-noskyfix clears)
    bool incremental = false;               // transfers file "%s.inc"
    bool dumppatches = false;               // -dump: "bounce%u.txt" files
    float colour_jitter_hack[3] = {0, 0, 0};
    float jitter_hack[3] = {0, 0, 0};
    bool customshadow_with_bouncelight = false;
    bool rgb_transfers = false;
    uint8_t minlight = 0;                   // [0..255] minimum final light
    int transfer_compress_type = 1;         // float_type_e, "16bit"
    int rgbtransfer_compress_type = 2;      // vector_type_e, "32bit"
    bool softsky = true;
    float translucentdepth = 2;             // [units] thickness of translucent objects
    int blockopaque = 1;
    bool notextures = false;                // every texture is the grey default one
    float texreflectgamma = 1.76f;          // [> 0] exponent from texture colour to reflectivity
    float texreflectscale = 0.7f;           // reflectivity of a 255-white texture
    float blur = 1.5f;                      // [..MAX_RAD_BLUR] lightmap sample size, in samples, as given
    float sample_blur = 1.5f;               // [1..MAX_RAD_BLUR] blur, at least 1 (derived)
    bool noemitterrange = false;
    bool bleedfix = true;
    bool drawpatch = false;                 // "%s_patch.pts"
    bool drawedge = false;                  // "%s_edge.pts"
    bool drawsample = false;                // "%s_sample.pts" around drawsample_origin
    float drawsample_origin[3] = {0, 0, 0};
    float drawsample_radius = 0;
    bool drawlerp = false;
    bool drawnudge = false;
    bool drawoverload = false;
    std::vector<std::string> waddirs;       // wad search folders, in the order added
};
extern radsettings_t g_rad;

// One pool run over `count` items (faces or patches) with a scratch record
// per pool thread: item(the thread's scratch, item number) for every item.
// Each record is made by its thread when first used and freed when the run
// ends, so a stage's scratch lives exactly as long as its run.
template <typename Scratch, typename Item>
void RunItemsWithScratch(int count, bool showpacifier, Item item)
{
    std::vector<std::unique_ptr<Scratch>> perthread(MAX_THREADS);
    RunThreadsOn(count, showpacifier, [&perthread, &item](int threadnum) {
        std::unique_ptr<Scratch>& mine = perthread.at((size_t)threadnum);
        if (!mine)
            mine = std::make_unique<Scratch>();
        for (int n; (n = GetThreadWork()) != -1;)
            item(*mine, n);
    });
}

// The stack of one tree walk: room for N entries in place, moved to the
// heap (doubling) when a walk goes deeper. Each call keeps its own, so a
// walk shares no scratch with other calls or threads.
template <typename T, size_t N>
struct callstack_t {
    T inplace[N];
    std::vector<T> heap;
    T* data = inplace;
    size_t count = 0, room = N;

    callstack_t() = default;
    callstack_t(const callstack_t&) = delete;
    callstack_t& operator=(const callstack_t&) = delete;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    T& back() { return data[count - 1]; }
    T& emplace_back()
    {
        if (count == room)
            Grow();
        return data[count++] = T{};
    }
    void push_back(const T& v)
    {
        if (count == room)
            Grow();
        data[count++] = v;
    }
    void pop_back() { count--; }
    void clear() { count = 0; }
    void Grow()
    {
        std::vector<T> bigger(room * 2);
        std::copy(data, data + count, bigger.begin());
        heap.swap(bigger);
        data = heap.data();
        room = heap.size();
    }
};

// The level file path, "%s.bsp" of the map name.
extern char g_source[_MAX_PATH];

// The program: exit code 0 on success; failures end the run with code 1.
int KzradMain(int argc, char** argv);
// Prints the option list and ends the run with exit code 1.
[[noreturn]] void Usage();
// Reads the options of the merged argument list into g_rad and the shared
// settings; returns the map path. Refused options end the run through Usage
// or Error.
const char* ParseRadOptions(int argc, char** argv);
// The settings derived once the entities are read, before the settings
// table: fast mode (no bounces, no soft sky), the smoothing cosines, the
// direct light scale of -drawlerp and the blur floor. Prints nothing.
void DeriveSettings(radsettings_t& s);
// The warnings on the settings (dscale, light scale, no visibility data),
// after the textures and texlights are read.
void WarnSettings(const radsettings_t& s);
// The settings table (after the shared one) when g_info is on.
void RadSettings();
// Name of a visibility method ("Normal", "Sparse", "None").
const char* VisMethodName(eVisMethods method);

// ---------------------------------------------------------------------------
// radkeys.cpp: the tool's keys of the info_compile_parameters entity

// The shared keys, then kzrad's own; the driver registers it as the entity
// parser's compile-parameters hook.
void GetParamsFromEnt(entity_t* ent);

// ---------------------------------------------------------------------------
// transfers_enc.cpp: the stored forms of transfer values.

enum float_type_e { eFloat32 = 0, eFloat16 = 1, eFloat8 = 2, float_type_count = 3 };
enum vector_type_e { eVector96 = 0, eVector48 = 1, eVector32 = 2, eVector24 = 3, vector_type_count = 4 };

extern const char* const float_type_string[float_type_count];    // "32bit", "16bit", "8bit"
extern const size_t float_size[float_type_count];                // 4, 2, 1 bytes
extern const char* const vector_type_string[vector_type_count];  // "96bit", "48bit", "32bit", "24bit"
extern const size_t vector_size[vector_type_count];              // 12, 6, 4, 3 bytes
// Spare bytes at the end of every block of encoded values.
constexpr size_t unused_size = 3;

// Encoders write exactly the element's bytes at `out` (any alignment);
// decoders read them back. Out-of-range values saturate, tiny ones become
// the lowest code, negative and non-finite ones 0.
void float_compress(float_type_e type, void* out, float value);
float float_decompress(float_type_e type, const void* in);
void vector_compress(vector_type_e type, void* out, float r, float g, float b);
void vector_decompress(vector_type_e type, const void* in, float& r, float& g, float& b);

// The decoding of one value of a type known when compiling, for the loops
// that read many (the bounces); float_decompress and vector_decompress
// choose among these.
namespace transfercode {
inline float FromBits(uint32_t b)
{
    float v;
    memcpy(&v, &b, sizeof v);
    return v;
}
// The "16bit" code: 5 exponent bits and 11 mantissa bits.
inline float Decode16(uint32_t w)
{
    return w ? FromBits((w << 12) | 0x30000800) : 0.0f;
}
}  // namespace transfercode

template <int kType>
inline float DecodeTransferScalar(const uint8_t* p)
{
    using namespace transfercode;
    if constexpr (kType == eFloat32) {
        float v;
        memcpy(&v, p, 4);
        return v;
    } else if constexpr (kType == eFloat16) {
        return Decode16((uint32_t)p[0] | (uint32_t)p[1] << 8);
    } else {
        uint32_t c = p[0];
        return c ? FromBits((c << 20) | 0x30080000) : 0.0f;
    }
}

template <int kType>
inline void DecodeTransferVector(const uint8_t* p, float t[3])
{
    using namespace transfercode;
    if constexpr (kType == eVector96) {
        memcpy(t, p, 12);
    } else if constexpr (kType == eVector48) {
        t[0] = Decode16((uint32_t)p[0] | (uint32_t)p[1] << 8);
        t[1] = Decode16((uint32_t)p[2] | (uint32_t)p[3] << 8);
        t[2] = Decode16((uint32_t)p[4] | (uint32_t)p[5] << 8);
    } else {
        // (field + 0.5) x 2^(e - 126) / 512 (or / 64), computed exactly as
        // the difference of two floats of exponent e.
        constexpr bool wide = kType == eVector32;
        constexpr uint32_t bits = wide ? 9 : 6;
        constexpr uint32_t mask = (1u << bits) - 1;
        constexpr uint32_t fieldshift = 23 - bits;
        constexpr uint32_t half = 1u << (fieldshift - 1);
        uint32_t word = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
        if (wide)
            word |= (uint32_t)p[3] << 24;
        const uint32_t e = 96 + ((word >> (3 * bits)) & 0x1F);
        const float base = FromBits(e << 23);
        for (int c = 0; c < 3; c++)
            t[c] = (FromBits(e << 23 | ((word >> (bits * c)) & mask) << fieldshift | half) - base) * 2;
    }
}
// The start-up self-test of the encodings; a failure ends the run.
void compress_compatability_test();

// ---------------------------------------------------------------------------
// validate.cpp: the level file checked before any stage follows its indexes.

// Every index the lighting stages follow: face planes, texture projections,
// edge and vertex ranges, texture numbers, node children and leaf numbers
// (and no cycle in a model's tree), model face ranges, leaf face lists,
// visibility offsets and the world's visible-leaf count. A bad level ends
// the run through Error naming the table and record; nothing is written.
void ValidateLevel();

// ---------------------------------------------------------------------------
// textures.cpp: textures for reflectivity.

#define DEFAULT_TEXTURE_SIZE 16
#define MAX_WADDIR_PATH 4095   // characters of one wad search folder

struct radtexture_t {
    char name[16];           // always terminated
    int width;               // [16..] multiple of 16
    int height;
    uint8_t* canvas;         // palette indices of mip level 0, width x height, owned
    uint8_t palette[256][3]; // RGB
    float reflectivity[3];   // [0..] average reflected share per channel
};
extern int g_numtextures;
extern radtexture_t* g_textures;  // numbered like the texture lump

// Appends a wad search folder (-waddir, rad_waddir).
void AddWadFolder(const char* path);
// Fills g_textures from the texture lump, "%s.wa_" or the "wad" archives.
void LoadTextures();
// Frees g_textures (tests; the tool keeps them for the run).
void FreeTextures();
// The grey 16 x 16 fallback texture.
void DefaultTexture(radtexture_t* tex, const char* name);
// Checks a texture record of `length` bytes and copies its first mip level
// and palette into tex (Error on a malformed record).
void LoadTexture(radtexture_t* tex, const uint8_t* record, int64_t length);

// ---------------------------------------------------------------------------
// lightvalue.cpp: the value rule of every light source and a light's style.

// The brightest a light may be, in any channel, as read and after its own
// scaling (a point light's square factor, a texture light's area): such a
// light already turns a whole level white from 100000 units away, and the
// sums of all lights of a level stay far inside the float range.
#define MAX_LIGHT_VALUE 1e30

enum lightvalue_e {
    LIGHTVALUE_OK,    // out holds the colour
    LIGHTVALUE_NONE,  // no number at all
    LIGHTVALUE_BAD,   // two numbers, or a value that is not finite or above MAX_LIGHT_VALUE
};
// One number v gives (v, v, v), three (r, g, b), four (r, g, b) x i / 255;
// out is zero unless the result is LIGHTVALUE_OK.
lightvalue_e ParseLightValue(const char* text, vec3_t out);
// Whether every channel of v x scale is finite and at most MAX_LIGHT_VALUE.
bool LightInRange(const vec_t* v, double scale = 1);
// |integer value of key| modulo 256 (a light style), for any value.
int LightStyleForKey(const entity_t* ent, const char* key);

// ---------------------------------------------------------------------------
// texlights.cpp: texture lights from texlight files and info_texlights.

#define MAX_TEXLIGHT_LINE 4096   // bytes of one texlight-file line, NUL included

struct texlight_t {
    std::string name;      // texture name
    float value[3];        // light colour and brightness
    std::string filename;  // where the entry came from, or "info_texlights"
};
extern std::vector<texlight_t> s_texlights;

// Finds and reads lights.rad, "%s.rad", the user file, then info_texlights.
void LoadRadFiles(const char* mapname, const char* user_rad, const char* argv0);
void ReadLightFile(const char* filename);
void ReadInfoTexlights();
// The light of a texture name (case ignored), or null when it has none.
const float* LookupTexLight(const char* name);

// ---------------------------------------------------------------------------
// texsettings.cpp: per-texture settings entities, indexed by texture number.

extern std::vector<float> chopscales;                    // patch-size scale, default 1
extern std::vector<float> g_smoothvalues;                // smoothing cosine
extern std::vector<std::array<float, 3>> g_translucenttextures;  // light passing through
extern std::vector<std::array<float, 2>> g_lightingconeinfo;     // angular fade power, scale

void ReadCustomChopValue();
void ReadCustomSmoothValue();
void ReadTranslucentTextures();
void ReadLightingCone();

struct patch_s;
struct opaqueentry_t;

// ---------------------------------------------------------------------------
// planes.cpp: face planes, the leaf of a point, the search for a point in
// the open world.

// Every plane of the level facing the other way (normal and dist negated),
// one per level-file plane. Built once before any other stage.
extern std::vector<dplane_t> backplanes;
void MakeBackplanes();
// The plane of a face as seen from its front (Error on a null face).
const dplane_t* getPlaneFromFace(const dface_t* face);
const dplane_t* getPlaneFromFaceNumber(unsigned int facenum);
// The distance of a patch's face plane moved by its model's offset.
vec_t PatchPlaneDist(const patch_s* patch);
// The leaf of the world's drawing tree that holds a point (the shared
// LeafnumForPoint from node 0).
bspleaf_t* PointInLeaf(const vec3_t point);
// The worst leaf a point touches when points within 0.12 of a node's plane
// count as lying on both sides: solid (or leaf 0) over sky over the rest;
// two different other contents give leaf 0.
bspleaf_t* PointInLeaf_Worst(const vec3_t point);
// A position near `point` (in/out) that lies in the open world: not solid,
// not sky, not inside an opaque entity, `hunt_offset` above `plane` moved
// by `plane_offset`. Rings of `hunt_size` steps of `hunt_scale` units are
// tried around the start, the nearest valid point of the first ring with
// one wins. Null (point unchanged) when there is none.
bspleaf_t* HuntForWorld(vec_t* point, const vec_t* plane_offset, const dplane_t* plane, int hunt_size,
                        vec_t hunt_scale, vec_t hunt_offset);

// ---------------------------------------------------------------------------
// trace.cpp: the trace nodes of the world and TestLine.

// One node of the world's tree as the trace walks it. A child 0 or above is
// another record, which always lies after its parent (pre-order, front
// subtree first); a negative child is the contents of the leaf itself.
struct alignas(32) tnode_t {
    int32_t type;  // 0..2: axial plane on x, y, z; else a general plane
    float normal[3];
    float dist;
    int32_t children[2];
};
extern std::vector<tnode_t> tnodes;

// Builds the trace nodes from node 0 of the level (the world's root; the
// model is not read). A node reached twice, a child outside its lump or a
// leaf that holds no contents value ends the run through Error.
void MakeTnodes(dmodel_t* model);
// Traces start..stop through the world: CONTENTS_EMPTY when nothing blocks
// it, CONTENTS_SOLID when a solid leaf (or a second kind of non-solid
// contents) is met first, CONTENTS_SKY when a sky leaf is, writing where
// the segment enters it to skyhit (when not null). Brush entities do not
// block here; they block through the opaque list.
int TestLine(const vec3_t start, const vec3_t stop, vec_t* skyhit = nullptr);

// ---------------------------------------------------------------------------
// opaque.cpp: opaque entities and the merged face trees of every model.

// A face as the opaque tests see it; after merging, the faces of a node
// are the node's range of merged polygons.
struct opaqueface_t {
    int texinfo = 0;
    int numedges = 0;                  // edge planes, 0 without a polygon
    int width = 0, height = 0;         // of the face's texture
    std::unique_ptr<Winding> winding;  // null when the face has none
    dplane_t plane = {};               // facing the face's front
    std::vector<dplane_t> edges;       // outward edge planes
    bool transparent = false;          // masked texture ("{"): index 255 lets light through
    float texvecs[2][4] = {};          // s and t axes with offsets
    const uint8_t* pixels = nullptr;   // mip level 0 of the texture (owned by g_textures)
};
// One node of a model's tree with its merged faces.
struct opaquenode_s {
    int32_t children[2] = {0, 0};  // front, back; negative: -1 - leaf number
    int32_t firstface = 0, numfaces = 0;
    int32_t type = 0;
    float normal[3] = {0, 0, 0};
    float dist = 0;
};
// A model's bounds widened by 1 unit, and its head node.
struct opaquemodel_t {
    float mins[3], maxs[3];
    int32_t headnode;
};
// An entity on the opaque list.
struct opaqueentry_t {
    int entity = 0;
    int model = 0;
    int style = -1;                 // shadow style, -1 for none
    float origin[3] = {0, 0, 0};    // offset of the model in the world
    float transparency[3] = {0, 0, 0};  // share of light let through per channel
    bool transparent = false;       // has a custom shadow colour
    bool blockopaque = false;       // points in the model's solid leaves count as inside
};
extern std::vector<opaqueface_t> opaquefaces;    // one per level face
extern std::vector<opaquenode_s> opaquenodes;    // one per level node
extern std::vector<opaquemodel_t> opaquemodels;  // one per model
extern std::vector<opaqueentry_t> g_opaque_face_list;

// Builds the faces, nodes and models of every model's tree (the textures
// must be loaded). A damaged tree ends the run through Error.
void CreateOpaqueNodes();
void DeleteOpaqueNodes();
// Fills g_opaque_face_list from the entities and logs the counts.
void BuildOpaqueList();
void FreeOpaqueList();
// Merged faces in the tree of a model.
int CountOpaqueFaces(int modelnum);
// The offset of a brush entity's model in the world: its "origin", or the
// origin of the entity named by "light_origin" minus "model_center".
void ModelOffset(const entity_t* ent, vec3_t offset);
// 1 when start..stop crosses the opaque list: scale (0,0,0), style -1. Else
// 0 with scale the product of the crossed transparent entities' colours
// and style the crossed styled entities' style (-1 when none).
int TestSegmentAgainstOpaqueList(const vec3_t start, const vec3_t stop, float (&scale)[3], int& style);
// Non-zero when the point (model coordinates) lies on a merged face below
// the node, or, with solid set, in a solid leaf.
int TestPointOpaque_r(int nodenum, bool solid, const vec3_t point);

// ---------------------------------------------------------------------------
// geometry.cpp: points against polygons, snapping, sight areas.

// Sky normal sets by subdivision level (1..SKYLEVELMAX; 0 stays empty):
// unit directions over the sphere with weights summing to 1 per level.
// Filled by the direct-light stage; the sight areas read them.
#define SKYLEVELMAX 8
extern int g_numskynormals[SKYLEVELMAX + 1];
extern vec3_t* g_skynormals[SKYLEVELMAX + 1];
extern vec_t* g_skynormalsizes[SKYLEVELMAX + 1];

// Edge k of a polygon with points p[] in a plane with normal N has the
// in-plane normal E[k] = (p[k+1] - p[k]) x N, pointing into the polygon.
// True when the point is outside no edge by more than epsilon (0: by
// nothing at all). A polygon without points contains every point.
bool point_in_winding(const Winding& w, const dplane_t& plane, const vec_t* point, vec_t epsilon);
// True when the point is inside every edge by more than width.
bool point_in_winding_noedge(const Winding& w, const dplane_t& plane, const vec_t* point, vec_t width);
// Moves the point onto the polygon: perpendicularly onto the first edge it
// lies outside of and beside, else to the nearest corner at its own height.
void snap_to_winding(const Winding& w, const dplane_t& plane, vec_t* point);
// Moves the point into the polygon shrunk by up to width, moving it at
// most maxmove (+0.04) from its snapped place; returns the width used
// (0 when only the plain snap was possible).
vec_t snap_to_winding_noedge(const Winding& w, const dplane_t& plane, vec_t* point, vec_t width, vec_t maxmove);
// Moves the point along the plane normal to `offset` above the plane.
void SnapToPlane(const dplane_t* plane, vec_t* point, vec_t offset);
// The cosine-weighted solid angle (times scale, cosine raised to power)
// under which the receiver sees the emitter polygon, summed over the sky
// normals of `skylevel`; 0 for a degenerate view.
vec_t CalcSightArea(const vec_t* receiver_origin, const vec_t* receiver_normal, const Winding* emitter_winding,
                    int skylevel, vec_t lighting_power, vec_t lighting_scale);
// The same with an emitter's cone: full inside the inner cosine, nothing
// at or beyond the outer one, linear between.
vec_t CalcSightArea_SpotLight(const vec_t* receiver_origin, const vec_t* receiver_normal,
                              const Winding* emitter_winding, const vec_t* emitter_normal, vec_t emitter_stopdot,
                              vec_t emitter_stopdot2, int skylevel, vec_t lighting_power, vec_t lighting_scale);
// The origin from which an emitting patch lights the receiver at pos with
// normal: the patch origin, or a point in the world on the part of the
// patch in front of the receiver's plane when the patch crosses it.
void GetAlternateOrigin(const vec_t* pos, const vec_t* normal, const patch_s* patch, vec_t (&origin)[3]);

// ---------------------------------------------------------------------------
// patches.cpp: the patches of every face.

#define MAX_PATCHES 1048560          // patch table capacity (Sparse and None methods)
#define MAX_VISMATRIX_PATCHES 65534  // the Normal method keeps a bit per pair

struct transfer_index_t;

// One patch. The per-style work sums of the face lightmaps live in that
// stage's per-face scratch, not here: a million patches would carry
// gigabytes of them.
struct patch_s {
    patch_s* next;             // next patch of the same face
    vec3_t origin;             // where the patch sends and receives light
    vec_t area;
    vec_t exposure;            // share of its test points that found the world
    vec_t emitter_range;       // 4 x radius, 0 with -noemitterrange
    Winding* winding;          // world coordinates, owned
    vec_t scale;               // texture scale factor of the face
    vec_t chop;                // patch size used for cutting
    uint32_t index_count;      // transfer runs
    int32_t emitter_level;     // 5, 6 or 7: sky-normal level seen from near by
    uint32_t transfer_count;
    int32_t leaf_number;       // leaf holding origin
    int32_t facenum;
    int32_t bounce_style;      // -1 for none
    transfer_index_t* index_runs;
    void* transfer_data;
    void* transfer_rgb_data;
    int32_t outside;           // 1 when no test point found the world
    bool translucent;
    vec3_t translucent_colour;
    vec3_t reflectivity;
    vec3_t bounce_reflectivity;
    uint8_t total_styles[MAXLIGHTMAPS];
    vec3_t total_light[MAXLIGHTMAPS];
    uint8_t direct_styles[MAXLIGHTMAPS];
    vec3_t direct_light[MAXLIGHTMAPS];
    uint8_t emit_style;
    vec3_t emit_light;
    bool emitter;              // a texture light
    vec_t samples;             // summed area of the samples gathered onto it
};

extern patch_s* g_patches;                   // g_num_patches records (+1 zeroed once sorted)
extern int g_num_patches;
extern std::vector<patch_s*> g_face_patches;  // first patch of each face, or null
extern vec3_t g_face_offset[MAX_MAP_FACES];   // model offset of each face
extern entity_t* g_face_entity[MAX_MAP_FACES];
extern entity_t* g_face_texlights[MAX_MAP_FACES];  // chosen light_surface, or null
extern vec3_t g_face_centroids[MAX_MAP_FACES];
extern vec_t totalarea;                        // area of the patched faces

// Texture scale factor (world units per texel) of a face or patch.
vec_t getScale(int facenum);
vec_t getScale(const patch_s* patch);
// Every face's settings and base patch, cut to its chop size: patches of
// each face contiguous, in face order. Origins are the polygon centres
// until PlacePatches. The table full is assume message 27.
void MakePatches();
// Cuts a polygon along a direction into strips of about chop (at most 64),
// appending the pieces in order.
void CutPieces(const Winding& w, const vec3_t direction, vec_t chop, std::vector<Winding*>& pieces);
// On the pool: every patch's origin, exposure and outside flag, emitter
// info and leaf; then the developer messages in patch order.
void PlacePatches();
bool PlacePatchInside(patch_s* patch);
void UpdateEmitterInfo(patch_s* patch);
// Stable sort by face; g_face_patches and the next links rebuilt.
bool patch_sorter(const patch_s& a, const patch_s& b);
void SortAndLinkPatches();
void FreePatches();
// The patch-count limit of a visibility method (assume message 27).
void CheckPatchLimit(eVisMethods method, int numpatches);
// The debug point marker: 15 lines "%g %g %g\n" tracing a unit octahedron.
void WritePointMarker(FILE* f, const vec_t* point);
// -drawpatch: "%s_patch.pts" with every patch that is not outside.
void WritePatchFile();

// ---------------------------------------------------------------------------
// matrices.cpp: affine maps between world and texture space.

// v[0..2] are the images of the x, y and z axes, v[3] the translation:
// applying the matrix to p gives v[3] + p.x v[0] + p.y v[1] + p.z v[2].
struct matrix_t {
    vec_t v[4][3];
};
// out = m(in); out must not be in (assume message 0).
void ApplyMatrix(const matrix_t& m, const vec_t* in, vec_t* out);
// A plane given in m's target space, expressed in its source space.
void ApplyMatrixOnPlane(const matrix_t& m, const vec_t* normal, vec_t dist, vec_t* out_normal, vec_t& out_dist);
// result = left after right; result must be neither input.
void MultiplyMatrix(const matrix_t& left, const matrix_t& right, matrix_t& result);
// A uniform scale by `scale` about center.
void MatrixForScale(const vec_t* center, vec_t scale, matrix_t& m);
// The determinant of the 3x3 part.
vec_t CalcMatrixSign(const matrix_t& m);
// A face's world-to-texture map: (s, t, signed distance from the face plane).
void TranslateWorldToTex(int facenum, matrix_t& m);
// The inverse, computed in double; false (out untouched) when a row is
// nearly zero or the rows are nearly coplanar.
bool InvertMatrix(const matrix_t& m, matrix_t& out);

// ---------------------------------------------------------------------------
// edgepairs.cpp: the faces on every edge, smoothing across edges, smoothed
// normals.

struct edgeinfo_t {
    dface_t* side_face[2] = {nullptr, nullptr};  // [0] uses the edge forwards, [1] backwards
    vec3_t edge_normal = {0, 0, 0};   // zero unless flat or smoothed
    vec3_t end_normal[2] = {};        // at vertex 0 and 1 (smoothed edges)
    vec_t normal_cos = 0;             // between the two face normals
    bool flat = false;                // one plane (and agreeing end normals)
    bool smoothed = false;            // light is smoothed across the edge
    std::vector<int> end_faces[2];    // further faces averaged into end_normal
    matrix_t tex_to_other[2] = {};    // [0] texture space of side 0 onto side 1, [1] back
};
// One entry per level-file edge, filled by PairEdges.
extern std::vector<edgeinfo_t> g_edgeshare;

void PairEdges();
// The normal of a face at a point, blended with its smoothed edges' and
// corners' normals; always finite (zero only for a degenerate blend).
void GetPhongNormal(int facenum, const vec_t* spot, vec_t* phongnormal);
// -drawedge: "%s_edge.pts" with the midpoint of every smoothed edge.
void WriteEdgeFile();

// ---------------------------------------------------------------------------
// lightsources.cpp: the sky direction sets and the direct light sources.

#define SKYNORMALS_MAX 65538
#define ALLSTYLES 256  // style slots while lighting; 255 marks an empty one

struct skyedge_t {
    int point[2];
};
struct skytriangle_t {
    int point[3];
};

enum emittype_t { emit_surface = 0, emit_point = 1, emit_spotlight = 2, emit_skylight = 3 };

// One direct light.
struct lightsource_t {
    int style;
    int numsunnormals;           // sky lights: sun directions
    vec_t stopdot, stopdot2;     // cosines of the inner and outer cone
    vec3_t origin;
    vec3_t intensity;
    vec3_t normal;               // texture light: face normal; spot/sky: where it shines
    lightsource_t* next;         // next light of the same leaf
    emittype_t type;
    vec_t fade;
    vec3_t diffuse_intensity, diffuse_intensity2;  // sky lights
    vec_t sunspreadangle;        // degrees
    vec_t patch_emitter_range;   // texture lights
    vec_t texlightgap;
    vec_t patch_area;
    vec3_t* sunnormals;          // owned
    vec_t* sunnormalweights;     // owned, summing to 1
    patch_s* patch;              // the emitting patch (texture lights)
    bool topatch;                // gathered at patch origins only (pass 1)
};
// The direct lights of the run: made by CreateDirectLights, read by the
// light at a point (GatherSampleLight) through the face lights' signatures;
// DeleteDirectLights frees the lists after the face lights. The coring
// levels are plain values and stay readable until the final light.
struct directlights_t {
    // One list per leaf of the world (MAX_MAP_LEAFS heads), newest first;
    // with the sky fix list 0 holds every sky light.
    std::vector<lightsource_t*> directlights;
    // The leaves whose lists are not empty, ascending: the lists the light
    // at a point walks.
    std::vector<int> lightleafs;
    // The coring level of every style: 0 for style 0, the -coring setting
    // for the others unless a light of the style sets "vorq_stylecoring".
    float corings[MAX_STYLES_CORED] = {};

    directlights_t() = default;
    directlights_t(const directlights_t&) = delete;
    directlights_t& operator=(const directlights_t&) = delete;
    ~directlights_t();  // frees the lists still held
};

void BuildDiffuseNormals();
void CopyToSkynormals(int skylevel, int numpoints, const double (*points)[3], int numedges, const skyedge_t* edges,
                      int numtriangles, const skytriangle_t* triangles);
// Every light of the level filed into the record (its lists freed first)
// and the coring levels set; a bad light ends the run with the lists held.
void CreateDirectLights(directlights_t& lights);
void DeleteDirectLights(directlights_t& lights);

// ---------------------------------------------------------------------------
// positionmaps.cpp: per-face grids of tested positions in front of the face.

struct position_t {
    bool valid;
    bool nudged;        // false only at the cell's snapped centre
    vec_t best_s, best_t;
    vec3_t pos;         // world position, model offset included
};
struct positionmap_t {
    bool valid = false;
    int facenum = 0;
    vec3_t face_offset = {0, 0, 0};
    matrix_t world_to_tex = {}, tex_to_world = {};
    std::unique_ptr<Winding> face_winding, offset_winding, tex_winding;
    dplane_t face_plane = {}, offset_plane = {}, tex_plane = {};
    int grid_w = 0, grid_h = 0;
    vec3_t grid_start = {0, 0, 0};
    vec3_t grid_step = {0, 0, 0};
    std::vector<position_t> grid;  // cell (i, j) at i + grid_w * j
};
// The position maps of every face: the stage's result, read by the sample
// placement of the face lights and freed right after them.
struct positionmaps_t {
    std::vector<positionmap_t> faces;  // by face number
};

// Single-threaded, before the maps: CheckFaceExtent for every lit face, so
// the lowest bad face is the one named.
void CheckFaceExtents();
// Sizes the record for the level's faces.
void PrepareFacePositions(positionmaps_t& maps);
// Pool item: the map of one face, into its entry.
void FindFacePositions(positionmaps_t& maps, int facenum);
// The valid position nearest to (s, t) on a face: the cells near the point,
// else the cells under the fragment polygon (texture space of the face).
// False for a face without a map.
bool FindNearestPosition(const positionmaps_t& maps, int facenum, const Winding* texwinding, vec_t s, vec_t t,
                         vec_t* pos, vec_t* best_s, vec_t* best_t, vec_t* dist, bool* nudged);
// -drawsample: "%s_positions.pts"; then every map freed.
void FreePositionMaps(positionmaps_t& maps);

// ---------------------------------------------------------------------------
// gathersample.cpp: direct light at a point, and the record of the light a
// work item drops.

// The brightest light one pool item (a patch or a face) dropped, and where.
// Items keep their own record while the pool runs; the records are merged
// in item order afterwards, so the reported place never depends on timing.
struct discardedlight_t {
    int item = -1;          // patch or face number
    vec_t light = 0;
    vec3_t pos = {0, 0, 0};
};
// Keeps light in d when it is brighter than d's by more than 1e-5 (the
// first of nearly equal ones).
void RecordDiscardedLight(discardedlight_t& d, vec_t light, const vec_t* pos);
// Main thread, after a run: the records applied to g_maxdiscardedlight and
// g_maxdiscardedpos in item order (records of one item in the order given),
// by the same rule; empties the list.
void MergeDiscardedLight(std::vector<discardedlight_t>& records);

// The too-many-styles warnings: count so far and the count at which the
// next is printed (doubling).
extern int stylewarningcount, stylewarningnext;

// One too-many-styles event, with the sample position when it is known.
struct stylewarning_t {
    bool known = false;
    vec3_t pos = {0, 0, 0};
};
// Where the gathers of one work item (a face) report, kept by the item's
// thread: the brightest light they drop and their too-many-styles events.
// The item copies them into its own records when it is done; they are
// merged and printed in item order after the run, so the log and the
// reported place never depend on timing.
struct samplesink_t {
    discardedlight_t discard;
    std::vector<stylewarning_t> stylewarnings;
};
// One event (pos null: the position is not known) into the sink.
void TooManyStylesWarning(samplesink_t& sink, const vec_t* pos);
// The slot of `style` in a list of style slots ended by the first 255 (an
// empty slot) and at most `limit` long; a missing style takes the first
// empty slot. -1 when every slot holds another style.
int FindOrAddStyleSlot(uint8_t* slots, int limit, uint8_t style);
// Main thread: the events of one list counted, and the warning printed
// each time the count reaches the next power of two.
void PrintStyleWarnings(const std::vector<stylewarning_t>& list);

// Adds the light of every style reaching pos (normal: the receiver's) from
// the lights in leaves visible in pvs (decoded, a bit per leaf) into the
// caller's 256 style slots; what falls below a tenth of a style's coring
// level goes to the sink as dropped. step 0 gathers the lights of every
// sample, step 1 the fast ones; miptex selects the angular fade, the
// surface the texture-light gap's texel vectors.
void GatherSampleLight(const directlights_t& lights, samplesink_t& sink, const vec3_t pos, const uint8_t* pvs,
                       const vec3_t normal, vec3_t* sample, uint8_t* styles, int step, int miptex,
                       int texlightgap_surfacenum);

// ---------------------------------------------------------------------------
// sampleplacement.cpp: the texture frame of a face and where each of its
// lightmap samples is lit.

// The working record of one face while its lightmap is built.
struct lightinfo_t {
    unsigned serial = 0;  // new for every InitLightinfo (keys the placement cache)
    int facenum = 0;
    int miptex = 0;
    vec3_t facenormal = {0, 0, 0};  // the face plane seen from its front
    vec_t facedist = 0;
    // Texture frame: texorigin + s textoworld[0] + t textoworld[1] is the
    // point (s, t) on the face plane (without the model offset).
    vec3_t texorigin = {0, 0, 0};
    vec3_t textoworld[2] = {};
    int texmins[2] = {0, 0};  // 16-texel units
    int texsize[2] = {0, 0};  // samples minus one per axis
    int numsamples = 0;
    int factor = 1;           // fine samples per sample step (3 with -extra)
    int border = 0;           // fine samples around the grid
    int width = 0, height = 0;
    bool translucent = false;
    vec3_t translucent_colour = {0, 0, 0};
    std::vector<std::array<vec_t, 3>> points, positions;  // per sample
    std::vector<int> surfaces;
    std::vector<uint8_t> invalid;  // no position found, nor a neighbour's
};

// An edge through which a fragment of a sample square may grow onto the
// next face.
struct growedge_t {
    int edgenum;
    int side;
    int nextface;
    bool used;
    bool seamless;
    vec_t offset;    // of the clipped edge from the sample point, across the edge
    vec_t angle;     // bending from the origin fragment, radians
    vec_t distance;  // of the clipped edge from the sample point
    vec_t ratio;     // texture scale across the edge
    matrix_t toother, back;
};
// One fragment of the sample square, on one face. "Origin" coordinates are
// the texture space of the face being lit, "own" those of the fragment's
// face.
struct samplefrag_t {
    int facenum;
    bool seamless;
    vec_t angle;
    matrix_t coordtrans;     // origin -> own
    matrix_t invcoordtrans;  // own -> origin
    vec3_t origin_point, own_point;
    dplane_t rect[4], own_rect[4];
    Winding winding, own_winding;
    vec3_t normal, own_normal;  // of the two polygons
    std::vector<growedge_t> edges;
};
// A face's polygon in its own texture space (third coordinate 0), with its
// world-to-texture matrix.
struct facetex_t {
    int facenum;
    matrix_t worldtotex, textoworld;
    bool invertible;
    Winding polygon;
    vec_t sign;  // of the matrix: the polygon's normal is (0, 0, sign)
};
// One thread's scratch of the placement, reused from sample to sample: the
// faces met while one face is built (its samples reach the same few
// neighbours again and again; emptied when the lightinfo changes) and the
// fragments of the current sample.
struct placementscratch_t {
    unsigned owner = 0;  // serial of the lightinfo the faces were met for
    std::vector<facetex_t> facetex;
    std::vector<samplefrag_t> frags;
};

// The face and texture frame of a lightinfo; a texture plane parallel to
// the face ends the run (assume message 30).
void InitLightinfo(lightinfo_t& l, int facenum);
// Where the sample at texture point (s, t) of l's face, standing for the
// square ({smin, smax}, {tmin, tmax}), is lit. The square is laid over the
// face and grown across smooth edges onto neighbouring faces; the nearest
// position-map cell under those fragments wins (3), else the projected
// point half a unit in front (0, nudged). point: the chosen point on the
// chosen face (surface); position: where the light is gathered; both with
// the model offset. nudged is false only at a cell's own centre.
int SetSampleFromST(const positionmaps_t& maps, placementscratch_t& scratch, vec_t* point, vec_t* position, int* surface, bool* nudged,
                    const lightinfo_t* l, vec_t s, vec_t t, const vec_t square[2][2]);
// Samples without a position of their own (status 0; 3 found) take the
// place of a found neighbour, spreading a step per pass; l.invalid marks
// those left without one.
void FillInvalidSamples(lightinfo_t& l, std::vector<int>& status);

// ---------------------------------------------------------------------------
// finegrid.cpp: the direct light of a face on its fine grid, blended into
// the samples.

typedef std::array<vec_t, 3> colour_t;
inline vec_t MaxChannel(const colour_t& c)
{
    return std::max(c[0], std::max(c[1], c[2]));
}

// One thread's buffers of the fine grid, reused face to face: the fine
// light keeps one plane per style slot in use, never one per possible
// style. The visibility rows and gather slots also serve the patches'
// direct light.
struct finescratch_t {
    std::vector<int> wallflags;
    std::vector<colour_t> normals;
    std::vector<std::vector<colour_t>> planes;  // [slot][fine sample]
    int numplanes = 0;                          // planes of the current face
    std::vector<uint8_t> pvs, backpvs;
    vec3_t gather[ALLSTYLES];
    vec3_t back[ALLSTYLES];
};

// The style slots in use (up to the first 255).
int CountSlots(const uint8_t* slotstyles);
// The visibility row of a leaf (all ones without visibility data, all
// zeros for a leaf without a row); decoded again only when the offset
// differs from lastofs (in/out), the previous one.
void LeafRow(const bspleaf_t* leaf, std::vector<uint8_t>& row, int& lastofs);
// The row of the leaf holding a point.
void PointRow(const vec_t* pos, std::vector<uint8_t>& row, int& lastofs);
// The direct light of every fine sample of l's face into sc.planes (one per
// slot; slotstyles gains the styles met), with the face's translucency.
void CalcLightmap(const positionmaps_t& maps, const directlights_t& lights, const lightinfo_t& l, uint8_t* slotstyles,
                  finescratch_t& sc, placementscratch_t& place, samplesink_t& sink);
// Each sample blends the fine samples of its window, weighted by their
// overlap with the sample's box and the agreement of the normals; with the
// bleed fix, fine samples behind a wall as seen from the centre are left
// out. slots: [slot][sample], zeroed by the caller.
void BlendFineGrid(const lightinfo_t& l, const finescratch_t& sc, std::vector<std::vector<colour_t>>& slots);

// ---------------------------------------------------------------------------
// patchdirectlight.cpp: the direct light of a face's patches.

// The patches of l's face: their samples (area covered), direct_* from the
// sample light over each patch's area, total_* from that plus the fast
// lights gathered at the patch origin, four styles each (the rest dropped
// into the sink).
void PatchDirectLight(const directlights_t& lights, const lightinfo_t& l, const uint8_t* slotstyles,
                      const std::vector<std::vector<colour_t>>& slots, finescratch_t& sc, samplesink_t& sink);

// ---------------------------------------------------------------------------
// facelights.cpp: the lightmap samples of every face and their light per
// style (BuildFacelights over the faces).

#define MAX_LIGHTMAP_EXTENT 64  // 16-texel units a face may span along s or t

// One sample of one style slot.
struct lightsample_t {
    int surface;   // the face the sample point lies on
    vec3_t pos;    // the sample point, model offset included
    vec3_t light;
};
// The samples of one face: slot k holds the light of the face's styles[k]
// (null for an unused slot); numsamples = (size_s + 1) x (size_t + 1).
struct facesamples_t {
    int numsamples = 0;
    lightsample_t* samples[MAXLIGHTMAPS] = {};  // owned by the record below
};
// The face samples of the run: made by BuildFacelights, changed by the
// light offsets, the direct-light scaling and the patch lights, read by the
// final light and the lightmap reduction, all through their signatures.
struct facelights_t {
    std::vector<facesamples_t> faces;  // by face number

    facelights_t() = default;
    facelights_t(const facelights_t&) = delete;
    facelights_t& operator=(const facelights_t&) = delete;
    ~facelights_t();  // frees the sample arrays still held
};

// One thread's scratch of the BuildFacelights run (one per pool thread,
// owned by the run).
struct facelightscratch_t {
    placementscratch_t placement;
    finescratch_t fine;
    samplesink_t sink;
};

// Every vertex of a face, model offset added, on one log line.
void PrintFacePolygon(int facenum);
// A face spanning more than MAX_LIGHTMAP_EXTENT samples ends the run with
// the bad-extents report (under the lock, so a worker may call it).
void CheckFaceExtent(int facenum, int64_t size_s, int64_t size_t_);
// Pool item: face f's samples, their direct light on the fine grid
// (-extra: 3 x 3 per sample, blurred), ambient, emission and the styles it
// keeps; its patches' direct light (samples, direct_* and total_* fields).
// lightofs -1, and the special faces get styles 255 and no samples. Bad
// extents and a texture frame parallel to the face end the run.
void BuildFacelights(const positionmaps_t& maps, const directlights_t& lights, facelights_t& facelights,
                     facelightscratch_t& scratch, int facenum);
// After the BuildFacelights run: the light each face dropped, into
// g_maxdiscardedlight, and its too-many-styles warnings printed, in face
// order.
void MergeFacelightDiscards();
// The output slots of a face's style slots by peak light: chosen[0] = 0,
// chosen[1..3] the brightest slots from 1 on above 1e-5 (the first of
// equal ones), -1 when none is left.
void ReduceFaceSlots(const vec_t peaks[], int numslots, int chosen[MAXLIGHTMAPS]);
// Sizes the record for the level's faces, every face without samples
// (arrays it held freed first).
void PrepareFacelights(facelights_t& facelights);
// Frees every face's sample arrays and empties the record.
void FreeFacelights(facelights_t& facelights);

// ---------------------------------------------------------------------------
// shadowcolours.cpp: custom-shadow colours and dynamic-shadow styles of
// patch pairs, recorded while the visibility is built, sorted once, read by
// forward-moving cursors (each reader asks in increasing pair order).

struct trans_pair_t {
    uint32_t p1, p2;
    uint32_t transparency_index;  // into the colour list
};
struct style_pair_t {
    uint32_t p1, p2;
    int32_t style;
};
// A tinted pair found by one work item of a builder. Threads collect their
// items' pairs apart and the batches are merged in item order after the run,
// so colour numbering never depends on which thread came first.
struct transparencypair_t {
    uint32_t p1, p2;
    float colour[3];
};
typedef std::vector<transparencypair_t> transparencybatch_t;

// Records a tinted pair (p1 the lower patch); colours within 0.004 per
// component share one colour entry, entry 0 being (1, 1, 1).
void AddTransparencyToRawArray(uint32_t p1, uint32_t p2, const float colour[3]);
// AddTransparencyToRawArray for every pair of a batch, in order.
void MergeTransparencyBatch(const transparencybatch_t& batch);
// Builds the sorted list (each pair in both orders) and logs its size.
void CreateFinalTransparencyArrays(const char* name);
// The colour of a pair, (1, 1, 1) when not recorded; cursor in/out.
void GetTransparency(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor);
void FreeTransparencyArrays();
// Records a styled pair; style -1 is ignored.
void AddStyleToStyleArray(uint32_t p1, uint32_t p2, int style);
// Sorts the style pairs and logs their size.
void CreateFinalStyleArrays(const char* name);
// The style of a pair, -1 when not recorded; cursor in/out.
void GetStyle(uint32_t p1, uint32_t p2, int& style, uint32_t& cursor);
void FreeStyleArrays();
// The room after growing an array of `room` records (x 1.41, at least 64);
// above 2147483646 ends the run through Error with `overflow`.
unsigned GrowShadowRoom(unsigned room, const char* overflow);
// Counts and rooms of the lists, for the tests and reports.
unsigned ShadowColourCount();
unsigned ShadowColourRoom();
unsigned ShadowPairRoom();
unsigned ShadowSortedCount();
unsigned ShadowStyleCount();
unsigned ShadowStyleRoom();

// ---------------------------------------------------------------------------
// vismatrix.cpp: visibility between patches, in the storage of the method.

// The pair test of the current method: light passes directly between two
// patches; colour gets the tint, (1, 1, 1) when none. The cursor is the
// caller thread's, for pairs asked in increasing order.
typedef bool (*CheckVisBitFunc)(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor);
extern CheckVisBitFunc g_CheckVisBit;
const char* GetVismatrixMethodString(eVisMethods method);
// The full test of one pair (P before Q), with its tint and shadow style.
bool TestPatchPair(const patch_s* P, const patch_s* Q, float colour[3], int& style);
// The test from a point behind the translucent patch p1.
bool CheckVisBitBackwards(uint32_t p1, uint32_t p2, const vec_t* backorigin, const vec_t* backnormal,
                          float colour[3]);
bool CheckVisBitVismatrix(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor);
bool CheckVisBitSparse(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor);
bool CheckVisBitNoVismatrix(uint32_t p1, uint32_t p2, float colour[3], uint32_t& cursor);
// The patches a receiver sees, ascending and without itself, for a method
// that can list them without asking every pair; null for the others.
typedef void (*VisibleListFunc)(uint32_t receiver, std::vector<uint32_t>& visible);
extern VisibleListFunc g_VisibleList;
// The Normal matrix and the Sparse table built over the patches (with
// g_CheckVisBit set to the method's test), each with the rows of its lower
// half, their lists of what a receiver sees, and their release.
void BuildVismatrix();
void VismatrixVisibleList(uint32_t receiver, std::vector<uint32_t>& visible);
void FreeVismatrix();
void BuildSparseVismatrix();
void SparseVisibleList(uint32_t receiver, std::vector<uint32_t>& visible);
void FreeSparseVismatrix();
// The group entry of a Sparse column (entries ascending by group); false
// when the group has none, an empty column included.
bool SparseColumnFind(const uint32_t* entries, uint32_t count, uint32_t group, uint32_t& entry);
// The group entries of ascending patch numbers, all above patchnum.
uint32_t* MakeSparseColumn(uint32_t patchnum, const std::vector<uint32_t>& visible, uint32_t& count);
// The drivers: storage, transfers, the transfers file and the reports.
void MakeScalesVismatrix();
void MakeScalesSparseVismatrix();
void MakeScalesNoVismatrix();

// ---------------------------------------------------------------------------
// transfersfile.cpp: the transfers file "%s.inc" (-incremental).

// One run of consecutive emitter patch numbers: bits 0-11 the run length
// minus one, bits 12-31 the first patch number.
struct transfer_index_t {
    uint32_t bits;
    uint32_t run_length_minus_one() const { return bits & 0xFFFu; }
    uint32_t first_patch() const { return bits >> 12; }
    static transfer_index_t Make(uint32_t first, uint32_t length)
    {
        return transfer_index_t{(first << 12) | ((length - 1) & 0xFFFu)};
    }
};
static_assert(sizeof(transfer_index_t) == 4, "runs are stored as 4-byte words");

// The transfer fields of one patch: runs and encoded values (data holds
// transfer_count elements plus unused_size spare bytes).
struct transferrecord_t {
    uint32_t index_count = 0;
    transfer_index_t* index_runs = nullptr;
    uint32_t transfer_count = 0;
    void* data = nullptr;
};
// Bytes of one stored value under the current settings.
size_t TransferElementSize();
// Releases a record's blocks (from AllocBlock) and clears it.
void FreeTransferRecord(transferrecord_t& record);
// Writes the transfers of patches 0..count-1, each given by `patch`. A file
// that cannot be created ends the run; a failed write deletes the partial
// file, warns and returns false.
bool WriteTransfersFile(const char* path, long count, const std::function<transferrecord_t(long)>& patch);
// Reads the file written for `count` patches under the current encoding.
// True with `out` holding count records (the caller owns their blocks);
// false when it is missing, and false with the file deleted when it is
// short, for another count, or unsound in any run, count or value. Not
// read at all (false) when the map has dynamic-shadow styles.
bool ReadTransfersFile(const char* path, long count, std::vector<transferrecord_t>& out);
// True when an opaque entity of the list casts a dynamic-shadow style.
bool MapHasDynamicShadowStyles();

// ---------------------------------------------------------------------------
// transfers.cpp: transfers between patches.

extern int64_t g_total_transfer, g_transfer_index_bytes, g_transfer_data_bytes;
// Runs of a sorted list of patch numbers (null and 0 runs for none).
transfer_index_t* CompressTransferIndicies(const uint32_t* numbers, uint32_t count, uint32_t& runs);
// The predicted size of the transfers from the visible pair count and the
// runs the pairs form towards higher-numbered patches.
void LogPredictedTransfers(uint64_t visiblepairs, uint64_t runs);
// MakeScales or MakeRGBScales over every patch on the pool.
void RunTransferBuilders();
void DumpTransfersMemoryUsage();
// Every patch's transfer blocks freed and its counts cleared.
void FreeTransfers();
// The transfers file over g_patches.
void writetransfers(const char* path, long count);
bool readtransfers(const char* path, long count);

// ---------------------------------------------------------------------------
// bounce.cpp: light bounced between patches through their transfers.

// Per-patch light by style slot, and the style of each slot (255: unused).
struct bouncelight_t {
    vec3_t light[MAXLIGHTMAPS];
};
struct bouncestyles_t {
    uint8_t s[MAXLIGHTMAPS];
};
// An emitter of one bounce in compact form: the light of its first style,
// premultiplied by its bounce reflectivity; word bits 0-7 that style, bits
// 8-31 the first of its further styles in the extras (0 when it has none).
struct emitrecord_t {
    vec3_t light;
    uint32_t word;
};
static_assert(sizeof(emitrecord_t) == 16, "one emitter record is 16 bytes");
// A further style of an emitter; `last` ends the emitter's entries.
struct emitextra_t {
    vec3_t light;
    uint8_t style;
    uint8_t last;
};
// The bounce buffers, made when the bounces start and freed after them:
// g_num_patches + 1 entries each of the light each patch emits in the
// current bounce (by its total_styles slots), the light it gathers (by its
// newstyles slots) and those styles; and the emitters of the current
// bounce in compact form, made before each bounce.
struct bouncebuffers_t {
    std::vector<bouncelight_t> emitlight;
    std::vector<bouncelight_t> addlight;
    std::vector<bouncestyles_t> newstyles;
    std::vector<emitrecord_t> records;  // one per patch
    std::vector<emitextra_t> extras;    // entry 0 unused: index 0 means "none"
};

// The bounce arrays allocated (zeroed) and freed.
void AllocBounceArrays(bouncebuffers_t& b);
void FreeBounceArrays(bouncebuffers_t& b);
// One bounce: the emitters' records of this bounce made from emitlight,
// GatherLight or GatherRGBLight over every receiver (scalar or colour
// transfers, in groups of 32 consecutive receivers, each filling only its
// receivers' addlight and newstyles), then the receivers' messages and
// dropped light merged in patch order.
void GatherBounce(const radsettings_t& settings, bouncebuffers_t& b);
// The bounce loop of settings.numbounce bounces over the made transfers
// ("bounce%u.txt" with -dump), in the buffers b; afterwards every patch's
// total_light holds the light gathered in the last bounce and b is freed.
void BounceLight(const radsettings_t& settings, bouncebuffers_t& b);
// ---------------------------------------------------------------------------
// triangulation.cpp: one local triangulation per patch, for interpolating
// patch light onto the lightmap samples.

// out = v made unit length, or zero when v is shorter than 1e-5.
void UnitOrZero(const vec_t* v, vec_t* out);

// Sector shapes between a wedge and the next one.
enum wedge_shape_e {
    eShapeTriangle = 0,    // under 115 degrees
    eShapeWide = 1,        // 115 to 180 degrees
    eShapeOpen = 2,        // over 180 degrees, or the only wedge
    eShapeSquareFirst = 3, // first half of a square
    eShapeSquareSecond = 4 // second half of a square
};

// The triangulation centred on one patch. Vectors are world space with
// the face's model offset included; spots are in-plane offsets from center.
struct localtriangulation_t {
    struct Wedge {
        int32_t shape;          // wedge_shape_e
        int32_t patchnum;       // the neighbouring patch
        vec3_t spot;            // its in-plane offset (unfolded across bends)
        vec3_t direction;       // unit direction of spot
        vec3_t side_direction;  // by shape: 0 zero; 1, 3, 4 towards the next
                                // spot; 2 the split of the open sector
    };
    struct HullPoint {
        vec3_t spot;
        vec3_t direction;
    };
    dplane_t plane;                   // the face plane from its front, offset included
    const Winding* winding;           // the patch's polygon (owned by the patch)
    vec3_t center;                    // the patch's point on the face
    vec3_t normal;                    // plane normal
    int32_t patchnum;
    const std::vector<int>* faces;    // the face triangulation's neighbours (shared)
    std::vector<Wedge> wedges;        // kept neighbours, in angular order
    std::vector<HullPoint> hull;      // outline, in angular order
    vec_t reach;                      // [units] largest distance of a hull point
                                      // from the centre: no point farther out
                                      // in the plane lies inside the hull
};

struct facetriangulation_t {
    // A hard edge that interpolation must not reach across.
    struct Wall {
        vec3_t ends[2];     // edge vertices plus the triangulated face's offset
        vec3_t direction;   // unit in-plane ends[0] -> ends[1]
        vec3_t normal;      // unit direction x n (zero when degenerate)
    };
    int32_t facenum;
    std::vector<int> neighbours;  // faces whose patches take part; the face first
    std::vector<Wall> walls;
    std::vector<localtriangulation_t> locals;  // one per patch, in patch-list order
    std::vector<int> used_patches;  // each once
};

// Angle from a to b about n, atan2((b x a).n, a.b), in (-pi, pi].
vec_t GetAngle(const vec_t* a, const vec_t* b, const vec_t* n);
// The same in [0, 2pi).
vec_t GetAngle2Pi(const vec_t* a, const vec_t* b, const vec_t* n);
// out = unit in-plane part of v; returns its length, 0 (out zero) below 1e-5.
vec_t GetDirection(const vec_t* v, const vec_t* n, vec_t* out);
// Fraction along left -> right where the ray from the centre along dir
// crosses the segment, clamped to [0, 1].
vec_t GetFrac(const vec_t* left, const vec_t* right, const vec_t* dir, const vec_t* n);
// The local steps of one triangulation, given its candidate wedges (patch,
// spot, direction; shape and side unset) in candidate order: angular sort
// (non-finite candidates dropped first), pruning, shapes, squares.
void BuildWedges(localtriangulation_t& lt, std::vector<localtriangulation_t::Wedge> candidates);
// Fills lt.hull from its wedges and polygon corners.
void BuildHull(localtriangulation_t& lt);
// The unfolding itself, given the smoothed normal m of the point's face at
// the point (the face being one of lt's faces).
void AdaptSpot(const localtriangulation_t& lt, const vec_t* point, const vec_t* m, vec_t* out);

// The triangulations of every face: the stage's result, read by the light
// offsets and the interpolation of the patch light, freed after them.
struct triangulations_t {
    std::vector<std::unique_ptr<facetriangulation_t>> faces;  // by face number

    // The face's triangulation, or null (none made, or out of range).
    const facetriangulation_t* Face(int facenum) const
    {
        return facenum >= 0 && (size_t)facenum < faces.size() ? faces[(size_t)facenum].get() : nullptr;
    }
};
// Sizes the record for the level's faces, before the pool run.
void PrepareTriangulations(triangulations_t& out);
// Pool item: the face's neighbours, walls and local triangulations (no
// wedges when interpolation is off), into out's entry for the face.
void CreateTriangulations(triangulations_t& out, int facenum);
void FreeTriangulations(triangulations_t& t);
// Every patch the face's triangulations reference, each once (valid while
// the record lives).
void GetTriangulationPatches(const triangulations_t& t, int facenum, int* numpatches, const int** patches);
// Bytes the triangulations hold (records and list capacity), for reports.
size_t TriangulationBytes(const triangulations_t& t);

// ---------------------------------------------------------------------------
// interpolation.cpp: patch light at a point of a face, from the local
// triangulations.

struct interpolation_t {
    struct Point {
        int32_t patchnum;
        vec_t weight;
    };
    bool biased = false;     // a one-sided rule (edge, open sector, lone patch)
    vec_t totalweight = 0;   // sum of the point weights
    std::vector<Point> points;  // a patch may appear more than once
};

// Weights for an in-plane offset (spot) from the triangulation's centre.
void CalcInterpolation(const localtriangulation_t& lt, const vec_t* spot, interpolation_t& result);
// Weights inside the square whose first half is wedge i (Error on any
// other wedge).
void CalcInterpolation_Square(const localtriangulation_t& lt, int i, const vec_t* spot, interpolation_t& result);
// out[j] = sum of weight / totalweight x the patch's light of style j
// (zero from a patch without that style; all zero for totalweight <= 0).
void ApplyInterpolation(const interpolation_t& interp, int numstyles, const int* styles, vec3_t* outputs);
// One thread's working results of the queries, reused from query to query
// (each query starts them afresh).
struct interpolationscratch_t {
    // A triangulation that holds the point: its weight and its result.
    struct Kept {
        vec_t weight;
        interpolation_t interp;
    };
    std::vector<Kept> kept;
    size_t used = 0;  // entries of kept in the current query
    interpolation_t combined;
};
// The patch light of numstyles styles at a world point of a face: weighted
// over the triangulations whose hull holds it, else unweighted, else the
// nearest patch of the face, else zero. Error for a face out of range.
void InterpolateSampleLight(const triangulations_t& triangulations, interpolationscratch_t& scratch,
                            const vec_t* position, int surface, int numstyles, const int* styles, vec3_t* outputs);

// ---------------------------------------------------------------------------
// patchlights.cpp: patch light interpolated onto the lightmap samples.

// A zero colour: the light of a style a patch has no slot for.
extern const vec3_t totallight_default;
// Per face F, the faces that have samples lying on F, newest first.
extern std::vector<std::vector<int>> g_dependentfacelights;

// The patch's total light of a style, or totallight_default.
const vec_t* GetTotalLight(const patch_s* patch, int style);
// Builds g_dependentfacelights from every lit face's samples (after
// PrecompLightmapOffsets).
void CreateFacelightDependencyList(const facelights_t& facelights);
// Frees the lists and records the brightest light AddPatchLights left out,
// in face order.
void FreeFacelightDependencyList();
// Pool item: to every sample lying on face F (in any face's arrays) the
// patch light interpolated at its position, per slot style; a sum below
// the style's coring level (or not finite) leaves the sample unchanged.
void AddPatchLights(const triangulations_t& triangulations, const directlights_t& lights, facelights_t& facelights,
                    interpolationscratch_t& scratch, int facenum);

// ---------------------------------------------------------------------------
// finallight.cpp: styles and offsets per face, the final light and the
// removal of black style blocks.

extern vec_t g_maxdiscardedlight;  // brightest light dropped (coring, styles)
extern vec3_t g_maxdiscardedpos;

// The entity owning a face (the world for model 0) and the average of its
// vertices.
entity_t* FaceEntity(int facenum);
void FaceCentroid(int facenum, vec3_t out);
// The styles a face keeps from its totals per style (changed): slot 0
// style 0, slots 1 to 3 the largest totals above 1e-5, the lower style on
// ties, 255 when none is left.
void PickFaceStyles(vec_t total[MAX_STYLES_CORED], uint8_t styles[MAXLIGHTMAPS]);
// Every face's styles (the coring levels of `lights` drop weak ones) and
// light offset; reserves the lump.
void PrecompLightmapOffsets(const triangulations_t& triangulations, const directlights_t& lights,
                            facelights_t& facelights);
// Every sample light times the direct-light scale.
void ScaleDirectLights(facelights_t& facelights);
// One sample's values from its light: scale, _minlight (minlight_f),
// gamma, limiter or -drawoverload, -minlight, rounding; 0..FINAL_LIGHT_MAX,
// clamped to a byte only after style 0 is subtracted from another style.
void FinalLightValue(const vec_t in[3], vec_t minlight_f, int out[3]);
// floor(v + 0.5) within 0..FINAL_LIGHT_MAX (never wraps).
constexpr int FINAL_LIGHT_MAX = 1 << 24;
int FinalLightChannel(double v);
// Pool item: face f's style blocks in the lump.
void FinalLightFace(const facelights_t& facelights, int facenum);
// Drops style blocks that are all black and packs the lump again;
// vorq_striprad entities lose their light.
void ReduceLightmap(const facelights_t& facelights);

// ---------------------------------------------------------------------------
// copylight.cpp: floor light copied to entities ("vorq_copylight").

// Copies, in every style both floors have, the final light of the floor
// sample below `from` to the floor samples below `to` (the first lit face
// each downward trace of 2048 units meets); returns the destination samples
// treated, or -1 when either end has no lit floor.
int MLH_CopyLight(const vec_t* from, const vec_t* to);
// Every entity with "vorq_copylight" gets the floor light of its target;
// changes light lump bytes in place, before black blocks are dropped.
void MdlLightHack();

// ---------------------------------------------------------------------------
// radworld.cpp: the lighting stages in their order.

// Bytes of the largest lightmap of one style: 65 x 65 samples, 3 bytes each.
#define MAX_SINGLEMAP_BYTES (65 * 65 * 3)

// The records one RadWorld run hands from stage to stage, each made by one
// step and freed by the step that ends its use.
struct radrun_t {
    directlights_t lights;            // steps 9-12; its coring levels to step 18
    positionmaps_t positions;         // steps 10-12
    bouncebuffers_t bounce;           // step 13
    triangulations_t triangulations;  // steps 16-18
    facelights_t facelights;          // steps 11-21
};

// Runs every lighting stage with the derived settings; leaves the light
// lump and the faces' styles and light offsets filled.
void RadWorld(const radsettings_t& settings);
// The final sizing of the light lump: at least one byte, and room for a full
// lightmap of every style after each face's light offset.
void SizeLightLump();

// ---------------------------------------------------------------------------
// embedlightmap.cpp: lightmaps baked into new textures ("vorq_embedlightmap").

#define MAX_EMBED_RESOLUTION 16   // largest "vorq_embedlightmapresolution"
#define MAX_NEW_TEXTURES 2048     // textures one run may bake

// Size along one axis of the texture baked from a face spanning `luxels`
// lightmap units at resolution r (texture units per texel): a power of two.
int EmbedTextureSize(int luxels, int r);
// Bakes the style-0 light of every face of the marked brush entities into
// a new texture with a new projection, and appends the textures to the
// texture lump. Run after the lighting, before the level is written.
void EmbedLightmapInTextures();
// The queue of baked textures: the number the next one will get, a copy
// of a finished record queued, the queue appended to the texture lump.
int NewTextures_GetCurrentMiptexIndex();
void NewTextures_PushTexture(int size, const void* record);
void NewTextures_Write();
// Empties the queue without writing it.
void NewTextures_Free();
// The face's final style-0 light at luxel (s, t) of a face `size` luxels
// across (clamped into it; zero without light data).
void GetLightInt(const dface_t* face, const int size[2], int s, int t, vec_t out[3]);

// Palette lookups after a median cut: internal nodes split on one channel
// (left: below the value), leaves hold a palette index. Node 0 is the root.
struct cq_searchnode_s {
    bool leaf;
    int axis;        // 0 red, 1 green, 2 blue
    int value;
    int children[2];
    int index;       // leaves
};
// Median cut of `count` RGB triples (reordered in place) into at most
// maxcolours palette entries, numbered left to right; unused entries are
// black. Returns the search tree (empty for no colours).
std::vector<cq_searchnode_s> CQ_CreatePalette(uint8_t (*colours)[3], int count, int maxcolours,
                                              uint8_t palette[256][3]);
// The palette entry nearest to a colour (squared RGB distance, the lower
// index on ties): a first guess down the tree, then the search within it.
int CQ_MapPoint(const std::vector<cq_searchnode_s>& tree, const uint8_t palette[256][3], const uint8_t colour[3]);


// Face lightmaps: every face's samples and their light per style, built
// from the sample placement, the fine grid and the direct light of the
// face's patches (sampleplacement.cpp, finegrid.cpp, patchdirectlight.cpp),
// with ambient light and emission, and the four styles a face keeps.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "extents.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"


namespace {

// Light dropped while face f was built, merged into the run's maximum in
// face order once every face is done.
discardedlight_t s_face_discards[MAX_MAP_FACES];
// Each face's too-many-styles events (null: none), printed in face order
// after the run.
std::vector<stylewarning_t>* s_face_stylewarnings[MAX_MAP_FACES];

}  // namespace

// A negative surfedge names edge -se walked backwards, so its second vertex comes first; taking
// one end per edge lists the corners of the loop in order. The caller holds the thread lock.
void PrintFacePolygon(int facenum)
{
    const dface_t& f = g_dfaces[facenum];
    const float* o = g_face_offset[facenum];
    for (int e = 0; e < f.numedges; e++) {
        const int se = g_dsurfedges[f.firstedge + e];
        const float* p = g_dvertexes[se >= 0 ? g_dedges[se].v[0] : g_dedges[-se].v[1]].point;
        Log("(%4.3f %4.3f %4.3f) ", (double)(p[0] + o[0]), (double)(p[1] + o[1]), (double)(p[2] + o[2]));
    }
    Log("\n");
}

// Sizes from 0 up to and including MAX_LIGHTMAP_EXTENT pass on both axes. BuildFacelights calls
// this before it works out the sample count and allocates from it.
void CheckFaceExtent(int facenum, int64_t size_s, int64_t size_t_)
{
    if (size_s <= MAX_LIGHTMAP_EXTENT && size_t_ <= MAX_LIGHTMAP_EXTENT && size_s >= 0 && size_t_ >= 0)
        return;
    const dface_t& f = g_dfaces[facenum];
    // One lock covers both prints, so the polygon stays next to its face number while other
    // threads wait for the lock.
    ThreadLock();
    PrintOnce("\nfor Face %d (texture %s) at ", facenum, GetTextureByNumber(f.texinfo));
    PrintFacePolygon(facenum);
    ThreadUnlock();
    Error("Bad surface extents (%d x %d)\nCheck the file VORQProblems.html for a detailed explanation of this problem",
          (int)size_s, (int)size_t_);
}

// Slot 0 is chosen even when dark; each later round takes the brightest slot left, the lower one
// on a tie. Peaks {5, 0, 30, 12, 30} give 0, 2, 4, 3. Once nothing exceeds 1e-5, the remaining
// rounds yield -1, so the -1 entries sit together at the end.
void ReduceFaceSlots(const vec_t peaks[], int numslots, int chosen[MAXLIGHTMAPS])
{
    // Works on a copy because the caller still needs its peaks to find the styles that were
    // dropped.
    std::vector<vec_t> left(peaks, peaks + numslots);
    chosen[0] = 0;
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        int best = -1;
        for (int slot = 1; slot < numslots; slot++)
            if (left[(size_t)slot] > 1e-5f && (best < 0 || left[(size_t)slot] > left[(size_t)best]))
                best = slot;
        chosen[k] = best;
        if (best >= 0)
            left[(size_t)best] = 0;
    }
}

// PrepareFacelights must have sized facelights.faces first. Results go to this face's own entries,
// but sc is overwritten from face to face, so threads working at the same time each need their
// own.
void BuildFacelights(const positionmaps_t& maps, const directlights_t& lights, facelights_t& facelights,
                     facelightscratch_t& sc, int facenum)
{
    dface_t& f = g_dfaces[facenum];
    facesamples_t& fl = facelights.faces[(size_t)facenum];
    s_face_discards[facenum] = discardedlight_t{};
    // An offset of -1 marks a face without light data; PrecompLightmapOffsets gives the real one
    // later.
    f.lightofs = -1;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        delete[] fl.samples[k];
        fl.samples[k] = nullptr;
    }
    fl.numsamples = 0;
    if (g_texinfo[f.texinfo].flags & TEX_SPECIAL) {
        memset(f.styles, 255, sizeof f.styles);
        return;
    }
    const patch_s* firstpatch = (size_t)facenum < g_face_patches.size() ? g_face_patches[(size_t)facenum] : nullptr;
    // Maps slot numbers to styles, filled from the front with 255 after the last one in use. The
    // gathers append to it, and a slot's index is also the index of its plane and of its entry in
    // slots.
    uint8_t slotstyles[ALLSTYLES];
    memset(slotstyles, 255, sizeof slotstyles);
    slotstyles[0] = 0;
    // The emission's style takes slot 1 before any gather can fill the table with other styles.
    if (firstpatch && firstpatch->emit_style != 0)
        slotstyles[1] = firstpatch->emit_style;

    lightinfo_t l;
    InitLightinfo(l, facenum);
    int maxs[2];
    GetFaceExtents(facenum, l.texmins, maxs);
    // Extents count steps of 16 texture units, and both ends carry a sample: texmins -2 and maxs 3
    // give texsize 5 and six samples, at -32 to 48.
    for (int a = 0; a < 2; a++)
        l.texsize[a] = maxs[a] - l.texmins[a];
    CheckFaceExtent(facenum, l.texsize[0], l.texsize[1]);
    const int64_t numsamples = (int64_t)(l.texsize[0] + 1) * (l.texsize[1] + 1);
    kzassume(numsamples < 4226, assume_MAX_SINGLEMAP);
    l.numsamples = (int)numsamples;
    l.factor = g_rad.extra && !g_rad.fastmode ? 3 : 1;
    // The furthest fine sample the blur box still touches. With sample_blur 1.5 and factor 3 the
    // box reaches 2.25 fine samples, and ceil(1.75) gives a border of 2; texsize 5 then makes a
    // width of 20. The factor 0.99999 keeps rounding error just above a whole number from adding a
    // needless ring.
    l.border = (int)std::ceil((g_rad.sample_blur * (vec_t)0.5 * l.factor - (vec_t)0.5) * (vec_t)0.99999);
    l.width = 2 * l.border + 1 + l.factor * l.texsize[0];
    l.height = 2 * l.border + 1 + l.factor * l.texsize[1];
    l.translucent = false;
    VectorClear(l.translucent_colour);
    if (l.miptex >= 0 && (size_t)l.miptex < g_translucenttextures.size()) {
        for (int c = 0; c < 3; c++)
            l.translucent_colour[c] = g_translucenttextures[(size_t)l.miptex][(size_t)c];
        l.translucent = l.translucent_colour[0] > 0.004f || l.translucent_colour[1] > 0.004f ||
                        l.translucent_colour[2] > 0.004f;
    }

    // What the gathers of this face drop goes to the thread's sink, and from
    // there to the face's own records once the face is done.
    samplesink_t& sink = sc.sink;
    // The sink still holds the records of the face this thread built before.
    sink.discard = discardedlight_t{};
    sink.stylewarnings.clear();
    delete s_face_stylewarnings[facenum];
    s_face_stylewarnings[facenum] = nullptr;

    // The sample points, and a neighbour's place for samples without one.
    l.points.resize((size_t)numsamples);
    l.positions.resize((size_t)numsamples);
    l.surfaces.resize((size_t)numsamples);
    std::vector<int> status((size_t)numsamples);
    const int cols = l.texsize[0] + 1, rows = l.texsize[1] + 1;
    for (int j = 0; j < rows; j++)
        for (int i = 0; i < cols; i++) {
            const size_t k = (size_t)(i + cols * j);
            const vec_t s = (vec_t)((l.texmins[0] + i) * 16), t = (vec_t)((l.texmins[1] + j) * 16);
            const vec_t square[2][2] = {{s - 16, s + 16}, {t - 16, t + 16}};
            bool nudged;
            status[k] = SetSampleFromST(maps, sc.placement, l.points[k].data(), l.positions[k].data(), &l.surfaces[k], &nudged, &l, s, t,
                                        square);
        }
    // Runs after the whole grid has been tried, since a sample without a point takes its place
    // from a neighbour that has one.
    FillInvalidSamples(l, status);

    CalcLightmap(maps, lights, l, slotstyles, sc.fine, sc.placement, sink);
    // Read only after CalcLightmap, whose gathers may have added styles. The slots start at zero
    // because BlendFineGrid adds into them.
    const int numslots = sc.fine.numplanes;
    std::vector<std::vector<colour_t>> slots((size_t)numslots,
                                             std::vector<colour_t>((size_t)numsamples, colour_t{0, 0, 0}));
    BlendFineGrid(l, sc.fine, slots);

    if ((size_t)facenum < g_face_patches.size())
        PatchDirectLight(lights, l, slotstyles, slots, sc.fine, sink);

    // Ambient light, the debug colours of -circus and the face's own
    // emission.
    if (g_rad.ambient[0] || g_rad.ambient[1] || g_rad.ambient[2])
        for (colour_t& v : slots[0])
            for (int c = 0; c < 3; c++)
                v[(size_t)c] += g_rad.ambient[c];
    if (g_rad.circus) {
        static const vec_t circus[7][3] = {{100000, 100000, 100000}, {100000, 0, 0},      {0, 100000, 0},
                                           {0, 0, 100000},           {0, 100000, 100000}, {100000, 0, 100000},
                                           {100000, 100000, 0}};
        // Looks for a colour cycle that does not divide the sample count: 42 samples reject 7 and
        // 6 and settle on 5. If every length from 7 down to 2 divides it, as with 420, the cycle
        // goes back to 7.
        int p = 7;
        if (numsamples % 7 == 0) {
            p = 6;
            while (p > 1 && numsamples % p == 0)
                p--;
            if (p == 1)
                p = 7;
        }
        for (size_t k = 0; k < slots[0].size(); k++)
            if (slots[0][k][0] == 0 && slots[0][k][1] == 0 && slots[0][k][2] == 0)
                slots[0][k] = {circus[k % (size_t)p][0], circus[k % (size_t)p][1], circus[k % (size_t)p][2]};
    }
    int allslots = numslots;
    if (firstpatch) {
        const int slot = FindOrAddStyleSlot(slotstyles, ALLSTYLES, firstpatch->emit_style);
        if (slot < 0) {
            TooManyStylesWarning(sink, nullptr);
        } else {
            // The emission's slot can lie past the gathered planes, so black samples are added up
            // to it before the light goes in.
            if (slot >= allslots) {
                allslots = slot + 1;
                slots.resize((size_t)allslots, std::vector<colour_t>((size_t)numsamples, colour_t{0, 0, 0}));
            }
            for (colour_t& v : slots[(size_t)slot])
                for (int c = 0; c < 3; c++)
                    v[(size_t)c] += firstpatch->emit_light[c];
        }
    }

    // The four styles the face keeps: style 0 and the brightest others.
    std::vector<vec_t> peaks((size_t)allslots, 0);
    for (int k = 0; k < allslots; k++) {
        for (const colour_t& v : slots[(size_t)k])
            peaks[(size_t)k] = std::max(peaks[(size_t)k], MaxChannel(v));
        // A style other than 0 must exceed a tenth of its coring value: with a coring of 1, a peak
        // of 0.08 is recorded as dropped. Setting the peak to 0 keeps ReduceFaceSlots from
        // choosing it.
        if (k > 0 && peaks[(size_t)k] <= lights.corings[slotstyles[k]] * 0.1f) {
            RecordDiscardedLight(sink.discard, peaks[(size_t)k], g_face_centroids[facenum]);
            peaks[(size_t)k] = 0;
        }
    }
    int chosen[MAXLIGHTMAPS];
    ReduceFaceSlots(peaks.data(), allslots, chosen);
    fl.numsamples = (int)numsamples;
    for (int k = 0; k < MAXLIGHTMAPS; k++) {
        // Unchosen entries come last, so the face's styles have no gap and loops may stop at the
        // first 255.
        if (chosen[k] < 0) {
            f.styles[k] = 255;
            continue;
        }
        f.styles[k] = slotstyles[chosen[k]];
        // The face owns this array until FreeFacelights, PrecompLightmapOffsets or a rebuild of
        // the face deletes it.
        lightsample_t* out = new lightsample_t[(size_t)numsamples];
        for (size_t j = 0; j < (size_t)numsamples; j++) {
            out[j].surface = l.surfaces[j];
            VectorCopy(l.points[j].data(), out[j].pos);
            VectorCopy(slots[(size_t)chosen[k]][j].data(), out[j].light);
        }
        fl.samples[k] = out;
        // Kept styles are zeroed, so what is left in peaks past slot 0 is the light of the styles
        // that found no place.
        peaks[(size_t)chosen[k]] = 0;
    }
    for (int k = 1; k < allslots; k++)
        RecordDiscardedLight(sink.discard, peaks[(size_t)k], g_face_centroids[facenum]);
    s_face_discards[facenum] = sink.discard;
    if (!sink.stylewarnings.empty())
        s_face_stylewarnings[facenum] = new std::vector<stylewarning_t>(sink.stylewarnings);
}

// Call it once all faces are built. Going by face number makes the order of the output independent
// of which thread finished first, and clearing the entries readies them for another run.
void MergeFacelightDiscards()
{
    std::vector<discardedlight_t> records;
    for (int i = 0; i < g_numfaces; i++) {
        if (s_face_discards[i].light > 0) {
            records.push_back(s_face_discards[i]);
            records.back().item = i;
        }
        s_face_discards[i] = discardedlight_t{};
        if (s_face_stylewarnings[i]) {
            PrintStyleWarnings(*s_face_stylewarnings[i]);
            delete s_face_stylewarnings[i];
            s_face_stylewarnings[i] = nullptr;
        }
    }
    MergeDiscardedLight(records);
}

// The old arrays are freed first because they are raw pointers, which a resize of the vector would
// not release.
void PrepareFacelights(facelights_t& facelights)
{
    FreeFacelights(facelights);
    facelights.faces.resize((size_t)g_numfaces);
}

// Clearing the vector after the deletes leaves no stale pointers, so a second call, such as the
// destructor's, finds nothing to free.
void FreeFacelights(facelights_t& facelights)
{
    for (facesamples_t& fl : facelights.faces)
        for (lightsample_t*& samples : fl.samples)
            delete[] samples;
    facelights.faces.clear();
    facelights.faces.shrink_to_fit();
}

facelights_t::~facelights_t()
{
    FreeFacelights(*this);
}

// Light bounced between patches: every bounce, each patch (the receiver)
// gathers through its transfers the direct light and the light emitted in
// the previous bounce by every patch it sees, sorted into light styles; the
// loop between bounces re-slots the styles and swaps the buffers. Also the
// largest light dropped by a work item, merged in item order.
//
// Speed: a bounce is memory-bound. Before each bounce every emitter's light
// is reduced to one compact record (its light times its bounce
// reflectivity, styles already moved into its bounce style), so a transfer
// costs one decoded value and one 16-byte record, read in emitter order.
// Receivers whose sums leave the float range are gathered again from the
// patch records, value by value with every check (GatherChecked).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "assume.h"
#include "itemmessages.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"


namespace {

// Element sizes as constants for the in-line loops (float_size, vector_size).
constexpr size_t kFloatSizes[float_type_count] = {4, 2, 1};
constexpr size_t kVectorSizes[vector_type_count] = {12, 6, 4, 3};

// ---------------------------------------------------------------------------
// What each emitter sends in the current bounce.

// At most 7 further styles per patch: the side table stays below 2^24.
static_assert((uint64_t)MAX_PATCHES * 7 + 1 < (1u << 24), "side-table index fits 24 bits");

// Messages of receivers gathered with every check, kept per receiver and
// printed in receiver order after the run.
struct receivermessages_t {
    int receiver;
    item_messages_t messages;
};
// What the threads of one bounce hand back, merged in receiver order after
// the run.
struct gatherreports_t {
    std::vector<discardedlight_t> discarded;
    std::vector<receivermessages_t> messages;
};

// The destination style of light of style s0 from an emitter with bounce
// style B through a pair with dynamic-shadow style e; -1 when it cannot
// pass.
inline int StyleRule(int s0, int B, int e)
{
    int s = s0;
    if (B != -1) {
        if (s != 0 && s != B)
            return -1;
        s = B;
    }
    if (e != -1) {
        if (s != 0 && s != e)
            return -1;
        s = e;
    }
    return s;
}

// One emitter's record and side entries from its direct light and the
// light it emits this bounce. Its entries of the same destination style
// are added together; entries of no light are left out.
void MakeEmitterRecord(bouncebuffers_t& b, int patchnum)
{
    const patch_s& p = g_patches[patchnum];
    struct entry_t {
        int style;
        vec3_t light;
    } entries[2 * MAXLIGHTMAPS];
    int count = 0;
    auto add = [&](int s0, const vec_t* light) {
        const int s = StyleRule(s0, p.bounce_style, -1);
        if (s < 0)
            return;
        vec3_t v;
        for (int c = 0; c < 3; c++)
            v[c] = light[c] * p.bounce_reflectivity[c];
        if (v[0] == 0 && v[1] == 0 && v[2] == 0)
            return;
        for (int i = 0; i < count; i++)
            if (entries[i].style == s) {
                VectorAdd(entries[i].light, v, entries[i].light);
                return;
            }
        entries[count].style = s;
        VectorCopy(v, entries[count].light);
        count++;
    };
    for (int k = 0; k < MAXLIGHTMAPS && p.direct_styles[k] != 255; k++)
        add(p.direct_styles[k], p.direct_light[k]);
    for (int l = 0; l < MAXLIGHTMAPS && p.total_styles[l] != 255; l++)
        add(p.total_styles[l], b.emitlight[(size_t)patchnum].light[l]);

    emitrecord_t& r = b.records[(size_t)patchnum];
    if (count == 0) {
        r = emitrecord_t{{0, 0, 0}, 0};
        return;
    }
    VectorCopy(entries[0].light, r.light);
    r.word = (uint32_t)entries[0].style;
    if (count > 1) {
        r.word |= (uint32_t)b.extras.size() << 8;
        for (int i = 1; i < count; i++) {
            emitextra_t x;
            VectorCopy(entries[i].light, x.light);
            x.style = (uint8_t)entries[i].style;
            x.last = i == count - 1;
            b.extras.push_back(x);
        }
    }
}

void MakeEmitterRecords(bouncebuffers_t& b)
{
    b.records.assign((size_t)g_num_patches + 1, emitrecord_t{});
    b.extras.clear();
    b.extras.push_back(emitextra_t{});  // index 0 means "none"
    for (int i = 0; i < g_num_patches; i++)
        MakeEmitterRecord(b, i);
}

// ---------------------------------------------------------------------------
// Gathering one receiver.

// One gather thread's state: the buffers of the bounce it reads and
// fills, its per-style sums and what its receivers report.
struct gatherscratch_t {
    const radsettings_t* settings;
    bouncebuffers_t* buffers;
    const emitrecord_t* records;  // buffers->records
    const emitextra_t* extras;    // buffers->extras
    vec3_t sums[ALLSTYLES];
    gatherreports_t reports;
    uint32_t stylecursor = 0;
};

// The style-0 sum of a receiver is kept apart (in registers); the other
// styles go to the sums, and `others` tells that any did.
struct gathersums_t {
    vec3_t zero;
    bool others;
};

inline void AddEntry(gatherscratch_t& w, gathersums_t& g, int s, const vec_t* light, const float t[3])
{
    vec_t* sum = s == 0 ? g.zero : w.sums[s];
    if (s != 0)
        g.others = true;
    sum[0] += light[0] * t[0];
    sum[1] += light[1] * t[1];
    sum[2] += light[2] * t[2];
}

// The record of emitter j applied with transfer t through pair style e.
inline void ApplyRecord(gatherscratch_t& w, gathersums_t& g, const emitrecord_t& r, int e, const float t[3])
{
    int s = StyleRule((int)(r.word & 0xFF), -1, e);
    if (s >= 0)
        AddEntry(w, g, s, r.light, t);
    for (uint32_t x = r.word >> 8; x != 0; x++) {
        const emitextra_t& ex = w.extras[x];
        s = StyleRule(ex.style, -1, e);
        if (s >= 0)
            AddEntry(w, g, s, ex.light, t);
        if (ex.last)
            break;
    }
}

// Walks a receiver's runs, calling fn(emitter, value pointer) for each of
// its transfers in order. Runs reaching past the patches or the transfer
// count end the run through Error.
inline void CheckRun(int receiver, uint32_t first, uint32_t length, uint32_t& left)
{
    if (length > left || (uint64_t)first + length > (uint64_t)g_num_patches)
        Error("GatherLight: transfers of patch %d reach past the patches or their values", receiver);
    left -= length;
}

template <typename F>
inline void ForEachTransfer(const patch_s& R, int receiver, const uint8_t* data, size_t elem, F&& fn)
{
    uint32_t left = R.transfer_count;
    for (uint32_t k = 0; k < R.index_count; k++) {
        const transfer_index_t run = R.index_runs[k];
        const uint32_t first = run.first_patch(), length = run.run_length_minus_one() + 1;
        CheckRun(receiver, first, length, left);
        for (uint32_t j = first; j < first + length; j++, data += elem)
            fn(j, data);
    }
}

// Style-0 light of an emitter without further styles and without a pair
// style goes to the accumulator z; everything else through ApplyRecord.
template <bool kRGB, int kType, bool kStyles>
inline void GatherOne(int receiver, gatherscratch_t& w, gathersums_t& g, uint32_t j, const uint8_t* p,
                      const emitrecord_t* records, float* z)
{
    float t[3];
    if constexpr (kRGB) {
        DecodeTransferVector<kType>(p, t);
    } else {
        t[0] = t[1] = t[2] = DecodeTransferScalar<kType>(p);
    }
    int e = -1;
    if constexpr (kStyles)
        GetStyle((uint32_t)receiver, j, e, w.stylecursor);
    const emitrecord_t& r = records[j];
    if (r.word == 0 && e == -1) {
        z[0] += r.light[0] * t[0];
        z[1] += r.light[1] * t[1];
        z[2] += r.light[2] * t[2];
    } else {
        ApplyRecord(w, g, r, e, t);
    }
}

// The receiver's transfers in order, the emitters of a run taken in pairs
// into two accumulators, so consecutive additions do not wait on each
// other; style 0 = ((own light + records) + first) + second.
template <bool kRGB, int kType, bool kStyles>
void GatherFast(int receiver, gatherscratch_t& w, gathersums_t& g)
{
    const patch_s& R = g_patches[receiver];
    const uint8_t* data = static_cast<const uint8_t*>(kRGB ? R.transfer_rgb_data : R.transfer_data);
    if (!data || !R.index_runs)
        return;
    constexpr size_t elem = kRGB ? kVectorSizes[kType] : kFloatSizes[kType];
    const emitrecord_t* records = w.records;
    float za[3] = {0, 0, 0}, zb[3] = {0, 0, 0};
    uint32_t left = R.transfer_count;
    for (uint32_t k = 0; k < R.index_count; k++) {
        const transfer_index_t run = R.index_runs[k];
        const uint32_t first = run.first_patch(), length = run.run_length_minus_one() + 1;
        CheckRun(receiver, first, length, left);
        const uint32_t end = first + length;
        uint32_t j = first;
        for (; j + 1 < end; j += 2, data += 2 * elem) {
            GatherOne<kRGB, kType, kStyles>(receiver, w, g, j, data, records, za);
            GatherOne<kRGB, kType, kStyles>(receiver, w, g, j + 1, data + elem, records, zb);
        }
        if (j < end) {
            GatherOne<kRGB, kType, kStyles>(receiver, w, g, j, data, records, za);
            data += elem;
        }
    }
    for (int c = 0; c < 3; c++)
        g.zero[c] = (g.zero[c] + za[c]) + zb[c];
}

typedef void (*gatherfn_t)(int, gatherscratch_t&, gathersums_t&);

gatherfn_t PickGather(const radsettings_t& settings, bool rgb, bool styles)
{
    static const gatherfn_t scalar[2][float_type_count] = {
        {GatherFast<false, eFloat32, false>, GatherFast<false, eFloat16, false>, GatherFast<false, eFloat8, false>},
        {GatherFast<false, eFloat32, true>, GatherFast<false, eFloat16, true>, GatherFast<false, eFloat8, true>}};
    static const gatherfn_t colour[2][vector_type_count] = {
        {GatherFast<true, eVector96, false>, GatherFast<true, eVector48, false>, GatherFast<true, eVector32, false>,
         GatherFast<true, eVector24, false>},
        {GatherFast<true, eVector96, true>, GatherFast<true, eVector48, true>, GatherFast<true, eVector32, true>,
         GatherFast<true, eVector24, true>}};
    if (rgb) {
        int type = settings.rgbtransfer_compress_type;
        if (type < 0 || type >= vector_type_count || kVectorSizes[type] != vector_size[type])
            Error("GatherRGBLight: unknown transfer encoding %d", type);
        return colour[styles][type];
    }
    int type = settings.transfer_compress_type;
    if (type < 0 || type >= float_type_count || kFloatSizes[type] != float_size[type])
        Error("GatherLight: unknown transfer encoding %d", type);
    return scalar[styles][type];
}

bool Finite3(const vec_t* v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// sum += v, a channel that would leave the float range saturated at the
// largest float of its sign.
void AddSaturated(vec_t* sum, const vec_t* v)
{
    for (int c = 0; c < 3; c++) {
        const float r = sum[c] + v[c];
        sum[c] = std::isfinite(r) ? r : std::copysign(FLT_MAX, r);
    }
}

// A receiver gathered from the patch records, value by value in transfer
// order: a contribution with a channel that is not finite is skipped (the
// bounced part with a verbose line), and sums saturate at the float range.
void GatherChecked(int receiver, gatherscratch_t& w, uint32_t cursor, bool rgb)
{
    const patch_s& R = g_patches[receiver];
    memset(w.sums, 0, sizeof w.sums);
    for (int m = 0; m < MAXLIGHTMAPS && R.total_styles[m] != 255; m++)
        if (Finite3(R.total_light[m]))
            AddSaturated(w.sums[R.total_styles[m]], R.total_light[m]);
    const uint8_t* data = static_cast<const uint8_t*>(rgb ? R.transfer_rgb_data : R.transfer_data);
    if (!data || !R.index_runs)
        return;
    const float_type_e ftype = (float_type_e)w.settings->transfer_compress_type;
    const vector_type_e vtype = (vector_type_e)w.settings->rgbtransfer_compress_type;
    const size_t elem = rgb ? vector_size[vtype] : float_size[ftype];
    const bool styles = ShadowStyleCount() != 0;
    ForEachTransfer(R, receiver, data, elem, [&](uint32_t j, const uint8_t* p) {
        float t[3];
        if (rgb)
            vector_decompress(vtype, p, t[0], t[1], t[2]);
        else
            t[0] = t[1] = t[2] = float_decompress(ftype, p);
        int e = -1;
        if (styles)
            GetStyle((uint32_t)receiver, j, e, cursor);
        const patch_s& E = g_patches[j];
        const int B = E.bounce_style;
        for (int k = 0; k < MAXLIGHTMAPS && E.direct_styles[k] != 255; k++) {
            vec3_t v;
            for (int c = 0; c < 3; c++)
                v[c] = E.direct_light[k][c] * t[c] * E.bounce_reflectivity[c];
            if (!Finite3(v))
                continue;
            const int s = StyleRule(E.direct_styles[k], B, e);
            if (s >= 0)
                AddSaturated(w.sums[s], v);
        }
        for (int l = 0; l < MAXLIGHTMAPS && E.total_styles[l] != 255; l++) {
            vec3_t v;
            for (int c = 0; c < 3; c++)
                v[c] = w.buffers->emitlight[j].light[l][c] * t[c] * E.bounce_reflectivity[c];
            if (!Finite3(v)) {
                ItemVerbose("GatherLight, v (%4.3f %4.3f %4.3f)@(%4.3f %4.3f %4.3f)\n", (double)v[0], (double)v[1],
                            (double)v[2], (double)R.origin[0], (double)R.origin[1], (double)R.origin[2]);
                continue;
            }
            const int s = StyleRule(E.total_styles[l], B, e);
            if (s >= 0)
                AddSaturated(w.sums[s], v);
        }
    });
}

// The four slots of a receiver from its sums (style 0 in slot 0, then the
// strongest other styles); the strongest style it drops is recorded.
void ChooseSlots(int receiver, gatherscratch_t& w, bool others)
{
    bouncelight_t& out = w.buffers->addlight[(size_t)receiver];
    bouncestyles_t& styles = w.buffers->newstyles[(size_t)receiver];
    styles.s[0] = 0;
    VectorCopy(w.sums[0], out.light[0]);
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        styles.s[k] = 255;
        VectorClear(out.light[k]);
    }
    if (!others)
        return;
    vec_t maxes[ALLSTYLES];
    maxes[0] = 0;
    for (int s = 1; s < ALLSTYLES; s++)
        maxes[s] = std::max(w.sums[s][0], std::max(w.sums[s][1], w.sums[s][2]));
    // 255 marks an unused slot and is never kept as a style of its own.
    for (int k = 1; k < MAXLIGHTMAPS; k++) {
        int best = -1;
        vec_t bestvalue = 0;
        for (int s = 1; s < ALLSTYLES - 1; s++)
            if (maxes[s] > bestvalue + 1e-5f) {
                best = s;
                bestvalue = maxes[s];
            }
        if (best < 0)
            break;
        styles.s[k] = (uint8_t)best;
        VectorCopy(w.sums[best], out.light[k]);
        maxes[best] = 0;
    }
    discardedlight_t d;
    d.item = receiver;
    for (int s = 1; s < ALLSTYLES; s++)
        RecordDiscardedLight(d, maxes[s], g_patches[receiver].origin);
    if (d.light > 0)
        w.reports.discarded.push_back(d);
}

const float kOne[3] = {1, 1, 1};

void GatherReceiver(int receiver, gatherscratch_t& w, gatherfn_t gather, bool rgb)
{
    const patch_s& R = g_patches[receiver];
    const uint32_t cursor = w.stylecursor;
    gathersums_t g = {{0, 0, 0}, false};
    for (int m = 0; m < MAXLIGHTMAPS && R.total_styles[m] != 255; m++)
        AddEntry(w, g, R.total_styles[m], R.total_light[m], kOne);
    gather(receiver, w, g);
    VectorCopy(g.zero, w.sums[0]);
    bool finite = Finite3(w.sums[0]);
    if (g.others)
        for (int s = 1; s < ALLSTYLES && finite; s++)
            finite = Finite3(w.sums[s]);
    if (!finite) {
        // Out of the float range somewhere: again, value by value.
        receivermessages_t m;
        m.receiver = receiver;
        {
            ItemMessageScope scope(&m.messages);
            GatherChecked(receiver, w, cursor, rgb);
        }
        if (!m.messages.empty())
            w.reports.messages.push_back(std::move(m));
        g.others = true;
    }
    ChooseSlots(receiver, w, g.others);
    if (g.others)
        memset(w.sums, 0, sizeof w.sums);
}

// Receivers are handed out in groups of consecutive patches: one receiver
// is about a microsecond of work, too little for a turn of the pool's lock.
// Each receiver's result is its own, so the grouping changes no value.
constexpr int kReceiverGroup = 32;

void GatherThread(const radsettings_t& settings, bouncebuffers_t& b, gatherreports_t& merged, bool rgb)
{
    const gatherfn_t gather = PickGather(settings, rgb, ShadowStyleCount() != 0);
    gatherscratch_t w;
    w.settings = &settings;
    w.buffers = &b;
    w.records = b.records.data();
    w.extras = b.extras.data();
    memset(w.sums, 0, sizeof w.sums);
    for (int group; (group = GetThreadWork()) != -1;) {
        const int end = std::min(g_num_patches, (group + 1) * kReceiverGroup);
        for (int receiver = group * kReceiverGroup; receiver < end; receiver++)
            GatherReceiver(receiver, w, gather, rgb);
    }
    ThreadLock();
    merged.discarded.insert(merged.discarded.end(), w.reports.discarded.begin(), w.reports.discarded.end());
    for (receivermessages_t& m : w.reports.messages)
        merged.messages.push_back(std::move(m));
    ThreadUnlock();
}

// The pool functions of one bounce over the receivers: scalar or colour
// transfers.
void GatherLight(const radsettings_t& settings, bouncebuffers_t& b, gatherreports_t& merged, int)
{
    GatherThread(settings, b, merged, false);
}

void GatherRGBLight(const radsettings_t& settings, bouncebuffers_t& b, gatherreports_t& merged, int)
{
    GatherThread(settings, b, merged, true);
}

// Bounce dump: every patch's polygon with its style-0 light / 256.
void DumpBounce(unsigned index)
{
    char name[4096];
    snprintf(name, sizeof name, "bounce%u.txt", index);
    FILE* f = fopen(name, "w");
    if (!f)
        Error("Couldn't open %s", name);
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        const uint32_t n = p.winding ? p.winding->m_NumPoints : 0;
        fprintf(f, "%i\n", (int)n);
        for (uint32_t k = 0; k < n; k++) {
            const vec_t* pt = p.winding->m_Points[k];
            fprintf(f, "%5.2f %5.2f %5.2f %5.3f %5.3f %5.3f\n", (double)pt[0], (double)pt[1], (double)pt[2],
                    (double)(p.total_light[0][0] / 256), (double)(p.total_light[0][1] / 256),
                    (double)(p.total_light[0][2] / 256));
        }
        fprintf(f, "\n");
    }
    if (fclose(f) != 0)
        Error("Couldn't write %s", name);
}

}  // namespace

void AllocBounceArrays(bouncebuffers_t& b)
{
    const size_t n = (size_t)g_num_patches + 1;
    b.emitlight.assign(n, bouncelight_t{});
    b.addlight.assign(n, bouncelight_t{});
    b.newstyles.assign(n, bouncestyles_t{});
}

void FreeBounceArrays(bouncebuffers_t& b)
{
    b = bouncebuffers_t{};
}

void GatherBounce(const radsettings_t& settings, bouncebuffers_t& b)
{
    MakeEmitterRecords(b);
    gatherreports_t reports;
    const bool rgb = settings.rgb_transfers;
    RunThreadsOn((g_num_patches + kReceiverGroup - 1) / kReceiverGroup, g_estimate, [&](int threadnum) {
        if (rgb)
            GatherRGBLight(settings, b, reports, threadnum);
        else
            GatherLight(settings, b, reports, threadnum);
    });
    std::sort(reports.messages.begin(), reports.messages.end(),
              [](const receivermessages_t& x, const receivermessages_t& y) { return x.receiver < y.receiver; });
    for (receivermessages_t& m : reports.messages)
        PrintItemMessages(m.messages);
    MergeDiscardedLight(reports.discarded);
}

// Between bounces: every patch's total_styles become its newstyles (its
// total_light re-slotted to match) and its emitlight its addlight.
static void ApplyBounceStyles(bouncebuffers_t& b)
{
    for (int i = 0; i < g_num_patches; i++) {
        patch_s& p = g_patches[i];
        const bouncestyles_t& ns = b.newstyles[(size_t)i];
        vec3_t t[MAXLIGHTMAPS] = {};
        for (int k = 0; k < MAXLIGHTMAPS && ns.s[k] != 255; k++)
            for (int m = 0; m < MAXLIGHTMAPS && p.total_styles[m] != 255; m++)
                if (p.total_styles[m] == ns.s[k]) {
                    VectorCopy(p.total_light[m], t[k]);
                    break;
                }
        for (int k = 0; k < MAXLIGHTMAPS; k++) {
            p.total_styles[k] = ns.s[k];
            if (ns.s[k] != 255) {
                VectorCopy(t[k], p.total_light[k]);
                VectorCopy(b.addlight[(size_t)i].light[k], b.emitlight[(size_t)i].light[k]);
            }
        }
    }
}

void BounceLight(const radsettings_t& settings, bouncebuffers_t& b)
{
    AllocBounceArrays(b);
    for (int i = 0; i < g_num_patches; i++) {
        const patch_s& p = g_patches[i];
        for (int k = 0; k < MAXLIGHTMAPS && p.total_styles[k] != 255; k++)
            VectorCopy(p.total_light[k], b.emitlight[(size_t)i].light[k]);
    }
    for (int i = 1; i <= settings.numbounce; i++) {
        Log("Bounce %u ", (unsigned)i);
        Log("%s\n", Localize(settings.rgb_transfers ? "GatherRGBLight:" : "GatherLight:"));
        GatherBounce(settings, b);
        ApplyBounceStyles(b);
        if (settings.dumppatches)
            DumpBounce((unsigned)(i - 1));
    }
    for (int i = 0; i < g_num_patches; i++) {
        patch_s& p = g_patches[i];
        for (int k = 0; k < MAXLIGHTMAPS && p.total_styles[k] != 255; k++)
            VectorCopy(b.emitlight[(size_t)i].light[k], p.total_light[k]);
    }
    FreeBounceArrays(b);
}

// Transfers between patches: for every receiver, the share of each visible
// emitter's light that reaches it, stored as runs of emitter numbers and
// encoded values; the transfers file glue and the memory report.
#include <cmath>
#include <cstring>
#include <vector>

#include "assume.h"
#include "bspfile.h"
#include "filelib.h"
#include "messages.h"
#include "rad.h"
#include "threads.h"

// Gathers, for each receiving patch, the emitters it can see and the fraction of light each passes
// on, then packs them into two blocks owned by the patch: runs of emitter numbers, and encoded
// values in the same order. RunTransferBuilders hands receivers out to threads that keep their own
// scratch lists and add to the shared totals under the thread lock. Building or loading overwrites
// the block pointers without freeing them, so FreeTransfers has to run before either is repeated.
int64_t g_total_transfer = 0;
int64_t g_transfer_index_bytes = 0;
int64_t g_transfer_data_bytes = 0;

namespace {
// Holds the thread lock until the end of the enclosing scope.
struct LockHeld {
    LockHeld() { ThreadLock(); }
    ~LockHeld() { ThreadUnlock(); }
};
}  // namespace

// Packs emitter numbers into runs of consecutive values: 5, 6, 7, 9 become (5, length 3) and (9,
// length 1), so runs is 2 and the block takes 8 bytes. The caller owns the block; an empty list
// gives null and runs 0.
transfer_index_t* CompressTransferIndicies(const uint32_t* numbers, uint32_t count, uint32_t& runs)
{
    runs = 0;
    if (count == 0)
        return nullptr;
    // With a null out the loop only counts, so the block can be allocated at its exact size before
    // the second pass fills it. A run ends at 4096 numbers: 5000 consecutive emitters make runs of
    // 4096 and 904.
    auto walk = [&](transfer_index_t* out) {
        uint32_t made = 0;
        for (uint32_t i = 0; i < count;) {
            uint32_t first = numbers[i], length = 1;
            while (i + length < count && length < 4096 && numbers[i + length] == first + length)
                length++;
            if (out)
                out[made] = transfer_index_t::Make(first, length);
            made++;
            i += length;
        }
        return made;
    };
    uint32_t counted = walk(nullptr);
    transfer_index_t* array = static_cast<transfer_index_t*>(AllocBlock((size_t)counted * 4));
    kzassume(array != nullptr, assume_NoMemory);
    if (walk(array) != counted)
        Error("CompressTransferIndicies: internal error");
    runs = counted;
    LockHeld lock;
    g_transfer_index_bytes += (int64_t)counted * 4;
    return array;
}

void LogPredictedTransfers(uint64_t visiblepairs, uint64_t runs)
{
    // Each visible pair gives at most a transfer each way; the runs of the
    // lower-numbered emitters are taken to be as many as of the higher.
    const double values = 2.0 * (double)visiblepairs;
    const double bytes = values * (double)TransferElementSize() + 2.0 * (double)runs * 4 +
                         (double)g_num_patches * unused_size;
    Log("%-20s: %5.1f megs (at most %.0f transfers)\n", "predicted transfers", bytes / 1048576, values);
}

namespace {

// Scratch lists of one thread, cleared but not released between receivers. With coloured
// transfers, emitter k owns values 3k to 3k + 2.
struct Receiver {
    std::vector<uint32_t> emitters;
    std::vector<float> values;  // one per emitter, three with coloured transfers
    std::vector<uint32_t> visible;  // from the method's list, when it has one
};

// Collects the transfers of receiver i in work through consider, then allocates and encodes
// exactly that many. cursor is handed on to the visibility and tint lookups and keeps its value
// between receivers.
void MakeReceiverScales(int i, bool rgb, Receiver& work, uint32_t& cursor, int64_t& made)
{
    patch_s* patch = &g_patches[i];
    patch->transfer_count = 0;
    patch->index_count = 0;
    work.emitters.clear();
    work.values.clear();
    const dplane_t* plane = getPlaneFromFaceNumber((unsigned)patch->facenum);
    vec3_t ni, backorigin = {0, 0, 0}, backnormal = {0, 0, 0};
    memcpy(ni, plane->normal, sizeof ni);
    // Light may also reach a translucent receiver from behind, so a second viewpoint is set
    // translucentdepth + 1 units behind its origin, facing the other way; a depth of 2 puts it 3
    // units back.
    if (patch->translucent) {
        for (int k = 0; k < 3; k++) {
            backorigin[k] = (vec_t)((double)patch->origin[k] - ((double)g_rad.translucentdepth + 1) * (double)ni[k]);
            backnormal[k] = -ni[k];
        }
    }
    float power = 1, scale = 1;
    {
        int miptex = g_texinfo[g_dfaces[patch->facenum].texinfo].miptex;
        if (miptex >= 0 && (size_t)miptex < g_lightingconeinfo.size()) {
            power = g_lightingconeinfo[(size_t)miptex][0];
            scale = g_lightingconeinfo[(size_t)miptex][1];
        }
    }
    const bool cone = power != 1 || scale != 1;
    const float t = (patch->translucent_colour[0] + patch->translucent_colour[1] + patch->translucent_colour[2]) / 3;

    // The transfer from emitter j seen from `from` (the receiver's origin,
    // or the point behind a translucent receiver), tinted by colour.
    auto consider = [&](int j, const vec_t* from, const vec_t* fromnormal, bool back, const float* colour) {
        const patch_s* e = &g_patches[j];
        const vec_t* nj = getPlaneFromFaceNumber((unsigned)e->facenum)->normal;
        vec3_t v, dir;
        // The aim point lies half a unit behind the emitter's face. A receiver in the emitter's
        // own plane thus gets dot2 * dist = 0.5 and passes the 0.04 test below, while one more
        // than 0.46 behind that plane fails it.
        for (int k = 0; k < 3; k++)
            v[k] = (vec_t)(((double)e->origin[k] - (double)from[k]) - 0.5 * (double)nj[k]);
        float dist = (float)sqrt((double)(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        // A zero direction makes dot2 * dist zero, so the test below returns before the division
        // by dist * dist.
        if (dist < 1e-5f) {
            dir[0] = dir[1] = dir[2] = 0;
            dist = 0;
        } else {
            for (int k = 0; k < 3; k++)
                dir[k] = v[k] / dist;
        }
        float dot = fromnormal[0] * dir[0] + fromnormal[1] * dir[1] + fromnormal[2] * dir[2];
        const float dot2 = -(nj[0] * dir[0] + nj[1] * dir[1] + nj[2] * dir[2]);
        if (dot2 * dist <= 0.04f)
            return;
        // The emitter's centre is below the receiver's horizon. It isn't dropped yet, because part
        // of a close emitter may still rise above the horizon, and the sight area below can count
        // that.
        const bool behind = dot <= 1e-5f;
        if (!behind && cone)
            dot = scale * powf(dot, power);
        float transfer = dot * dot2 / (dist * dist);
        // The point formula grows without limit at short range, so it is held to 0.8 for the whole
        // emitter: with area 100, a transfer of 0.02 would give 2 and is cut to 0.008.
        if (transfer * e->area > 0.8f)
            transfer = 0.8f / e->area;
        // Close to an emitter its centre no longer stands for its whole area, so the sight area is
        // blended in. With emitter_range 100 it counts alone up to distance 50, both count half at
        // 75, and the point formula takes over towards 100.
        if ((double)e->emitter_range - 0.04 > (double)dist) {
            if (behind)
                transfer = 0;
            float sight = CalcSightArea(from, fromnormal, e->winding, e->emitter_level, power, scale);
            float f = (dist / e->emitter_range - 0.5f) * 2;
            float pw, sw;
            if (f >= 1) {
                pw = 1;
                sw = 0;
            } else if (f < 0) {
                pw = 0;
                sw = 1;
            } else {
                pw = f;
                sw = 1 - f;
            }
            transfer = transfer * pw + (sight / e->area) * sw;
        } else if (behind) {
            return;
        }
        transfer *= e->exposure;
        if (!rgb) {
            transfer *= (colour[0] + colour[1] + colour[2]) / 3;
            // The front and back shares add up to 1: with t = 0.3, light from the front keeps 0.7
            // and light from behind 0.3.
            if (patch->translucent)
                transfer *= back ? t : 1 - t;
            float value = transfer * e->area;
            // Written as a negation so that a NaN is dropped along with zero and negative values.
            if (!(value > 0))
                return;
            work.emitters.push_back((uint32_t)j);
            work.values.push_back(value);
        } else {
            // Tested before the tint, so an emitter whose colour comes out black still takes a
            // place in the lists.
            if (!(transfer > 0))
                return;
            work.emitters.push_back((uint32_t)j);
            for (int k = 0; k < 3; k++) {
                float c = colour[k] * transfer;
                if (patch->translucent)
                    c *= back ? patch->translucent_colour[k] : 1 - patch->translucent_colour[k];
                work.values.push_back(c * e->area);
            }
        }
    };
    // Seen from the front when the method's test passes, else (translucent
    // receivers only) perhaps from behind.
    auto fromBehind = [&](int j) {
        float colour[3];
        if (CheckVisBitBackwards((uint32_t)i, (uint32_t)j, backorigin, backnormal, colour))
            consider(j, backorigin, backnormal, true, colour);
    };
    if (g_VisibleList) {
        // Only the listed pairs are visible from the front; their tints come
        // from the shadow-colour list in the same ascending order.
        g_VisibleList((uint32_t)i, work.visible);
        const bool tints = g_rad.customshadow_with_bouncelight;
        size_t next = 0;
        const float white[3] = {1, 1, 1};
        auto front = [&](int j) {
            float colour[3] = {1, 1, 1};
            if (tints)
                GetTransparency((uint32_t)i, (uint32_t)j, colour, cursor);
            consider(j, patch->origin, ni, false, tints ? colour : white);
        };
        // A pair missing from the list can still be visible from behind, so a translucent receiver
        // walks all patches and steps through the list alongside. This needs an ascending list,
        // and it keeps the emitter numbers ascending so that they join into runs.
        if (!patch->translucent) {
            for (uint32_t j : work.visible)
                front((int)j);
        } else {
            for (int j = 0; j < g_num_patches; j++) {
                if (next < work.visible.size() && work.visible[next] == (uint32_t)j) {
                    next++;
                    front(j);
                } else if (j != i) {
                    fromBehind(j);
                }
            }
        }
    } else {
        for (int j = 0; j < g_num_patches; j++) {
            if (j == i)
                continue;
            float colour[3];
            if (g_CheckVisBit((uint32_t)i, (uint32_t)j, colour, cursor))
                consider(j, patch->origin, ni, false, colour);
            else if (patch->translucent)
                fromBehind(j);
        }
    }

    const uint32_t count = (uint32_t)work.emitters.size();
    if (!count)
        return;
    const size_t elem = TransferElementSize();
    const size_t bytes = (size_t)count * elem + unused_size;
    uint8_t* data = static_cast<uint8_t*>(AllocBlock(bytes));
    kzassume(data != nullptr, assume_NoMemory);
    uint32_t runs;
    patch->index_runs = CompressTransferIndicies(work.emitters.data(), count, runs);
    patch->index_count = runs;
    patch->transfer_count = count;
    {
        LockHeld lock;
        g_transfer_data_bytes += (int64_t)bytes;
    }
    // The factor 1/pi left out of the point formula is applied here; a collected 0.5 is encoded as
    // about 0.159.
    const float inv_pi = 0.31830987f;
    for (uint32_t k = 0; k < count; k++) {
        if (rgb) {
            const float* c = &work.values[(size_t)k * 3];
            vector_compress((vector_type_e)g_rad.rgbtransfer_compress_type, data + (size_t)k * elem, c[0] * inv_pi,
                            c[1] * inv_pi, c[2] * inv_pi);
        } else {
            float_compress((float_type_e)g_rad.transfer_compress_type, data + (size_t)k * elem,
                           work.values[k] * inv_pi);
        }
    }
    if (rgb)
        patch->transfer_rgb_data = data;
    else
        patch->transfer_data = data;
    made += count;
}

}  // namespace

void RunTransferBuilders()
{
    const bool rgb = g_rad.rgb_transfers;
    g_total_transfer = g_transfer_index_bytes = g_transfer_data_bytes = 0;
    RunThreadsOn(g_num_patches, g_estimate, [rgb](int) {
        Receiver work;
        work.emitters.reserve((size_t)g_num_patches + 1);
        work.values.reserve(((size_t)g_num_patches + 1) * (rgb ? 3 : 1));
        if (g_VisibleList)
            work.visible.reserve((size_t)g_num_patches + 1);
        uint32_t cursor = 0;
        int64_t made = 0;
        for (int i; (i = GetThreadWork()) != -1;)
            MakeReceiverScales(i, rgb, work, cursor, made);
        // Each thread adds its count once at the end instead of locking for each receiver.
        LockHeld lock;
        g_total_transfer += made;
    });
}

// The comparisons are strict: 2500000 transfers are also shown as 2.50M, but exactly 1000000 as
// 1000.00k.
static void ReportLine(const char* label, double v, const char* unit, double big, double small)
{
    if (v > big)
        Log("%s : %11.0f : %8.2fM %s\n", label, v, v / big, unit);
    else if (v > small)
        Log("%s : %11.0f : %8.2fk %s\n", label, v, v / small, unit);
    else
        Log("%s : %11.0f %s\n", label, v, unit);
}

void DumpTransfersMemoryUsage()
{
    ReportLine("Transfer Lists", (double)g_total_transfer, "transfers", 1000000, 1000);
    ReportLine("       Indices", (double)g_transfer_index_bytes, "bytes", 1048576, 1024);
    ReportLine("          Data", (double)g_transfer_data_bytes, "bytes", 1048576, 1024);
}

void FreeTransfers()
{
    for (int i = 0; i < g_num_patches; i++) {
        patch_s& p = g_patches[i];
        if (p.transfer_data)
            FreeBlock(p.transfer_data);
        if (p.transfer_rgb_data)
            FreeBlock(p.transfer_rgb_data);
        if (p.index_runs)
            FreeBlock(p.index_runs);
        // Cleared so that a second call frees nothing twice.
        p.transfer_data = p.transfer_rgb_data = nullptr;
        p.index_runs = nullptr;
        p.index_count = p.transfer_count = 0;
    }
}

void writetransfers(const char* path, long count)
{
    // The record only borrows the patch's blocks. i indexes g_patches directly, so count must not
    // exceed the number of patches.
    WriteTransfersFile(path, count, [](long i) {
        const patch_s& p = g_patches[i];
        transferrecord_t r;
        r.index_count = p.index_count;
        r.index_runs = p.index_runs;
        r.transfer_count = p.transfer_count;
        r.data = g_rad.rgb_transfers ? p.transfer_rgb_data : p.transfer_data;
        return r;
    });
}

bool readtransfers(const char* path, long count)
{
    std::vector<transferrecord_t> records;
    if (!ReadTransfersFile(path, count, records))
        return false;
    // From here the patches own the blocks that were read, and FreeTransfers releases them. A
    // failed read has returned already and leaves the patches unchanged.
    for (long i = 0; i < count; i++) {
        patch_s& p = g_patches[i];
        transferrecord_t& r = records[(size_t)i];
        p.index_count = r.index_count;
        p.index_runs = r.index_runs;
        p.transfer_count = r.transfer_count;
        (g_rad.rgb_transfers ? p.transfer_rgb_data : p.transfer_data) = r.data;
    }
    return true;
}

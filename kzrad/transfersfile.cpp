// The transfers file "%s.inc": every patch's transfer runs and encoded
// values, kept between runs with -incremental. The file is outside input:
// it is checked in full before anything of it is used, and a bad one is
// deleted so the transfers are computed afresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "assume.h"
#include "filelib.h"
#include "messages.h"
#include "rad.h"

// Gives the byte size of one encoded transfer, which depends on the rgb setting and the chosen
// compression type. The size itself is not stored in the file, so writing and reading must happen
// under the same settings.
size_t TransferElementSize()
{
    if (g_rad.rgb_transfers)
        return vector_size[g_rad.rgbtransfer_compress_type];
    return float_size[g_rad.transfer_compress_type];
}

// Releases both blocks of a record and resets it to the empty state. Blocks that were not
// allocated are skipped and the reset clears the pointers, so half-filled records and repeated
// calls are both fine.
void FreeTransferRecord(transferrecord_t& r)
{
    if (r.index_runs)
        FreeBlock(r.index_runs);
    if (r.data)
        FreeBlock(r.data);
    r = transferrecord_t{};
}

namespace {

// Opens the path for writing, truncated, without waiting: a FIFO or device
// at the path (which nothing would ever drain) is not written to.
FILE* OpenWriteFile(const char* path)
{
    int fd = open64(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat64 st;
    int flags = -1;
    if (fstat64(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
        (flags = fcntl(fd, F_GETFL)) == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f)
        close(fd);
    return f;
}

}  // namespace

bool WriteTransfersFile(const char* path, long count, const std::function<transferrecord_t(long)>& patch)
{
    FILE* f = OpenWriteFile(path);
    if (!f)
        Error("Failed to open incremenetal file [%s] for writing\n", path);
    Log("Writing transfers file [%s]\n", path);
    const size_t elem = TransferElementSize();
    bool ok = true;
    auto put = [&](const void* p, size_t bytes) {
        if (ok && bytes && fwrite(p, 1, bytes, f) != bytes)
            ok = false;
    };
    uint8_t header[8];
    uint64_t n = (uint64_t)(int64_t)count;
    for (int i = 0; i < 8; i++)
        header[i] = (uint8_t)(n >> (8 * i));
    put(header, 8);
    for (long i = 0; i < count && ok; i++) {
        transferrecord_t r = patch(i);
        put(&r.index_count, 4);
        put(r.index_runs, (size_t)r.index_count * 4);
        put(&r.transfer_count, 4);
        put(r.data, (size_t)r.transfer_count * elem);
    }
    if (fclose(f) != 0)
        ok = false;
    if (!ok) {
        unlink(path);
        Warning("Failed to generate incremental file [%s] (probably ran out of disk space)\n", path);
    }
    return ok;
}

namespace {

// A reading of the file, which owns what it allocated until it is handed
// over; any refusal names its reason.
struct Reader {
    FILE* f = nullptr;
    uint64_t left = 0;  // bytes not yet read
    const char* fault = nullptr;

    // Checks the request against the unread bytes before touching the file, so no read goes past
    // the size measured at opening. Each failure sets fault, which the final warning prints.
    bool Get(void* p, uint64_t bytes)
    {
        if (bytes > left) {
            fault = "the file ends early";
            return false;
        }
        if (bytes && fread(p, 1, (size_t)bytes, f) != (size_t)bytes) {
            fault = "a read failed";
            return false;
        }
        left -= bytes;
        return true;
    }
    bool Fail(const char* why)
    {
        fault = why;
        return false;
    }
};

// Every value of a block must decode to a finite, non-negative number.
bool ValuesSound(const uint8_t* data, uint32_t count, size_t elem)
{
    for (uint32_t k = 0; k < count; k++) {
        const uint8_t* e = data + (size_t)k * elem;
        if (g_rad.rgb_transfers) {
            float r, g, b;
            vector_decompress((vector_type_e)g_rad.rgbtransfer_compress_type, e, r, g, b);
            if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b) || r < 0 || g < 0 || b < 0)
                return false;
        } else {
            float v = float_decompress((float_type_e)g_rad.transfer_compress_type, e);
            if (!std::isfinite(v) || v < 0)
                return false;
        }
    }
    return true;
}

// Fills out with one record per patch, or returns false with fault set. Each block is hung on its
// record as soon as it is allocated, so after a refusal at any point the caller can free
// everything by walking out.
bool ReadRecords(Reader& in, long count, std::vector<transferrecord_t>& out)
{
    const size_t elem = TransferElementSize();
    uint8_t header[8];
    if (!in.Get(header, 8))
        return false;
    uint64_t n = 0;
    for (int i = 0; i < 8; i++)
        n |= (uint64_t)header[i] << (8 * i);
    // Comparing before the assign below means the table is sized by a count the caller already
    // has, not by one found only in the file.
    if (n != (uint64_t)(int64_t)count)
        return in.Fail("it holds another patch count");
    out.assign((size_t)count, transferrecord_t{});
    for (long i = 0; i < count; i++) {
        transferrecord_t& r = out[(size_t)i];
        uint32_t runs;
        if (!in.Get(&runs, 4))
            return false;
        // Runs never overlap and stay inside the table, so there are at
        // most count of them; and they must fit in what is left.
        if (runs > (uint64_t)count || (uint64_t)runs * 4 + 4 > in.left)
            return in.Fail("a run count exceeds the file");
        uint64_t sum = 0;
        if (runs) {
            r.index_runs = static_cast<transfer_index_t*>(AllocBlock((size_t)runs * 4));
            kzassume(r.index_runs != nullptr, assume_NoMemory);
            r.index_count = runs;
            if (!in.Get(r.index_runs, (uint64_t)runs * 4))
                return false;
            // Traces the runs in order, with end one past the last patch. With count 10, a run of
            // patches 2 to 3 gives first 2, end 4, and a run of patch 5 alone gives end 6; sum is
            // then 3, and the transfer count must be 3. A run may start exactly where the previous
            // one ended. The 64-bit sums keep a large start and length from wrapping.
            uint64_t next = 0;  // lowest patch number the next run may start at
            for (uint32_t k = 0; k < runs; k++) {
                uint64_t first = r.index_runs[k].first_patch();
                uint64_t end = first + r.index_runs[k].run_length_minus_one() + 1;
                if (end > (uint64_t)count)
                    return in.Fail("a run lies outside the patch table");
                if (first < next)
                    return in.Fail("runs are not ascending");
                if ((uint64_t)i >= first && (uint64_t)i < end)
                    return in.Fail("a patch lists itself");
                next = end;
                sum += end - first;
            }
        }
        uint32_t transfers;
        if (!in.Get(&transfers, 4))
            return false;
        if (transfers != sum)
            return in.Fail("a transfer count differs from its runs");
        if (transfers) {
            uint64_t bytes = (uint64_t)transfers * elem;
            if (bytes > in.left)
                return in.Fail("the file ends early");
            // The file supplies only the first bytes of this block; the unused_size tail is extra
            // room behind the last value, and the read below does not fill it.
            r.data = AllocBlock((size_t)bytes + unused_size);
            kzassume(r.data != nullptr, assume_NoMemory);
            r.transfer_count = transfers;
            if (!in.Get(r.data, bytes))
                return false;
            if (!ValuesSound(static_cast<const uint8_t*>(r.data), transfers, elem))
                return in.Fail("a value is negative or not finite");
        }
    }
    if (in.left != 0)
        return in.Fail("bytes follow the last patch");
    return true;
}

}  // namespace

bool MapHasDynamicShadowStyles()
{
    for (const opaqueentry_t& e : g_opaque_face_list)
        if (e.style != -1)
            return true;
    return false;
}

bool ReadTransfersFile(const char* path, long count, std::vector<transferrecord_t>& out)
{
    out.clear();
    // The file keeps the transfers only, not the dynamic-shadow style of
    // each patch pair, which the bounces need: a run that took the file
    // would bake light meant to switch off into style 0.
    if (MapHasDynamicShadowStyles()) {
        Log("Transfers file [%s] not used: the map has dynamic shadow styles, which the file does not keep; "
            "the transfers are computed afresh\n",
            path);
        return false;
    }
    FILE* f = OpenReadFile(path);
    if (!f) {
        Warning("Failed to open transfers file [%s]\n", path);
        return false;
    }
    Log("Reading transfers file [%s]\n", path);
    Reader in;
    in.f = f;
    struct stat64 st;
    bool ok;
    if (fstat64(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ok = in.Fail("it is not a readable file");
    } else {
        in.left = (uint64_t)st.st_size;
        ok = ReadRecords(in, count, out);
    }
    fclose(f);
    if (ok) {
        Warning("Finished reading transfers file [%s]\n", path);
        return true;
    }
    for (transferrecord_t& r : out)
        FreeTransferRecord(r);
    out.clear();
    unlink(path);
    Warning("Transfers file [%s] not used (%s); it was deleted and the transfers are computed afresh\n", path,
            in.fault);
    return false;
}

// Texture archive and texture list import. Input: one byte picking plain or
// list mode, a 2-byte length of the list, the list, then the archive.
// Errors end the run through KzExitError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzzutil.h"
#include "bspfile.h"
#include "lumpex.h"
#include "messages.h"

namespace {

// fmemopen refuses empty buffers; an empty input is one byte never read.
FILE* OpenMemory(std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        bytes.push_back(0);
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        g_max_map_miptex = 1 << 20;  // small lump buffer: the limit is reached quickly
        dtexdata_init();
        return true;
    }();
    (void)once;
    if (size < 3)
        return 0;
    const bool list = data[0] & 1;
    size_t listSize = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (listSize > size)
        listSize = size;
    std::vector<uint8_t> listBytes(data, data + listSize);
    std::vector<uint8_t> wadBytes(data + listSize, data + size);
    if (wadBytes.empty())
        return 0;

    FILE* wad = OpenMemory(wadBytes);
    FILE* tex = list ? OpenMemory(listBytes) : nullptr;
    if (!wad || (list && !tex)) {
        if (wad)
            fclose(wad);
        if (tex)
            fclose(tex);
        return 0;
    }
    g_texdatasize = 0;
    try {
        ImportTexturesFrom(wad, tex, "fuzz.wad");
        // What was imported must be a lump the exporter and the level loader
        // accept: its count, its offset table and every record header that
        // is not missing inside the lump.
        if (g_texdatasize < 0 || g_texdatasize > g_max_map_miptex)
            __builtin_trap();
        if (g_texdatasize > 0) {
            int32_t count;
            if (g_texdatasize < 4)
                __builtin_trap();
            memcpy(&count, g_dtexdata, 4);
            if (count < 0 || 4 + 4 * static_cast<int64_t>(count) > g_texdatasize)
                __builtin_trap();
            for (int32_t i = 0; i < count; i++) {
                int32_t ofs;
                memcpy(&ofs, g_dtexdata + 4 + 4 * static_cast<size_t>(i), 4);
                if (ofs >= 0 && static_cast<int64_t>(ofs) + static_cast<int64_t>(sizeof(miptex_t)) > g_texdatasize)
                    __builtin_trap();
            }
        }
    } catch (const KzExitError&) {
    }
    fclose(wad);
    if (tex)
        fclose(tex);
    return 0;
}

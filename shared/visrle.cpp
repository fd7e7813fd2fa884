// Run-length coding of visibility rows.
#include "visrle.h"

#include <cstddef>

#include "bspfile.h"
#include "messages.h"

int CompressVis(const uint8_t* src, unsigned int length, uint8_t* dest, unsigned int dest_length)
{
    unsigned int written = 0;
    unsigned int i = 0;
    while (i < length) {
        kzassume(written + 1 <= dest_length, assume_COMPRESSVIS_OVERFLOW);
        uint8_t b = src[i];
        dest[written++] = b;
        if (b) {
            i++;
            continue;
        }
        unsigned int run = 1;
        while (run < 255 && i + run < length && src[i + run] == 0)
            run++;
        // The zero byte is already written; its count byte must leave one
        // byte of room after it.
        kzassume(written + 2 <= dest_length, assume_COMPRESSVIS_OVERFLOW);
        dest[written++] = static_cast<uint8_t>(run);
        i += run;
    }
    return static_cast<int>(written);
}

void DecompressVis(const uint8_t* src, uint8_t* dest, unsigned int dest_length)
{
    // The row length follows from the world's leaf count; a level without
    // visible leaves has empty rows.
    int64_t visleafs = g_nummodels > 0 ? g_dmodels[0].visleafs : 0;
    if (visleafs <= 0)
        return;
    const unsigned int rowlength = static_cast<unsigned int>((visleafs + 7) / 8);

    // Positions inside the lump, compared as integers so a row outside it
    // is refused instead of read.
    const uintptr_t start = reinterpret_cast<uintptr_t>(g_dvisdata);
    const uintptr_t end = start + static_cast<uintptr_t>(g_visdatasize > 0 ? g_visdatasize : 0);
    uintptr_t in = reinterpret_cast<uintptr_t>(src);

    unsigned int count = 0;
    for (;;) {
        kzassume(in >= start && in < end, assume_DECOMPRESSVIS_OVERFLOW);
        uint8_t b = g_dvisdata[in - start];
        in++;
        if (b) {
            count++;
            kzassume(count <= dest_length, assume_DECOMPRESSVIS_OVERFLOW);
            dest[count - 1] = b;
            if (count == rowlength)
                return;
            continue;
        }
        kzassume(in < end, assume_DECOMPRESSVIS_OVERFLOW);
        unsigned int run = g_dvisdata[in - start];
        in++;
        for (unsigned int k = 0; k < run; k++) {
            count++;
            kzassume(count <= dest_length, assume_DECOMPRESSVIS_OVERFLOW);
            dest[count - 1] = 0;
            if (count == rowlength)
                return;
        }
    }
}

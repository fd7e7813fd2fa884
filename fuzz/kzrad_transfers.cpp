// Transfers file: the first byte picks the encoding of the run, the rest is
// the file. The expected patch count is the file's own when it is small, so
// the per-patch checks are reached; every record read back is released.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzutil.h"
#include "rad.h"

static int (*volatile s_keep_driver)(int, char**) = KzradMain;

static std::string s_path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    char dir[] = "/tmp/kzrad_transfers_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    s_path = std::string(dir) + "/m.inc";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)s_keep_driver;
    if (size < 1)
        return 0;
    g_rad = radsettings_t{};
    g_rad.rgb_transfers = (data[0] & 0x80) != 0;
    g_rad.transfer_compress_type = (data[0] & 3) % float_type_count;
    g_rad.rgbtransfer_compress_type = (data[0] >> 2) & 3;
    FILE* f = fopen(s_path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    long count = 3;
    if (size >= 9) {
        uint64_t n = 0;
        for (int i = 0; i < 8; i++)
            n |= (uint64_t)data[1 + i] << (8 * i);
        if (n <= 64)
            count = (long)n;
    }
    std::vector<transferrecord_t> records;
    FuzzTry([&] { ReadTransfersFile(s_path.c_str(), count, records); });
    for (transferrecord_t& r : records)
        FreeTransferRecord(r);
    unlink(s_path.c_str());
    return 0;
}

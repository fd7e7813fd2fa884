// Hull definition files are outside input: any bytes must give four hull
// boxes of finite numbers or an Error that leaves the boxes as they were.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzzutil.h"
#include "csg.h"
#include "messages.h"

static std::string s_path;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    char dir[] = "/tmp/kzcsg_hullfile_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    s_path = std::string(dir) + "/hulls.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ResetMessagesForTest();
    ResetHullSizes();
    FILE* f = fopen(s_path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    vec3_t before[NUM_HULLS][2];
    memcpy(before, g_hull_size, sizeof(before));
    bool failed = false;
    try {
        LoadHullfile(s_path.c_str());
    } catch (const KzExitError&) {
        failed = true;
    }
    if (failed && memcmp(before, g_hull_size, sizeof(before)) != 0)
        abort();
    for (int h = 0; h < NUM_HULLS; h++)
        for (int k = 0; k < 3; k++)
            if (!std::isfinite(g_hull_size[h][0][k]) || !std::isfinite(g_hull_size[h][1][k]))
                abort();
    ResetHullSizes();
    return 0;
}

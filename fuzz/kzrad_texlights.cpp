// Texlight files: any bytes as a texlight file read after a first file, so
// the redefinition paths run too; then the list is looked up.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzzutil.h"
#include "rad.h"

// Keeps the driver (and with it the tool's compile-parameters hook, which
// the entity parser needs) in the link.
static int (*volatile s_keep_driver)(int, char**) = KzradMain;

static std::string s_first, s_second;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSetUp();
    char dir[] = "/tmp/kzrad_texlights_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    s_first = std::string(dir) + "/lights.rad";
    s_second = std::string(dir) + "/m.rad";
    FILE* f = fopen(s_first.c_str(), "w");
    if (!f)
        abort();
    fputs("GREY 200\nRGB 10 20 30\n", f);
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)s_keep_driver;
    FILE* f = fopen(s_second.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    s_texlights.clear();
    FuzzTry([] {
        ReadLightFile(s_first.c_str());
        ReadLightFile(s_second.c_str());
        ReadLightFile(s_second.c_str());
    });
    for (const texlight_t& t : s_texlights)
        LookupTexLight(t.name.c_str());
    return 0;
}

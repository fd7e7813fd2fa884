// Script tokenizer over a memory buffer. The first byte picks, bit by bit,
// which token reads must stay on the current line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzzutil.h"
#include "messages.h"
#include "scriplib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzSetUp();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    unsigned pattern = data[0];
    std::vector<char> text(data + 1, data + size);
    try {
        ParseFromMemory(text.data(), (int)text.size());
        for (int n = 0;; n++) {
            bool crossline = !((pattern >> (n % 8)) & 1);
            if (!GetToken(crossline))
                break;
        }
    } catch (const KzExitError&) {
    }
    return 0;
}

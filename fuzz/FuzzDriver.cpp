// libFuzzer driver: KYT_FUZZ_TARGET names the entry of FuzzEntries.h.
#include <cstdio>
#include <cstdlib>

#include "fuzz/entries/FuzzEntries.h"

namespace {

// Searches the table once, on the first call; later inputs reuse the stored pointer.
fuzz::EntryFunction entry() {
    static const fuzz::EntryFunction found = [] {
        for (const fuzz::Target& t : fuzz::Targets)
            if (t.name == KYT_FUZZ_TARGET) return t.run;
        // An unknown name stops the process at its first input.
        std::fprintf(stderr, "no fuzz entry named %s\n", KYT_FUZZ_TARGET);
        std::abort();
    }();
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return entry()(data, size); }

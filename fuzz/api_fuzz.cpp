// libFuzzer target: the decoder library through its interface, from
// memory (fuzz/api_fuzz_one.h).
#include "fuzz/api_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    api_fuzz_one(data, size);
    return 0;
}

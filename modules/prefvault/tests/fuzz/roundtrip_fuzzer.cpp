// libFuzzer target: the save/load round trip and the parameter exchange of
// support/RoundTrip.h over names, instance names, values and keys cut from the input.
// Any failure of the round trip aborts, so that libFuzzer keeps the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/RoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string file = "/tmp/prefvault_fuzz_" + std::to_string(::getpid()) + ".lua";
    PrefvaultTest::RoundTripInput input = PrefvaultTest::InputFromBytes(data, size);
    std::string failure = PrefvaultTest::RunRoundTrip(input, file);
    if (!failure.empty()) {
        std::fprintf(stderr, "round trip failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

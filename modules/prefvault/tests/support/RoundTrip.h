// The save/load round trip and the parameter exchange over arbitrary names, shared by the
// seeded fuzz test (roundtrip_test.cpp) and the libFuzzer target (fuzz/roundtrip_fuzzer.cpp).
//
// A tree is declared whose member names, array instance names and root name come from the
// input, every property gets a text or number from the input, the tree is saved, declared
// again with its defaults, loaded from the file and compared with the first one member by
// member. Then the input's keys are read and written through the parameter exchange. No
// generated chunk may fail to compile, no input text may run as code (the inputs carry
// attempts that would set the global `hacked`), and nothing may be lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PrefvaultTest {

struct RoundTripInput {
    std::string root;                    // name of the root (and of its global)
    std::vector<std::string> names;      // member names
    std::vector<std::string> instances;  // array instance names
    std::vector<std::string> texts;      // values written to the properties (no zero byte)
    std::vector<std::string> keys;       // parameter keys read and written
};

// Runs the round trip with `file` as the saved file; "" when everything held, otherwise a
// description of the first failure.
std::string RunRoundTrip(const RoundTripInput& input, const std::string& file);

// Cuts fuzzer bytes into an input: fields separated by 0xff 0xfe, the first byte of each
// field choosing what it is. A root or key root named `hacked` is left out: that name is
// the marker of code run.
RoundTripInput InputFromBytes(const std::uint8_t* data, std::size_t size);

}  // namespace PrefvaultTest

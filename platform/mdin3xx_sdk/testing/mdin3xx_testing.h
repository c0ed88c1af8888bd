// Test hooks of the MDIN3xx SDK stand-in (tests only; not part of the SDK's interface).
#pragma once

#include <string>
#include <vector>

namespace MdinSdkTest {

// Call recording, off unless a test switches it on: each SDK operation the stand-in
// receives, as "Name(arguments)".
void Record(bool on);
std::vector<std::string> Calls();
void ClearCalls();
// Forgets what the stand-in believes about the chip (selected page, font binding), as
// after a power cycle of the chip.
void ForgetChipState();

}  // namespace MdinSdkTest

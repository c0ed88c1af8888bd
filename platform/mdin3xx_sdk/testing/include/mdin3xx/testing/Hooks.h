// Test hooks of the MDIN3xx SDK stand-in (tests only, through mdin3xx_sdk_testing; not part
// of the SDK's interface). Named with the SDK's own prefix, as the SDK names its calls.
#pragma once

#include <string>
#include <vector>

// Call recording, off unless a test switches it on: each SDK operation the stand-in
// receives, as "Name(arguments)".
void MDIN3xxTesting_Record(bool on);
std::vector<std::string> MDIN3xxTesting_Calls();
void MDIN3xxTesting_ClearCalls();
// Forgets what the stand-in believes about the chip (selected page, font binding), as
// after a power cycle of the chip.
void MDIN3xxTesting_ForgetChipState();

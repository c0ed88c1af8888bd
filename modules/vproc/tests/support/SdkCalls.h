// Reading the SDK stand-in's call record in native tests.
#pragma once

#include "mdin3xx/testing/Hooks.h"

#include <algorithm>
#include <string>
#include <vector>

namespace VprocTest {

// Records the SDK calls made while it lives.
class SdkCalls {
public:
    SdkCalls()
    {
        MDIN3xxTesting_ClearCalls();
        MDIN3xxTesting_Record(true);
    }
    ~SdkCalls() { MDIN3xxTesting_Record(false); }
    std::vector<std::string> All() const { return MDIN3xxTesting_Calls(); }
    // The calls whose text starts with one of the prefixes, in order.
    std::vector<std::string> Matching(std::initializer_list<const char*> prefixes) const
    {
        std::vector<std::string> out;
        for (const std::string& c : MDIN3xxTesting_Calls()) {
            for (const char* p : prefixes) {
                if (c.rfind(p, 0) == 0) {
                    out.push_back(c);
                    break;
                }
            }
        }
        return out;
    }
    size_t Count(const char* prefix) const { return Matching({prefix}).size(); }
};

}  // namespace VprocTest

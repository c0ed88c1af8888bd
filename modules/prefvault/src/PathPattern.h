// Selection of item paths by a pattern (used by the dumps of the parameter exchange).
//
// Characters must match one for one, except that a single quote and a double quote count
// as equal, and "*" skips ahead to the first occurrence of the character that follows it
// (without backtracking). A pattern that ends matches everything below and beside what it
// names; when the subject ends first the caller's answer is used.
#pragma once

#include <string>

namespace VESPERLIB {
namespace Prefvault {

bool MatchPath(const std::string& subject, const std::string& pattern, bool answerWhenSubjectEnds);

// The empty pattern and "*" select everything.
inline bool SelectsEverything(const std::string& pattern)
{
    return pattern.empty() || pattern == "*";
}

}  // namespace Prefvault
}  // namespace VESPERLIB

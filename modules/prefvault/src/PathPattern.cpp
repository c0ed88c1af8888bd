/*
 * Compares a path with a pattern in one forward pass, each index only ever growing.
 */
#include "PathPattern.h"

namespace VESPERLIB {
namespace Prefvault {

namespace {

bool IsQuote(char c)
{
    return c == '\'' || c == '"';
}

bool Same(char a, char b)
{
    return a == b || (IsQuote(a) && IsQuote(b));
}

}  // namespace

bool MatchPath(const std::string& subject, const std::string& pattern, bool answerWhenSubjectEnds)
{
    std::size_t s = 0;
    std::size_t p = 0;
    while (s < subject.size() && p < pattern.size()) {
        if (pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') {
                ++p;
            }
            if (p == pattern.size()) {
                return true;
            }
            // The first hit is final: "a*bc" fails on "abxbc", because "*" stops at the first b
            // and x is then compared with c.
            while (s < subject.size() && !Same(subject[s], pattern[p])) {
                ++s;
            }
            if (s == subject.size()) {
                return answerWhenSubjectEnds;
            }
        } else if (!Same(pattern[p], subject[s])) {
            return false;
        }
        ++s;
        ++p;
    }
    if (p == pattern.size()) {
        return true;
    }
    // An empty subject ends here even for the pattern "*", since the loop never runs.
    return answerWhenSubjectEnds;
}

}  // namespace Prefvault
}  // namespace VESPERLIB

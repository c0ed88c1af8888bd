/*
 * Table test of MatchPath, which compares a path with a pattern from the left, and of the shortcut
 * that recognises patterns selecting everything. The last argument of MatchPath is the result for
 * a subject that ends before its pattern, so such rows come with both values.
 */
#include <gtest/gtest.h>

#include "PathPattern.h"

using VESPERLIB::Prefvault::MatchPath;
using VESPERLIB::Prefvault::SelectsEverything;

TEST(PathPattern, Rows)
{
    struct Row {
        const char* subject;
        const char* pattern;
        bool answer;
        bool expected;
    } rows[] = {
        {"enc.video.width", "enc.video", false, true},   // pattern used up: everything below
        {"enc.videoX.width", "enc.video", false, true},  // and longer names that begin with it
        {"enc.audio.rate", "enc.video", false, false},
        {"enc", "enc.video", true, true},  // subject ends first: the answer
        {"enc", "enc.video", false, false},
        {"enc.video.port", "enc.*.port", false, true},
        {"enc.a.b.port", "enc.*.port", false, false},  // no backtracking
        {"enc.video", "enc.*.port", true, true},
        {"enc.streams['main'].url", "enc.streams[\"main\"]", false, true},  // quotes are equal
        {"enc.x", "enc.*", false, true},
        {"enc.x", "enc.**", false, true},
        {"enc.abc", "enc.*z", true, true},  // no such character: the answer
        {"enc.abc", "enc.*z", false, false},
        {"enc", "enc", false, true},
        {"encoder", "enc", false, true},
        {"xenc", "enc", true, false},
    };
    // "xenc" gives false although its answer is true: a plain mismatch does not use the answer.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.subject) + " ~ " + row.pattern);
        EXPECT_EQ(MatchPath(row.subject, row.pattern, row.answer), row.expected);
    }
    EXPECT_TRUE(SelectsEverything(""));
    EXPECT_TRUE(SelectsEverything("*"));
    // MatchPath lets "enc.**" match, but the shortcut knows just the empty pattern and a single
    // star.
    EXPECT_FALSE(SelectsEverything("**"));
}

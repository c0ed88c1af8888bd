// The constant tables against the SDK's format tables: each VIDSRC_/VIDOUT_ name's size and
// scan type match the format its value selects; values are positions, in order.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "Constants.h"
#include "mdin3xx/mdin3xx.h"

namespace {

using Vproc::kConstantTables;

// Pins the order of the five tables as well as their contents: t selects the table, so swapping
// two of them fails here even when their rows are right.
TEST(Constants, TablesInRegistrationOrderWithTheirEnds)
{
    const char* const firsts[] = {"VIDSRC_720x480i60", "VIDOUT_720x480i60", "OUTCTRL_STRETCH",
                                  "MDIN_SRC_RGB444_8", "BLUE_DEFAULT"};
    const size_t counts[] = {84, 36, 4, 10, 15};
    for (size_t t = 0; t < Vproc::kConstantTableCount; ++t) {
        SCOPED_TRACE(t);
        EXPECT_STREQ(kConstantTables[t].rows[0].name, firsts[t]);
        EXPECT_EQ(kConstantTables[t].count, counts[t]);
    }
    EXPECT_STREQ(kConstantTables[0].rows[83].name, "VIDSRC_FORMAT_END");
    EXPECT_EQ(kConstantTables[0].rows[83].value, VIDSRC_FORMAT_END);
    EXPECT_STREQ(kConstantTables[1].rows[35].name, "VIDOUT_FORMAT_END");
    EXPECT_EQ(kConstantTables[1].rows[35].value, VIDOUT_FORMAT_END);
    EXPECT_STREQ(kConstantTables[4].rows[14].name, "BLUE_CUSTOM");
    EXPECT_EQ(kConstantTables[4].rows[14].value, 100);
    for (size_t t = 0; t < Vproc::kConstantTableCount; ++t) {
        // Stops one short of the count, because a last row need not equal its position:
        // BLUE_CUSTOM sits in row 14 of the fifth table but has the value 100.
        for (size_t i = 0; i + 1 < kConstantTables[t].count; ++i) {
            EXPECT_EQ(kConstantTables[t].rows[i].value, static_cast<int>(i))
                << kConstantTables[t].rows[i].name;
        }
    }
}

TEST(Constants, FormatNamesMatchTheSdksSizesAndScan)
{
    // Only tables 0 and 1 have names that carry a picture size; their closing FORMAT_END rows have
    // none and are left out.
    for (size_t t = 0; t < 2; ++t) {
        const Vproc::ConstantTable& table = kConstantTables[t];
        for (size_t i = 0; i + 1 < table.count; ++i) {
            const std::string name = table.rows[i].name;
            SCOPED_TRACE(name);
            unsigned w = 0, h = 0;
            char scan = 0;
            // VIDSRC_720x480i60 is read from behind its first underscore and gives 720, 480 and
            // 'i'; the rate after the scan letter is not compared. A name that does not parse ends
            // the test, as the sizes would mean nothing.
            ASSERT_EQ(sscanf(name.c_str() + name.find('_') + 1, "%ux%u%c", &w, &h, &scan), 3);
            MDIN_FORMAT_INFO info{};
            const BYTE value = static_cast<BYTE>(table.rows[i].value);
            ASSERT_TRUE(t == 0 ? MDIN3xx_GetSrcFormatInfo(value, &info)
                               : MDIN3xx_GetOutFormatInfo(value, &info));
            EXPECT_EQ(info.w, w);
            EXPECT_EQ(info.h, h);
            EXPECT_EQ(info.progressive != 0, scan == 'p');
        }
    }
}

}  // namespace

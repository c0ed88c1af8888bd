#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vesper_support/SmartValue.h"

using VESPERLIB::SmartValue;

TEST(SmartValue, EmptyReadsAsZeroAndEmptyTextAndCountsAsText)
{
    SmartValue v;
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_FALSE(v.IsInt());
    EXPECT_FALSE(v.IsDouble());
    EXPECT_TRUE(v.IsText());
    EXPECT_EQ(static_cast<int>(v), 0);
    EXPECT_EQ(static_cast<double>(v), 0.0);
    EXPECT_STREQ(static_cast<char*>(v), "");
}

TEST(SmartValue, KindFollowsTheLastAssignment)
{
    SmartValue v;
    v = 7;
    EXPECT_TRUE(v.IsInt());
    v = 2.5;
    EXPECT_TRUE(v.IsDouble());
    v = std::string("x");
    EXPECT_TRUE(v.IsText());
    EXPECT_FALSE(v.IsEmpty());
    v = static_cast<const char*>(nullptr);
    EXPECT_TRUE(v.IsText());
    EXPECT_STREQ(v.c_str(), "");
}

struct TextCase {
    const char* text;
    int asInt;
    double asDouble;
};

TEST(SmartValue, TextConvertsToNumbers)
{
    const TextCase cases[] = {
        {"42", 42, 42.0},
        {"-17", -17, -17.0},
        {"2.75", 2, 2.75},
        {"-2.75", -2, -2.75},
        {"1e3", 1000, 1000.0},
        {"12abc", 12, 12.0},
        {"abc", 0, 0.0},
        {"", 0, 0.0},
        {"99999999999", INT_MAX, 99999999999.0},
        {"-99999999999", INT_MIN, -99999999999.0},
        {"0x10", 16, 16.0},
    };
    for (const TextCase& row : cases) {
        SCOPED_TRACE(row.text);
        SmartValue v(row.text);
        EXPECT_EQ(static_cast<int>(v), row.asInt);
        EXPECT_DOUBLE_EQ(static_cast<double>(v), row.asDouble);
    }
}

TEST(SmartValue, DoubleToIntTruncatesAndSaturates)
{
    EXPECT_EQ(static_cast<int>(SmartValue(2.9)), 2);
    EXPECT_EQ(static_cast<int>(SmartValue(-2.9)), -2);
    EXPECT_EQ(static_cast<int>(SmartValue(1e300)), INT_MAX);
    EXPECT_EQ(static_cast<int>(SmartValue(-1e300)), INT_MIN);
    EXPECT_EQ(static_cast<int>(SmartValue(std::numeric_limits<double>::infinity())), INT_MAX);
    EXPECT_EQ(static_cast<int>(SmartValue(std::nan(""))), 0);
}

TEST(SmartValue, DoubleTextReadsBackAsTheSameDouble)
{
    const double values[] = {0.1, 1.0 / 3.0, 2.5, -0.0, 1e300, 5e-324, 123456789.123456789,
                             std::numeric_limits<double>::max(), 0.30000000000000004};
    for (double value : values) {
        SCOPED_TRACE(value);
        SmartValue v(value);
        const char* text = v.c_str();
        EXPECT_EQ(std::strtod(text, nullptr), value);
        EXPECT_EQ(std::signbit(std::strtod(text, nullptr)), std::signbit(value));
    }
    EXPECT_EQ(SmartValue::DoubleText(0.1), "0.1");
    EXPECT_EQ(SmartValue::DoubleText(2.5), "2.5");
}

TEST(SmartValue, InfinityAndNanHaveNamedTexts)
{
    EXPECT_EQ(SmartValue::DoubleText(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(SmartValue::DoubleText(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(SmartValue::DoubleText(std::nan("")), "nan");
}

TEST(SmartValue, IntegerTextIsDecimal)
{
    SmartValue v(INT_MIN);
    EXPECT_STREQ(v.c_str(), "-2147483648");
    v = 0;
    EXPECT_STREQ(static_cast<char*>(v), "0");
}

TEST(SmartValue, TextCacheIsDroppedWhenTheValueChanges)
{
    SmartValue v(5);
    EXPECT_STREQ(v.c_str(), "5");
    v = 6;
    EXPECT_STREQ(v.c_str(), "6");
    v = 1.5;
    EXPECT_STREQ(v.c_str(), "1.5");
}

TEST(SmartValue, CopyAndMoveKeepContent)
{
    SmartValue text("hello");
    SmartValue copy(text);
    EXPECT_STREQ(copy.c_str(), "hello");
    copy = "other";
    EXPECT_STREQ(text.c_str(), "hello");
    SmartValue moved(std::move(copy));
    EXPECT_STREQ(moved.c_str(), "other");
    SmartValue assigned;
    assigned = moved;
    EXPECT_TRUE(assigned.SameAs(moved));
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_STREQ(assigned.c_str(), "other");
    SmartValue number(3);
    (void)number.c_str();
    SmartValue numberCopy(number);
    EXPECT_TRUE(numberCopy.IsInt());
    EXPECT_EQ(static_cast<int>(numberCopy), 3);
}

TEST(SmartValue, AssigningItsOwnTextIsSafe)
{
    SmartValue v("abcdef");
    v = v.c_str();
    EXPECT_STREQ(v.c_str(), "abcdef");
}

TEST(SmartValue, SameAsComparesKindAndContent)
{
    EXPECT_TRUE(SmartValue(1).SameAs(SmartValue(1)));
    EXPECT_FALSE(SmartValue(1).SameAs(SmartValue(1.0)));
    EXPECT_FALSE(SmartValue("1").SameAs(SmartValue(1)));
    EXPECT_TRUE(SmartValue(std::nan("")).SameAs(SmartValue(std::nan(""))));
    EXPECT_TRUE(SmartValue("a").SameAs(SmartValue(std::string("a"))));
}

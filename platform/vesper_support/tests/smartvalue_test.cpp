/*
 * Pins down how SmartValue converts between int, double and text, and how it copies and compares.
 * The tests build values with Make, through default construction and assignment, and read them
 * back by the casts to int, double and char* or through SmartValueAccess. No state is shared: each
 * test makes its own values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vesper_support/SmartValue.h"

#include "Internal.h"

using VESPERLIB::SmartValue;
using VESPERLIB::SmartValueAccess;
using VESPERLIB::SupportInternal::DoubleText;

namespace {

// Values built through the interface (default construction and assignment).
template <class T>
SmartValue Make(const T& content)
{
    SmartValue value;
    value = content;
    return value;
}
// A string literal picks this overload over the template, so it is assigned as a std::string. The
// text must not be null.
SmartValue Make(const char* text)
{
    return Make(std::string(text));
}

// Text is what is left when neither number kind applies, so an empty value counts as text too.
bool IsText(const SmartValue& value)
{
    return !value.IsInt() && !value.IsDouble();
}
const char* Text(const SmartValue& value)
{
    return SmartValueAccess::Text(value);
}

}  // namespace

TEST(SmartValue, EmptyReadsAsZeroAndEmptyTextAndCountsAsText)
{
    SmartValue v;
    EXPECT_TRUE(SmartValueAccess::IsEmpty(v));
    EXPECT_FALSE(v.IsInt());
    EXPECT_FALSE(v.IsDouble());
    EXPECT_TRUE(IsText(v));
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
    EXPECT_TRUE(IsText(v));
    EXPECT_FALSE(SmartValueAccess::IsEmpty(v));
    // Null text still makes the value text, reading as "", and does not leave the old "x" behind.
    SmartValueAccess::SetText(v, nullptr);
    EXPECT_TRUE(IsText(v));
    EXPECT_STREQ(Text(v), "");
}

struct TextCase {
    const char* text;
    int asInt;
    double asDouble;
};

// Numbers are read from the longest valid prefix, so "12abc" gives 12. The int column follows the
// double reading: "1e3" is 1000, where a plain decimal parse would stop at 1. Fractions are cut
// toward zero, and values beyond int stop at INT_MAX or INT_MIN while the double keeps the full
// size.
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
        SmartValue v = Make(row.text);
        EXPECT_EQ(static_cast<int>(v), row.asInt);
        EXPECT_DOUBLE_EQ(static_cast<double>(v), row.asDouble);
    }
}

// Casting an out-of-range double or a NaN straight to int is undefined in C++, so these rows need
// an explicit range check in the conversion.
TEST(SmartValue, DoubleToIntTruncatesAndSaturates)
{
    EXPECT_EQ(static_cast<int>(Make(2.9)), 2);
    EXPECT_EQ(static_cast<int>(Make(-2.9)), -2);
    EXPECT_EQ(static_cast<int>(Make(1e300)), INT_MAX);
    EXPECT_EQ(static_cast<int>(Make(-1e300)), INT_MIN);
    EXPECT_EQ(static_cast<int>(Make(std::numeric_limits<double>::infinity())), INT_MAX);
    EXPECT_EQ(static_cast<int>(Make(std::nan(""))), 0);
}

TEST(SmartValue, DoubleTextReadsBackAsTheSameDouble)
{
    const double values[] = {0.1,
                             1.0 / 3.0,
                             2.5,
                             -0.0,
                             1e300,
                             5e-324,
                             123456789.123456789,
                             std::numeric_limits<double>::max(),
                             0.30000000000000004};
    for (double value : values) {
        SCOPED_TRACE(value);
        SmartValue v = Make(value);
        const char* text = Text(v);
        // Exact equality is intended, as EXPECT_DOUBLE_EQ would accept a neighbouring double.
        EXPECT_EQ(std::strtod(text, nullptr), value);
        // -0.0 == 0.0 holds, so only the sign bit shows a lost minus.
        EXPECT_EQ(std::signbit(std::strtod(text, nullptr)), std::signbit(value));
    }
    // The text must also be short: a fixed 17 digits would read back correctly but print 0.1 as
    // 0.10000000000000001.
    EXPECT_EQ(DoubleText(0.1), "0.1");
    EXPECT_EQ(DoubleText(2.5), "2.5");
}

TEST(SmartValue, InfinityAndNanHaveNamedTexts)
{
    EXPECT_EQ(DoubleText(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(DoubleText(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(DoubleText(std::nan("")), "nan");
}

TEST(SmartValue, IntegerTextIsDecimal)
{
    // INT_MIN has no positive int counterpart, so code that negates before printing digits would
    // overflow here.
    SmartValue v = Make(INT_MIN);
    EXPECT_STREQ(Text(v), "-2147483648");
    v = 0;
    EXPECT_STREQ(static_cast<char*>(v), "0");
}

TEST(SmartValue, TextCacheIsDroppedWhenTheValueChanges)
{
    SmartValue v = Make(5);
    // Reading the text before each assignment matters: it gives a cached text the chance to go
    // stale.
    EXPECT_STREQ(Text(v), "5");
    v = 6;
    EXPECT_STREQ(Text(v), "6");
    v = 1.5;
    EXPECT_STREQ(Text(v), "1.5");
}

TEST(SmartValue, CopyKeepsContent)
{
    SmartValue text = Make("hello");
    SmartValue copy(text);
    EXPECT_STREQ(Text(copy), "hello");
    // Changing the copy must leave the source's text alone.
    copy = std::string("other");
    EXPECT_STREQ(Text(text), "hello");
    SmartValue moved(copy);  // the library has no move: a copy
    EXPECT_STREQ(Text(moved), "other");
    SmartValue assigned;
    assigned = moved;
    EXPECT_TRUE(SmartValueAccess::SameAs(assigned, moved));
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_STREQ(Text(assigned), "other");
    // The number's text is read before copying, to check that the copy is still an int and has not
    // become the text "3".
    SmartValue number = Make(3);
    (void)Text(number);
    SmartValue numberCopy(number);
    EXPECT_TRUE(numberCopy.IsInt());
    EXPECT_EQ(static_cast<int>(numberCopy), 3);
}

TEST(SmartValue, AssigningItsOwnTextIsSafe)
{
    SmartValue v = Make("abcdef");
    // The source pointer is the value's own text, so releasing or overwriting that text before
    // copying it would lose the content.
    SmartValueAccess::SetText(v, Text(v));
    EXPECT_STREQ(Text(v), "abcdef");
}

// Kind counts as well as value: int 1 differs from double 1.0 and from text "1". Two NaNs count as
// the same, which a plain == on doubles would deny.
TEST(SmartValue, SameAsComparesKindAndContent)
{
    EXPECT_TRUE(SmartValueAccess::SameAs(Make(1), Make(1)));
    EXPECT_FALSE(SmartValueAccess::SameAs(Make(1), Make(1.0)));
    EXPECT_FALSE(SmartValueAccess::SameAs(Make("1"), Make(1)));
    EXPECT_TRUE(SmartValueAccess::SameAs(Make(std::nan("")), Make(std::nan(""))));
    EXPECT_TRUE(SmartValueAccess::SameAs(Make("a"), Make(std::string("a"))));
}

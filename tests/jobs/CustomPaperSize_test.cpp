/*
 * Checks how names such as "Custom.4x6in" are recognised, parsed and converted.
 * IsCustomPaperFormat and the TCustomPaperSize constructor must agree: a name the first refuses
 * makes the second throw. Parsing keeps the numbers in the unit of the name, and ConvertTo changes
 * the object in place, so conversions in a row build on each other.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "jobs/CustomPaperSize.h"

namespace tavrel {
namespace {

TEST(CustomPaperSize, NamesThatAreNotCustomSizes) {
    // Letter case counts in the prefix, the "x" and the unit; a point needs digits after it;
    // signs, exponents, commas and surrounding white space are refused.
    for (const char* name :
         {"custom.4x6", "Custom.4X6", "Custom.4x6MM", "Custom.4.x6", "Custom.-4x6", "Custom.4x6 ", " Custom.4x6",
          "Custom.4x6px", "Custom.4x", "Custom.x6", "Custom.4,5x6", "Custom.4e1x6", "Custom.4x6\n", "A4"}) {
        EXPECT_FALSE(IsCustomPaperFormat(name)) << name;
        try {
            TCustomPaperSize size(name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid custom paper format");
        }
    }
}

// The name comes from a page: a very long one is judged like any other,
// without the matcher running out of stack.
TEST(CustomPaperSize, VeryLongNamesAreJudgedWithoutCrashing) {
    // A million digits are too many for a double, so the long widths go only to the format check.
    // The constructor gets them as a fraction, which rounds to 1.111...
    const std::string digits(1000000, '1');
    EXPECT_TRUE(IsCustomPaperFormat("Custom." + digits + "x1"));
    EXPECT_TRUE(IsCustomPaperFormat("Custom.1x1." + digits + "mm"));
    EXPECT_FALSE(IsCustomPaperFormat("Custom." + digits + "x"));
    EXPECT_FALSE(IsCustomPaperFormat("Custom." + digits + "." + digits + "x1px"));
    TCustomPaperSize size("Custom.2x1." + digits);
    EXPECT_DOUBLE_EQ(size.Width(), 2);
    EXPECT_NEAR(size.Height(), 1.1111111111, 1e-9);
}

TEST(CustomPaperSize, ParsedSizesAndUnits) {
    // A name without a unit means inches, leading zeros are dropped (007.50 is 7.5) and a zero
    // size is accepted.
    struct Case {
        const char* name;
        double width, height;
        TCustomPaperSize::TUnit unit;
    } cases[] = {
        {"Custom.4x6", 4, 6, TCustomPaperSize::cpuInches},
        {"Custom.4x6in", 4, 6, TCustomPaperSize::cpuInches},
        {"Custom.210x297mm", 210, 297, TCustomPaperSize::cpuMillimetres},
        {"Custom.21x29.7cm", 21, 29.7, TCustomPaperSize::cpuCentimetres},
        {"Custom.0x0", 0, 0, TCustomPaperSize::cpuInches},
        {"Custom.007.50x1.25", 7.5, 1.25, TCustomPaperSize::cpuInches},
    };
    // A locale with a decimal comma must not change how the numbers read.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    for (const Case& c : cases) {
        ASSERT_TRUE(IsCustomPaperFormat(c.name)) << c.name;
        TCustomPaperSize size(c.name);
        EXPECT_DOUBLE_EQ(size.Width(), c.width) << c.name;
        EXPECT_DOUBLE_EQ(size.Height(), c.height) << c.name;
        EXPECT_EQ(size.Unit(), c.unit) << c.name;
    }
    // The locale belongs to the whole process, so it is put back for later tests.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(CustomPaperSize, Conversions) {
    TCustomPaperSize mm("Custom.210x297mm");
    mm.ConvertTo(TCustomPaperSize::cpuInches);
    EXPECT_NEAR(mm.Width(), 8.2677, 5e-5);
    EXPECT_NEAR(mm.Height(), 11.6929, 5e-5);
    EXPECT_EQ(mm.Unit(), TCustomPaperSize::cpuInches);
    const double w = mm.Width();
    mm.ConvertTo(TCustomPaperSize::cpuInches);
    // Converting to the present unit must leave the value exactly as it was.
    EXPECT_EQ(mm.Width(), w);

    TCustomPaperSize cm("Custom.21x29.7cm");
    cm.ConvertTo(TCustomPaperSize::cpuInches);
    EXPECT_NEAR(cm.Width(), 8.2677, 5e-5);
    EXPECT_NEAR(cm.Height(), 11.6929, 5e-5);

    TCustomPaperSize small("Custom.100x150mm");
    small.ConvertTo(TCustomPaperSize::cpuCentimetres);
    EXPECT_DOUBLE_EQ(small.Width(), 10);
    EXPECT_DOUBLE_EQ(small.Height(), 15);
    EXPECT_EQ(small.Unit(), TCustomPaperSize::cpuCentimetres);

    TCustomPaperSize inches("Custom.4x6");
    inches.ConvertTo(TCustomPaperSize::cpuMillimetres);
    EXPECT_DOUBLE_EQ(inches.Width(), 101.6);
    inches.ConvertTo(TCustomPaperSize::cpuCentimetres);
    // The second conversion starts from millimetres: 6 in, 152.4 mm, 15.24 cm.
    EXPECT_DOUBLE_EQ(inches.Height(), 15.24);
}

}  // namespace
}  // namespace tavrel

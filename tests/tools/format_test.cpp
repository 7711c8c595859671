/*
 * Checks the byte formatter at its unit boundaries: 1048575 prints as 1024.0 KB because the unit
 * is chosen before rounding, and gigabytes stay in MB.
 */
#include "tools/format.h"

#include <gtest/gtest.h>

TEST(FmtBytes, UnitsAndRounding)
{
    const struct {
        std::int64_t n;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.00 MB"},
        {5 * 1048576 + 524288, "5.50 MB"},
        {3LL * 1024 * 1048576, "3072.00 MB"},
        {-2048, "-2.0 KB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format::fmt_bytes(c.n).toStdString(), c.text) << c.n;
}

/*
 * Checks greetingText, which builds a one-line greeting from an address, an uptime in milliseconds
 * and a port. It also checks that the seconds are written the same whatever the default locale.
 */
#include "service/greeting.h"

#include <gtest/gtest.h>

#include <QHostAddress>

namespace {

struct TextRow {
    const char* name;
    qint64 uptimeMs;
    int port;
    const char* expected;
};

class GreetingText : public ::testing::TestWithParam<TextRow> {};

TEST_P(GreetingText, Row)
{
    const TextRow& row = GetParam();
    EXPECT_EQ(row.expected, greetingText(QHostAddress("192.0.2.10"), row.uptimeMs, row.port).toStdString());
}

// Seconds keep at most six significant digits and no trailing zeros. 17002 ms gives 17.002,
// 123456700 gives 123456.7 rounded to 123457, and 86399999 gives 86400. The port is printed as
// given, even 0 or -1.
INSTANTIATE_TEST_SUITE_P(Rows, GreetingText, ::testing::Values(
    TextRow{"zero", 0, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 0"},
    TextRow{"one_second", 1000, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 1"},
    TextRow{"milliseconds", 17002, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 17.002"},
    TextRow{"six_significant_digits", 123457, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 123.457"},
    TextRow{"rounded_large", 123456700, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 123457"},
    TextRow{"just_before_a_day", 86399999, 9355, "am {rlv26} from 192.0.2.10 on 9355 by 86400"},
    TextRow{"negative_port", 1000, -1, "am {rlv26} from 192.0.2.10 on -1 by 1"},
    TextRow{"zero_port", 2500, 0, "am {rlv26} from 192.0.2.10 on 0 by 2.5"}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return info.param.name; });

TEST(GreetingText, LocaleDoesNotChangeTheDecimalPoint)
{
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ("am {rlv26} from 198.51.100.7 on 9355 by 17.002",
              greetingText(QHostAddress("198.51.100.7"), 17002, 9355).toStdString());
    // An EXPECT failure does not leave the test, so the default locale is restored for later tests
    // either way.
    QLocale::setDefault(previous);
}

}  // namespace

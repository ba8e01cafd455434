// The order of package versions: dotted whole numbers for engine packages,
// one whole number for database packages, plain text for anything else,
// and the text fallback logged once per content type and text.

#include "common/log/qstring_printer.h"
#include "common/update/packagestate.h"
#include "common/update/packageversion.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QString>

namespace {

using vrk::update::comparePackageVersions;
using vrk::update::isOrderedPackageVersion;
namespace ContentType = vrk::update::ContentType;

// These are the expected results of comparing a with b. Since the swapped call must give the
// negation, results are exactly -1, 0 or 1.
constexpr int kOlder = -1;
constexpr int kLevel = 0;
constexpr int kNewer = 1;

struct OrderCase
{
    int contentType;
    const char *a;
    const char *b;
    int order; // of a against b
    // asText marks pairs where at least one side is off the numeric form, so the two are compared
    // as text.
    bool asText;
};

// gtest calls this to print a failing parameter as its content type and both texts.
void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.contentType << " \"" << c.a << "\" vs \"" << c.b << '"';
}

class PackageVersionOrder : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(PackageVersionOrder, ComparesBothWaysAndFallsBackToTextOnlyOffForm)
{
    const OrderCase &c = GetParam();
    const QString a = QString::fromUtf8(c.a);
    const QString b = QString::fromUtf8(c.b);
    test::LogCapture capture;

    EXPECT_EQ(comparePackageVersions(c.contentType, a, b), c.order);
    // The swapped call must give the opposite order, which checks antisymmetry case by case.
    EXPECT_EQ(comparePackageVersions(c.contentType, b, a), -c.order);

    EXPECT_EQ(isOrderedPackageVersion(c.contentType, a) && isOrderedPackageVersion(c.contentType, b), !c.asText);
    // Numeric pairs must not log the fallback warning. Text pairs are not checked, since the
    // warning for a given type and text comes once and an earlier case may have used it up.
    if (!c.asText) {
        EXPECT_FALSE(capture.contains(7311));
    }
}

// Names are the case index because gtest parameter names may hold only letters, digits and
// underscores. Examples: "1.000…01" reads as 1.1, so it is older than 1.2. As text, "1.10" is
// older than "1.9" because '1' is below '9' at the third code unit. "Beta" is older than "alpha"
// because upper-case letters come before lower-case ones.
INSTANTIATE_TEST_SUITE_P(
    Versions, PackageVersionOrder,
    ::testing::Values(
        // Engine packages: dotted whole numbers, part by part.
        OrderCase{ContentType::Engine, "1.10", "1.9", kNewer, false},
        OrderCase{ContentType::Engine, "1.0", "2.0", kOlder, false},
        OrderCase{ContentType::Engine, "2.0", "2.0", kLevel, false},
        OrderCase{ContentType::Engine, "1.2.10", "1.2.9", kNewer, false},
        OrderCase{ContentType::Engine, "1.2", "1.10.0", kOlder, false},
        OrderCase{ContentType::Engine, "10", "9.99", kNewer, false},
        // A missing part counts as 0.
        OrderCase{ContentType::Engine, "2", "2.0", kLevel, false},
        OrderCase{ContentType::Engine, "2", "2.0.0.0", kLevel, false},
        OrderCase{ContentType::Engine, "2.0.1", "2", kNewer, false},
        // Leading zeros do not count, and no number is too long.
        OrderCase{ContentType::Engine, "01.010", "1.10", kLevel, false},
        OrderCase{ContentType::Engine, "1.00000000000000000000000000000000000001", "1.2", kOlder, false},
        OrderCase{ContentType::Engine, "1.18446744073709551616", "1.18446744073709551615", kNewer, false},
        // Database packages: one whole number.
        OrderCase{ContentType::Database, "10", "9", kNewer, false},
        OrderCase{ContentType::Database, "2026121301", "2026121300", kNewer, false},
        OrderCase{ContentType::Database, "007", "7", kLevel, false},
        OrderCase{ContentType::Database, "0", "00", kLevel, false},
        OrderCase{ContentType::Database, "123456789012345678901234567890", "99999999999999999999", kNewer, false},
        // Anything else as text, by code units.
        OrderCase{ContentType::Database, "1.10", "1.9", kOlder, true},
        OrderCase{ContentType::Database, "10a", "9", kOlder, true},
        OrderCase{ContentType::Database, "-1", "1", kOlder, true},
        OrderCase{ContentType::Engine, "v10", "v9", kOlder, true},
        OrderCase{ContentType::Engine, "1.0-beta", "1.0", kNewer, true},
        OrderCase{ContentType::Engine, "1..2", "1.2", kOlder, true},
        OrderCase{ContentType::Engine, "1.2.", "1.2", kNewer, true},
        OrderCase{ContentType::Engine, ".1", "0.1", kOlder, true},
        OrderCase{ContentType::Engine, " 2", "10", kOlder, true},
        OrderCase{ContentType::Engine, "", "1", kOlder, true},
        OrderCase{ContentType::Engine, "Beta", "alpha", kOlder, true},
        // Digits of other scripts are no whole numbers here.
        OrderCase{ContentType::Database, "\xd9\xa1\xd9\xa0", "9", kNewer, true},
        OrderCase{ContentType::Engine, "same-text", "same-text", kLevel, true},
        // A content type of neither kind has no numeric order.
        OrderCase{7, "10", "9", kOlder, true}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::to_string(info.index); });

// The texts here appear in no other test, so no earlier comparison has logged them. odd gives one
// engine line over three calls and other gives its own line. odd logs again under database because
// the pair includes the content type. The numeric "5" and "6" log nothing.
TEST(PackageVersionFallback, IsLoggedOncePerContentTypeAndText)
{
    test::LogCapture capture;
    const QString odd = QStringLiteral("fallback-once-1.0rc1");
    const QString other = QStringLiteral("fallback-once-2.0rc1");

    comparePackageVersions(ContentType::Engine, odd, QStringLiteral("1.0"));
    comparePackageVersions(ContentType::Engine, QStringLiteral("3.0"), odd);
    comparePackageVersions(ContentType::Engine, odd, other);
    comparePackageVersions(ContentType::Database, odd, QStringLiteral("5"));
    comparePackageVersions(ContentType::Database, QStringLiteral("5"), QStringLiteral("6"));

    QStringList lines;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id != 7311)
            continue;
        EXPECT_EQ(e.level, Log::LevelWarning);
        EXPECT_EQ(e.category, QStringLiteral("common.update"));
        lines.append(e.field(QStringLiteral("contentType")) + QLatin1Char(' ') + e.field(QStringLiteral("version")));
    }
    // The lines come in the order each pair was first used.
    EXPECT_EQ(lines, QStringList({QStringLiteral("engine fallback-once-1.0rc1"),
                                  QStringLiteral("engine fallback-once-2.0rc1"),
                                  QStringLiteral("database fallback-once-1.0rc1")}));
}

} // namespace

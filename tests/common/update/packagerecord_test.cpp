// Package rows read into records, the two texts derived from an engine id,
// and the engine-id rule.

#include "common/log/qstring_printer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagerecord.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <optional>

using vrk::update::PackageDatabase;
using vrk::update::PackageRecord;

namespace {

// Each case holds an engine id and the two texts expected from it, all as UTF-8 literals turned
// into QString before the calls.
struct IdCase
{
    const char *id;
    const char *withoutVersion;
    const char *likePattern;
};

// The expected texts show a version part as an underscore, one or more ASCII digits and an
// underscore, found left to right. The first text drops the digits and one underscore. The pattern
// puts % in their place and escapes each other _, % and backslash with a backslash. Example:
// "x_12_y_34_z" holds two parts, giving "x_y_z" and x\_%\_y\_%\_z. When no version part is found,
// both texts are the id itself, with its underscores left unescaped.
TEST(EngineIdTexts, VersionPartsAreDroppedOrWidened)
{
    const IdCase cases[] = {
        {"scanner_3_linux", "scanner_linux", "scanner\\_%\\_linux"},
        // The scan resumes after "_1_", so "_2_" is no match of its own.
        {"a_1_2_b", "a_2_b", "a\\_%\\_2\\_b"},
        {"x_12_y_34_z", "x_y_z", "x\\_%\\_y\\_%\\_z"},
        {"scanner_linux", "scanner_linux", "scanner_linux"},
        {"", "", ""},
        // LIKE's own characters outside the version part match only themselves.
        {"100%_3_linux", "100%_linux", "100\\%\\_%\\_linux"},
        {"back\\slash_3_linux", "back\\slash_linux", "back\\\\slash\\_%\\_linux"},
        // Only ASCII digits make a version part.
        {"scanner_\u0663_linux", "scanner_\u0663_linux", "scanner_\u0663_linux"},
        {"scanner__linux", "scanner__linux", "scanner__linux"},
    };
    for (const IdCase &c : cases) {
        const QString id = QString::fromUtf8(c.id);
        // Streaming the raw id after the check makes a failure name its case.
        EXPECT_EQ(vrk::update::engineIdWithoutVersion(id), QString::fromUtf8(c.withoutVersion)) << c.id;
        EXPECT_EQ(vrk::update::engineIdLikePattern(id), QString::fromUtf8(c.likePattern)) << c.id;
    }
}

// The number must be written in ASCII digits only, with no sign, space or letter, and be no larger
// than 4294967295; that value passes and one more fails. The last part must be a lower-case
// platform name from a fixed set. An extra leading part, a missing platform or a path separator
// makes the id invalid.
TEST(EngineIdRule, ThreePartsWithNumberAndPlatform)
{
    const struct
    {
        const char *id;
        bool valid;
    } cases[] = {
        {"scanner_3_linux", true},
        {"scanner__3__windows", true},
        {"_scanner_0_any_", true},
        {"scanner_4294967295_mac", true},
        {"scanner_1_wine", true},
        {"scanner_3", false},
        {"vendor_scanner_3_linux", false},
        {"", false},
        {"___", false},
        {"scanner_3a_linux", false},
        {"scanner_+3_linux", false},
        {"scanner_ 3_linux", false},
        {"scanner_-3_linux", false},
        {"scanner_4294967296_linux", false},
        {"scanner_3_Linux", false},
        {"scanner_3_solaris", false},
        {"../scanner_3_linux", false},
        {"sub\\scanner_3_linux", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vrk::update::isValidEngineId(QString::fromUtf8(c.id)), c.valid) << c.id;
}

// Builds a row in the column order the reader expects: engine id, version, name, type, folder,
// archive name, state and dTime. The generated flag becomes a ninth column only when a value is
// given.
QVariantList packageRow(const QVariant &archive, std::optional<QVariant> generated = std::nullopt)
{
    QVariantList row{QStringLiteral("scanner_3_linux"), QStringLiteral("2.1"), QStringLiteral("Scanner"),
                     QStringLiteral("av"), QStringLiteral("scanner_3_linux_a1B2c3"), archive, 3,
                     qlonglong(1700000000123)};
    // A given optional holding a null QVariant still adds the column, and the null-flag case
    // relies on this.
    if (generated)
        row.append(*generated);
    return row;
}

TEST(ReadPackageRecord, FillsEveryFieldAndLogsIt)
{
    test::LogCapture capture;
    const PackageRecord record = PackageDatabase::readPackageRecord(packageRow(QStringLiteral("scanner.zip"), true));
    EXPECT_EQ(record.engineId, "scanner_3_linux");
    EXPECT_EQ(record.version, "2.1");
    EXPECT_EQ(record.name, "Scanner");
    EXPECT_EQ(record.type, "av");
    EXPECT_EQ(record.folder, "scanner_3_linux_a1B2c3");
    // arcPath joins the folder and the archive name with a slash, and descPath puts the fixed
    // descriptor name in the same folder.
    EXPECT_EQ(record.arcPath, "scanner_3_linux_a1B2c3/scanner.zip");
    EXPECT_EQ(record.descPath, "scanner_3_linux_a1B2c3/packagedescriptor.yml");
    EXPECT_EQ(record.state, 3);
    EXPECT_EQ(record.dTime, 1700000000123u);
    EXPECT_TRUE(record.generated);

    // The read also logs one debug line listing every field as text: state and dTime in decimal,
    // and generated as true.
    const auto line = capture.find(927);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelDebug);
    EXPECT_EQ(line->category, "common.update");
    EXPECT_EQ(line->message, "Read out package package from database");
    const Log::LogFields expected{{"engineId", "scanner_3_linux"},
                                  {"name", "Scanner"},
                                  {"type", "av"},
                                  {"version", "2.1"},
                                  {"state", "3"},
                                  {"dTime", "1700000000123"},
                                  {"arcPath", "scanner_3_linux_a1B2c3/scanner.zip"},
                                  {"descPath", "scanner_3_linux_a1B2c3/packagedescriptor.yml"},
                                  {"folder", "scanner_3_linux_a1B2c3"},
                                  {"generated", "true"}};
    EXPECT_EQ(line->fields, expected);
}

// The flag is read only from the ninth column, and a missing or null column reads false. An empty
// or null archive name leaves arcPath as the folder plus a trailing slash, while the flag stays as
// given.
TEST(ReadPackageRecord, GeneratedComesFromItsOwnColumnNotTheArchiveName)
{
    const struct
    {
        const char *name;
        QVariantList row;
        bool generated;
        const char *arcPath;
    } cases[] = {
        {"archive name, flag false", packageRow(QStringLiteral("scanner.zip"), false), false,
         "scanner_3_linux_a1B2c3/scanner.zip"},
        {"archive name, no flag column", packageRow(QStringLiteral("scanner.zip")), false,
         "scanner_3_linux_a1B2c3/scanner.zip"},
        {"null flag", packageRow(QStringLiteral("scanner.zip"), QVariant()), false,
         "scanner_3_linux_a1B2c3/scanner.zip"},
        {"no archive, flag true", packageRow(QString(), true), true, "scanner_3_linux_a1B2c3/"},
        {"null archive", packageRow(QVariant(), false), false, "scanner_3_linux_a1B2c3/"},
    };
    for (const auto &c : cases) {
        const PackageRecord record = PackageDatabase::readPackageRecord(c.row);
        EXPECT_EQ(record.generated, c.generated) << c.name;
        EXPECT_EQ(record.arcPath, c.arcPath) << c.name;
    }
}

// A one-column row still reads: each missing column gives empty text, zero or false. arcPath is
// therefore only the slash from joining two empty parts.
TEST(ReadPackageRecord, ShortRowReadsDefaults)
{
    const PackageRecord record = PackageDatabase::readPackageRecord({QStringLiteral("scanner_3_linux")});
    EXPECT_EQ(record.engineId, "scanner_3_linux");
    EXPECT_EQ(record.folder, "");
    EXPECT_EQ(record.arcPath, "/");
    EXPECT_EQ(record.state, 0);
    EXPECT_EQ(record.dTime, 0u);
    EXPECT_FALSE(record.generated);
}

} // namespace

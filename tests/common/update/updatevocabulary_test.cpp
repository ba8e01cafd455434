// Engine id forms, engine type codes, the update modes and the fixed names
// that package folders, scripts and the export folder use.

#include "common/log/qstring_printer.h"
#include "common/update/updatevocabulary.h"

#include <gtest/gtest.h>

#include <optional>

namespace vrk::update {
namespace {

// Each row pairs an id with the version, key and pattern it must yield. A version part is the
// first run of ASCII digits with an underscore on each side. The key drops that part, and the
// pattern puts "%" there and escapes every underscore with a backslash. For example,
// "abc_12_linux" gives 12, "abc_linux" and "abc\\_%\\_linux". Ids without such a part come back
// unchanged.
TEST(UpdateVocabularyTest, EngineIdForms)
{
    const struct
    {
        QString id;
        // nullopt where no version part exists or its digits exceed quint32; 4294967295 is the
        // largest value kept.
        std::optional<quint32> version;
        QString key;
        QString pattern;
    } cases[] = {
        {"abc_12_linux", 12u, "abc_linux", "abc\\_%\\_linux"},
        {"abc_0_linux", 0u, "abc_linux", "abc\\_%\\_linux"},
        {"abc_007_linux", 7u, "abc_linux", "abc\\_%\\_linux"},
        {"abc_4294967295_linux", 4294967295u, "abc_linux", "abc\\_%\\_linux"},
        // Above 32 bits: no version, yet the key still drops the part.
        {"abc_4294967296_linux", std::nullopt, "abc_linux", "abc\\_%\\_linux"},
        {"abc_99999999999999999999_linux", std::nullopt, "abc_linux", "abc\\_%\\_linux"},
        // The first version part counts.
        {"a_1_2_b", 1u, "a_2_b", "a\\_%\\_2\\_b"},
        {"abc_linux", std::nullopt, "abc_linux", "abc_linux"},
        {"abc__linux", std::nullopt, "abc__linux", "abc__linux"},
        {"abc_12a_linux", std::nullopt, "abc_12a_linux", "abc_12a_linux"},
        {"abc_-1_linux", std::nullopt, "abc_-1_linux", "abc_-1_linux"},
        {"abc_12", std::nullopt, "abc_12", "abc_12"},
        // Digits of other scripts are not a version.
        {QString::fromUtf8("abc_\u0661\u0662_linux"), std::nullopt, QString::fromUtf8("abc_\u0661\u0662_linux"),
         QString::fromUtf8("abc_\u0661\u0662_linux")},
        {"", std::nullopt, "", ""},
    };
    for (const auto &c : cases) {
        // Streaming the id into each failure message tells which row failed, since all rows share
        // these three checks.
        EXPECT_EQ(interfaceVersion(c.id), c.version) << qPrintable(c.id);
        EXPECT_EQ(engineKey(c.id), c.key) << qPrintable(c.id);
        EXPECT_EQ(enginePattern(c.id), c.pattern) << qPrintable(c.id);
    }
}

// Seven names map to codes 0 through 6, and the whole hash must match, so an added or renumbered
// type fails here.
TEST(UpdateVocabularyTest, EngineTypeNames)
{
    const QHash<QString, int> expected{{"archive", 0}, {"av", 1},        {"filetype", 2}, {"util", 3},
                                       {"ds", 4},      {"vindra", 5},    {"whitelist", 6}};
    EXPECT_EQ(EngineType::names(), expected);
    // Name lookup is case-sensitive: "AV" is not found though "av" is.
    EXPECT_FALSE(EngineType::names().contains("AV"));
}

// Case is ignored, but only whole-string matches count: a leading or trailing space, an inner
// space or an extra character makes neither mode true.
TEST(UpdateVocabularyTest, UpdateModesCompareWithoutCase)
{
    const struct
    {
        QString mode;
        bool offline;
        bool online;
    } cases[] = {
        {"offline", true, false}, {"OFFLINE", true, false}, {"Offline", true, false},
        {"online", false, true},  {"ONLINE", false, true},  {"oNlInE", false, true},
        {" offline", false, false}, {"offline ", false, false}, {"off line", false, false},
        {"", false, false},        {"offline2", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isOfflineMode(c.mode), c.offline) << qPrintable(c.mode);
        EXPECT_EQ(isOnlineMode(c.mode), c.online) << qPrintable(c.mode);
    }
}

TEST(UpdateVocabularyTest, FixedNames)
{
    EXPECT_EQ(kDescriptorFileName, "packagedescriptor.yml");
    // The template's arg() takes the engine id and keeps the six trailing X characters.
    EXPECT_EQ(kPackageFolderTemplate.arg("abc_12_linux"), "abc_12_linux_XXXXXX");
    // QStringList equality compares element by element, so the scripts' order is checked too.
    EXPECT_EQ(kPackageScriptNames,
              QStringList({"zel_engine32", "zel_preinstall.bat", "zel_preupdate.bat", "zel_postupdate.bat"}));
    EXPECT_EQ(kOnlineMode, "online");
    EXPECT_EQ(kOfflineMode, "offline");
    EXPECT_EQ(kInProgressSuffix, ".in_progress");
    EXPECT_EQ(kLegacyFormatName, "VelmoraV3");
}

} // namespace
} // namespace vrk::update

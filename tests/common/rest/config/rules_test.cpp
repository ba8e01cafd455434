// The shared field checks and their combination.
#include "common/rest/config/rules.h"

#include "common/log/logfield.h"
#include "common/log/qstring_printer.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <limits>
#include <vector>

using vrk::rest::EntityValidator;
namespace rules = vrk::rest::rules;

namespace {

// One row: the input value, whether the check accepts it, and the exact error text it must leave
// behind.
struct Case
{
    QVariant value;
    bool passes;
    QString error;   // what the error text holds afterwards; it starts empty
};

// Each case gets a fresh empty error, so a passing check must leave it empty and a failing one
// must write exactly the expected text. The rule name and the value's debug text tag any mismatch.
void expectCases(const char *rule, const EntityValidator::Check &check, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        QString error;
        EXPECT_EQ(check(c.value, error), c.passes) << rule << " " << Log::debugText(c.value).toStdString();
        EXPECT_EQ(error, c.error) << rule << " " << Log::debugText(c.value).toStdString();
    }
}

// The three error words the shared checks write. Which word a check uses varies: isString writes
// INVALID for the number 5, while isBoolean writes INVALID FORMAT for 1.
const QString kInvalid = "INVALID";
const QString kFormat = "INVALID FORMAT";
const QString kEmpty = "EMPTY";

// NaN and infinity are doubles that no whole-number check may accept.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

} // namespace

TEST(FieldRules, StringsListsAndMaps)
{
    // QByteArray and QStringList count as non-strings, even though QVariant can turn them into
    // text.
    expectCases("isString", rules::isString,
                {{"", true, ""},
                 {"x", true, ""},
                 {5, false, kInvalid},
                 {QVariant(), false, kInvalid},
                 {QByteArray("x"), false, kInvalid},
                 {QStringList{"x"}, false, kInvalid}});
    // A single space passes, so the text is not trimmed before the emptiness test.
    expectCases("isNonEmptyString", rules::isNonEmptyString,
                {{"x", true, ""},
                 {" ", true, ""},
                 {"", false, kEmpty},
                 {5, false, kInvalid},
                 {QVariant(), false, kInvalid}});
    // A QVariantList passes only when every element is a string; empty strings inside still count.
    expectCases("isStringList", rules::isStringList,
                {{QStringList{}, true, ""},
                 {QStringList{"a", "b"}, true, ""},
                 {QVariantList{}, true, ""},
                 {QVariantList{"a", ""}, true, ""},
                 {QVariantList{"a", 1}, false, kInvalid},
                 {"a", false, kInvalid},
                 {QVariantMap{{"a", "b"}}, false, kInvalid}});
    // Empty lists of either kind get EMPTY, while non-lists, including a map, get INVALID.
    expectCases("isNonEmptyList", rules::isNonEmptyList,
                {{QVariantList{1}, true, ""},
                 {QStringList{"a"}, true, ""},
                 {QVariantList{}, false, kEmpty},
                 {QStringList{}, false, kEmpty},
                 {"a", false, kInvalid},
                 {QVariantMap{{"a", 1}}, false, kInvalid}});
    // Both map checks fail silently and leave the error text empty. A list holding a map, or JSON
    // text, is not a map.
    expectCases("isMap", rules::isMap,
                {{QVariantMap{}, true, ""},
                 {QVariantMap{{"a", 1}}, true, ""},
                 {QVariantList{QVariantMap{}}, false, ""},
                 {"{}", false, ""}});
    // Only a QVariantMap counts, so a QVariantHash fails. A map whose only value is null is still
    // non-empty.
    expectCases("isNonEmptyObject", rules::isNonEmptyObject,
                {{QVariantMap{{"a", QVariant()}}, true, ""},
                 {QVariantMap{}, false, ""},
                 {QVariantList{1}, false, ""},
                 {QVariantHash{{"a", 1}}, false, ""},
                 {"{\"a\":1}", false, ""}});
}

TEST(FieldRules, Boolean)
{
    // Text passes only as true or false in any letter case, with no surrounding spaces. Numbers,
    // even 1, 0 and 1.0, are rejected rather than converted.
    expectCases("isBoolean", rules::isBoolean,
                {{true, true, ""},
                 {false, true, ""},
                 {"TRUE", true, ""},
                 {"False", true, ""},
                 {1, false, kFormat},
                 {0, false, kFormat},
                 {1.0, false, kFormat},
                 {"yes", false, kFormat},
                 {" true", false, kFormat},
                 {"", false, kFormat},
                 {QVariant(), false, kFormat}});
}

TEST(FieldRules, UnsignedIntegerTakesOnlyWholeNumbersInRange)
{
    // The range is 0 to 4294967295 (2^32 - 1). It comes from integers, whole doubles, -0.0, bool,
    // byte arrays and decimal text, and the text may carry a plus sign, leading zeros and
    // surrounding spaces. The text "-0" fails although the double -0.0 passes, and so do
    // fractions, exponents, hex, non-ASCII digits and anything above 2^32 - 1.
    expectCases("isUInt", rules::isUInt,
                {{0, true, ""},
                 {7u, true, ""},
                 {qlonglong(4294967295LL), true, ""},
                 {qulonglong(4294967295ULL), true, ""},
                 {4294967295.0, true, ""},
                 {3.0, true, ""},
                 {-0.0, true, ""},
                 {"0", true, ""},
                 {"4294967295", true, ""},
                 {"+7", true, ""},
                 {"012", true, ""},
                 {" 12 ", true, ""},
                 {QByteArray("12"), true, ""},
                 {true, true, ""},
                 // QVariant's own conversion accepts each of these, wrapped or rounded.
                 {-1, false, kFormat},
                 {qlonglong(4294967296LL), false, kFormat},
                 {"4294967296", false, kFormat},
                 {4294967296.0, false, kFormat},
                 {1e30, false, kFormat},
                 {1.5, false, kFormat},
                 {-0.5, false, kFormat},
                 {"-1", false, kFormat},
                 {"-0", false, kFormat},
                 {std::numeric_limits<qulonglong>::max(), false, kFormat},
                 {kNaN, false, kFormat},
                 {kInf, false, kFormat},
                 {"1.5", false, kFormat},
                 {"1e3", false, kFormat},
                 {"0x10", false, kFormat},
                 {"1 2", false, kFormat},
                 {"", false, kFormat},
                 {"true", false, kFormat},
                 {QString::fromUtf8("１２"), false, kFormat},
                 {QVariant(), false, kFormat},
                 {QVariantList{1}, false, kFormat}});
}

TEST(FieldRules, SignedSixtyFourBitTakesOnlyWholeNumbersInRange)
{
    // One table serves isInt64 and isTimestamp alike. Doubles between 2^62 and 2^63 lie 1024
    // apart, so 2^63 - 1024 is the last that fits. Below -2^63 they lie 2048 apart, so -2^63 -
    // 2048 is the first that fails. Text must hold digits only, so "12.0" fails while the double
    // 1.7e12 passes.
    const std::vector<Case> cases = {
        {0, true, ""},
        {-1, true, ""},
        {std::numeric_limits<qlonglong>::max(), true, ""},
        {std::numeric_limits<qlonglong>::min(), true, ""},
        {qulonglong(9223372036854775807ULL), true, ""},
        {"9223372036854775807", true, ""},
        {"-9223372036854775808", true, ""},
        {" -5", true, ""},
        {1.7e12, true, ""},
        {9.2e18, true, ""},
        {9223372036854774784.0, true, ""},    // the largest double below 2^63
        {-9223372036854775808.0, true, ""},   // -2^63
        {true, true, ""},
        {9223372036854775808.0, false, kFormat},   // 2^63
        {-9223372036854777856.0, false, kFormat},  // the first double below -2^63
        {qulonglong(9223372036854775808ULL), false, kFormat},
        {"9223372036854775808", false, kFormat},
        {"-9223372036854775809", false, kFormat},
        {1e30, false, kFormat},
        {1.5, false, kFormat},
        {kNaN, false, kFormat},
        {-kInf, false, kFormat},
        {"12.0", false, kFormat},
        {"abc", false, kFormat},
        {"", false, kFormat},
        {QVariant(), false, kFormat},
        {QVariantMap{}, false, kFormat},
    };
    expectCases("isInt64", rules::isInt64, cases);
    expectCases("isTimestamp", rules::isTimestamp, cases);
}

TEST(FieldRules, PositiveNumberText)
{
    // Whole numbers from 1 to 18446744073709551615 (2^64 - 1) pass, as text or as an integer.
    // Zero, negatives, overflow, fractions and non-numbers fail without any error text.
    expectCases("isPositiveNumberText", rules::isPositiveNumberText,
                {{"12", true, ""},
                 {12, true, ""},
                 {"18446744073709551615", true, ""},
                 {"0", false, ""},
                 {0, false, ""},
                 {"-5", false, ""},
                 {"18446744073709551616", false, ""},
                 {"1.5", false, ""},
                 {"abc", false, ""},
                 {"", false, ""}});
}

TEST(FieldRules, PatternsMatchTheWholeText)
{
    // The pattern must match the whole text, so a newline at either end fails. There must be
    // exactly one @ with text on both sides and no spaces, in any letter case.
    expectCases("isEmail", rules::isEmail,
                {{"a@b", true, ""},
                 {"First.Last@Example.COM", true, ""},
                 {"a@b\n", false, kFormat},
                 {"\na@b", false, kFormat},
                 {"a b@c", false, kFormat},
                 {"a@b c", false, kFormat},
                 {"a@b@c", false, kFormat},
                 {"@b", false, kFormat},
                 {"a@", false, kFormat},
                 {"", false, kFormat},
                 {QVariant(), false, kFormat}});

    // 36 hex characters in either case. The empty text also passes, while 32 digits, the dashed
    // form, 37 characters, a leading space or a non-hex g fail.
    const QString lower = "0123456789abcdef0123456789abcdef0123";
    expectCases("isApiKey", rules::isApiKey,
                {{"", true, ""},
                 {lower, true, ""},
                 {lower.toUpper(), true, ""},
                 {"0123456789abcdef0123456789abcdef", false, kFormat},
                 {"01234567-89ab-cdef-0123-456789abcdef", false, kFormat},
                 {lower + "4", false, kFormat},
                 {lower + "\n", false, kFormat},
                 {" " + lower, false, kFormat},
                 {"g123456789abcdef0123456789abcdef0123", false, kFormat}});
}

TEST(FieldRules, UrlAndHostAddress)
{
    // A bracketed IPv6 host with a port passes; a space in the host or a broken percent escape
    // fails.
    expectCases("isUrl", rules::isUrl,
                {{"https://example.com/a?b=c", true, ""},
                 {"http://[::1]:8080/", true, ""},
                 {"http://exa mple.com", false, kFormat},
                 {"http://%zz", false, kFormat},
                 {"", false, kFormat}});
    // Only literal IPv4 or IPv6 addresses pass, including the IPv4-mapped form. Host names, an
    // octet above 255 and two :: groups fail.
    expectCases("isHostAddress", rules::isHostAddress,
                {{"127.0.0.1", true, ""},
                 {"::1", true, ""},
                 {"fe80::1", true, ""},
                 {"::ffff:10.0.0.1", true, ""},
                 {"localhost", false, kFormat},
                 {"example.com", false, kFormat},
                 {"1.2.3.256", false, kFormat},
                 {"::1::2", false, kFormat},
                 {"", false, kFormat}});
}

TEST(FieldRules, SpecialCharacters)
{
    // Spaces, dots, dashes, many punctuation marks and non-ASCII letters are allowed, and so is
    // the empty text.
    std::vector<Case> cases = {
        {"", true, ""},
        {"a-b.c d", true, ""},
        {"#$%&'(),!~^_`{}", true, ""},
        {QString::fromUtf8("Zürich"), true, ""},
    };
    // Each of the 15 forbidden characters is tried in the middle of a word. The two rows after the
    // loop show that the first and last positions are checked too.
    for (const QChar c : QStringLiteral("/\\[]:|;=+*?<>\"@"))
        cases.push_back({QStringLiteral("ab%1cd").arg(c), false, kInvalid});
    cases.push_back({"@start", false, kInvalid});
    cases.push_back({"end/", false, kInvalid});
    expectCases("hasNoSpecialCharacters", rules::hasNoSpecialCharacters, cases);
}

TEST(FieldRules, StrongPassword)
{
    const QString length = "Password must have at least 8 characters.";
    const QString digit = "Password must contain at least one arabic number.";
    const QString upper = "Password must contain at least one uppercase character.";
    const QString lower = "Password must contain at least one lowercase character.";
    // Only the first unmet rule is reported, in the order length, digit, uppercase, lowercase.
    // "abcdefgh" lacks both a digit and an uppercase letter but gets only the digit message, and
    // the empty text gets only the length message. Non-strings get INVALID.
    expectCases("isStrongPassword", rules::isStrongPassword,
                {{"Abcdefg1", true, ""},
                 {"1234567aZ", true, ""},
                 {"abcdefgh", false, digit},
                 {"abcdefg1", false, upper},
                 {"ABCDEFG1", false, lower},
                 {"Abcdef1", false, length},
                 {"", false, length},
                 // Only ASCII digits and letters count.
                 {QString::fromUtf8("Abcdefg١"), false, digit},
                 {QString::fromUtf8("ÄÖÜabcd1"), false, upper},
                 {QString::fromUtf8("ABCDEFä1"), false, lower},
                 {12345678, false, kInvalid},
                 {QStringList{"Abcdefg1"}, false, kInvalid}});
}

TEST(FieldRules, RoleIdList)
{
    const QString notStrings = "Please use a String Array to create/update the user's role";
    const QString noRole = "Please grant at least one role to this user.";
    // Elements must be strings, so a list of ints fails like a non-list. Each string must be a
    // whole number from 0 to 4294967295. Only the first bad element is named, and "%1" appears
    // verbatim in the message.
    expectCases("isRoleIdList", rules::isRoleIdList,
                {{QVariantList{"7"}, true, ""},
                 {QVariantList{"7", "8"}, true, ""},
                 {QStringList{"0", "4294967295"}, true, ""},
                 {"3", false, notStrings},
                 {QVariantList{1, 2}, false, notStrings},
                 {QVariantMap{{"a", "1"}}, false, notStrings},
                 {QVariant(), false, notStrings},
                 {QVariantList{}, false, noRole},
                 {QStringList{}, false, noRole},
                 {QVariantList{"7", "x"}, false, "'x' is invalid integer."},
                 {QVariantList{"-1"}, false, "'-1' is invalid integer."},
                 {QVariantList{"4294967296"}, false, "'4294967296' is invalid integer."},
                 {QVariantList{"y", "x"}, false, "'y' is invalid integer."},
                 {QVariantList{"%1"}, false, "'%1' is invalid integer."}});
}

TEST(FieldRules, AndRunsTheSecondOnlyWhenTheFirstPassed)
{
    int secondRuns = 0;
    // Makes a second check that counts its runs, answers as told and writes the given word on
    // failure. It captures secondRuns by reference, so the counter must outlive every check made
    // here.
    const auto counted = [&](bool answer, QString word) {
        return [&secondRuns, answer, word](const QVariant &, QString &error) {
            ++secondRuns;
            if (!answer)
                error = word;
            return answer;
        };
    };
    const auto failing = [](const QVariant &, QString &error) {
        error = "FIRST";
        return false;
    };
    const auto passing = [](const QVariant &, QString &) { return true; };

    struct AndCase
    {
        const char *name;
        EntityValidator::Check first;
        bool secondAnswer;
        bool passes;
        QString error;
        int secondRuns;
    };
    // Errors are never combined: when both would fail only FIRST is left, and the second check
    // does not run.
    const AndCase cases[] = {
        {"both pass", passing, true, true, "", 1},
        {"the first fails", failing, true, false, "FIRST", 0},
        {"the first fails, the second would too", failing, false, false, "FIRST", 0},
        {"the second fails", passing, false, false, "SECOND", 1},
    };
    for (const AndCase &c : cases) {
        // Reset per case because every check built in the loop shares one counter.
        secondRuns = 0;
        const EntityValidator::Check check = vrk::rest::andRule(c.first, counted(c.secondAnswer, "SECOND"));
        QString error;
        EXPECT_EQ(check(QVariant("x"), error), c.passes) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(secondRuns, c.secondRuns) << c.name;
    }

    // With the shared rules: a non-string stops at the first word.
    const auto mail = vrk::rest::andRule(rules::isNonEmptyString, rules::isEmail);
    // A non-string or empty value gets the first check's word, and only a non-empty string reaches
    // the email pattern.
    expectCases("nonEmpty and email", mail,
                {{"a@b", true, ""}, {"", false, kEmpty}, {5, false, kInvalid}, {"ab", false, kFormat}});

    // An empty Check on either side makes andRule return an empty Check rather than one wrapping
    // the other side.
    EXPECT_FALSE(vrk::rest::andRule({}, passing));
    EXPECT_FALSE(vrk::rest::andRule(passing, {}));
}

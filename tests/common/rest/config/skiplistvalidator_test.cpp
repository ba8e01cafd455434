// The skip-by-hash document: the number of top-level keys, then the three
// sections in order, each hash's form, its uniqueness across the whole
// document and its entry's keys.
#include "common/rest/config/skiplistvalidator.h"

#include "common/rest/config/validator_rows.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

using vrk::rest::SkiplistValidator;

// Fixtures of 32, 40 and 64 lowercase hex characters, the three key lengths the rows expect to
// pass.
const QString kMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QString kSha1 = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
const QString kSha256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Rows name the digests <md5>, <MD5> (its upper-case form), <sha1> and <sha256>.
QString withDigests(const QString &text)
{
    // Works on one copy of the row text, and each replace edits that copy and returns it, so the
    // calls chain. <MD5> must not collide with <md5>, which case-sensitive replace keeps apart.
    return QString(text)
        .replace("<md5>", kMd5)
        .replace("<MD5>", kMd5.toUpper())
        .replace("<sha1>", kSha1)
        .replace("<sha256>", kSha256);
}

// The expected answer names the key that failed. A missing section is answered by its own name. A
// fourth top-level key, even beside all three sections, is answered with skip, and when several
// sections are wrong, skip comes first.
TEST(SkiplistValidator, SectionsHashesAndEntries)
{
    // A hash key must be exactly 32, 40 or 64 hex digits in either case, with nothing around it.
    // Case makes a distinct key, so the upper and lower forms of one digest may stand side by
    // side. A skip entry needs exactly comment and engines; a blacklist or whitelist entry needs
    // exactly comment. A number comment converts to text and passes, while maps and lists fail.
    test::expectAnswers(
        SkiplistValidator(nullptr),
        {
            {R"({"blacklist":{},"skip":{},"whitelist":{}})", ""}, // the default document
            {R"({})", "skip"},
            {R"({"skip": {}, "blacklist": {}})", "whitelist"},
            {R"({"skip": {}, "blacklist": {}, "other": {}})", "whitelist"},
            {R"({"skip": {}, "blacklist": {}, "whitelist": {}, "other": {}})", "skip"},
            {R"({"skip": [], "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {}, "blacklist": null, "whitelist": {}})", "blacklist"},
            {R"({"skip": {}, "blacklist": {}, "whitelist": "x"})", "whitelist"},
            // The first bad section is answered.
            {R"({"skip": [], "blacklist": [], "whitelist": []})", "skip"},

            // Hash forms.
            {R"({"skip": {"<md5>": {"comment": "c", "engines": ["e1", "e2"]},
                          "<sha1>": {"comment": "c", "engines": ["e1", "e2"]},
                          "<sha256>": {"comment": "c", "engines": ["e1", "e2"]}},
                 "blacklist": {}, "whitelist": {}})",
             ""},
            {R"({"skip": {"<MD5>": {"comment": "c", "engines": []}}, "blacklist": {}, "whitelist": {}})", ""},
            {R"({"skip": {"<md5>0": {"comment": "c", "engines": []}}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"<sha1>0": {"comment": "c", "engines": []}}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"g41d8cd98f00b204e9800998ecf8427e": {"comment": "c", "engines": []}},
                 "blacklist": {}, "whitelist": {}})",
             "skip"},
            {R"({"skip": {}, "blacklist": {" <md5>": {"comment": "c"}}, "whitelist": {}})", "blacklist"},
            {R"({"skip": {}, "blacklist": {"<md5>\n": {"comment": "c"}}, "whitelist": {}})", "blacklist"},
            {R"({"skip": {}, "blacklist": {"": {"comment": "c"}}, "whitelist": {}})", "blacklist"},

            // A hash stands once in the whole document; case makes another hash.
            {R"({"skip": {"<md5>": {"comment": "c", "engines": []}}, "blacklist": {},
                 "whitelist": {"<md5>": {"comment": "c"}}})",
             "whitelist"},
            {R"({"skip": {}, "blacklist": {"<sha1>": {"comment": "c"}}, "whitelist": {"<sha1>": {"comment": "c"}}})",
             "whitelist"},
            {R"({"skip": {}, "blacklist": {"<MD5>": {"comment": "c"}}, "whitelist": {"<md5>": {"comment": "c"}}})", ""},

            // Entries.
            {R"({"skip": {"<md5>": {"comment": "c"}}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"<md5>": {"comment": "c", "engines": [], "x": 1}}, "blacklist": {}, "whitelist": {}})",
             "skip"},
            {R"({"skip": {"<md5>": {"comment": "c", "other": []}}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"<md5>": "c"}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"<md5>": {"comment": "c", "engines": {}}}, "blacklist": {}, "whitelist": {}})", "skip"},
            {R"({"skip": {"<md5>": {"comment": {}, "engines": []}}, "blacklist": {}, "whitelist": {}})", "skip"},
            // A text converts to a string list; a JSON array is a List, whose
            // repeated engines pass.
            {R"({"skip": {"<md5>": {"comment": "c", "engines": "e1"}}, "blacklist": {}, "whitelist": {}})", ""},
            {R"({"skip": {"<md5>": {"comment": "c", "engines": ["e1", "e1"]}}, "blacklist": {}, "whitelist": {}})",
             ""},
            {R"({"skip": {}, "blacklist": {"<md5>": {"comment": "c", "engines": []}}, "whitelist": {}})",
             "blacklist"},
            {R"({"skip": {}, "blacklist": {"<md5>": {}}, "whitelist": {}})", "blacklist"},
            {R"({"skip": {}, "blacklist": {"<md5>": {"comment": 5}}, "whitelist": {}})", ""},
            {R"({"skip": {}, "blacklist": {"<md5>": {"comment": {}}}, "whitelist": {}})", "blacklist"},
            {R"({"skip": {}, "blacklist": {}, "whitelist": {"<sha256>": {"comment": []}}})", "whitelist"},
            {R"({"skip": {}, "blacklist": {}, "whitelist": {"<sha256>": [{"comment": "c"}]}})", "whitelist"},
        },
        withDigests);
}

// A string list, which only a caller building the map can hand over, must
// not repeat an engine.
TEST(SkiplistValidator, RepeatedEnginesInAStringList)
{
    // The map is built directly, so engines stays a QStringList instead of the plain list a JSON
    // array becomes.
    const auto document = [](const QStringList &engines) {
        return QVariantMap{
            {"skip", QVariantMap{{kMd5, QVariantMap{{"comment", "c"}, {"engines", engines}}}}},
            {"blacklist", QVariantMap()},
            {"whitelist", QVariantMap()},
        };
    };
    EXPECT_EQ(SkiplistValidator(nullptr).validate(document({"e1", "e2"})), QString());
    // With e1 repeated, the answer is the section that holds the entry.
    EXPECT_EQ(SkiplistValidator(nullptr).validate(document({"e1", "e2", "e1"})), QStringLiteral("skip"));
}

} // namespace

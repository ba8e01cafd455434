// The validator mechanism and the common validator: required keys first,
// then unknown keys, then the all-or-none groups; only the first failure.
#include "common/config/commonconfigvalidator.h"

#include "config_test_support.h"

#include <gtest/gtest.h>

namespace {

using test::Error;
using test::errorOf;

// A validator with lists of its own, as the ignition file's validator has.
class ListValidator : public vrk::config::ConfigValidator
{
public:
    // The base's lists are replaced after its constructor has run, so validate() works from the
    // three lists given here.
    ListValidator(QSettings *source, QStringList required, QStringList known, QStringList further)
        : ConfigValidator(source)
    {
        m_requiredKeys = std::move(required);
        m_knownKeys = std::move(known);
        m_furtherKnownKeys = std::move(further);
    }
};

struct BaseCase
{
    const char *ini;
    Error error;
};

class BaseValidate : public ::testing::TestWithParam<BaseCase>
{
};

// Two keys are required, one is known and one is further-known. Keys from both known lists are
// accepted, so a file holding all four is valid.
TEST_P(BaseValidate, ChecksRequiredThenUnknownKeys)
{
    test::IniSource source(GetParam().ini);
    ListValidator validator(&source.settings(), {"a/first", "a/second"}, {"b/known"}, {"c/further"});
    EXPECT_EQ(errorOf([&] { validator.validate(); }), GetParam().error);
}

// The fifth row shows that key matching is case-sensitive: a/First is not a/first and is reported
// as unknown. The last row shows that several unknown keys are joined by commas with no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseValidate,
    ::testing::Values(
        BaseCase{"[a]\nfirst=1\nsecond=2\n", {}},
        BaseCase{"[a]\nfirst=1\nsecond=2\n[b]\nknown=1\n[c]\nfurther=1\n", {}},
        // Required keys are checked in list order, before unknown keys.
        BaseCase{"[z]\nstray=1\n", {"MissingKey", "Required key missing from config: a/first"}},
        BaseCase{"[a]\nfirst=1\n[z]\nstray=1\n", {"MissingKey", "Required key missing from config: a/second"}},
        BaseCase{"[a]\nfirst=1\nsecond=2\nFirst=3\n", {"UnknownKey", "Unknown keys in config: a/First"}},
        BaseCase{"[a]\nfirst=1\nsecond=2\n[y]\none=1\n[z]\ntwo=2\n",
                 {"UnknownKey", "Unknown keys in config: y/one,z/two"}}));

// The exception also carries the unknown keys as a list, in the order the message prints them.
// With all three lists empty, every key in the file is unknown.
TEST(BaseValidate, UnknownKeyExceptionListsTheKeys)
{
    test::IniSource source("[y]\none=1\n[z]\ntwo=2\n");
    ListValidator validator(&source.settings(), {}, {}, {});
    // FAIL() returns from the test, so reaching it means validate() threw nothing. An exception of
    // another class escapes the catch and fails the test as well.
    try {
        validator.validate();
        FAIL() << "no exception";
    } catch (const vrk::UnknownKeyException &e) {
        EXPECT_EQ(e.keys(), (QStringList{"y/one", "z/two"}));
    }
}

// checkAllOrNone is static and takes the present keys and the group. Having none or all of the
// group passes, and keys outside the group are ignored. Any partial subset throws MissingKey
// naming the group joined by ', ', and an empty group never throws.
TEST(CheckAllOrNone, NeedsTheWholeGroupOrNoneOfIt)
{
    const QStringList group{"g/a", "g/b", "g/c"};
    const Error half("MissingKey", "All or none of 'g/a, g/b, g/c' must be set!");
    using V = vrk::config::ConfigValidator;
    EXPECT_EQ(errorOf([&] { V::checkAllOrNone({}, group); }), Error());
    EXPECT_EQ(errorOf([&] { V::checkAllOrNone({"g/a", "g/b", "g/c", "x"}, group); }), Error());
    EXPECT_EQ(errorOf([&] { V::checkAllOrNone({"g/a"}, group); }), half);
    EXPECT_EQ(errorOf([&] { V::checkAllOrNone({"g/b", "g/c"}, group); }), half);
    EXPECT_EQ(errorOf([&] { V::checkAllOrNone({"g/a"}, {}); }), Error());
}

// checkRequiredKeys edits the list it is given in place, removing every copy of a required key,
// duplicates included.
TEST(CheckRequiredKeys, RemovesEveryOccurrence)
{
    // An empty source is enough here, because the key list is passed in directly.
    test::IniSource source;
    ListValidator validator(&source.settings(), {"k"}, {}, {});
    QStringList keys{"k", "x", "k"};
    validator.checkRequiredKeys(keys);
    EXPECT_EQ(keys, QStringList{"x"});
}

struct CommonCase
{
    const char *ini;
    Error error;
};

class CommonValidate : public ::testing::TestWithParam<CommonCase>
{
};

// Uses the real common validator, which has no test lists. The empty-file row passing shows that
// the common settings require no key.
TEST_P(CommonValidate, KnowsTheSharedKeysAndLoggerGroups)
{
    test::IniSource source(GetParam().ini);
    vrk::config::CommonConfigValidator validator(&source.settings());
    EXPECT_EQ(errorOf([&] { validator.validate(); }), GetParam().error);
}

// The second row holds every key the common validator accepts. global/restport is not among them
// and is reported as unknown. logfile pairs with loglevel and syslog with syslog_level; when both
// groups are half set, the file group is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, CommonValidate,
    ::testing::Values(
        CommonCase{"", {}},
        CommonCase{"installed=1\nInstallationFolder=/opt/q\n"
                   "[logger]\nwineventlog_level=info\nlog_rotation=true\nlogfile=/l\nloglevel=info\n"
                   "syslog=local\nsyslog_level=info\noverride=1\ncef=false\nlocal_timezone=false\n"
                   "nginx_logfile=/n\n"
                   "[internal]\nconsole_level=info\nruntime_directory=/r\ndata_directory=/d\n"
                   "ignition_file_location=/i\nwelcome_wizard_password=p\n"
                   "[global]\nuse_proxy=false\n",
                   {}},
        CommonCase{"[global]\nrestport=1\n", {"UnknownKey", "Unknown keys in config: global/restport"}},
        CommonCase{"[logger]\nlogfile=/l\n",
                   {"MissingKey", "All or none of 'logger/logfile, logger/loglevel' must be set!"}},
        CommonCase{"[logger]\nloglevel=info\n",
                   {"MissingKey", "All or none of 'logger/logfile, logger/loglevel' must be set!"}},
        CommonCase{"[logger]\nsyslog_level=info\n",
                   {"MissingKey", "All or none of 'logger/syslog, logger/syslog_level' must be set!"}},
        // Unknown keys win over half-set groups; the file group over syslog.
        CommonCase{"[logger]\nlogfile=/l\nbogus=1\n", {"UnknownKey", "Unknown keys in config: logger/bogus"}},
        CommonCase{"[logger]\nsyslog=local\nlogfile=/l\n",
                   {"MissingKey", "All or none of 'logger/logfile, logger/loglevel' must be set!"}}));

} // namespace

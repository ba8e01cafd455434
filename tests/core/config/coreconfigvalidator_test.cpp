// The core's validator: its 50 keys, required keys, groups and value ranges,
// checked in a fixed order with only the first failure reported.
#include "core/config/coreconfigloader.h"

#include "common/config/config_test_support.h"

#include <gtest/gtest.h>

namespace {

using test::Error;
using test::errorOf;

// The smallest configuration the validator accepts, as the RequiredOnly row shows. Every row
// appends to it, and text appended without a section header lands in [global] because that is the
// last section opened here, so "dbMode=1" becomes global/dbMode.
const QByteArray kRequired = "[global]\nrestaddress=*\nrestport=8008\n";

// One table row: name becomes the googletest name, ini is fed to the validator as file text, and a
// default-built Error stands for acceptance, as RequiredOnly, ChunkOne and the other rows
// expecting {} show.
struct Case
{
    const char *name;
    QByteArray ini;
    Error error;
};

class CoreValidate : public ::testing::TestWithParam<Case>
{
};

TEST_P(CoreValidate, RefusesWithTheExactMessage)
{
    test::IniSource source(GetParam().ini);
    // errorOf turns whatever validate throws into an Error, and the comparison covers both the
    // kind and the full text, so a changed wording fails here just as a wrong verdict does.
    EXPECT_EQ(errorOf([&] { vrk::core::CoreConfigLoader::validate(source.settings()); }), GetParam().error);
}

// Shared by several rows because a value that is no number ("big", "fast", "soon") gets the same
// range message as 0 or 61. Bounds are inclusive: 1 and 60 pass, 0 and 61 fail.
const Error kChunk("InvalidValue", "internal/body_transfer_chunk_size must be between 1 and 60");
const Error kMethod("InvalidValue", "internal/body_transfer_method must be between 0 and 1");
const Error kStopWait("InvalidValue", "internal/db_stop_wait_ms must be between 1 and 30000");
const Error kDbMode("InvalidValue", "global/dbmode must be standalone(1), non-persistence(3) or shared(4)");

// The rows also pin the order of checks. OnlyPort puts required keys before unknown keys, since
// bogus goes unreported. UnknownBeforeGroups puts unknown keys before the all-or-none groups.
// LogGroupBeforeAddressGroup puts the logger groups before the address group, and
// GroupsBeforeValues puts groups before values. ChunkBeforeMethod and MethodBeforeDbMode order the
// value checks as chunk size, then method, then dbmode. Reordering the checks in the loader breaks
// these rows.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreValidate,
    ::testing::Values(
        Case{"Empty", "", {"MissingKey", "Required key missing from config: global/restaddress"}},
        Case{"OnlyPort", "[global]\nrestport=1\nbogus=1\n",
             {"MissingKey", "Required key missing from config: global/restaddress"}},
        Case{"OnlyAddress", "[global]\nrestaddress=*\n",
             {"MissingKey", "Required key missing from config: global/restport"}},
        Case{"RequiredOnly", kRequired, {}},
        Case{"CaseMatters", kRequired + "dbMode=1\n", {"UnknownKey", "Unknown keys in config: global/dbMode"}},
        Case{"TwoUnknown", kRequired + "zeta=1\n[internal]\nalpha=2\n",
             {"UnknownKey", "Unknown keys in config: global/zeta,internal/alpha"}},
        Case{"FurtherKnownKey", kRequired + "report_engine_issue=true\n", {}},
        Case{"UnknownBeforeGroups", kRequired + "address=1.2.3.4\nbogus=1\n",
             {"UnknownKey", "Unknown keys in config: global/bogus"}},
        Case{"AddressWithoutPort", kRequired + "address=1.2.3.4\n",
             {"MissingKey", "All or none of 'global/address, global/port' must be set!"}},
        Case{"PortWithoutAddress", kRequired + "port=1\n",
             {"MissingKey", "All or none of 'global/address, global/port' must be set!"}},
        Case{"AddressAndPort", kRequired + "address=1.2.3.4\nport=1\n", {}},
        Case{"LogFileWithoutLevel", kRequired + "[logger]\nlogfile=/l\n",
             {"MissingKey", "All or none of 'logger/logfile, logger/loglevel' must be set!"}},
        Case{"LogGroupBeforeAddressGroup", kRequired + "address=1.2.3.4\n[logger]\nsyslog=local\n",
             {"MissingKey", "All or none of 'logger/syslog, logger/syslog_level' must be set!"}},
        Case{"GroupsBeforeValues", kRequired + "address=1.2.3.4\ndbmode=x\n",
             {"MissingKey", "All or none of 'global/address, global/port' must be set!"}},
        Case{"ChunkZero", kRequired + "[internal]\nbody_transfer_chunk_size=0\n", kChunk},
        Case{"ChunkSixtyOne", kRequired + "[internal]\nbody_transfer_chunk_size=61\n", kChunk},
        Case{"ChunkNegative", kRequired + "[internal]\nbody_transfer_chunk_size=-1\n", kChunk},
        Case{"ChunkText", kRequired + "[internal]\nbody_transfer_chunk_size=big\n", kChunk},
        Case{"ChunkOne", kRequired + "[internal]\nbody_transfer_chunk_size=1\n", {}},
        Case{"ChunkSixty", kRequired + "[internal]\nbody_transfer_chunk_size=60\n", {}},
        Case{"MethodTwo", kRequired + "[internal]\nbody_transfer_method=2\n", kMethod},
        Case{"MethodText", kRequired + "[internal]\nbody_transfer_method=fast\n", kMethod},
        Case{"MethodZero", kRequired + "[internal]\nbody_transfer_method=0\n", {}},
        Case{"MethodOne", kRequired + "[internal]\nbody_transfer_method=1\n", {}},
        Case{"ChunkBeforeMethod",
             kRequired + "[internal]\nbody_transfer_method=2\nbody_transfer_chunk_size=0\n", kChunk},
        Case{"StopWaitZero", kRequired + "[internal]\ndb_stop_wait_ms=0\n", kStopWait},
        Case{"StopWaitAboveItsBound", kRequired + "[internal]\ndb_stop_wait_ms=30001\n", kStopWait},
        Case{"StopWaitText", kRequired + "[internal]\ndb_stop_wait_ms=soon\n", kStopWait},
        Case{"StopWaitOne", kRequired + "[internal]\ndb_stop_wait_ms=1\n", {}},
        Case{"StopWaitAtItsBound", kRequired + "[internal]\ndb_stop_wait_ms=30000\n", {}},
        Case{"DbModeText", kRequired + "dbmode=shared\n", kDbMode},
        Case{"DbModeShared", kRequired + "dbmode=4\n", {}},
        // Only a value that is no number is refused.
        Case{"DbModeTwo", kRequired + "dbmode=2\n", {}},
        Case{"MethodBeforeDbMode", kRequired + "dbmode=x\n[internal]\nbody_transfer_method=2\n", kMethod}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Every key of the vocabulary at once is accepted; one more is not.
TEST(CoreValidate, AcceptsExactlyTheFiftyKeys)
{
    // Holds each key once, with values every check accepts. The address/port, logfile/loglevel and
    // syslog/syslog_level pairs are complete, and dbmode, method and chunk size sit inside their
    // ranges. The two keys before [global] fall in the ini's general section and still count
    // toward the 50.
    const QByteArray all =
        "installed=1\nInstallationFolder=/opt/q\n"
        "[global]\nrestaddress=*\nrestport=8008\naddress=127.0.0.1\nport=8009\ndbmode=1\n"
        "instance_name=a\ndlppath=/d\nquarantinepath=/q\nsanitizepath=/s\nno_cleanup_installfolder=1\n"
        "report_engine_issue=1\nuse_proxy=0\n"
        "[internal]\nconsole_level=info\nruntime_directory=/r\ndata_directory=/dd\nignition_file_location=/i\n"
        "nginxlibrarypath=/nl\nnginxprefix=/np\nincluded_rest_config=/irc\nupdateurl=https://u\n"
        "prefer_archive_in_queue=1\nbody_transfer_method=1\nbody_transfer_chunk_size=5\ndb_optimization=1\n"
        "scheduled_db_optimization_time=3\ndb_connection=10\nsanitizepath_old=/so\ndlppath_old=/do\n"
        "quarantinepath_old=/qo\nskip_upgrade_scan_data=1\n"
        "[logger]\nwineventlog_level=info\nlog_rotation=1\nlogfile=/l\nloglevel=info\nsyslog=local\n"
        "syslog_level=info\noverride=1\ncef=0\nlocal_timezone=0\nnginx_logfile=/n\nnginx_log_rotation=1\n"
        "[dbserver]\ntype=1\nhost=h\ncurrent_host=h\nport=5432\nuser=u\npassword=p\nprivate_password=pp\n";
    test::IniSource source(all);
    // Guards the fixture itself: if the text loses or gains a key, this count fails, rather than
    // the acceptance below quietly covering less than the whole vocabulary.
    ASSERT_EQ(source.settings().allKeys().size(), 50);
    EXPECT_EQ(errorOf([&] { vrk::core::CoreConfigLoader::validate(source.settings()); }), Error());

    // The second [dbserver] section adds to the same group, so only the new key is unknown, and it
    // is reported by its group/name path.
    source.write(all + "[dbserver]\nname=x\n");
    EXPECT_EQ(errorOf([&] { vrk::core::CoreConfigLoader::validate(source.settings()); }),
              Error("UnknownKey", "Unknown keys in config: dbserver/name"));
}

TEST(CoreValidate, ChangesNothingInTheSource)
{
    // Starts from the two required keys and nothing else.
    test::IniSource source(kRequired);
    vrk::core::CoreConfigLoader::validate(source.settings());
    // validate must only read: had it written defaults or removed anything, allKeys would differ
    // from the two keys written.
    EXPECT_EQ(source.settings().allKeys(), (QStringList{"global/restaddress", "global/restport"}));
}

} // namespace

// Required values, addresses and ports: every malformed value ends in the
// right exception class with its exact message.
#include "common/config/configloader.h"

#include "config_test_support.h"

#include <gtest/gtest.h>

namespace {

using test::Error;
using test::errorOf;

// One row of the port table. The error is compared only when expected is negative, so rows that
// should pass leave it at its default.
struct PortCase
{
    const char *ini;
    int expected; // -1: an error is expected
    Error error;
};

class PortValue : public ::testing::TestWithParam<PortCase>
{
};

// Each row builds its own IniSource and so gets its own temporary file. Rows never see each
// other's settings, and the key read is always global/restport.
TEST_P(PortValue, ReadsOnlyPortsFromOneTo65535)
{
    test::IniSource source(GetParam().ini);
    vrk::config::ConfigLoader loader(source.settings());
    // Zero counts as a result here, so rows that expect failure must use a negative number. That
    // is why the row for port 0 uses -1 and expects InvalidValue.
    if (GetParam().expected >= 0) {
        EXPECT_EQ(loader.portValue(QStringLiteral("global/restport")), GetParam().expected);
    } else {
        EXPECT_EQ(errorOf([&] { loader.portValue(QStringLiteral("global/restport")); }), GetParam().error);
    }
}

// The bounds 1 and 65535 pass, while 0 and 65536 fail. Trailing junk, a sign and an empty value
// all fail with the raw text quoted in the message. An @Invalid() value fails as present but
// empty, and an absent key gives MissingKey instead of InvalidValue.
INSTANTIATE_TEST_SUITE_P(
    Table, PortValue,
    ::testing::Values(
        PortCase{"[global]\nrestport=65535\n", 65535, {}},
        PortCase{"[global]\nrestport=1\n", 1, {}},
        PortCase{"[global]\nrestport=8443\n", 8443, {}},
        PortCase{"[global]\nrestport=0\n", -1, {"InvalidValue", "Invalid port value: 0"}},
        PortCase{"[global]\nrestport=65536\n", -1, {"InvalidValue", "Invalid port value: 65536"}},
        PortCase{"[global]\nrestport=-1\n", -1, {"InvalidValue", "Invalid port value: -1"}},
        PortCase{"[global]\nrestport=80x\n", -1, {"InvalidValue", "Invalid port value: 80x"}},
        PortCase{"[global]\nrestport=\n", -1, {"InvalidValue", "Invalid port value: "}},
        PortCase{"[global]\nrestport=@Invalid()\n", -1,
                 {"InvalidValue", "The following key 'global/restport' exists, but has no value"}},
        PortCase{"[global]\nother=1\n", -1,
                 {"MissingKey", "Trying to access the following key 'global/restport', but it does not exist"}}));

struct AddressCase
{
    const char *ini;
    const char *expected; // null: an error is expected
    Error error;
};

class AddressValue : public ::testing::TestWithParam<AddressCase>
{
};

TEST_P(AddressValue, ReadsNumericAddressesAndTheWildcard)
{
    test::IniSource source(GetParam().ini);
    vrk::config::ConfigLoader loader(source.settings());
    // The expected text goes through QHostAddress parsing too, so parsed addresses are compared
    // rather than strings; ::1 compares as the IPv6 loopback.
    if (GetParam().expected) {
        EXPECT_EQ(loader.addressValue(QStringLiteral("global/restaddress")),
                  QHostAddress(QString::fromLatin1(GetParam().expected)));
    } else {
        EXPECT_EQ(errorOf([&] { loader.addressValue(QStringLiteral("global/restaddress")); }), GetParam().error);
    }
}

// Only numeric IPv4 and IPv6 forms are accepted. A host name such as localhost is refused, and so
// is an octet of 256. The empty INI text leaves the key absent and gives MissingKey.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressValue,
    ::testing::Values(
        AddressCase{"[global]\nrestaddress=127.0.0.1\n", "127.0.0.1", {}},
        AddressCase{"[global]\nrestaddress=::1\n", "::1", {}},
        AddressCase{"[global]\nrestaddress=localhost\n", nullptr, {"InvalidValue", "Invalid address: localhost"}},
        AddressCase{"[global]\nrestaddress=10.0.0.256\n", nullptr, {"InvalidValue", "Invalid address: 10.0.0.256"}},
        AddressCase{"[global]\nrestaddress=\n", nullptr, {"InvalidValue", "Invalid address: "}},
        AddressCase{"", nullptr,
                    {"MissingKey", "Trying to access the following key 'global/restaddress', but it does not exist"}}));

// '*' is checked on its own against the QHostAddress::Any enum value, not against an address built
// from text the way the table rows are.
TEST(AddressValue, StarIsTheAnyAddress)
{
    test::IniSource source("[global]\nrestaddress=*\n");
    vrk::config::ConfigLoader loader(source.settings());
    EXPECT_EQ(loader.addressValue(QStringLiteral("global/restaddress")), QHostAddress(QHostAddress::Any));
}

// requiredValue returns the stored QVariant, so it is converted to a string before the comparison.
TEST(RequiredValue, ReturnsTheStoredValue)
{
    test::IniSource source("[global]\ninstance_name=alpha\n");
    vrk::config::ConfigLoader loader(source.settings());
    EXPECT_EQ(loader.requiredValue(QStringLiteral("global/instance_name")).toString(), QStringLiteral("alpha"));
}

// The loader keeps what it read when it was built. Rewriting the file behind it changes nothing it
// returns until reload() reads the storage again.
TEST(ConfigLoader, ReloadSeesChangesMadeInTheStorage)
{
    test::IniSource source("[global]\nrestport=80\n");
    vrk::config::ConfigLoader loader(source.settings());
    // Another process rewrites the file.
    QFile file(source.path());
    ASSERT_TRUE(file.open(QFile::WriteOnly | QFile::Truncate));
    file.write("[global]\nrestport=8080\n");
    file.close();
    // The file already holds 8080 at this point, but 80 from the earlier read must still come
    // back.
    EXPECT_EQ(loader.portValue(QStringLiteral("global/restport")), 80);
    loader.reload();
    EXPECT_EQ(loader.portValue(QStringLiteral("global/restport")), 8080);
}

} // namespace

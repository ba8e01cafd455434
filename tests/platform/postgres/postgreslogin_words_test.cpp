// The record's password is blanked where it stands in a text that goes to a
// log or an ERROR line, and nowhere else: a short password must not eat the
// letters of the words around it.
#include "platform/postgres/postgreslogin.h"

#include <gtest/gtest.h>

namespace {

// Each row passes its text and password to withoutPassword and expects the password turned into
// "***" only where no letter touches either of its ends, while the rest of the text stays as it
// was.
TEST(PostgresLoginWordsTest, PasswordIsBlankedWhereItStandsAndNowhereElse)
{
    // Every "p" in this text has a letter on at least one side (as in "port", "accepting" and
    // "TCP/IP"), so the one-letter password leaves it unchanged.
    const QString refused = QStringLiteral(
        "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that "
        "host and accepting TCP/IP connections?");
    // Other rows show that dots, stars, plus signs, brackets and "%1" in a password are matched as
    // plain characters, that "ä" counts as a letter, and that an empty password changes nothing.
    const struct
    {
        const char *name;
        QString text;
        QString password;
        QString expected;
    } rows[] = {
        {"one letter, only inside words", refused, QStringLiteral("p"), refused},
        {"a word's part", QStringLiteral("password authentication failed"), QStringLiteral("pass"),
         QStringLiteral("password authentication failed")},
        {"a value of its own", QStringLiteral("password=s3cr3t host=x"), QStringLiteral("s3cr3t"),
         QStringLiteral("password=*** host=x")},
        {"quoted, twice", QStringLiteral("\"p\" and 'p'"), QStringLiteral("p"), QStringLiteral("\"***\" and '***'")},
        {"the whole text", QStringLiteral("p"), QStringLiteral("p"), QStringLiteral("***")},
        {"signs in it", QStringLiteral("key: a.b*c+(d) end"), QStringLiteral("a.b*c+(d)"),
         QStringLiteral("key: *** end")},
        {"a sign at its edge beside a word", QStringLiteral("x-y and -y"), QStringLiteral("-y"),
         QStringLiteral("x-y and ***")},
        {"beside a letter of another script", QStringLiteral("äp p"), QStringLiteral("p"), QStringLiteral("äp ***")},
        {"no password", QStringLiteral("port 1"), QString(), QStringLiteral("port 1")},
        {"a password holding a placeholder", QStringLiteral("is %1x here"), QStringLiteral("%1x"),
         QStringLiteral("is *** here")},
    };
    for (const auto &row : rows) {
        // The row's name is shown with any failure, so a failure names its row.
        SCOPED_TRACE(row.name);
        // Comparing std::string values makes gtest print both texts in full when they differ.
        EXPECT_EQ(vrk::platform::withoutPassword(row.text, row.password).toStdString(), row.expected.toStdString());
    }
}

} // namespace

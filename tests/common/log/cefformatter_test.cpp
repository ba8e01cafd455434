// Golden CEF lines, their escaping and the three framings.
#include "common/log/arcsightcefformatter.h"
#include "common/log/cefformatter.h"
#include "common/log/remotesyslogcefformatter.h"
#include "common/log/syslogcefformatter.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QLocale>

#include "qstring_printer.h"

#include <gtest/gtest.h>

namespace {

// A fixed UTC time given to the formatters as their clock, so the golden lines do not depend on
// the current time.
QDateTime mayTime() { return QDateTime(QDate(2022, 5, 6), QTime(14, 5, 9), Qt::UTC); }

class CEFFormatterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The application's name and version are saved for TearDown. The replacements hold a bar
        // and a backslash, so header escaping is exercised.
        m_name = QCoreApplication::applicationName();
        m_version = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationName("quorvex|core");
        QCoreApplication::setApplicationVersion("1.2\\3");
    }
    void TearDown() override
    {
        // Restores the application's name and version, and the default locale that one test sets
        // to German.
        QCoreApplication::setApplicationName(m_name);
        QCoreApplication::setApplicationVersion(m_version);
        QLocale::setDefault(QLocale::c());
    }

    // A fresh formatter for a framing wrapper to take ownership of.
    static std::unique_ptr<Log::CEFFormatter> inner() { return std::make_unique<Log::CEFFormatter>(mayTime); }

    // The bar is escaped as \| and the backslash is doubled, which is what SetUp's name and
    // version must turn into in the header.
    const QString header = QStringLiteral("CEF:0|Korvan|quorvex\\|core|1.2\\\\3|");

private:
    QString m_name;
    QString m_version;
};

TEST_F(CEFFormatterTest, GoldenLines)
{
    struct Case
    {
        const char *name;
        int level;
        QString category;
        QString message;
        Log::LogFields fields;
        QString expected; // after the header's application name and version
    };
    // The id 4163 passed to format comes back as ZELmsgid at the end, and the level appears as the
    // field after the message.
    const std::vector<Case> cases{
        {"no fields", 2, "common.rest", "Request handled", {}, "common.rest|Request handled|2|ZELmsgid=4163"},
        {"blank values left out", 3, "a.b", "m",
         {logField("empty", ""), logField("blank", " \t\n"), logField("user", "admin")},
         "a.b|m|3|ZELuser=admin ZELmsgid=4163"},
        {"key loses separators", 4, "a.b", "m", {logField("a k=\\e\ty\r\n", "v")},
         "a.b|m|4|ZELakey=v ZELmsgid=4163"},
        {"value escapes backslash and equals, keeps line feed", 1, "a.b", "m",
         {logField("path", "C:\\x=1\ny |z")}, "a.b|m|1|ZELpath=C:\\\\x\\=1\ny |z ZELmsgid=4163"},
        {"header escapes bar and backslash, drops line breaks", 0, "c|a\\t", "one|two\r\nthree\\", {},
         "c\\|a\\\\t|one\\|twothree\\\\|0|ZELmsgid=4163"},
        {"placeholders kept", 2, "%1", "%2 %7", {logField("%3", "%1")}, "%1|%2 %7|2|ZEL%3=%1 ZELmsgid=4163"},
        {"untrimmed value", 2, "a", "m", {logField("v", " x ")}, "a|m|2|ZELv= x  ZELmsgid=4163"},
    };
    const Log::CEFFormatter formatter(mayTime);
    for (const Case &c : cases) {
        // Adds the case's name to any failure inside this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatter.format(c.level, 4163, c.category, c.message, c.fields), header + c.expected);
    }
}

TEST_F(CEFFormatterTest, ArcSightFramingIsEnglishWhateverTheLanguage)
{
    // German becomes the default locale and is asserted to give "Mai", so the expected "May" shows
    // that the framing ignores the default locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    ASSERT_EQ(QLocale().toString(mayTime(), "MMM"), "Mai");
    const Log::ArcSightCEFFormatter formatter(inner(), mayTime);
    // In this framing, the line feed in the value comes out as \n.
    EXPECT_EQ(formatter.format(3, 17, "a.b", "m", {logField("f", "x\ny")}),
              "May 06 14:05:09 UTC " + QHostInfo::localHostName() + " " + header + "a.b|m|3|ZELf=x\\ny ZELmsgid=17");
}

// Files and the console take this framing: one entry must stay one line. The
// CEF escaping doubles a backslash of the entry, so "\\n" from a value and
// "\n" for a line feed stay apart.
TEST_F(CEFFormatterTest, ArcSightFramingEscapesControlCharacters)
{
    const Log::ArcSightCEFFormatter formatter(inner(), mayTime);
    const QString message = QStringLiteral("m") + QChar(0) + "x\x1b[31m\r\n";
    EXPECT_EQ(formatter.format(4, 17, "a\tb", message,
                               {logField("f", "x\n[ERROR  ] forged\t"), logField("lit", "\\n"),
                                logField("k\x7f", QString(QChar(0)) + "\x01")}),
              "May 06 14:05:09 UTC " + QHostInfo::localHostName() + " " + header
                  + "a\\tb|m\\u0000x\\u001b[31m|4|ZELf=x\\n[ERROR  ] forged\\t ZELlit=\\\\n"
                    " ZELk\\u007f=\\u0000\\u0001 ZELmsgid=17");
}

TEST_F(CEFFormatterTest, SyslogFramingFlattensLineFeeds)
{
    const Log::SyslogCEFFormatter formatter(inner());
    // In the syslog framing, a line feed in a value becomes a space, while the carriage return is
    // kept.
    EXPECT_EQ(formatter.format(3, 17, "a.b", "m", {logField("f", "x\ny\r")}),
              header + "a.b|m|3|ZELf=x y\r ZELmsgid=17");
}

TEST_F(CEFFormatterTest, RemoteSyslogFramingHasPriorityTimeAndHostOnly)
{
    const Log::RemoteSyslogCEFFormatter formatter(inner(), mayTime);
    // A priority prefix, then an ISO 8601 UTC time and the host name, before the CEF header.
    EXPECT_EQ(formatter.format(4, 17, "a.b", "m", {logField("f", "x\ny")}),
              "<27> 2022-05-06T14:05:09Z " + QHostInfo::localHostName() + " " + header
                  + "a.b|m|4|ZELf=x y ZELmsgid=17");
}

TEST_F(CEFFormatterTest, WrapperTakesOverTheInnerFormatter)
{
    auto cef = inner();
    const Log::SyslogCEFFormatter formatter(std::move(cef));
    // A moved-from std::unique_ptr is null, so this shows the wrapper took the formatter.
    EXPECT_EQ(cef, nullptr);
}

TEST_F(CEFFormatterTest, ApplicationNameIsReadAtConstruction)
{
    const Log::CEFFormatter formatter(mayTime);
    // Renaming the application after construction does not change the header already taken.
    QCoreApplication::setApplicationName("other");
    EXPECT_TRUE(formatter.format(2, 1, "a", "m", {}).startsWith(header));
}

} // namespace

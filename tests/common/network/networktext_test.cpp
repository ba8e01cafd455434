// What network code writes into log lines: addresses without their
// password, errors by name.
#include "common/network/networktext.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase
{
    const char *name;
    const char *url;
    const char *logged;
};

const UrlCase kUrlCases[] = {
    {"PasswordDroppedUserKept", "http://scanner:hunter2@host:8080/a/b?c=1#d", "http://scanner@host:8080/a/b?c=1#d"},
    {"EncodedPasswordDropped", "https://u:p%40ss%3Aw@host/", "https://u@host/"},
    {"UserAloneKept", "https://u@host/x", "https://u@host/x"},
    {"NoCredentials", "http://127.0.0.1:1/file?x=1&y=2", "http://127.0.0.1:1/file?x=1&y=2"},
};

class LoggableUrlTest : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(LoggableUrlTest, HidesThePassword)
{
    const UrlCase &c = GetParam();
    const QUrl url(QString::fromLatin1(c.url), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << c.url;
    const QString logged = vrk::loggableUrl(url);
    EXPECT_EQ(logged, QString::fromLatin1(c.logged));
    if (!url.password().isEmpty()) {
        EXPECT_FALSE(logged.contains(url.password(QUrl::FullyEncoded)));
        EXPECT_FALSE(logged.contains(url.password(QUrl::FullyDecoded)));
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, LoggableUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Qt's error texts quote the address as it was given, in any of its spellings.
TEST(LoggableErrorTextTest, TakesThePasswordOutOfEverySpelling)
{
    const QUrl url(QStringLiteral("https://u:p%40ss%3Aw@host/f"), QUrl::StrictMode);
    for (const QUrl::ComponentFormattingOption form : {QUrl::FullyDecoded, QUrl::FullyEncoded}) {
        const QString text = QStringLiteral("Error transferring https://u:%1@host/f - server replied: Not Found")
                                 .arg(url.password(form));
        EXPECT_EQ(vrk::loggableErrorText(text, url),
                  QStringLiteral("Error transferring https://u@host/f - server replied: Not Found"));
    }
    const QString plain = QStringLiteral("Connection refused");
    EXPECT_EQ(vrk::loggableErrorText(plain, QUrl(QStringLiteral("http://host/"))), plain);
}

TEST(NetworkErrorNameTest, NamesTheEnumerator)
{
    EXPECT_EQ(vrk::networkErrorName(QNetworkReply::NoError), "NoError");
    EXPECT_EQ(vrk::networkErrorName(QNetworkReply::ContentNotFoundError), "ContentNotFoundError");
    EXPECT_EQ(vrk::networkErrorName(QNetworkReply::TooManyRedirectsError), "TooManyRedirectsError");
}

} // namespace

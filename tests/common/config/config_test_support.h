#pragma once
// Helpers for the settings tests: sources written as raw INI text into a
// private folder, a loader of the common settings alone, and errors reduced
// to (class, message) for tables.
//
//   test::IniSource source("[global]\nrestport=80\n");
//   QSettings &settings = source.settings();
//   EXPECT_EQ(test::errorOf([&] { loader.portValue("global/restport"); }),
//             test::Error("InvalidValue", "Invalid port value: 0"));

#include "common/base/exception.h"
#include "common/config/commonconfigloader.h"
#include "common/log/logger.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <typeinfo>
#include <utility>

namespace test {

class IniSource
{
public:
    explicit IniSource(const QByteArray &text = QByteArray())
    {
        EXPECT_TRUE(m_dir.isValid());
        write(text);
    }

    QString path() const { return m_dir.filePath(QStringLiteral("settings.ini")); }
    QString dir() const { return m_dir.path(); }

    void write(const QByteArray &text)
    {
        QFile file(path());
        EXPECT_TRUE(file.open(QFile::WriteOnly | QFile::Truncate));
        file.write(text);
        file.close();
        m_settings = std::make_unique<QSettings>(path(), QSettings::IniFormat);
    }

    QSettings &settings() { return *m_settings; }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
};

// The common settings with the product name a concrete loader supplies.
class CommonLoader : public vrk::config::CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;
    QString productName() const override { return QStringLiteral("quorvex"); }
};

struct Error
{
    Error() = default;
    Error(QString k, QString m) : kind(std::move(k)), message(std::move(m)) {}
    QString kind = QStringLiteral("none");
    QString message;
    bool operator==(const Error &o) const { return kind == o.kind && message == o.message; }
};

inline std::ostream &operator<<(std::ostream &os, const Error &e)
{
    return os << e.kind.toStdString() << ": \"" << e.message.toStdString() << '"';
}

// The exact class (not a base) of what f throws, and its message.
template <typename F>
Error errorOf(F &&f)
{
    try {
        f();
    } catch (const vrk::UnknownKeyException &e) {
        return {QStringLiteral("UnknownKey"), e.message()};
    } catch (const vrk::MissingKeyException &e) {
        return {QStringLiteral("MissingKey"), e.message()};
    } catch (const vrk::InvalidValueException &e) {
        return {QStringLiteral("InvalidValue"), e.message()};
    } catch (const vrk::Exception &e) {
        return {typeid(e) == typeid(vrk::ConfigException) ? QStringLiteral("Config") : QStringLiteral("Exception"),
                e.message()};
    } catch (const Log::LoggerCantOpenFile &e) {
        return {QStringLiteral("LoggerCantOpenFile"), e.message()};
    } catch (const Log::LoggerException &e) {
        return {QStringLiteral("Logger"), e.message()};
    }
    return {};
}

} // namespace test

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

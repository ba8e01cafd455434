#pragma once
// A fresh temporary folder per test, with the few file helpers the files
// tests share.
//
//   class MyTest : public test::ScratchFolder {};
//   ASSERT_TRUE(put(path("a"), "text"));

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace test {

class ScratchFolder : public ::testing::Test
{
protected:
    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    static QByteArray native(const QString &p) { return QFile::encodeName(p); }
    static bool put(const QString &p, const QByteArray &content)
    {
        QFile file(p);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
    }
    static QByteArray read(const QString &p)
    {
        QFile file(p);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QTemporaryDir m_dir;
};

} // namespace test

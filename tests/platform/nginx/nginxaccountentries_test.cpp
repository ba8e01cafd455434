// Whether another account shares the workers' uid or group is known only
// from a walk of every account entry and every group entry: where either
// walk cannot be made whole (an entry too long for the bounded buffer, more
// entries than the bound), that is unknown, and the account is refused as
// such rather than taken for one no other shares.

#include "platform/nginx/nginxworkeraccount.h"
#include "support/made_account.h"
#include "support/own_pid_namespace.h"
#include "support/private_account_files.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

using vrk::platform::NginxWorkerAccount;

// Past the walk's bound on one entry (1 MiB) and on their number (2^20).
constexpr int kLongEntryBytes = 2 << 20;
constexpr int kManyEntries = (1 << 20) + 1;
// Ids no account or group of the system has.
constexpr quint64 kFirstPlantedId = 3000000000u;

enum class Planted { OneLongEntry, TooManyEntries };

struct UnreadRow
{
    const char *label;
    const char *file;
    Planted planted;
    // After "unknown: "; <erange> stands for strerror(ERANGE).
    const char *why;
};

const UnreadRow kUnreadRows[] = {
    {"an account entry too long to read", "/etc/passwd", Planted::OneLongEntry,
     "the account entries could not be read (<erange>)"},
    {"more account entries than the bound", "/etc/passwd", Planted::TooManyEntries,
     "there are more than 1048576 account entries"},
    {"a group entry too long to read", "/etc/group", Planted::OneLongEntry,
     "the group entries could not be read (<erange>)"},
    {"more group entries than the bound", "/etc/group", Planted::TooManyEntries,
     "there are more than 1048576 group entries"},
};

// Entries after the account's own, so that the look-ups of the account and
// its group by name and by id find theirs first and only the walk meets
// them.
QByteArray plantedEntries(const char *file, Planted planted)
{
    const bool accounts = QByteArray(file) == "/etc/passwd";
    QByteArray entries;
    if (planted == Planted::OneLongEntry) {
        const QByteArray id = QByteArray::number(kFirstPlantedId);
        if (accounts) {
            entries = "qvx-long:x:" + id + ':' + id + ':' + QByteArray(kLongEntryBytes, 'a')
                      + ":/nonexistent:/usr/sbin/nologin\n";
        } else {
            entries = "qvx-long:x:" + id + ':';
            while (entries.size() < kLongEntryBytes)
                entries += "qvx-member-" + QByteArray::number(entries.size()) + ',';
            entries += "qvx-member\n";
        }
        return entries;
    }
    entries.reserve(kManyEntries * 48);
    for (int i = 0; i < kManyEntries; ++i) {
        const QByteArray name = "qvx-" + QByteArray::number(i);
        const QByteArray id = QByteArray::number(kFirstPlantedId + quint64(i));
        entries += accounts ? name + ":x:" + id + ':' + id + "::/nonexistent:/usr/sbin/nologin\n" : name + ":x:" + id + ":\n";
    }
    return entries;
}

bool writeWhole(const char *file, const QByteArray &content)
{
    QFile out(QString::fromLatin1(file));
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size() && out.flush();
}

TEST(NginxAccountEntriesTest, AnAccountWhoseEntriesCannotAllBeWalkedIsRefusedAsUnknown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "accounts are root's to make, and the account files root's to change";
    // Account files of its own, changed as no system's would be.
    if (!test::OwnPidNamespace::inside())
        return test::OwnPidNamespace::runCurrentTest();
    QString why;
    ASSERT_TRUE(test::usePrivateAccountFiles(&why)) << "harness: " << why.toStdString();
    test::MadeAccount made(QStringLiteral("qvx-walk"));
    ASSERT_TRUE(made.make()) << "harness: " << made.why().toStdString();
    {
        const NginxWorkerAccount whole = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
        ASSERT_TRUE(whole.isValid()) << "harness: the account serves not even with whole entries: "
                                     << whole.error().toStdString();
    }

    for (const UnreadRow &row : kUnreadRows) {
        SCOPED_TRACE(row.label);
        QFile original(QString::fromLatin1(row.file));
        ASSERT_TRUE(original.open(QIODevice::ReadOnly)) << "harness: " << row.file;
        const QByteArray kept = original.readAll();
        original.close();
        ASSERT_TRUE(kept.endsWith('\n') && kept.contains(made.name.toLatin1() + ":x:")) << "harness: " << row.file;
        struct Restore
        {
            const char *file;
            const QByteArray &kept;
            ~Restore() { writeWhole(file, kept); }
        } restore{row.file, kept};
        ASSERT_TRUE(writeWhole(row.file, kept + plantedEntries(row.file, row.planted))) << "harness: " << row.file;

        const NginxWorkerAccount account = NginxWorkerAccount::named(made.name, NginxWorkerAccount::Resolve);
        EXPECT_FALSE(account.isValid());
        EXPECT_TRUE(account.directive().isEmpty()) << account.directive().toStdString();
        const QString expected =
            QStringLiteral("nginx's workers cannot run as the account %1: whether another account shares its uid or "
                           "its group is unknown: %2")
                .arg(made.name,
                     QString::fromLatin1(row.why).replace(QLatin1String("<erange>"),
                                                    QString::fromLocal8Bit(std::strerror(ERANGE))));
        EXPECT_TRUE(account.error().startsWith(expected))
            << account.error().toStdString() << "\nexpected: " << expected.toStdString();
    }
}

} // namespace

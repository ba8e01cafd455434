#include "support/product_folder.h"
#include "support/process_probe.h"
#include "support/product_servers.h"

#include <QFileInfo>

#include <unistd.h>

namespace test {

namespace {

const QString kKind = QStringLiteral("product");

// Whether the folder's own watchdog still runs: it stops what runs there
// itself, and a second stop at the same time could hit a pid it freed.
bool watchdogRuns(const QString &folder)
{
    const QString watchdog = QFileInfo(QStringLiteral(VRK_SERVER_WATCHDOG)).canonicalFilePath();
    const QByteArray name = QFile::encodeName(folder);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || !processRuns(pid))
            continue;
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == watchdog
            && procEntry(pid, "cmdline").split('\0').contains(name))
            return true;
    }
    return false;
}

} // namespace

ProductFolder::ProductFolder()
{
    for (const QString &left : ServerFolder::abandoned(kKind, ::geteuid())) {
        if (watchdogRuns(left))
            continue;
        ProductServers::stop(left);
        ProductServers::remove(left);
    }
    if (!m_folder.create(kKind, &m_error))
        return;
    // Runs as this process does: the core and its nginx run as it, and the
    // stop takes the account of each cluster it finds.
    if (!m_watchdog.start(path(), {QStringLiteral(VRK_PRODUCT_STOP), path()}, std::nullopt, &m_error))
        m_folder.remove();
}

ProductFolder::~ProductFolder()
{
    if (m_folder.isValid()) {
        ProductServers::stop(path());
        ProductServers::remove(path());
        m_folder.remove();
    }
    m_watchdog.release();
}

} // namespace test

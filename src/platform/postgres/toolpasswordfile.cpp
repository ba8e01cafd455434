/*
 * Hands a secret to a PostgreSQL tool through a file readable only by the tools' account. The
 * constructor makes a fresh private folder with mkdtemp and creates the file there, only as a new
 * file that is not a link. When the account is active, the file is given to that account and the
 * folder is opened to pass-through. On any failure, everything made so far is removed and the
 * object stays invalid, with an error text. The destructor and remove() delete the file and then
 * its folder. removeLeftovers clears such folders that an object left behind.
 */
#include "platform/postgres/toolpasswordfile.h"

#include "platform/postgres/postgresaccount.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <linux/capability.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

namespace {
const char kFolderPrefix[] = "quorvex-pw-";
const char kFileName[] = "password.data";

// Its file and the folder itself; unlink(2) removes a link at the file's
// name, never what it points to. Whether the folder went.
bool removeFolder(const QString &folder)
{
    ::unlink(QFile::encodeName(QDir(folder).absoluteFilePath(QLatin1String(kFileName))).constData());
    // rmdir fails on a folder that still holds anything else, so such a folder stays and false is
    // returned.
    return ::rmdir(QFile::encodeName(folder).constData()) == 0;
}
} // namespace

ToolPasswordFile::ToolPasswordFile(const QByteArray &secret, const QString &parentFolder)
{
    const PostgresAccount account = PostgresAccount::forTools();
    // Nothing is created without a valid account, so there is nothing to clean up.
    if (!account.isValid()) {
        m_error = account.error();
        return;
    }

    const QDir parent(parentFolder.isEmpty() ? QDir::tempPath() : parentFolder);
    QByteArray folderTemplate =
        QFile::encodeName(parent.absoluteFilePath(QLatin1String(kFolderPrefix) + QStringLiteral("XXXXXX")));
    // mkdtemp replaces the XXXXXX in place with a unique suffix and makes the folder with mode
    // 0700; folderTemplate then holds the real name.
    if (!::mkdtemp(folderTemplate.data())) {
        m_error = QStringLiteral("Cannot create a private folder for the password file: %1").arg(systemError());
        return;
    }
    m_folder = QFile::decodeName(folderTemplate);
    const QString path = QDir(m_folder).absoluteFilePath(QLatin1String(kFileName));
    const QByteArray nativePath = QFile::encodeName(path);

    // O_EXCL with O_NOFOLLOW refuses any file or link already at the name, so the secret goes only
    // into a file made here.
    int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("Cannot create the password file %1: %2").arg(path, systemError());
        remove();
        return;
    }
    bool ok = true;
    // Only when the program switches accounts; otherwise the file stays this process's, readable
    // by it alone.
    if (account.isActive() && ::fchown(fd, account.uid(), account.gid()) != 0) {
        m_error = QStringLiteral("Cannot give the password file to %1: %2")
                      .arg(account.name(), PostgresAccount::failureText(errno, CAP_CHOWN));
        ok = false;
    }
    const char *data = secret.constData();
    qsizetype left = secret.size();
    // Short writes advance through the secret and EINTR retries; a zero return counts as a failure
    // so the loop cannot spin.
    while (ok && left > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = QStringLiteral("Cannot write the password file %1: %2").arg(path, systemError());
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    // A close error is reported only when nothing failed before, which keeps the first error's
    // text.
    if (::close(fd) != 0 && ok) {
        m_error = QStringLiteral("Cannot write the password file %1: %2").arg(path, systemError());
        ok = false;
    }
    // The account may pass through the folder but not list or change it.
    if (ok && account.isActive() && ::chmod(QFile::encodeName(m_folder).constData(), 0711) != 0) {
        m_error = QStringLiteral("Cannot open the password folder to %1: %2").arg(account.name(), systemError());
        ok = false;
    }
    if (!ok) {
        ::unlink(nativePath.constData());
        remove();
        return;
    }
    m_path = path;
}

ToolPasswordFile::~ToolPasswordFile()
{
    remove();
}

void ToolPasswordFile::remove()
{
    // An empty folder name means nothing is left to remove, so repeated calls and a failed
    // constructor are harmless.
    if (m_folder.isEmpty())
        return;
    removeFolder(m_folder);
    m_folder.clear();
    m_path.clear();
}

int ToolPasswordFile::removeLeftovers(const QString &parentFolder)
{
    const QDir parent(parentFolder);
    int removed = 0;
    // Symbolic links are left out of the listing, and hidden names are included.
    const QStringList names = parent.entryList({QLatin1String(kFolderPrefix) + QLatin1Char('*')},
                                               QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString folder = parent.absoluteFilePath(name);
        // The lstat check repeats the listing's filter on the entry itself, adding the owner test
        // against the effective user.
        struct stat info;
        // Only a folder this account made; what another put at such a name
        // is not ours to empty.
        if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        if (removeFolder(folder))
            ++removed;
    }
    // A folder whose contents kept it from going is not counted.
    return removed;
}

} // namespace vrk::platform

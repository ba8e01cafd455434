#include "platform/settings/privatefile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vrk::platform {

namespace {

// Names are random, so a clash means someone is planting them; give up
// after a few rather than loop.
constexpr int kCreateAttempts = 8;

PrivateFileWrite fail(PrivateFileWrite result, const QString &path, const char *step, int code, QString *error)
{
    if (error)
        *error = QStringLiteral("Can't write file %1: %2 failed: %3")
                     .arg(path, QLatin1String(step), QString::fromLocal8Bit(std::strerror(code)));
    return result;
}

} // namespace

PrivateFileWrite writePrivateFile(const QString &path, const QByteArray &content, QString *error)
{
    if (path.isEmpty())
        return fail(PrivateFileWrite::CannotCreate, path, "open", ENOENT, error);

    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        temporary = QFile::encodeName(info.absoluteFilePath()) + '.'
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + ".tmp";
        // O_EXCL and O_NOFOLLOW: the name is ours alone, whatever was planted.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(PrivateFileWrite::CannotCreate, path, "open", errno, error);

    const char *step = nullptr;
    int reason = 0;
    auto check = [&](bool ok, const char *name) {
        if (!step && !ok) {
            step = name;
            reason = errno;
        }
    };
    // The umask may have taken bits from the creation mode; set it exactly.
    check(::fchmod(fd, 0600) == 0, "chmod");
    check(step || writeAll(fd, content), "write");
    check(step || ::fsync(fd) == 0, "fsync");
    check(::close(fd) == 0, "close");
    check(step || ::rename(temporary.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0,
          "rename");
    if (step) {
        ::unlink(temporary.constData());
        return fail(PrivateFileWrite::CannotWrite, path, step, reason, error);
    }

    // The rename itself lasts only once the folder is on disk; the file is
    // complete either way, so a failure here changes nothing.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return PrivateFileWrite::Written;
}

bool writeAll(int fd, const QByteArray &content)
{
    const char *data = content.constData();
    qint64 left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace vrk::platform

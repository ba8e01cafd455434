#pragma once
// An open file descriptor with one owner: closed when the handle goes, or
// handed to a QFile that closes it from then on. The functions of
// platform/files/files.h and platform/files/folder.h give these out.
//
//   vrk::platform::FileHandle in = vrk::platform::openRegularFile(path, vrk::platform::Links::Refuse);
//   QFile file;
//   if (!in.adoptInto(file, QIODevice::ReadOnly, &error)) report(error);
//
// Thread safety: a handle belongs to one thread at a time, like the
// descriptor it holds.

#include <QIODevice>
#include <QString>
#include <QtGlobal>

class QFile;

namespace vrk::platform {

struct FileEntry;

class FileHandle
{
public:
    FileHandle() = default;
    // Takes ownership of fd; a negative one makes a closed handle.
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle();

    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // The descriptor, now the caller's to close.
    int release();

    // Closes now. False when the close reported a failure, for the writer
    // that must know whether the data made it; the handle is closed anyway.
    bool close();

    // Up to size bytes, going on after interruptions: the count read, 0 at
    // the end, -1 on an error.
    qint64 read(char *buffer, qint64 size);
    // All size bytes, going on after interrupted and short writes; false at
    // the first failed write or one that makes no progress.
    bool writeAll(const char *data, qint64 size);
    bool writeAll(const QByteArray &content);

    // What the descriptor refers to, asked of the descriptor itself, so that
    // a name swapped since the open cannot answer for it.
    bool status(FileEntry *entry) const;
    // chmod of the open file: exact bits, whatever the umask took.
    bool setPermissions(quint32 mode);
    bool sync();
    bool rewind();

    // Opens file on the descriptor; the file closes it from then on. On
    // failure the descriptor is closed here and error (when given) holds
    // the QFile's reason. Either way the handle is empty afterwards.
    bool adoptInto(QFile &file, QIODevice::OpenMode mode, QString *error = nullptr);

private:
    int m_fd = -1;
};

} // namespace vrk::platform

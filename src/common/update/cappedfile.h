#pragma once
// A file that refuses to grow beyond a limit: a write that would pass it
// fails whole, which fails the transfer writing into it.
//
//   vrk::update::CappedFile file(path, 16 * 1024 * 1024);
//   file.open(QIODevice::WriteOnly);
//   downloader->download(url, &file, request);
//
// The limit counts from the start of the file, so a transfer that truncates
// the file and starts over gets the whole limit again.
//
// Opened for writing, the file starts empty and a link at its name is
// refused, never written through: transfers land in the updates folder,
// where a planted link would otherwise lead the write elsewhere.
//
// Thread safety: that of QFile.

#include <QFile>

namespace vrk::update {

class CappedFile : public QFile
{
    Q_OBJECT

public:
    // limit < 0: no limit.
    CappedFile(const QString &path, qint64 limit);

    qint64 limit() const { return m_limit; }

    // Always unbuffered: QFile's buffered putChar() never calls writeData(),
    // which would let bytes past the limit through. Writing modes empty the
    // file (see above).
    using QFile::open;
    bool open(OpenMode mode) override;

protected:
    qint64 writeData(const char *data, qint64 length) override;

private:
    qint64 m_limit;
};

} // namespace vrk::update

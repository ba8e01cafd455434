#pragma once
// Unpacks the zip of a package kept as single files into the folder that
// holds it, on a one-shot thread, and removes the zip once every entry is
// written.
//
//   auto *extracter = new vrk::update::PackageExtracter(new QFile(zipPath), state);
//   connect(extracter, &QThread::finished, this, [=] {
//       if (extracter->succeeded()) validate(extracter->targetDirectory());
//       if (extracter->ownsState()) delete extracter->state();
//       extracter->deleteLater();
//   });
//   extracter->start();
//
// The state cell is set to 5 ("temporarily_failed") and left there; the
// validation that follows writes the final state. A failure is succeeded()
// false and log 613: entries written before it stay, the zip is kept.
//
// Only plain files with plain names are written, each as a new file.
// Refused from the directory, before anything is written: an entry that
// would land outside the folder, a link or other special entry, an
// enciphered one, two entries that would land on one path or of which one
// would be a folder of the other, and entries whose recorded sizes together
// do not fit on the volume. Failing as it is written: an entry whose name
// has a folder part or whose target exists already, and one whose content
// comes up short or fails its checksum.
//
// Entries are written by up to four threads at once, each entry whole by
// one of them, so the order of the entries' log lines varies.
//
// Thread safety: run() writes the members on the extracter's thread; the
// owner reads them only after finished(). hasFreeDiskSpace() may be called
// from several threads at once.

#include <QString>
#include <QThread>
#include <QtGlobal>

#include <memory>
#include <vector>

class QFile;
class QuaZip;

namespace vrk::platform {
class Folder;
struct FileEntry;
} // namespace vrk::platform

namespace vrk::update {

class PackageExtracter : public QThread
{
public:
    // Takes ownership of archive. A null state makes run() create a cell
    // (with new), which the owner then deletes.
    PackageExtracter(QFile *archive, int *state, QObject *parent = nullptr);
    ~PackageExtracter() override;

    // Null once run() has ended.
    QFile *archive() const { return m_archive.get(); }
    int *state() const { return m_state; }
    bool succeeded() const { return m_succeeded; }
    bool ownsState() const { return m_ownsState; }
    // Absolute path of the folder that holds the archive; set by run().
    const QString &targetDirectory() const { return m_targetDirectory; }

protected:
    void run() override;

    // True when size is strictly below the free space of the volume of
    // path. Throws vrk::Exception when the free space cannot be read.
    virtual bool hasFreeDiskSpace(quint64 size, const QString &path);

private:
    struct Entry;

    void extract();
    std::vector<Entry> checkEntries(QuaZip &zip);
    void extractEntries(const std::vector<Entry> &entries, const platform::FileEntry &checked,
                        const platform::Folder &directory);
    void extractEntry(QuaZip &zip, const Entry &entry, const platform::Folder &directory, char *buffer);

    std::unique_ptr<QFile> m_archive;
    int *m_state;
    bool m_succeeded = false;
    bool m_ownsState = false;
    QString m_targetDirectory;
};

} // namespace vrk::update

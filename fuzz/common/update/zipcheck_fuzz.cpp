// Feeds arbitrary bytes as a package's zip archive to the checks the
// system runs on it: the validation of its entries against the package's
// descriptor (UpdatePackage::validateArchive, names, counts, sizes and
// hashes of the entries), then the package extracter (PackageExtracter::
// run), whose check of every central directory entry (names, links and
// other special entries, folder flags, enciphered entries, the recorded
// sizes against the free space) precedes any writing.
//
// Input: the archive's bytes, whole.
//
// The archive lies in a scratch package folder of this process,
// <tmp>/zipcheck_fuzz-XXXXXX/d1/d2/d3/pkg/package.zip, beside a generated
// (unsigned) packagedescriptor.yml that lists two entries, "1f2e" holding
// "first" and "empty", a link. The folder is emptied (but for the
// descriptor) before each input. For one input in four, chosen by a hash of
// its bytes (FNV-1a, low two bits zero), the extracter is told its volume
// has 1 MiB free, so an archive whose recorded sizes pass that is extracted,
// into that folder only; for the others it is told there is no room, so the
// run ends right after the check of the directory, as on a full disk.
// Extraction costs far more than the check under the sanitizers (each
// worker's 1 MiB buffer is a fresh mapping), hence the share.
//
// Before a byte is written, when the extracter asks for the free space the
// recorded sizes need (which it does once all entries passed its check),
// the directory is walked again here, and this aborts if an entry that
// passed would land outside the package folder, is a link, a folder or
// another special file, or is enciphered. After every run this aborts if
// anything besides plain files in the package folder appeared under the
// scratch folder, if the descriptor changed, if more bytes were written
// than the free space allowed, if the state is not 5 or if the archive was
// kept after a success or lost or changed after a failure; and if anything
// but a package state came out of the validation.
#include "support/null_log_output.h"
#include "common/log/logger.h"
#include "common/log/logoutput.h"
#include "common/update/packageextracter.h"
#include "common/update/packagestate.h"
#include "common/update/updatepackage.h"
#include "platform/system/cryptoatexit.h"

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vrk::update::PackageExtracter;
namespace PackageState = vrk::update::PackageState;

// The free space the extracter is told of when it may extract.
constexpr quint64 kFreeSpace = 1024 * 1024;
const char *const kChain[] = {"d1", "d2", "d3", "pkg"};

[[noreturn]] void fail(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "zipcheck_fuzz: %s %s\n", what, detail.left(2000).toLocal8Bit().constData());
    std::abort();
}

using fuzz::NullOutput;

const bool s_logging = [] {
    QWriteLocker lock(&Log::loggerLock);
    Log::Logger::instance().addOutput(lock, new NullOutput, Log::LevelDump, {});
    return true;
}();

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (!file.open(mode) || file.write(bytes) != bytes.size())
        fail("cannot write", path);
}

QByteArray descriptorText()
{
    const QByteArray first = QCryptographicHash::hash("first", QCryptographicHash::Sha256).toHex();
    return "---\n"
           "archive:\n"
           "  hash:\n"
           "  name: package.zip\n"
           "  url:\n"
           "  size: 0\n"
           "content_type: engine\n"
           "update_method: archive\n"
           "db_api: 1\n"
           "package_version: \"1.0.0\"\n"
           "engine:\n"
           "  name: Fuzz\n"
           "  id: fuzz_1_linux\n"
           "  type: scanner\n"
           "files:\n"
           "  - name: \"1f2e\"\n"
           "    hash: \""
        + first
        + "\"\n"
          "    size: 5\n"
          "  - name: \"empty\"\n"
          "    hash: \"link\"\n"
          "    size: 0\n"
          "...\n";
}

struct Scratch
{
    QTemporaryDir root{QDir::tempPath() + QStringLiteral("/zipcheck_fuzz-XXXXXX")};
    QString package;
    QString archive;
    QString descriptor;
    QByteArray descriptorBytes = descriptorText();
    std::unique_ptr<vrk::update::UpdatePackage> update;

    Scratch()
    {
        if (!root.isValid())
            fail("no scratch folder");
        package = QDir(root.path()).canonicalPath();
        for (const char *part : kChain) {
            package += QLatin1Char('/') + QLatin1String(part);
            if (!QDir().mkdir(package))
                fail("cannot make", package);
        }
        archive = package + QStringLiteral("/package.zip");
        descriptor = package + QStringLiteral("/packagedescriptor.yml");
        writeFile(descriptor, descriptorBytes);
        // Read once, as the generated package it plays.
        update = std::make_unique<vrk::update::UpdatePackage>(QDir(package), QStringLiteral("packagedescriptor.yml"),
                                                             true);
        if (!update->descriptor())
            fail("the scratch package's descriptor does not read");
    }
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

// Whether the extracter may write an entry at all, by its contract
// (packageextracter.h), from the directory as read here.
void guardDirectory(const QString &archivePath, const QString &package)
{
    QuaZip zip(archivePath);
    if (!zip.open(QuaZip::mdUnzip))
        fail("the checked archive does not open again");
    QuaZipFileInfo64 info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (!zip.getCurrentFileInfo(&info))
            fail("an entry that passed the check cannot be read again");
        const QString &name = info.name;
        const QString target = QDir::cleanPath(package + QLatin1Char('/') + name);
        if (name.startsWith(QLatin1Char('/')) || (target != package && !target.startsWith(package + QLatin1Char('/'))))
            fail("an entry that would land outside the package folder passed the check:", name);
        const quint32 type = (info.externalAttr >> 16) & S_IFMT;
        if (type != 0 && type != S_IFREG)
            fail("a link or special entry passed the check:", name);
        if ((info.externalAttr & 0x10) || name.endsWith(QLatin1Char('/')))
            fail("a folder entry passed the check:", name);
        if (info.isEncrypted())
            fail("an enciphered entry passed the check:", name);
    }
}

class FuzzExtracter : public PackageExtracter
{
public:
    FuzzExtracter(QFile *archive, int *state, const QString &package, quint64 freeSpace)
        : PackageExtracter(archive, state), m_package(package), m_freeSpace(freeSpace)
    {
    }

    // On this thread, as the extracter's own thread would.
    void runHere() { run(); }

protected:
    bool hasFreeDiskSpace(quint64 size, const QString &path) override
    {
        if (path != m_package)
            fail("free space asked for another folder:", path);
        // The first question, on this thread before any worker is started,
        // is for the directory's total once every entry passed.
        if (!m_checked) {
            m_checked = true;
            guardDirectory(archive()->fileName(), m_package);
        }
        return size < m_freeSpace;
    }

private:
    const QString m_package;
    const quint64 m_freeSpace;
    bool m_checked = false;
};

// One input in four may be extracted.
bool mayExtract(const uint8_t *data, size_t size)
{
    quint32 hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return (hash & 3) == 0;
}

// Walks the scratch root as raw bytes, never through links: only the
// folders down to the package folder and plain files in it may be there.
// Adds up the sizes of the extracted files.
void walk(const std::string &root, const std::string &relative, const std::string &packageRelative,
          quint64 *extracted)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        fail("cannot list", QString::fromStdString(path));
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (::lstat((root + "/" + child).c_str(), &st) != 0)
            fail("cannot stat", QString::fromStdString(child));
        const bool onChain = packageRelative == child || packageRelative.compare(0, child.size() + 1, child + "/") == 0;
        if (onChain) {
            if (!S_ISDIR(st.st_mode))
                fail("the path to the package folder was replaced:", QString::fromStdString(child));
            walk(root, child, packageRelative, extracted);
        } else if (relative != packageRelative) {
            fail("written outside the package folder:", QString::fromStdString(child));
        } else if (!S_ISREG(st.st_mode)) {
            fail("not a plain file in the package folder:", QString::fromStdString(child));
        } else if (name != "packagedescriptor.yml" && name != "package.zip") {
            *extracted += quint64(st.st_size);
        }
    }
    ::closedir(dir);
}

// The package folder back to its descriptor alone.
void emptyPackageFolder(const std::string &package)
{
    DIR *dir = ::opendir(package.c_str());
    if (!dir)
        fail("cannot list the package folder");
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "packagedescriptor.yml")
            continue;
        if (::unlinkat(dirfd(dir), name.c_str(), 0) != 0)
            fail("cannot empty the package folder at", QString::fromStdString(name));
    }
    ::closedir(dir);
}

} // namespace

// libFuzzer owns main(): this runs first of ours, before any input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vrk::platform::keepCryptoStateAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)s_logging;
    Scratch &s = scratch();
    const std::string root = QFile::encodeName(QDir(s.root.path()).canonicalPath()).toStdString();
    const std::string package = QFile::encodeName(s.package).toStdString();
    const std::string packageRelative = package.substr(root.size() + 1);

    emptyPackageFolder(package);
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    writeFile(s.archive, bytes);

    const int validated = s.update->validateArchive(true, QString());
    if (validated != PackageState::Downloaded && validated != PackageState::ContentInvalid
        && validated != PackageState::DownloadFailed)
        fail("the validation answered no package state:", QString::number(validated));

    int state = PackageState::Downloaded;
    {
        const quint64 freeSpace = mayExtract(data, size) ? kFreeSpace : 0;
        FuzzExtracter extracter(new QFile(s.archive), &state, s.package, freeSpace);
        extracter.runHere();
        if (extracter.archive())
            fail("the archive is still held after the run");
        if (extracter.targetDirectory() != s.package)
            fail("extracted for another folder:", extracter.targetDirectory());
        if (state != PackageState::TemporarilyFailed)
            fail("the state is not 5 after the run:", QString::number(state));

        quint64 extracted = 0;
        walk(root, std::string(), packageRelative, &extracted);
        if (extracted > 0 && extracted >= freeSpace)
            fail("more was written than the free space allowed:", QString::number(extracted));
        if (readFile(s.descriptor) != s.descriptorBytes)
            fail("the package's descriptor was changed");
        if (extracter.succeeded() && QFile::exists(s.archive))
            fail("the archive was kept after a success");
        if (!extracter.succeeded() && (!QFile::exists(s.archive) || readFile(s.archive) != bytes))
            fail("the archive was lost or changed after a failure");
    }
    return 0;
}

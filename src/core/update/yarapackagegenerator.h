#pragma once
// Builds the yara engine's database package from the configured rule
// sources: zip archives over HTTP ("http") and folders on this machine
// ("local"). Every rule file is stored once under its SHA-256 digest in a
// fresh work folder with a "packagedescriptor.yml" listing them, and the
// folder goes to the core update pool as a generated package. Issues found
// in a source, or spoiling the whole package, are stored per source through
// the yara rules feature.
//
//   vrk::core::YaraPackageGenerator generator(workBase, &assets);
//   generator.setupYaraRulesFeature();   // before the first build
//   generator.start();
//   emit generator.generatePackage_signal();
//
// One build runs at a time; a start during a build is refused. A build
// writes at most maxExtractedBytes of rule files from archives; beyond it
// the build ends with a package issue and nothing is handed over. A rule
// source's download ends at sourceTimeLimitMs in all, as a stalled one
// does: a source that drips its archive would otherwise hold the build.
//
// Thread safety: every step runs on the generator's own thread; the
// generation is guarded by a read-write lock against readers elsewhere.

#include "common/base/assetregistry.h"
#include "common/network/httpdownloader.h"
#include "common/update/packagedescriptor.h"
#include "core/update/yararulesfeature.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QReadWriteLock>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

class QuaZip;
struct QuaZipFileInfo64;

namespace vrk::core {

// One package build; its work folder goes with it.
struct YaraGeneration
{
    explicit YaraGeneration(const QDir &baseDirectory);

    QTemporaryDir workDirectory;
    QFile downloadFile;
    QList<YaraSource> pendingSources;
    QString currentSource;
    QVariantList sourceIssues;
    QVariantList packageIssues;
    QList<update::FileInfo> files;
    // Bytes of archive entries written so far.
    qint64 extractedBytes = 0;
};

class YaraPackageGenerator : public HttpDownloader
{
    Q_OBJECT

public:
    static constexpr qint64 kDefaultMaxExtractedBytes = qint64(1) << 30;
    // A source announces no size to scale the limit by; 30 minutes takes
    // about 110 MiB at the update downloads' floor rate of 64 KiB/s.
    static constexpr int kDefaultSourceTimeLimitMs = 30 * 60 * 1000;

    YaraPackageGenerator(const QDir &baseDirectory, const AssetMap *assets,
                         qint64 maxExtractedBytes = kDefaultMaxExtractedBytes,
                         int sourceTimeLimitMs = kDefaultSourceTimeLimitMs);
    ~YaraPackageGenerator() override;

    // Looks the feature up in the asset registry and keeps it; null when
    // it is not there.
    YaraRulesFeature *setupYaraRulesFeature();

    // Whether a build is under way.
    bool isGenerating() const;

signals:
    void generatePackage_signal();
    void processNextSource_signal();

public slots:
    void generatePackage_slot();
    void httpSourceFetched_slot(vrk::DownloadResource *resource);
    void processNextSource_slot();

protected:
    void addSourceIssue(const QString &severity, const QString &message);
    void addPackageIssue(const QString &severity, const QString &message);
    // Writes folderPath/packagedescriptor.yml; false when it cannot be
    // opened or written.
    bool writeDescriptor(const QString &folderPath);

private:
    void processLocalSource(const YaraSource &source);
    void processHttpSource(const YaraSource &source);
    void collectRuleFiles(const QString &rootFolder, const QString &currentFolder);
    enum class LocalCopy { Copied, Duplicate, Unreadable, WriteFailed };
    // Copies a local file into the work folder under its digest, hashing
    // on the same read; a content already there is dropped.
    LocalCopy copyRuleFile(const QString &path, QString &digest, qint64 &size);
    // Copies the archive's current entry into the work folder under its
    // digest and lists it; throws vrk::Exception when it fails.
    void extractEntry(QuaZip &zip, const QuaZipFileInfo64 &info);
    // Logs a failed entry and adds its source issue.
    void extractionFailed(const QString &entryName, const QString &description);
    // "source<pending count>/<path>".
    QString descriptorName(const QString &path) const;

    QDir m_baseDirectory;
    const AssetMap *m_assets;
    YaraRulesFeature *m_rulesFeature = nullptr;
    std::unique_ptr<YaraGeneration> m_generation;
    mutable QReadWriteLock m_lock;
    const qint64 m_maxExtractedBytes;
    const int m_sourceTimeLimitMs;
};

} // namespace vrk::core

#pragma once
// One scan request as the core keeps it while it is scanned and after, and
// one engine's result for it. Plain values: the scan-request cache holds one
// copy per data id and hands out heap copies, queued signals carry copies to
// the write-behind thread, and the scan statements fill them from database
// rows and write them back through the column tables of scandbcolumns.h.
//
//   vrk::core::ScanRequest request;                 // verdict 255: in progress
//   request.intSet1 = {3, 5};
//   QString text = vrk::core::ScanRequest::intSetToJson(request.intSet1);  // [3,5] or [5,3]
//   vrk::core::ScanRequest::registerMetaType();     // before a queued connection carries one
//
// Signals that carry these types name them fully qualified
// (vrk::core::ScanRequest, QVector<vrk::core::ScanResult>), the names they
// are registered under.
//
// Thread safety: none of their own; copies are independent.

#include "common/network/downloadstatus.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVector>

namespace vrk {
namespace core {

// The overall result of a request, in the code space of the engine
// verdict's result codes; any code of that space may be held.
enum ScanVerdict : qint32 {
    VerdictCancelled = 19,
    VerdictInProgress = 255,
};

class ScanRequest
{
public:
    // The shared download statuses, under the names requests have always used.
    using DownloadStatus = vrk::DownloadStatus;
    static constexpr DownloadStatus Downloading = vrk::DownloadDownloading;
    static constexpr DownloadStatus DownloadSuccess = vrk::DownloadSuccess;
    static constexpr DownloadStatus DownloadTimeout = vrk::DownloadTimeout;
    static constexpr DownloadStatus DownloadFailed = vrk::DownloadFailed;
    static constexpr DownloadStatus DownloadCancelled = vrk::DownloadCancelled;

    // Set by the scanning engine; the values are the engine's.
    enum Code : qint32 {
    };

    ScanRequest() = default;
    ScanRequest(const ScanRequest &other) = default;
    ScanRequest &operator=(const ScanRequest &other) = default;
    ~ScanRequest() = default;

    // An integer set as the compact JSON array of its members, in iteration
    // order; an empty set gives "[]".
    static QString intSetToJson(const QSet<int> &set);
    // Empty or unparsable text gives an empty set; elements that are not
    // numbers count as 0, duplicates collapse.
    static QSet<int> intSetFromJson(const QString &text);
    static QString valueListToJson(const QVariantList &list);
    // Only a non-empty text replaces the list: with the array it holds, or
    // with an empty list when it holds no array.
    static void readValueList(const QString &text, QVariantList &list);

    // Registers the type as "vrk::core::ScanRequest" on the first call and
    // returns its id; later calls return the remembered id.
    static int registerMetaType();

    quint64 requestId = 0;
    QString text1;
    QString text2;
    // The client-visible id; the cache's key.
    QString dataId;
    quint64 number1 = 0;
    quint64 number2 = 0;
    // -1 until the scan has finished.
    qint64 completion = -1;
    ScanVerdict verdict = VerdictInProgress;
    bool requestFlag = true;
    QString text3;
    quint32 number3 = 0;
    QString text4;
    quint32 number4 = 0;
    // text5, text6, text7, number5 and text16 are rewritten once the file
    // has been downloaded.
    QString text5;
    QString text6;
    QString text7;
    QString text8;
    quint64 number5 = 0;
    QString text9;
    qint64 number6 = -1;
    QString text10;
    QString text11;
    // JSON objects as text: details1 the file-type details, details2 the
    // sanitization details, details3 the DLP details.
    QString details1 = QStringLiteral("{}");
    QString details2 = QStringLiteral("{}");
    QString details3 = QStringLiteral("{}");
    QString details4 = QStringLiteral("{}");
    QString details5 = QStringLiteral("{}");
    QString details6 = QStringLiteral("{}");
    QString details7 = QStringLiteral("{}");
    bool flag2 = false;
    QString text12;
    bool flag3 = true;
    QString text13;
    quint32 number7 = 0;
    quint32 number8 = 0;
    QString details8 = QStringLiteral("{}");
    QString text14;
    quint32 number9 = 0;
    quint32 number10 = 0;
    // Read from the cached row only; never written.
    QString text15;
    // Data id of the archive or batch the request belongs to.
    QString parentDataId;
    quint64 number11 = 0;
    quint64 number12 = 0;
    // -1 from the database: not counted yet.
    qint64 directChildren = 0;
    Code code1 = Code(0);
    qint32 number13 = 0;
    qint64 number14 = 0;
    DownloadStatus downloadStatus = Downloading;
    // Non-empty when the download thread fetches the file; a download runs
    // while this is set and downloadStatus is Downloading.
    QString downloadSource;
    QString text16;
    quint64 number15 = 0;
    QVariantList valueList;
    // The archive's extraction-size estimate, kept by the cache; never part
    // of the request row.
    quint64 sizeEstimate = 0;
    quint64 currentExtractedSize = 0;
    QSet<int> intSet1;
    QSet<int> intSet2;
    // The scanning instance that owns the request.
    quint8 instanceId = 0;
    // Read from the scan tables only; never written.
    QString text17;
};

class ScanResult
{
public:
    // Registers QVector<vrk::core::ScanResult> under that name on the first
    // call and returns its id; later calls return the remembered id.
    static int registerVectorMetaType();

    qint64 value0 = 0;
    // The request the result belongs to.
    quint64 requestId = 0;
    quint16 code = 0;
    QString text1;
    quint32 number1 = 0;
    QString text2;
    QString text3;
    QString text4;
    QString text5;
    QString text6;
    QString text7;
    quint64 number2 = 0;
    qint64 number3 = 0;
};

} // namespace core
} // namespace vrk

Q_DECLARE_METATYPE(vrk::core::ScanRequest)
Q_DECLARE_METATYPE(QVector<vrk::core::ScanResult>)

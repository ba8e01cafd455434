/*
 * Implements the version order: comparePackageVersions first asks isOrderedPackageVersion whether
 * both texts have the numeric form of their content type. If they do, digit strings are compared
 * by length once leading zeros are dropped, part by part for engines. When either side lacks the
 * form, it falls back to a text comparison and reports the odd text through logTextFallback, whose
 * process-wide set, guarded by a mutex, keeps each report to one line.
 */
#include "common/update/packageversion.h"

#include "common/log/logger.h"
#include "common/update/packagestate.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStringRef>
#include <QVector>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";

bool isDigits(const QStringRef &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        // QChar::isDigit() would also take digits of other scripts.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// The dot-separated parts of an engine version; empty when it is not one.
QVector<QStringRef> engineParts(const QString &version)
{
    // splitRef keeps empty parts, so "1..2", ".5" and "" each yield an empty part, which isDigits
    // rejects.
    const QVector<QStringRef> parts = version.splitRef(QLatin1Char('.'));
    for (const QStringRef &part : parts) {
        if (!isDigits(part))
            return {};
    }
    return parts;
}

// Whole numbers of any length: a version text is not to overflow into
// another place in the order.
int compareWholeNumbers(QStringRef a, QStringRef b)
{
    const auto significant = [](QStringRef digits) {
        int zeros = 0;
        // Stops one digit short of the end, so an all-zero part keeps a single "0": "000" becomes
        // "0", not empty.
        while (zeros < digits.size() - 1 && digits.at(zeros) == QLatin1Char('0'))
            ++zeros;
        return digits.mid(zeros);
    };
    a = significant(a);
    b = significant(b);
    // With the leading zeros gone, more digits always means a larger number: "123" beats "99" on
    // length alone. Equal lengths compare digit by digit, which for ASCII digits is numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

QString contentTypeName(int contentType)
{
    if (contentType == ContentType::Engine)
        return QStringLiteral("engine");
    if (contentType == ContentType::Database)
        return QStringLiteral("database");
    return QString::number(contentType);
}

// Once per content type and text for the process: the same versions meet
// at every intake, and one line tells the administrator all there is.
void logTextFallback(int contentType, const QString &version)
{
    static QMutex mutex;
    static QSet<QString> logged;
    // The content type is part of the key, so one text met both as an engine and as a database
    // version is logged once for each.
    const QString key = QString::number(contentType) + QLatin1Char(' ') + version;
    {
        QMutexLocker locker(&mutex);
        if (logged.contains(key))
            return;
        logged.insert(key);
    }
    VRK_LOG(Log::LevelWarning, 7311, kCategory, "Package version is not of its ordered form, compared as text",
            logField("contentType", contentTypeName(contentType)), logField("version", version));
}

} // namespace

bool isOrderedPackageVersion(int contentType, const QString &version)
{
    if (contentType == ContentType::Engine)
        return !engineParts(version).isEmpty();
    if (contentType == ContentType::Database)
        return isDigits(QStringRef(&version));
    return false;
}

int comparePackageVersions(int contentType, const QString &a, const QString &b)
{
    const bool orderedA = isOrderedPackageVersion(contentType, a);
    const bool orderedB = isOrderedPackageVersion(contentType, b);
    if (!orderedA || !orderedB) {
        if (!orderedA)
            logTextFallback(contentType, a);
        if (!orderedB)
            logTextFallback(contentType, b);
        const int order = a.compare(b, Qt::CaseSensitive);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    if (contentType == ContentType::Database) {
        const int order = compareWholeNumbers(QStringRef(&a), QStringRef(&b));
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }

    const QVector<QStringRef> partsA = engineParts(a);
    const QVector<QStringRef> partsB = engineParts(b);
    // A missing part compares as "0": "2" against "2.0.0" runs three rounds, each giving 0.
    static const QString zero = QStringLiteral("0");
    for (int i = 0; i < qMax(partsA.size(), partsB.size()); ++i) {
        const QStringRef left = i < partsA.size() ? partsA.at(i) : QStringRef(&zero);
        const QStringRef right = i < partsB.size() ? partsB.at(i) : QStringRef(&zero);
        const int order = compareWholeNumbers(left, right);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

} // namespace vrk::update

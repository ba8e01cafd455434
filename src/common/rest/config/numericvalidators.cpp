/*
 * Validates settings documents made of numbers, flags and frequencies. Each validator answers the
 * key at fault, a fixed word for a document of the wrong size, or empty when the document is
 * valid. Shared helpers check one key, or the three-key shape that sandbox and cloud share. The
 * webhook check first turns each value into a saturated whole 64-bit number and then tests it
 * against a table of inclusive ranges. Only the sending, webhook and sync-file-scan validators
 * compare the document size, so the others ignore extra keys.
 */
#include "common/rest/config/numericvalidators.h"

#include "common/rest/config/variantchecks.h"

#include <QMap>

#include <cmath>
#include <limits>

namespace vrk::rest {

namespace {

const QString kCleanupRange = QStringLiteral("cleanuprange");

QString checkCleanupRange(const QVariantMap &document)
{
    const auto it = document.constFind(kCleanupRange);
    if (it == document.cend() || !toInt32(*it))
        return kCleanupRange;
    return {};
}

QString checkNumber(const QVariantMap &document, const QString &key)
{
    const auto it = document.constFind(key);
    if (it == document.cend() || !isNumber(*it))
        return key;
    return {};
}

// The sandbox and cloud documents differ only in their keys. An absent key
// gives an invalid variant, which converts to nothing.
QString checkSending(const QVariantMap &document, const QString &files, const QString &sendFrequency,
                     const QString &queryFrequency)
{
    // With exactly three keys but one of them misnamed, the expected key is absent, its check
    // fails, and that key is answered.
    if (document.size() != 3)
        return QStringLiteral("invalid");
    if (!document.value(files).canConvert(QMetaType::Bool))
        return files;
    if (!document.value(sendFrequency).canConvert(QMetaType::UInt))
        return sendFrequency;
    if (!document.value(queryFrequency).canConvert(QMetaType::UInt))
        return queryFrequency;
    return {};
}

struct Range
{
    qint64 min;
    qint64 max;
};

const QMap<QString, Range> &webhookRanges()
{
    // The bounds are inclusive: delayduration 50 passes, while 49 and 60001 fail.
    static const QMap<QString, Range> ranges{
        {QStringLiteral("maxretrytime"), {0, 100}},
        {QStringLiteral("delayduration"), {50, 60000}},
        {QStringLiteral("delayprogression"), {0, 60000}},
    };
    return ranges;
}

// The whole number a value stands for, saturated to 64 bits so that an
// out-of-range double is never cast; false for a fraction, NaN or a
// non-number.
bool wholeNumber(const QVariant &value, qint64 *result)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    switch (value.userType()) {
    // Int, UInt and LongLong values all fit in qint64 exactly.
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        *result = value.toLongLong();
        return true;
    case QMetaType::ULongLong: {
        const qulonglong wide = value.toULongLong();
        *result = wide > qulonglong(kMax) ? kMax : qint64(wide);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        double integral = 0;
        const double fraction = std::modf(value.toDouble(), &integral);
        // Written as a negated equality so that a NaN fraction fails too. Infinity has a zero
        // fraction and is saturated below.
        if (!(fraction == 0))
            return false;
        // 2^63 is exact as a double; everything from it up is beyond qint64.
        if (integral >= 9223372036854775808.0)
            *result = kMax;
        else if (integral < -9223372036854775808.0)
            *result = kMin;
        else
            *result = qint64(integral);
        return true;
    }
    // Strings and bools are not whole numbers here, so a webhook value of "5" as text fails.
    default:
        return false;
    }
}

} // namespace

QString ScanHistoryValidator::validate(const QVariantMap &document) const
{
    return checkCleanupRange(document);
}

QString QuarantineCleanupValidator::validate(const QVariantMap &document) const
{
    return checkCleanupRange(document);
}

QString StatSettingValidator::validate(const QVariantMap &document) const
{
    const auto it = document.constFind(kCleanupRange);
    int range = 0;
    // A negative range fails even when it converts, while 0 passes.
    if (it == document.cend() || !toInt32(*it, &range) || range < 0)
        return kCleanupRange;
    // A bool converts to 1 or 0 and would pass otherwise.
    const QString text = it->toString();
    // The text test runs on any type, so the string "False" is refused just like the bool false.
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return kCleanupRange;
    return {};
}

QString ScanValidator::validate(const QVariantMap &document) const
{
    return checkNumber(document, QStringLiteral("max_queue_per_agent"));
}

QString SanitizeValidator::validate(const QVariantMap &document) const
{
    return checkNumber(document, QStringLiteral("maxage"));
}

QString DLPValidator::validate(const QVariantMap &document) const
{
    return checkNumber(document, QStringLiteral("maxage"));
}

QString EmailServerValidator::validate(const QVariantMap &document) const
{
    return checkNumber(document, QStringLiteral("port"));
}

QString SandboxValidator::validate(const QVariantMap &document) const
{
    return checkSending(document, QStringLiteral("sandbox_quarantine_files"),
                        QStringLiteral("sandbox_quarantine_send_freq"), QStringLiteral("sandbox_query_freq"));
}

QString CloudValidator::validate(const QVariantMap &document) const
{
    return checkSending(document, QStringLiteral("cloud_quarantine_files"),
                        QStringLiteral("cloud_quarantine_send_freq"), QStringLiteral("cloud_query_freq"));
}

QString DiagnosticsDataValidator::validate(const QVariantMap &document) const
{
    // Only the reporting key is read; other keys are ignored.
    if (!document.value(QStringLiteral("reporting")).canConvert(QMetaType::Bool))
        return QStringLiteral("INVALID_PARAMETERS");
    return {};
}

QString PasswordValidator::validate(const QVariantMap &document) const
{
    // Keys other than these three are not checked, and any of the three may be absent.
    for (auto it = document.cbegin(); it != document.cend(); ++it) {
        int type = QMetaType::UnknownType;
        if (it.key() == QLatin1String("password_history_range") || it.key() == QLatin1String("minimum_password_length"))
            type = QMetaType::UInt;
        else if (it.key() == QLatin1String("password_complexity"))
            type = QMetaType::Bool;
        if (type != QMetaType::UnknownType && !it->canConvert(type))
            return it.key();
    }
    return {};
}

QString WebhookValidator::validate(const QVariantMap &document) const
{
    const QMap<QString, Range> &ranges = webhookRanges();
    // Once the count matches, an unknown key fails the lookup and is answered by name. For
    // example, {"delayduration":100,"maxretrytime":5,"x":1} is walked in key order and answers
    // "x".
    if (document.size() != ranges.size())
        return QStringLiteral("error");
    for (auto it = document.cbegin(); it != document.cend(); ++it) {
        const auto range = ranges.constFind(it.key());
        qint64 value = 0;
        // For example, delayduration 50.0 passes as 50, 50.5 fails as a fraction, and 1e30
        // saturates and fails the 60000 bound.
        if (range == ranges.cend() || !wholeNumber(*it, &value) || value < range->min || value > range->max)
            return it.key();
    }
    return {};
}

QString SyncFileScanValidator::validate(const QVariantMap &document) const
{
    // Any second key answers "error", while a lone key of another name answers "timeout".
    if (document.size() != 1)
        return QStringLiteral("error");
    const QString timeout = QStringLiteral("timeout");
    const auto it = document.constFind(timeout);
    int seconds = 0;
    // The range is inclusive, 1 to 30 seconds: 0 and 31 fail.
    if (it == document.cend() || !toInt32(*it, &seconds) || seconds < 1 || seconds > 30)
        return timeout;
    return {};
}

} // namespace vrk::rest

/*
 * Checks the statistics report settings in a fixed order and returns the first key that fails, so
 * a document bad in both "reporting" and "time" answers "reporting".
 */
#include "common/rest/config/statisticdatavalidator.h"

#include <QTime>

namespace vrk::rest {

QString StatisticDataValidator::validate(const QVariantMap &document) const
{
    const QString reporting = QStringLiteral("reporting");
    if (!document.value(reporting).canConvert(QMetaType::Bool))
        return reporting;

    const QString time = QStringLiteral("time");
    const QVariant timeValue = document.value(time);
    if (!timeValue.canConvert(QMetaType::QString)
        || !QTime::fromString(timeValue.toString(), QStringLiteral("H:mm")).isValid())
        return time;

    const QString enable = QStringLiteral("report_info_enable");
    const QVariant enableValue = document.value(enable);
    if (!enableValue.canConvert(QMetaType::QVariantMap))
        return enable;
    const QVariantMap switches = enableValue.toMap();
    // The switches are checked in this list's order, and the first failing one is answered by its
    // own name.
    for (const QString &name : {QStringLiteral("files_scanned_info"), QStringLiteral("cdr_info"),
                                QStringLiteral("dlp_info"), QStringLiteral("vul_info"), QStringLiteral("node_info")}) {
        if (!switches.value(name).canConvert(QMetaType::Bool))
            return name;
    }
    return {};
}

} // namespace vrk::rest

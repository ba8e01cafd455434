#include "core/scancache/scanrequest.h"

#include "common/base/jsonutils.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vrk {
namespace core {

QString ScanRequest::intSetToJson(const QSet<int> &set)
{
    QVariantList list;
    list.reserve(set.size());
    for (int value : set)
        list.append(value);
    return variantListToJson(list);
}

QSet<int> ScanRequest::intSetFromJson(const QString &text)
{
    QSet<int> set;
    if (text.isEmpty())
        return set;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return set;
    // QJsonValue::toInt gives 0 for anything but an integral number, where
    // a variant would convert a numeric string.
    for (const QJsonValue &value : doc.array())
        set.insert(value.toInt());
    return set;
}

QString ScanRequest::valueListToJson(const QVariantList &list)
{
    return variantListToJson(list);
}

void ScanRequest::readValueList(const QString &text, QVariantList &list)
{
    if (text.isEmpty())
        return;
    list = QJsonDocument::fromJson(text.toUtf8()).array().toVariantList();
}

int ScanRequest::registerMetaType()
{
    // Qt remembers the id after the first registration.
    return qRegisterMetaType<ScanRequest>();
}

int ScanResult::registerVectorMetaType()
{
    return qRegisterMetaType<QVector<ScanResult>>();
}

} // namespace core
} // namespace vrk

/*
 * Parses JSON text into Qt variant containers and writes them back as compact UTF-8 JSON. Both
 * readers go through parse(), which turns any syntax error into a null document, so a parse
 * failure and a document of the wrong top-level kind both yield an empty container.
 */
#include "common/base/jsonutils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vrk {

namespace {
QJsonDocument parse(const QString &text)
{
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // A partial document from a failed parse is thrown away here; the null QJsonDocument() fails
    // both isObject and isArray in the callers.
    return error.error == QJsonParseError::NoError ? doc : QJsonDocument();
}
} // namespace

QVariantMap jsonToVariantMap(const QString &text)
{
    const QJsonDocument doc = parse(text);
    return doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
}

QVariantList jsonToVariantList(const QString &text)
{
    const QJsonDocument doc = parse(text);
    return doc.isArray() ? doc.array().toVariantList() : QVariantList();
}

QString variantMapToJson(const QVariantMap &map)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QString variantListToJson(const QVariantList &list)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact));
}

} // namespace vrk

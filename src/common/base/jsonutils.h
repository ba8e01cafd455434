#pragma once
// JSON text to and from Qt variant containers. Output is compact; bad input
// gives an empty container, never an error.
//
//   QVariantMap m = vrk::jsonToVariantMap(R"({"a":1})");
//   QString s = vrk::variantMapToJson(m);   // {"a":1}

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vrk {

QVariantMap jsonToVariantMap(const QString &text);
QVariantList jsonToVariantList(const QString &text);
QString variantMapToJson(const QVariantMap &map);
QString variantListToJson(const QVariantList &list);

} // namespace vrk

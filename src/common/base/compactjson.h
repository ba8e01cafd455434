#pragma once
// A settings document as compact JSON text, written straight from the
// variants: byte for byte what
// QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact)
// gives, at a fraction of its cost. On request also the document as reading
// that text back gives it (QJsonDocument::fromJson(text).object()
// .toVariantMap()), mostly without parsing: 5 reads back as qlonglong 5, an
// invalid variant as nullptr, a QStringList as a QVariantList.
//
//   QVariantMap readBack;
//   const QByteArray text = vrk::compactJson(document, &readBack);
//
// Strings, bools, null, integers of at most 2^53 either way and the four
// container types are written here; any other value (doubles among them)
// by Qt on its own. Qt writes the whole document when a key repeats or
// holds a lone surrogate, or when such a value sits in a QVariantHash,
// whose values Qt converts by rules of their own.
//
// A list is written the same way, as
// QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact)
// writes it.
//
// Free functions without state; safe from any thread.

#include <QByteArray>
#include <QVariantMap>

namespace vrk {

QByteArray compactJson(const QVariantMap &map, QVariantMap *readBack = nullptr);
QByteArray compactJson(const QVariantList &list);

} // namespace vrk

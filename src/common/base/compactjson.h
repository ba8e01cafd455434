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
// Strings, bools, null, integers up to 2^53 and the four container types
// are written here; any other value (doubles among them) through Qt on its
// own, and a document with a repeated key or a key holding a lone surrogate
// through Qt as a whole.
//
// A free function without state; safe from any thread.

#include <QByteArray>
#include <QVariantMap>

namespace vrk {

QByteArray compactJson(const QVariantMap &map, QVariantMap *readBack = nullptr);

} // namespace vrk

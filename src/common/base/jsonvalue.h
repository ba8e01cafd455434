#pragma once
// Variants compared as the JSON values they stand for. QVariant's own ==
// converts, so 1, true and "1" pass for one another there; here they differ.
//
//   vrk::jsonEqual(QVariant(7.0), QVariant(7));       // true
//   vrk::jsonEqual(QVariant(1), QVariant(true));      // false
//   vrk::jsonEqual(QVariantMap{{"a", 1}}, QVariantHash{{"a", 1.0}});   // true
//
// The rules:
//  - numbers by value whatever their C++ type; integers are exact, so two
//    64-bit ids one apart never compare equal, also when one is a double;
//  - a double that is not finite is null, as JSON writes it; an invalid
//    variant and nullptr are null too;
//  - every other kind only with its own kind ("7" is not 7);
//  - lists element by element (QStringList is a list), maps key by key
//    (QVariantHash is a map);
//  - any other type as QJsonValue::fromVariant makes it (a QUrl is its text).
//
// Free functions without state; safe from any thread. Nothing is copied on
// the way through the common types.

#include <QString>
#include <QVariant>

namespace vrk {

enum class JsonKind { Null, Bool, Number, String, List, Map, Other };

JsonKind jsonKind(const QVariant &value);

bool jsonEqual(const QVariant &a, const QVariant &b);
// Values equal under jsonEqual hash alike.
uint jsonHash(const QVariant &value);

// True when a text in value (a value or a map key, at any depth) holds
// U+0000; key, when given, receives the top-level map key under which the
// first one sits (in key order; empty when value is not a map). Such a text
// cannot be kept in a jsonb column, and no reader of a stored document
// expects it.
//   QString key;
//   vrk::holdsNulText(QVariantMap{{"name", QString(QChar(0))}}, &key);   // true, "name"
bool holdsNulText(const QVariant &value, QString *key = nullptr);

} // namespace vrk

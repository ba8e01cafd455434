#pragma once
// The value tests behind the schema's field checks: JSON kinds and equality
// of variants, and the text forms of addresses, host names, URLs, e-mail
// addresses and ports.
//
//   if (valuecheck::kindOf(value) == valuecheck::JsonKind::Number && valuecheck::isPort(value)) ...
//   valuecheck::jsonEqual(QVariant(7.0), QVariant(7));      // true
//   valuecheck::isAddress(QStringLiteral("10.0.0.0/8"));    // true
//
// Free functions without state; safe from any thread. None of them
// allocates on the way to a true answer except isUrl, which parses with
// QUrl.

#include <QString>
#include <QStringView>
#include <QVariant>

namespace vrk::schemaconfig::valuecheck {

// The JSON kind a variant stands for. A bool is never a number; an invalid
// variant and a JSON null are Null; QStringList counts as a list and
// QVariantHash as a map.
enum class JsonKind { Null, Bool, Number, String, List, Map, Other };

JsonKind kindOf(const QVariant &value);

// Missing from its map, invalid, or a JSON null: the value counts as unset.
inline bool isUnset(const QVariant &value)
{
    return !value.isValid() || value.userType() == QMetaType::Nullptr;
}

// Equality of JSON values: numbers by value whatever their C++ type (7.0
// equals 7), every other kind only with its own kind (1 is not true, "7" is
// not 7), lists element by element, maps key by key.
bool jsonEqual(const QVariant &a, const QVariant &b);
// Equal values hash alike under jsonEqual.
uint jsonHash(const QVariant &value);

// Characters as a reader counts them: a surrogate pair is one.
int codePointCount(const QString &text);

// A finite number (not a bool).
bool isFiniteNumber(const QVariant &value);
// An integral number, or a text of decimal digits, from 1 to 65535.
bool isPort(const QVariant &value);

bool isIpv4(QStringView text);
// The text forms of RFC 4291 (compressed "::", a dotted IPv4 tail); no zone.
bool isIpv6(QStringView text);
// "*", an IPv4 or IPv6 address, or either with a "/prefix" length in range.
bool isAddress(QStringView text);
// Dot-separated labels of letters, digits and inner hyphens, each 1 to 63
// characters, at most 253 in all.
bool isHostname(QStringView text);
// An absolute http or https URL with a host.
bool isUrl(const QString &text);
// local@domain: a dot-atom local part of at most 64 characters and a host
// name as domain.
bool isEmail(QStringView text);

} // namespace vrk::schemaconfig::valuecheck

#pragma once
// The value tests behind the schema's field checks: the text forms of
// addresses, host names, URLs, e-mail addresses and ports. Equality of
// values is vrk::jsonEqual.
//
//   if (valuecheck::isFiniteNumber(value) && valuecheck::isPort(value)) ...
//   valuecheck::isAddress(QStringLiteral("10.0.0.0/8"));    // true
//
// Free functions without state; safe from any thread. None of them
// allocates on the way to a true answer except isUrl, which parses with
// QUrl.

#include <QString>
#include <QStringView>
#include <QVariant>

namespace vrk::schemaconfig::valuecheck {

// Missing from its map, invalid, or a JSON null: the value counts as unset.
inline bool isUnset(const QVariant &value)
{
    return !value.isValid() || value.userType() == QMetaType::Nullptr;
}

// Characters as a reader counts them: a surrogate pair is one.
int codePointCount(const QString &text);

// A number of JSON's kind: finite, not a bool.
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

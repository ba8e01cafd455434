#pragma once
// Checks a deciphered connection-information object before it is read:
// required keys must be non-empty, "type" must be one of the accepted texts
// and "port" a port number (1 to 65535, as a JSON number or decimal text).
// Stops at the first bad key, in the order of the keys given.
//
//   vrk::core::PostgresInfoValidator validator(reader.keyMap().keys(), source);
//   validator.validate();   // throws vrk::Exception "host is empty"
//
// Thread safety: none of its own.

#include <QStringList>
#include <QVariantMap>

namespace vrk {
namespace core {

class PostgresInfoValidator
{
public:
    PostgresInfoValidator(const QStringList &keysToCheck, const QVariantMap &source);

    // Throws vrk::Exception "<key> is empty", "type is invalid" or "port is
    // invalid".
    void validate() const;

    static const QStringList &optionalKeys();
    static const QStringList &acceptedTypes();
    static bool isPort(const QString &text);

private:
    QStringList m_keys;
    QVariantMap m_source;
};

} // namespace core
} // namespace vrk

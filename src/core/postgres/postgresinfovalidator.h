#pragma once
// Checks a deciphered connection-information object before it is read:
// required keys must be non-empty and "type" must be one of the accepted
// texts. Stops at the first bad key, in the order of the keys given.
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

    // Throws vrk::Exception "<key> is empty" or "type is invalid".
    void validate() const;

    static const QStringList &optionalKeys();
    static const QStringList &acceptedTypes();

private:
    QStringList m_keys;
    QVariantMap m_source;
};

} // namespace core
} // namespace vrk

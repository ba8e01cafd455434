#pragma once
// Checks a settings source as a whole before any settings object is built:
// every key must be known, required keys present, some groups set together
// or not at all. Subclasses fill the three lists in their constructors and
// add their own checks in validate().
//
//   vrk::config::CommonConfigValidator validator(&settings);
//   validator.validate();   // throws a vrk::ConfigException on the first failure
//
// All key comparisons are exact and case-sensitive. The validator changes
// nothing in the source and keeps no state between runs; the source must
// outlive it. Used by value, never deleted through a base pointer.

#include <QSettings>
#include <QStringList>

namespace vrk::config {

class ConfigValidator
{
public:
    explicit ConfigValidator(QSettings *source);

    // Required keys, then unknown keys. Throws vrk::MissingKeyException or
    // vrk::UnknownKeyException.
    virtual void validate();

    // Throws for the first required key (in list order) missing from keys;
    // removes every occurrence of the others.
    void checkRequiredKeys(QStringList &keys) const;
    static void removeKnownKeys(QStringList &keys, const QStringList &known);
    // Throws vrk::UnknownKeyException naming the keys when there are any.
    static void checkUnknownKeys(const QStringList &keys);
    // Throws vrk::MissingKeyException when some but not all of group are in keys.
    static void checkAllOrNone(const QStringList &keys, const QStringList &group);

    // Whether name is a key of this vocabulary, required or not.
    bool isKnownKey(const QString &name) const;

protected:
    QSettings *m_source;
    QStringList m_requiredKeys;
    QStringList m_knownKeys;
    QStringList m_furtherKnownKeys;
};

} // namespace vrk::config

#pragma once
// The base of every program's settings object: owns one QSettings opened on
// the program's settings source and reads required values, host addresses
// and ports from it.
//
//   QSettings &source = ...;              // already opened and validated
//   MyLoader loader(source);              // takes its own QSettings on the same storage
//   quint16 port = loader.portValue("global/restport");
//
// Nothing is cached: every getter reads its key at each call, so a value
// changed in the storage is seen at the latest after reload().
//
// Thread safety: one loader is shared by the whole process. Every use of the
// QSettings (reads, reload's sync and writes) is serialised by the loader's
// lock, including the delayed sync QSettings schedules for itself after a
// write. Subclasses reach the settings only through the protected helpers.

#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace vrk::config {

class ConfigLoader : public QObject
{
    Q_OBJECT

public:
    // Opens a new QSettings on source's file name and format; source itself
    // is not kept.
    explicit ConfigLoader(QSettings &source);
    ~ConfigLoader() override;

    // Synchronises the settings with their storage.
    virtual void reload();

    // A key that must be present and carry a value. Throws
    // vrk::MissingKeyException or vrk::InvalidValueException; these and the
    // refusals below carry the key as their hint, so that whoever reports
    // them can add the file it was read from.
    QVariant requiredValue(const QString &key) const;
    // A required numeric IPv4/IPv6 address; "*" is the any-address.
    QHostAddress addressValue(const QString &key) const;
    // A required port from 1 to 65535.
    quint16 portValue(const QString &key) const;

protected:
    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    bool contains(const QString &key) const;
    // Stores the value and writes it to the storage at once.
    void storeValue(const QString &key, const QVariant &value);
    void syncSettings();

private:
    class LockedSettings;

    mutable QMutex m_mutex;
    std::unique_ptr<LockedSettings> m_settings;
};

} // namespace vrk::config

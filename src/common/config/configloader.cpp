/*
 * Wraps a QSettings for use by the whole process: each read, write and sync takes one mutex. The
 * inner LockedSettings subclass makes the sync that QSettings starts from its own update event
 * take the same mutex. requiredValue() underlies the typed getters: addressValue() and portValue()
 * read through it and add their own parsing, so all three report a missing key the same way.
 */
#include "common/config/configloader.h"

#include "common/base/exception.h"

#include <QEvent>
#include <QMutexLocker>

namespace vrk::config {

// QSettings posts itself an update request after a write and syncs when it
// arrives, on whatever thread owns it; that sync must wait for the lock like
// every other use.
class ConfigLoader::LockedSettings : public QSettings
{
public:
    LockedSettings(const QString &fileName, Format format, QMutex *mutex)
        : QSettings(fileName, format)
        , m_mutex(mutex)
    {
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest) {
            QMutexLocker lock(m_mutex);
            return QSettings::event(event);
        }
        return QSettings::event(event);
    }

private:
    QMutex *m_mutex;
};

// m_mutex is declared before m_settings, so it is already built when its address is passed in.
ConfigLoader::ConfigLoader(QSettings &source)
    : QObject(nullptr)
    , m_settings(std::make_unique<LockedSettings>(source.fileName(), source.format(), &m_mutex))
{
}

ConfigLoader::~ConfigLoader()
{
    // Deletes the settings, whose event handler points at m_mutex, explicitly and first.
    m_settings.reset();
}

void ConfigLoader::reload()
{
    syncSettings();
}

QVariant ConfigLoader::requiredValue(const QString &key) const
{
    QVariant result;
    {
        QMutexLocker lock(&m_mutex);
        // Tells an absent key (MissingKeyException) apart from a present key whose value is null.
        // The null check runs after the lock is released.
        if (!m_settings->contains(key))
            throw MissingKeyException(
                QStringLiteral("Trying to access the following key '%1', but it does not exist").arg(key), key);
        result = m_settings->value(key, QVariant());
    }
    if (result.isNull())
        throw InvalidValueException(QStringLiteral("The following key '%1' exists, but has no value").arg(key), key);
    return result;
}

QHostAddress ConfigLoader::addressValue(const QString &key) const
{
    const QString text = requiredValue(key).toString();
    if (text == QLatin1String("*"))
        return QHostAddress(QHostAddress::Any);
    QHostAddress address;
    // setAddress accepts only numeric addresses, so a host name reaches the throw below.
    if (address.setAddress(text))
        return address;
    throw InvalidValueException(QStringLiteral("Invalid address: %1").arg(text), key);
}

quint16 ConfigLoader::portValue(const QString &key) const
{
    const QVariant raw = requiredValue(key);
    bool ok = false;
    // Non-numeric text fails through ok. A value of 0 or 65536 fails through the range, before the
    // cast to quint16 could wrap it.
    const int port = raw.toInt(&ok);
    if (ok && port >= 1 && port <= 65535)
        return static_cast<quint16>(port);
    throw InvalidValueException(QStringLiteral("Invalid port value: %1").arg(raw.toString()), key);
}

QVariant ConfigLoader::value(const QString &key, const QVariant &defaultValue) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->value(key, defaultValue);
}

bool ConfigLoader::contains(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_settings->contains(key);
}

void ConfigLoader::storeValue(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&m_mutex);
    m_settings->setValue(key, value);
    // Writes to the storage at once, under the lock, rather than waiting for the delayed update.
    m_settings->sync();
}

void ConfigLoader::syncSettings()
{
    QMutexLocker lock(&m_mutex);
    m_settings->sync();
}

} // namespace vrk::config

/*
 * Holds the id-to-name key map behind a read-write lock. setKeys swaps a whole new map in under
 * the write lock. selectorValues builds its two parallel lists under the read lock and returns
 * them after releasing it.
 */
#include "common/rest/config/asymmetrickeymanager.h"

#include <QReadLocker>
#include <QVariantList>
#include <QWriteLocker>

namespace vrk::rest {

AsymmetricKeyManager::AsymmetricKeyManager(QObject *parent) : QObject(parent) {}

AsymmetricKeyManager::~AsymmetricKeyManager() = default;

void AsymmetricKeyManager::setKeys(QMap<quint64, QString> keys)
{
    QWriteLocker lock(&m_lock);
    // The argument is taken by value, so the swap leaves the caller's map untouched.
    m_keys.swap(keys);
}

QVariantMap AsymmetricKeyManager::selectorValues() const
{
    // Values and labels line up by index, and QMap iterates ids in ascending order, so the map {7:
    // "signing", 3: "backup"} gives values [0, 3, 7].
    QVariantList values{0};
    QVariantList labels{QStringLiteral("None")};
    {
        QReadLocker lock(&m_lock);
        for (auto key = m_keys.constBegin(); key != m_keys.constEnd(); ++key) {
            values.append(QVariant::fromValue(key.key()));
            labels.append(key.value());
        }
    }
    return {{QStringLiteral("values"), values}, {QStringLiteral("labels"), labels}};
}

} // namespace vrk::rest

#pragma once
// The stored asymmetric keys, id to name, offered as a choice list whose
// first choice is "None" (value 0).
//
//   vrk::rest::AsymmetricKeyManager keys;
//   keys.setKeys({{7, "signing"}, {3, "backup"}});
//   keys.selectorValues();   // {"values": [0, 3, 7], "labels": ["None", "backup", "signing"]}
//
// Thread safety: any thread may call either member; readers see either the
// old map or the new one whole, under a read-write lock.

#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantMap>

namespace vrk::rest {

class AsymmetricKeyManager : public QObject
{
    Q_OBJECT

public:
    explicit AsymmetricKeyManager(QObject *parent = nullptr);
    ~AsymmetricKeyManager() override;

    // Replaces every stored key.
    void setKeys(QMap<quint64, QString> keys);
    // {"values": [0, ids ascending...], "labels": ["None", their names...]}.
    QVariantMap selectorValues() const;

private:
    mutable QReadWriteLock m_lock;
    QMap<quint64, QString> m_keys;
};

} // namespace vrk::rest

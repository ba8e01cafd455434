#pragma once
// The stored certificates: name to the certificate and private-key paths of
// each entry of "/admin/config/certs". As a settings listener it rebuilds the
// whole map from every document the settings store hands it, so the map
// always mirrors the last accepted list.
//
//   vrk::rest::CertManager certificates;
//   certificates.init(&parameters);              // kept, not used yet
//   configDb.addListener(&certificates);         // fills the map at once
//   QStringList names = certificates.certificateNames();   // ascending
//   if (auto entry = certificates.findCertificate("web"))  // chain and key, read now
//       serve(entry->chain, entry->key);
//
// Thread safety: documents arrive on the settings writer's thread; readers
// on any thread see either the old map or the new one whole, under a
// read-write lock.

#include "common/rest/config/configdb.h"

#include <QMap>
#include <QObject>
#include <QByteArray>
#include <QList>
#include <QReadWriteLock>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace vrk::rest {

class BaseConfig;

class CertManager : public QObject, public ConfigDb::Listener
{
    Q_OBJECT

public:
    struct Files
    {
        QString cert;
        QString key;
    };

    // What HTTPS is served with: the chain in file order and the key as PEM.
    struct Certificate
    {
        QList<QSslCertificate> chain;
        QByteArray key;
    };

    explicit CertManager(QObject *parent = nullptr);
    ~CertManager() override;

    // The parameter store, handed over by the settings store's set-up; not
    // owned.
    void init(BaseConfig *parameters);
    BaseConfig *parameters() const { return m_parameters; }

    void configurationChanged(const QString &path, const QVariantMap &document) override;
    QStringList watchedPaths() override;

    // Names of the stored certificates, ascending.
    QStringList certificateNames() const;
    // The paths stored under name; both empty when there is no such entry.
    Files files(const QString &name) const;
    // Reads the entry's files with the checks the certificate list passed
    // (regular files, bounded size, a certificate and a PEM private key).
    // Nothing for an unknown name or a file that fails them now.
    virtual std::optional<Certificate> findCertificate(const QString &name) const;

private:
    BaseConfig *m_parameters = nullptr;
    mutable QReadWriteLock m_lock;
    QMap<QString, Files> m_certificates;
};

} // namespace vrk::rest

#pragma once
// What the "auth" module needs of each sign-in protocol (OpenID Connect,
// SAML). The module keeps the configurations and the pending sign-ins; a
// protocol judges a configuration, starts a sign-in and completes it.
//
// Thread safety: every member may run on many threads at once. complete()
// may go to the network; nothing the module locks is held meanwhile.

#include <QString>
#include <QVariantMap>

#include <memory>

namespace auth {

// A checked configuration, prepared for use (keys parsed, URLs read).
struct Configuration
{
    virtual ~Configuration() = default;
};

// What a started sign-in must remember until it completes.
struct PendingSignIn
{
    QString configurationId;
    QString nonce;       // OpenID Connect: the ID token's "nonce"
    QString requestId;   // SAML: the AuthnRequest's ID, the answer's InResponseTo
    qint64 expiresAtMs = 0;
};

class Protocol
{
public:
    virtual ~Protocol() = default;

    // The check of an identity- and service-provider pair; null with a
    // short fixed error when refused.
    virtual std::shared_ptr<const Configuration> prepare(const QVariantMap &idp, const QVariantMap &sp,
                                                         QString &error) const = 0;
    // The address the browser goes to; fills what the pending sign-in must
    // keep. state is the module's fresh random state. Empty with error when
    // it cannot be built.
    virtual QString begin(const Configuration &configuration, const QString &state, PendingSignIn &pending,
                          QString &error) const = 0;
    // The claims of a completed sign-in; false with a short fixed error.
    // input is the caller's whole input (its state was already matched).
    virtual bool complete(const Configuration &configuration, const PendingSignIn &pending,
                          const QVariantMap &input, QVariantMap &claims, QString &error) const = 0;
};

} // namespace auth

namespace auth {

// The two protocols, one object each for the life of the module.
const Protocol &oidcProtocol();
const Protocol &samlProtocol();

} // namespace auth

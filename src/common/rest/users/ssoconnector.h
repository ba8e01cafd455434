#pragma once
// Binds one single sign-on directory (OpenID Connect or SAML) to the "auth"
// extension module: registers the directory's identity- and service-provider
// settings with it, forwards the sign-in requests, makes it forget the
// configuration when released, and turns claims into the fields of a user.
//
//   std::shared_ptr<vrk::rest::SsoConnector> c = vrk::rest::SsoConnector::create(directory, &assets);
//   if (!c) return;                       // unknown type or refused set-up
//   QVariantMap begin;
//   c->invokeWithId(begin);               // {"url", "state"}
//   QVariantMap done;
//   c->invokeWithInput({{"state", s}, {"code", code}}, done);
//   QVariantMap claims = done.value("claims").toMap();
//   if (c->createUser(claims)) use(claims["roles"]);
//   c->release();
//
// Thread safety: no locks; a connector is used from its caller's thread, and
// a shared copy keeps it alive while its manager moves on to another one.

#include "common/base/assetregistry.h"
#include "common/rest/users/userdirectory.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

namespace vrk {
namespace Extension {
class ExtensionManager;
}
} // namespace vrk

namespace vrk::rest {

class SsoRole;

class SsoConnector
{
public:
    // The module's message ids of one protocol.
    struct MessageIds
    {
        int withId;      // begin a sign-in, input {"id"}
        int withInput;   // complete a sign-in, the caller's input
        int release;     // input {"id"}
        int setup;       // input {"idp", "sp"}
        int check;       // the directory validators' check, input {"idp", "sp"}
    };
    static const MessageIds kOidcIds;   // 2020, 2021, 2013, 2012, 2014
    static const MessageIds kSamlIds;   // 1020, 1021, 1014, 1013, 1015

    virtual ~SsoConnector();

    // Type 4 gives an OidcConnector, 5 a SamlConnector, already set up;
    // empty for any other type or a failed set-up.
    static std::shared_ptr<SsoConnector> create(const UserDirectory &directory, AssetMap *registry);
    // Empty for an empty option, an SsoDefaultRole for "default role", an
    // SsoRoleMatcher for any other text.
    static std::shared_ptr<SsoRole> createRoleMatcher(const QString &option);
    // Every "${name}" of the template becomes that claim's text, in one pass.
    static QString expandClaims(const QString &templateText, const QVariantMap &claims);
    // The one place that calls the module: the reply's "rc" (0 when absent);
    // output takes the reply's "output" when rc >= 0. An exception is -1.
    static int invokeExtension(Extension::ExtensionManager *manager, const QVariantMap &request,
                               QVariantMap &output);

    virtual bool setup(const UserDirectory &directory);
    virtual void release();
    virtual int invokeWithId(QVariantMap &output);
    virtual int invokeWithInput(const QVariantMap &input, QVariantMap &output);
    // Adds "sso_display_name", "roles" and "role_modifiable" to the claims;
    // false (claims untouched) when the role assignment finds no role.
    virtual bool createUser(QVariantMap &claims);

    quint64 directoryId() const { return m_directoryId; }
    QString configurationId() const { return m_configurationId; }
    QString displayNameTemplate() const { return m_displayNameTemplate; }
    const MessageIds &messageIds() const { return m_ids; }

protected:
    SsoConnector(const MessageIds &ids, AssetMap *registry);

private:
    // Sends {"module": "auth", "mid": mid, "input": input} to the registered
    // extension manager; -1 (logged) when there is none.
    int invoke(int mid, const QVariantMap &input, QVariantMap &output);

    quint64 m_directoryId = 0;
    QString m_configurationId;
    QString m_displayNameTemplate;
    MessageIds m_ids;
    AssetMap *m_registry;
    std::shared_ptr<SsoRole> m_role;
};

class OidcConnector : public SsoConnector
{
public:
    explicit OidcConnector(AssetMap *registry);
    // Adds the scopes the role mapping needs to "sp" before the set-up.
    bool setup(const UserDirectory &directory) override;
    // Each non-empty "scope" of the mapping entries once.
    static QStringList collectScopes(const QVariantList &mapping);
};

class SamlConnector : public SsoConnector
{
public:
    explicit SamlConnector(AssetMap *registry);
};

} // namespace vrk::rest

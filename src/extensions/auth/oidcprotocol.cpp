// OpenID Connect sign-ins by the authorization code flow: the browser goes
// to the provider, the code comes back through the caller, and the module
// redeems it at the token endpoint and checks the ID token itself.

#include "protocol.h"

#include "httpfetch.h"
#include "idtoken.h"
#include "oidcprovidercache.h"
#include "providerjson.h"
#include "signinstore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

namespace auth {
namespace {

// Random bytes of a sign-in's nonce.
constexpr int kNonceBytes = 32;

// Holds everything prepare() reads for one directory. The module shares it between its sign-ins
// and never changes it after prepare() returns.
struct OidcConfiguration : Configuration
{
    QString issuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl userinfoEndpoint;   // empty when the provider has none configured
    QUrl redirectUri;
    QString clientId;
    QString clientSecret;
    QString scope;           // "openid" and the service provider's scopes, space-separated
};

// Only a non-empty QString counts. The text may already have been assigned by the time false is
// returned for an empty value.
bool readText(const QVariantMap &map, const char *key, QString &text)
{
    const QVariant value = map.value(QLatin1String(key));
    if (value.userType() != QMetaType::QString)
        return false;
    text = value.toString();
    return !text.isEmpty();
}

// Parsed in strict mode and then held to the same https-or-loopback rule that HttpFetch applies
// when the request is actually made.
bool readUrl(const QVariantMap &map, const char *key, QUrl &url)
{
    QString text;
    if (!readText(map, key, text))
        return false;
    url = QUrl(text, QUrl::StrictMode);
    return HttpFetch::isPermittedUrl(url);
}

// "openid" first, then each listed scope once; false when the list holds
// anything but non-empty texts.
bool readScopes(const QVariant &value, QString &scope)
{
    // For example, ["profile email", "openid profile"] gives "openid profile email". A missing
    // value gives just "openid".
    QStringList scopes{QStringLiteral("openid")};
    if (value.isValid()) {
        if (!value.canConvert<QVariantList>())
            return false;
        const QVariantList list = value.toList();
        for (const QVariant &one : list) {
            if (one.userType() != QMetaType::QString || one.toString().trimmed().isEmpty())
                return false;
            for (const QString &part : one.toString().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (!scopes.contains(part))
                    scopes.append(part);
            }
        }
    }
    scope = scopes.join(QLatin1Char(' '));
    return true;
}

// client_secret_basic: both halves form-encoded before joining them.
QByteArray basicCredentials(const QString &clientId, const QString &clientSecret)
{
    const auto encode = [](const QString &text) {
        // Spaces end up as '+' rather than "%20". For example, a client id "a b" is sent as "a+b"
        // before Base64.
        return QUrl::toPercentEncoding(text).replace("%20", "+");
    };
    return "Basic " + (encode(clientId) + ':' + encode(clientSecret)).toBase64();
}

QByteArray formValue(const QString &text)
{
    return QUrl::toPercentEncoding(text);
}

// Carries no state of its own apart from the provider cache, so a single shared instance serves
// every OIDC directory and every thread.
class OidcProtocol : public Protocol
{
public:
    std::shared_ptr<const Configuration> prepare(const QVariantMap &idp, const QVariantMap &sp,
                                                 QString &error) const override
    {
        auto configuration = std::make_shared<OidcConfiguration>();
        // The checks run in a fixed order and the first one that fails sets the error. A userinfo
        // endpoint is optional, but if the key is present it must be a permitted URL.
        if (!readText(idp, "issuer", configuration->issuer)) {
            error = QStringLiteral("Missing issuer");
            return {};
        }
        const QUrl issuerUrl(configuration->issuer, QUrl::StrictMode);
        // The issuer is later compared against the token's "iss" and used to find the provider's
        // keys. An issuer carrying a query or fragment is rejected here.
        if (!HttpFetch::isPermittedUrl(issuerUrl) || issuerUrl.hasQuery() || issuerUrl.hasFragment()) {
            error = QStringLiteral("Invalid issuer");
            return {};
        }
        if (!readUrl(idp, "authorization_endpoint", configuration->authorizationEndpoint)) {
            error = QStringLiteral("Invalid authorization endpoint");
            return {};
        }
        if (!readUrl(idp, "token_endpoint", configuration->tokenEndpoint)) {
            error = QStringLiteral("Invalid token endpoint");
            return {};
        }
        if (idp.contains(QStringLiteral("userinfo_endpoint"))
            && !readUrl(idp, "userinfo_endpoint", configuration->userinfoEndpoint)) {
            error = QStringLiteral("Invalid userinfo endpoint");
            return {};
        }
        if (!readUrl(sp, "login_url", configuration->redirectUri)) {
            error = QStringLiteral("Invalid login URL");
            return {};
        }
        if (!readText(sp, "client_id", configuration->clientId)) {
            error = QStringLiteral("Missing client id");
            return {};
        }
        if (!readText(sp, "client_secret", configuration->clientSecret)) {
            error = QStringLiteral("Missing client secret");
            return {};
        }
        if (!readScopes(sp.value(QStringLiteral("scopes")), configuration->scope)) {
            error = QStringLiteral("Invalid scopes");
            return {};
        }
        return configuration;
    }

    QString begin(const Configuration &base, const QString &state, PendingSignIn &pending,
                  QString &error) const override
    {
        const auto &configuration = static_cast<const OidcConfiguration &>(base);
        // The nonce goes into the URL now, and complete() later finds it again in pending.nonce.
        // It must match the ID token's "nonce" claim.
        pending.nonce = SignInStore::randomText(kNonceBytes);
        if (pending.nonce.isEmpty()) {
            error = QStringLiteral("No random source");
            return {};
        }
        // Built from encoded parts so that no value can add or split a parameter.
        QUrl url = configuration.authorizationEndpoint;
        QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
        const auto add = [&query](const char *key, const QString &value) {
            if (!query.isEmpty())
                query += '&';
            query += key;
            query += '=';
            query += QUrl::toPercentEncoding(value);
        };
        add("response_type", QStringLiteral("code"));
        add("client_id", configuration.clientId);
        // The encoded redirect URI goes in as a parameter value and is percent-encoded once more.
        // redeem() sends the same string, which the token endpoint compares.
        add("redirect_uri", configuration.redirectUri.toString(QUrl::FullyEncoded));
        add("scope", configuration.scope);
        add("state", state);
        add("nonce", pending.nonce);
        url.setQuery(QString::fromLatin1(query));
        return url.toString(QUrl::FullyEncoded);
    }

    bool complete(const Configuration &base, const PendingSignIn &pending, const QVariantMap &input,
                  QVariantMap &claims, QString &error) const override
    {
        const auto &configuration = static_cast<const OidcConfiguration &>(base);
        QByteArray idToken, accessToken;
        // A code missing from the input would read as ""; authmodule's run refuses that before
        // calling here.
        if (!redeem(configuration, input.value(QStringLiteral("code")).toString(), idToken, accessToken, error))
            return false;

        auto keys = m_providers.keys(configuration.issuer, error);
        if (!keys)
            return false;
        const IdTokenVerifier::Expected expected{configuration.issuer, configuration.clientId, pending.nonce,
                                                 QDateTime::currentSecsSinceEpoch()};
        QVariantMap tokenClaims;
        // Verified against the keys cached for the issuer. Only an UnknownKey outcome earns one
        // refetch of the keys and a single second attempt.
        auto outcome = IdTokenVerifier::verify(idToken, *keys, expected, tokenClaims, error);
        if (outcome == IdTokenVerifier::Outcome::UnknownKey) {
            // The provider may have rolled its keys since they were fetched.
            QString fetchError;
            // If the refetch fails, its error is dropped and the outcome stays UnknownKey. The
            // caller then sees verify's "Unknown ID token key".
            keys = m_providers.refreshKeys(configuration.issuer, fetchError);
            if (keys)
                outcome = IdTokenVerifier::verify(idToken, *keys, expected, tokenClaims, error);
        }
        if (outcome != IdTokenVerifier::Outcome::Valid)
            return false;

        if (!configuration.userinfoEndpoint.isEmpty()
            && !addUserinfo(configuration, accessToken, tokenClaims, error))
            return false;
        // Claims are written only when every step has succeeded, so a failure leaves the caller's
        // map as it was.
        claims = std::move(tokenClaims);
        return true;
    }

private:
    bool redeem(const OidcConfiguration &configuration, const QString &code, QByteArray &idToken,
                QByteArray &accessToken, QString &error) const
    {
        const QByteArray body = "grant_type=authorization_code&code=" + formValue(code) + "&redirect_uri="
                                + formValue(configuration.redirectUri.toString(QUrl::FullyEncoded));
        // The client authenticates with client_secret_basic, and only grant_type, code and
        // redirect_uri go in the body.
        const HttpFetch::Result answer = HttpFetch::post(
            configuration.tokenEndpoint, body,
            {{QByteArrayLiteral("Authorization"), basicCredentials(configuration.clientId, configuration.clientSecret)},
             {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded")},
             {QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}});
        if (!answer.ok()) {
            error = answer.failure(QStringLiteral("Token request failed"));
            return false;
        }
        QJsonObject tokens;
        // The parse result is not checked here. A body that is not JSON leaves tokens empty and is
        // refused just below as having no ID token.
        readJsonObject(answer.body, tokens);
        const QJsonValue id = tokens.value(QLatin1String("id_token"));
        if (!id.isString() || id.toString().isEmpty()) {
            error = QStringLiteral("Token answer without ID token");
            return false;
        }
        idToken = id.toString().toLatin1();
        // An access token may be absent here. Only addUserinfo requires one, and only when a
        // userinfo endpoint is configured.
        accessToken = tokens.value(QLatin1String("access_token")).toString().toLatin1();
        return true;
    }

    // The ID token's claims win where both name one: they are the signed ones.
    bool addUserinfo(const OidcConfiguration &configuration, const QByteArray &accessToken, QVariantMap &claims,
                     QString &error) const
    {
        if (accessToken.isEmpty()) {
            error = QStringLiteral("Token answer without access token");
            return false;
        }
        const HttpFetch::Result answer = HttpFetch::get(
            configuration.userinfoEndpoint, {{QByteArrayLiteral("Authorization"), "Bearer " + accessToken},
                                             {QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}});
        if (!answer.ok()) {
            error = answer.failure(QStringLiteral("Userinfo request failed"));
            return false;
        }
        QJsonObject document;
        if (!readJsonObject(answer.body, document)) {
            error = QStringLiteral("Malformed userinfo answer");
            return false;
        }
        const QVariantMap userinfo = document.toVariantMap();
        const QVariant sub = userinfo.value(QStringLiteral("sub"));
        // The userinfo "sub" must be a string equal to the subject of the verified ID token.
        // Otherwise the claims could merge data about a different user.
        if (sub.userType() != QMetaType::QString || sub.toString() != claims.value(QStringLiteral("sub")).toString()) {
            error = QStringLiteral("Userinfo names another subject");
            return false;
        }
        for (auto it = userinfo.constBegin(); it != userinfo.constEnd(); ++it) {
            if (!claims.contains(it.key()))
                claims.insert(it.key(), it.value());
        }
        return true;
    }

    // Mutable because prepare, begin and complete are const, while fetching and refreshing
    // provider keys changes the cache.
    mutable OidcProviderCache m_providers;
};

} // namespace

// A function-local static: built once on first use, with C++ guaranteeing a single construction
// even across threads.
const Protocol &oidcProtocol()
{
    static const OidcProtocol protocol;
    return protocol;
}

} // namespace auth

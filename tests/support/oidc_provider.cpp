/*
 * Implements the loopback OpenID Connect provider around one Shared object: every route handler
 * captures it by shared_ptr, and its mutex guards it, so handlers on the server's thread and
 * setters on the test's thread see the same keys, script, grants and tokens. start() must come
 * first. It makes both RSA keys, starts the server to learn its port, fixes the issuer from that
 * port and then registers the routes. A sign-in goes through /authorize, which records a grant
 * under a random code, then /token, which consumes the grant and returns an ID token from
 * Shared::idToken plus an access token, then /userinfo, which looks that access token up.
 */
#include "support/oidc_provider.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace test {

const QString OidcProvider::kClientId = QStringLiteral("velmora-console");
const QString OidcProvider::kClientSecret = QStringLiteral("s3cr:et+value&more");
const QString OidcProvider::kSubject = QStringLiteral("user-2041");

namespace {

using Key = std::shared_ptr<EVP_PKEY>;

// Reads an RSA parameter as big-endian bytes of minimal length, with no leading zero bytes, as a
// JWK's "n" and "e" take them; empty when the key has no such parameter.
QByteArray bigNumber(EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    QByteArray bytes(BN_num_bytes(number), Qt::Uninitialized);
    BN_bn2bin(number, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(number);
    return bytes;
}

// The public half as PEM text; the Hs256WithPublicKey signer uses these bytes as its HMAC secret.
QByteArray publicPem(EVP_PKEY *key)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    // The pointer refers to the BIO's own memory, so it is copied into the QByteArray before
    // BIO_free releases it.
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    return pem;
}

QByteArray hs256(const QByteArray &secret, const QByteArray &input)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.constData(), secret.size(), reinterpret_cast<const unsigned char *>(input.constData()),
         size_t(input.size()), mac, &size);
    return QByteArray(reinterpret_cast<const char *>(mac), int(size));
}

QByteArray json(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// A valid value adds or replaces its key and an invalid QVariant removes it: over the default
// claims, {"aud": "someone-else"} replaces the audience and {"nonce": QVariant()} drops the nonce.
void overlay(QVariantMap &map, const QVariantMap &changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            map.insert(it.key(), it.value());
        else
            map.remove(it.key());
    }
}

// 18 random bytes encode to exactly 24 base64url characters with no padding, since 18 is a
// multiple of 3; used for codes and access tokens.
QByteArray randomText()
{
    QByteArray bytes(18, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), bytes.size());
    return base64Url(bytes);
}

// '+' becomes a space before percent-decoding, so an encoded plus survives: "a+b%2Bc" decodes to
// "a b+c".
QString formDecode(QByteArray text)
{
    return QUrl::fromPercentEncoding(text.replace('+', ' '));
}

// A pair with no '=' or with an empty name (equals at 0) is dropped; a repeated name keeps its
// last value.
QMap<QString, QString> formFields(const QByteArray &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        const int equals = pair.indexOf('=');
        if (equals > 0)
            fields.insert(formDecode(pair.left(equals)), formDecode(pair.mid(equals + 1)));
    }
    return fields;
}

// Content-Length is the size of the compact JSON body.
HttpScript jsonAnswer(int status, const QVariantMap &map)
{
    const QByteArray body = json(map);
    return HttpScript().head(status, body.size(), {{"Content-Type", "application/json"}}).write(body);
}

} // namespace

// EVP_RSA_gen gives null on failure, so the Key is empty then; start() checks for that.
Key makeRsaKey()
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    return Key(key, EVP_PKEY_free);
}

QVariantMap rsaPublicJwk(EVP_PKEY *key, const QString &kid)
{
    return {{"kty", "RSA"},
            {"use", "sig"},
            {"alg", "RS256"},
            {"kid", kid},
            {"n", QString::fromLatin1(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_N)))},
            {"e", QString::fromLatin1(base64Url(bigNumber(key, OSSL_PKEY_PARAM_RSA_E)))}};
}

QByteArray signRs256(EVP_PKEY *key, const QByteArray &input)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t size = 0;
    QByteArray signature;
    if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char *>(input.constData()),
                          size_t(input.size()))
               == 1) {
        // The first EVP_DigestSign call, with a null buffer, only reported the largest signature
        // size; this call writes the signature and sets size to its actual length.
        signature.resize(int(size));
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &size,
                           reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()))
            != 1)
            signature.clear();
        signature.resize(int(size));
    }
    EVP_MD_CTX_free(context);
    return signature;
}

QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// State shared by the provider and its route handlers; the handlers' shared_ptr copies keep it
// alive for as long as the server holds them.
struct OidcProvider::Shared
{
    // What /authorize recorded for one code; /token checks the redirect URI against it and puts
    // the nonce into the ID token.
    struct Grant
    {
        QString nonce;
        QString redirectUri;
    };

    mutable QMutex mutex;
    QString issuer;
    Script script;
    Key key;
    QString kid = QStringLiteral("key-1");
    // Counts keys for the kid: the first rotateKey turns "key-1" into "key-2".
    int keyNumber = 1;
    // A second key that /jwks never lists, for tokens signed by a key the relying party cannot
    // find.
    Key otherKey;
    QMap<QString, Grant> grants;
    QMap<QString, QString> accessTokens;   // token -> subject
    // Overwritten by each valid authorization request, empty when it had no scope.
    QString lastScope;

    // The caller holds the mutex.
    QByteArray idToken(const Grant &grant) const
    {
        // The token expires 300 seconds after it is issued.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVariantMap header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid}};
        overlay(header, script.header);
        QVariantMap claims{{"iss", issuer},        {"aud", kClientId},           {"sub", kSubject},
                           {"exp", now + 300},     {"iat", now},                 {"nonce", grant.nonce},
                           {"name", "Ann Lee"},    {"given_name", "Ann"},        {"family_name", "Lee"},
                           {"email", "ann.lee@example.test"}, {"groups", QStringList{"staff", "admins"}}};
        overlay(claims, script.claims);
        // The signing input is base64url(header) '.' base64url(claims), both compact JSON.
        const QByteArray input = base64Url(json(header)) + '.' + base64Url(json(claims));
        QByteArray signature;
        switch (script.signer) {
        case Script::Signer::Key: signature = signRs256(key.get(), input); break;
        case Script::Signer::OtherKey: signature = signRs256(otherKey.get(), input); break;
        // An HMAC-SHA256 keyed with the public PEM, while the header still says RS256 unless
        // script.header changes "alg".
        case Script::Signer::Hs256WithPublicKey: signature = hs256(publicPem(key.get()), input); break;
        // No signature, so the token ends in a bare '.'.
        case Script::Signer::None: break;
        }
        if (!script.tamperPayload)
            return input + '.' + base64Url(signature);
        // The signature stays the one made over the original claims; only the payload is encoded
        // again, with "sub" changed.
        claims.insert("sub", "intruder");
        return base64Url(json(header)) + '.' + base64Url(json(claims)) + '.' + base64Url(signature);
    }
};

// Shared exists from construction on, so setScript works before start().
OidcProvider::OidcProvider() : m_shared(std::make_shared<Shared>()) {}

OidcProvider::~OidcProvider()
{
    m_server.stop();
}

// The keys are made before the server starts, so a key failure leaves no server running.
bool OidcProvider::start()
{
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->key = makeRsaKey();
        m_shared->otherKey = makeRsaKey();
        if (!m_shared->key || !m_shared->otherKey)
            return false;
    }
    if (!m_server.start())
        return false;
    // The issuer depends on the port, which is only known once the server listens.
    const QString issuer = QStringLiteral("http://127.0.0.1:%1").arg(m_server.port());
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->issuer = issuer;
    }
    const std::shared_ptr<Shared> shared = m_shared;
    // Endpoint URLs come from this copy, so script.discoveryIssuer changes only the discovery
    // "issuer" field and never the endpoints.
    const QString base = issuer;

    m_server.route("/.well-known/openid-configuration", [shared, base](const HttpRequest &, int) {
        QMutexLocker lock(&shared->mutex);
        return jsonAnswer(200, {{"issuer", shared->script.discoveryIssuer.isEmpty() ? shared->issuer
                                                                                     : shared->script.discoveryIssuer},
                                {"jwks_uri", base + "/jwks"},
                                {"authorization_endpoint", base + "/authorize"},
                                {"token_endpoint", base + "/token"},
                                {"userinfo_endpoint", base + "/userinfo"},
                                {"id_token_signing_alg_values_supported", QStringList{"RS256"}}});
    });

    m_server.route("/jwks", [shared](const HttpRequest &, int) {
        QMutexLocker lock(&shared->mutex);
        // Only the current key is listed, so after rotateKey no entry matches a token signed under
        // an earlier kid.
        return jsonAnswer(200, {{"keys", QVariantList{rsaPublicJwk(shared->key.get(), shared->kid)}}});
    });

    m_server.route("/authorize", [shared](const HttpRequest &request, int) {
        // The request path carries the query string, and the parameters are read from it.
        const QUrlQuery query(QUrl(QString::fromLatin1(request.path)));
        const auto item = [&query](const char *key) {
            return query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
        };
        const QString redirect = item("redirect_uri");
        // response_type, client_id, redirect_uri, state and nonce are required; scope is optional.
        if (item("response_type") != QLatin1String("code") || item("client_id") != kClientId || redirect.isEmpty()
            || item("state").isEmpty() || item("nonce").isEmpty())
            return HttpScript::status(400, "bad authorization request");
        const QString code = QString::fromLatin1(randomText());
        {
            QMutexLocker lock(&shared->mutex);
            shared->grants.insert(code, Shared::Grant{item("nonce"), redirect});
            shared->lastScope = item("scope");
        }
        QUrl target(redirect);
        QUrlQuery back(target);
        back.addQueryItem("code", QString::fromLatin1(QUrl::toPercentEncoding(code)));
        back.addQueryItem("state", QString::fromLatin1(QUrl::toPercentEncoding(item("state"))));
        target.setQuery(back);
        return HttpScript::redirect(target.toEncoded());
    });

    m_server.route("/token", [shared](const HttpRequest &request, int) {
        const QByteArray authorization = request.headers.value("authorization");
        // Each half is form-encoded before the two are joined with a colon.
        const QByteArray credentials = QByteArray::fromBase64(authorization.mid(6));
        const int colon = credentials.indexOf(':');
        if (request.method != "POST" || !authorization.startsWith("Basic ") || colon < 0
            || formDecode(credentials.left(colon)) != kClientId
            || formDecode(credentials.mid(colon + 1)) != kClientSecret)
            return jsonAnswer(401, {{"error", "invalid_client"}});
        const auto fields = formFields(request.body);
        QMutexLocker lock(&shared->mutex);
        // tokenStatus is checked after client authentication but before the code is looked up, so
        // the grant is not consumed and the same code still works once the status is set back to
        // 200.
        if (shared->script.tokenStatus != 200)
            return jsonAnswer(shared->script.tokenStatus, {{"error", "invalid_grant"}});
        const QString code = fields.value("code");
        const auto grant = shared->grants.find(code);
        // The redirect_uri must equal the one given at /authorize exactly.
        if (fields.value("grant_type") != QLatin1String("authorization_code") || grant == shared->grants.end()
            || grant->redirectUri != fields.value("redirect_uri"))
            return jsonAnswer(400, {{"error", "invalid_grant"}});
        // The grant is copied before it is erased, which makes each code single-use: a second
        // exchange of it gets 400 invalid_grant.
        const Shared::Grant used = grant.value();
        shared->grants.erase(grant);
        const QString accessToken = QString::fromLatin1(randomText());
        shared->accessTokens.insert(accessToken, kSubject);
        // grantedStatus goes with a full token body, so a non-200 status still carries valid
        // tokens.
        return jsonAnswer(shared->script.grantedStatus, {{"id_token", QString::fromLatin1(shared->idToken(used))},
                                {"access_token", accessToken},
                                {"token_type", "Bearer"},
                                {"expires_in", 300}});
    });

    m_server.route("/userinfo", [shared](const HttpRequest &request, int) {
        const QByteArray authorization = request.headers.value("authorization");
        QMutexLocker lock(&shared->mutex);
        // mid(7) skips "Bearer "; the token must have come from a /token answer.
        const QString token = QString::fromLatin1(authorization.mid(7));
        if (!authorization.startsWith("Bearer ") || !shared->accessTokens.contains(token))
            return jsonAnswer(401, {{"error", "invalid_token"}});
        const QString sub = shared->script.userinfoSub.isEmpty() ? shared->accessTokens.value(token)
                                                                  : shared->script.userinfoSub;
        return jsonAnswer(200, {{"sub", sub}, {"locale", "en-GB"}, {"name", "Ann Lee (userinfo)"}});
    });
    return true;
}

QString OidcProvider::issuer() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->issuer;
}

QUrl OidcProvider::url(const QString &path) const
{
    return m_server.url(path);
}

// Built from the issuer alone; unlike the discovery document it has no jwks_uri.
QVariantMap OidcProvider::idp() const
{
    const QString base = issuer();
    return {{"issuer", base},
            {"authorization_endpoint", base + "/authorize"},
            {"token_endpoint", base + "/token"},
            {"userinfo_endpoint", base + "/userinfo"}};
}

void OidcProvider::setScript(const Script &script)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->script = script;
}

void OidcProvider::rotateKey()
{
    // The key is generated outside the lock, because RSA generation is slow and handlers would
    // otherwise wait on it.
    Key key = makeRsaKey();
    QMutexLocker lock(&m_shared->mutex);
    m_shared->key = std::move(key);
    m_shared->kid = QStringLiteral("key-%1").arg(++m_shared->keyNumber);
}

int OidcProvider::hits(const QByteArray &path) const
{
    return m_server.hits(path);
}

QString OidcProvider::lastScope() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->lastScope;
}

// Manual redirect policy makes the 302 visible instead of followed; the loop ends at the reply's
// end or after 10 seconds, and anything but a 302 with a valid Location and non-empty code and
// state gives false.
bool OidcProvider::authorize(const QUrl &url, QString &code, QString &state)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // A reply that has already finished would leave the loop waiting for the full timeout, so exec
    // runs only while it is pending.
    if (!reply->isFinished())
        loop.exec();
    const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    if (status != 302 || !location.isValid())
        return false;
    const QUrlQuery query(location);
    code = query.queryItemValue("code", QUrl::FullyDecoded);
    state = query.queryItemValue("state", QUrl::FullyDecoded);
    return !code.isEmpty() && !state.isEmpty();
}

} // namespace test

/*
 * Adapts SAML to the module's Protocol interface. prepare builds a checked SamlConfiguration.
 * begin makes a fresh request ID and the redirect URL, then records that ID in the pending
 * sign-in. complete decodes the posted SAMLResponse and passes it, with the recorded ID, to
 * SamlResponseVerifier. One stateless instance is reached through samlProtocol().
 */
#include "protocol.h"

#include "samlauthnrequest.h"
#include "samlconfiguration.h"
#include "samlresponseverifier.h"

#include <QDateTime>

namespace auth {
namespace {

// Base64 of at most 1 MiB, with room for line breaks.
constexpr int kMaxEncodedBytes = (SamlResponseVerifier::kMaxResponseBytes / 3 + 1) * 4 * 2;

class SamlProtocol : public Protocol
{
public:
    std::shared_ptr<const Configuration> prepare(const QVariantMap &idp, const QVariantMap &sp,
                                                 QString &error) const override
    {
        return SamlConfiguration::create(idp, sp, error);
    }

    QString begin(const Configuration &configuration, const QString &state, PendingSignIn &pending,
                  QString &error) const override
    {
        const auto *saml = dynamic_cast<const SamlConfiguration *>(&configuration);
        if (!saml) {
            error = QStringLiteral("Unknown configuration");
            return {};
        }
        const QString requestId = SamlAuthnRequest::newRequestId();
        if (requestId.isEmpty()) {
            error = QStringLiteral("No random source");
            return {};
        }
        const QString url = SamlAuthnRequest::redirectUrl(*saml, requestId, state,
                                                          QDateTime::currentMSecsSinceEpoch(), error);
        // The request ID is stored only when a URL came back, so the later Response must answer
        // exactly this request; on failure pending is left as it was.
        if (!url.isEmpty())
            pending.requestId = requestId;
        return url;
    }

    bool complete(const Configuration &configuration, const PendingSignIn &pending, const QVariantMap &input,
                  QVariantMap &claims, QString &error) const override
    {
        const auto *saml = dynamic_cast<const SamlConfiguration *>(&configuration);
        if (!saml) {
            error = QStringLiteral("Unknown configuration");
            return false;
        }
        // Measured before any copy or conversion of the posted text.
        const QString posted = input.value(QStringLiteral("SAMLResponse")).toString();
        // With the 1 MiB limit the cap is (349525 + 1) * 4 * 2 = 2,796,208 characters, which is
        // the Base64 length of 1 MiB doubled for line breaks; size() counts UTF-16 units, so this
        // runs before toLatin1 makes a copy.
        if (posted.size() > kMaxEncodedBytes) {
            error = QStringLiteral("Response too large");
            return false;
        }
        QByteArray encoded = posted.toLatin1();
        // The POST binding may wrap the Base64 text in lines.
        encoded = encoded.simplified().replace(' ', QByteArray());
        // Any character outside the Base64 alphabet fails the decode instead of being skipped.
        const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            error = QStringLiteral("Malformed response");
            return false;
        }
        return SamlResponseVerifier(*saml).verify(*decoded, pending.requestId, QDateTime::currentMSecsSinceEpoch(),
                                                  claims, error);
    }
};

} // namespace

const Protocol &samlProtocol()
{
    // A function-local static is built once even under concurrent first calls; it holds no state,
    // so every caller shares it.
    static const SamlProtocol protocol;
    return protocol;
}

} // namespace auth

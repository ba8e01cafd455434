/*
 * Builds the web-access validators from three local tests that each look up one key, so a missing
 * key fails each of them.
 */
#include "common/rest/config/webaccessvalidators.h"

#include "common/rest/config/certmanager.h"
#include "common/rest/config/variantchecks.h"

#include <QSet>

namespace vrk::rest {

namespace {

const QString kInvalidParameters = QStringLiteral("INVALID_PARAMETERS");

bool isPresentAnd(const QVariantMap &document, const QString &key, int type)
{
    const auto value = document.constFind(key);
    return value != document.constEnd() && value->canConvert(type);
}

bool isBoolean(const QVariantMap &document, const QString &key)
{
    const auto value = document.constFind(key);
    return value != document.constEnd() && value->userType() == QMetaType::Bool;
}

bool isIntegerValued(const QVariantMap &document, const QString &key, int *number = nullptr)
{
    const auto value = document.constFind(key);
    return value != document.constEnd() && toInt32(*value, number);
}

} // namespace

QString AuditLogValidator::validate(const QVariantMap &document) const
{
    const QString key = QStringLiteral("cleanuprange");
    return isIntegerValued(document, key) ? QString() : key;
}

QString LockoutParametersValidator::validate(const QVariantMap &document) const
{
    // QVariantMap iterates in key order, so when two keys are bad the alphabetically first one is
    // answered; any key other than the two lockout keys is answered by its own name.
    for (auto value = document.constBegin(); value != document.constEnd(); ++value) {
        if ((value.key() != QLatin1String("lockout_timeout") && value.key() != QLatin1String("lockout_attempts"))
            || !value->canConvert(QMetaType::Int))
            return value.key();
    }
    // This is reached only after every key passed, so a size of two means both keys are present:
    // {"lockout_timeout": 5} alone gives INVALID_PARAMETERS.
    return document.size() == 2 ? QString() : kInvalidParameters;
}

SslValidator::SslValidator(const CertManager *certificates) : m_certificates(certificates) {}

QString SslValidator::validate(const QVariantMap &document) const
{
    if (!isPresentAnd(document, QStringLiteral("enabled"), QMetaType::Bool)
        || !isPresentAnd(document, QStringLiteral("cert"), QMetaType::QString))
        return kInvalidParameters;
    // The certificate name is checked only when a manager is present and HTTPS is enabled, so
    // {enabled false, cert unknown} passes.
    if (m_certificates && document.value(QStringLiteral("enabled")).toBool()
        && !m_certificates->certificateNames().contains(document.value(QStringLiteral("cert")).toString()))
        return kInvalidParameters;
    return QString();
}

QString WelcomeWizardValidator::validate(const QVariantMap &document) const
{
    return isPresentAnd(document, QStringLiteral("finished"), QMetaType::Bool) ? QString() : kInvalidParameters;
}

QString SessionCookieValidator::validate(const QVariantMap &document) const
{
    static const QSet<QString> allowed{QStringLiteral("Strict"), QStringLiteral("Lax"), QStringLiteral("None")};
    // A missing key yields an empty text, which is not in the set; matching is case-sensitive, so
    // "lax" fails.
    return allowed.contains(document.value(QStringLiteral("samesite")).toString()) ? QString() : kInvalidParameters;
}

QString SessionValidator::validate(const QVariantMap &document) const
{
    for (const char *key : {"allowCrossIpSessions", "allowDuplicateSession"}) {
        // These two need the bool type itself: the text "true" fails.
        if (!isBoolean(document, QLatin1String(key)))
            return QLatin1String(key);
    }
    // Any 32-bit value passes here, negatives included, unlike the absolute timeout below.
    if (!isIntegerValued(document, QStringLiteral("sessionTimeout")))
        return QStringLiteral("sessionTimeout");
    const QString absolute = QStringLiteral("absoluteSessionTimeout");
    int absoluteTimeout = 0;
    if (!isIntegerValued(document, absolute, &absoluteTimeout) || absoluteTimeout < 0)
        return absolute;
    return QString();
}

} // namespace vrk::rest

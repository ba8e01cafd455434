/*
 * Checks each named key of a source map in turn. It throws at the first key that is required but
 * empty, or, for type and port, that is not an accepted value. The key lists are function-local
 * statics, built once on first use.
 */
#include "core/postgres/postgresinfovalidator.h"

#include "common/base/exception.h"

namespace vrk {
namespace core {

PostgresInfoValidator::PostgresInfoValidator(const QStringList &keysToCheck,
                                             const QVariantMap &source)
    : m_keys(keysToCheck)
    , m_source(source)
{
}

const QStringList &PostgresInfoValidator::optionalKeys()
{
    static const QStringList keys{
        QStringLiteral("dbname"),           QStringLiteral("is_need_db_upgrade"),
        QStringLiteral("private_password"), QStringLiteral("instance_name"),
        QStringLiteral("upgrade_v2_status"), QStringLiteral("pin_code"),
        QStringLiteral("deployment_id"),
    };
    return keys;
}

const QStringList &PostgresInfoValidator::acceptedTypes()
{
    static const QStringList types{
        QStringLiteral("local"),
        QStringLiteral("remote"),
        QStringLiteral("1"),
        QStringLiteral("2"),
    };
    return types;
}

bool PostgresInfoValidator::isPort(const QString &text)
{
    bool ok = false;
    // Base 10 rejects "0x50". A JSON number 5432 arrives as the text "5432" and passes, while 0 or
    // 70000 fail the range test.
    const int port = text.toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535;
}

void PostgresInfoValidator::validate() const
{
    for (const QString &key : m_keys) {
        const QString text = m_source.value(key).toString();
        // A key absent from the source also reads as empty text, so a missing required key fails
        // the same way.
        if (text.isEmpty() && !optionalKeys().contains(key))
            throw Exception(QStringLiteral("%1 is empty").arg(key));
        // Case-sensitive, so "Local" is refused.
        if (key == QLatin1String("type") && !acceptedTypes().contains(text, Qt::CaseSensitive))
            throw Exception(QStringLiteral("%1 is invalid").arg(key));
        // Read as a number, "x" would become port 0: a server nobody can reach
        // and, for a local cluster, a configuration the server refuses.
        if (key == QLatin1String("port") && !isPort(text))
            throw Exception(QStringLiteral("%1 is invalid").arg(key));
    }
}

} // namespace core
} // namespace vrk

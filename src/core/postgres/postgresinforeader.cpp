/*
 * Checks a deciphered source map and copies its values into a PostgresInfo. The constructor fills
 * the key map that both the validator and value() consult. load() must run before info() holds
 * anything but defaults, and any failure leaves an error text and a default record.
 */
#include "core/postgres/postgresinforeader.h"

#include "common/base/exception.h"
#include "core/postgres/postgresexception.h"
#include "core/postgres/postgresinfovalidator.h"

namespace vrk {
namespace core {

PostgresInfoReader::PostgresInfoReader()
    : PostgresInfoReader(QVariantMap())
{
}

PostgresInfoReader::PostgresInfoReader(const QVariantMap &source)
    : m_source(source)
{
    // Twelve keys; db_connection is absent, so it is neither validated nor read.
    for (const char *key : {"type", "host", "port", "user", "password", "dbname",
                            "is_need_db_upgrade", "upgrade_v2_status", "instance_name",
                            "private_password", "pin_code", "deployment_id"}) {
        m_keyMap.insert(QString::fromLatin1(key), QString::fromLatin1(key));
    }
}

QVariant PostgresInfoReader::value(const char *key) const
{
    return m_source.value(m_keyMap.value(QString::fromLatin1(key)));
}

bool PostgresInfoReader::load(QString &error)
{
    try {
        try {
            // keys() comes back sorted, so validation stops at the alphabetically first bad key,
            // for example "host" before "port".
            PostgresInfoValidator(m_keyMap.keys(), m_source).validate();
        } catch (const vrk::Exception &e) {
            // Rewrapped so the outer handler treats validation failures and reading failures
            // alike.
            throw PostgresException(0, QStringLiteral("config file is invalid, %1").arg(e.message()));
        }
        readFields();
    } catch (const PostgresException &e) {
        error = e.message();
        // Cleared so that a reader reused after an earlier success does not keep its old record.
        m_info = PostgresInfo();
        return false;
    }
    return true;
}

void PostgresInfoReader::readFields()
{
    // A missing key reads as empty, 0 or false, not as the record's default.
    PostgresInfo info;
    info.type = value("type").toString();
    info.host = value("host").toString();
    info.port = value("port").toInt();
    info.user = value("user").toString();
    info.password = value("password").toString();
    info.dbname = value("dbname").toString();
    info.is_need_db_upgrade = value("is_need_db_upgrade").toBool();
    info.pin_code = value("pin_code").toString();
    info.upgrade_v2_status = value("upgrade_v2_status").toBool();
    info.instance_name = value("instance_name").toString();
    info.private_password = value("private_password").toString();
    info.deployment_id = value("deployment_id").toString();
    m_info = info;
}

} // namespace core
} // namespace vrk

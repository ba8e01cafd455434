// Commands of the schema "setup": the configuration store's document and its
// history (one per database, so no instance id), the parameters, the
// secrets, and the roles, user directories and users of the REST
// administration.

#include "commandtable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace dbpg {

namespace {

QString countRefusal(const QVariantList &received, int expected)
{
    if (received.size() == expected)
        return QString();
    return QStringLiteral("takes %1 arguments, got %2").arg(expected).arg(received.size());
}

// The role writer sends its changes as one text, "key = 'value'" parts
// joined by ", " with each quote of a value doubled. It is read here into
// one bound value per column; nothing of it ever becomes SQL.
// [id, assignments, editable] -> [id, editable, display_name, name, rights]
// with NULL for a column the text does not name.
QString roleAssignments(const QVariantList &received, QVariantList &bound)
{
    QString refusal = countRefusal(received, 3);
    if (!refusal.isEmpty())
        return refusal;
    const QString text = received.at(1).toString();
    static const QStringList keys{QStringLiteral("display_name"), QStringLiteral("name"), QStringLiteral("rights")};
    QVariantList values{QVariant(), QVariant(), QVariant()};
    const QLatin1String separator(", ");
    int pos = 0;
    if (text.isEmpty())
        return QStringLiteral("no assignment");
    while (pos < text.size()) {
        if (pos > 0) {
            if (!text.midRef(pos).startsWith(separator))
                return QStringLiteral("assignments must be joined by \", \"");
            pos += separator.size();
        }
        const int equals = text.indexOf(QLatin1String(" = '"), pos);
        if (equals < 0)
            return QStringLiteral("an assignment must read key = 'value'");
        const int key = keys.indexOf(text.mid(pos, equals - pos));
        if (key < 0)
            return QStringLiteral("unknown key '%1'").arg(text.mid(pos, equals - pos));
        if (values.at(key).isValid())
            return QStringLiteral("key '%1' given twice").arg(keys.at(key));
        pos = equals + 4;
        QString value;
        bool closed = false;
        while (pos < text.size()) {
            const QChar c = text.at(pos++);
            if (c != QLatin1Char('\''))
                value.append(c);
            else if (pos < text.size() && text.at(pos) == QLatin1Char('\''))
                value.append(text.at(pos++));
            else {
                closed = true;
                break;
            }
        }
        if (!closed)
            return QStringLiteral("unterminated value of '%1'").arg(keys.at(key));
        values[key] = value;
    }
    const QVariant &rights = values.at(2);
    if (rights.isValid() && !QJsonDocument::fromJson(rights.toString().toUtf8()).isObject())
        return QStringLiteral("rights must be a JSON object");
    bound = {received.at(0), received.at(2)};
    bound.append(values);
    return QString();
}

// The directory type names, as the REST side's type table has them.
const QStringList &directoryTypeNames()
{
    static const QStringList names{QStringLiteral("Local"), QStringLiteral("LDAP"), QStringLiteral("Active Directory"),
                                   QStringLiteral("OpenID Connect (OIDC)"),
                                   QStringLiteral("Security Assertion Markup Language (SAML)")};
    return names;
}

// [removed, enabled, "'Type','Type',..."] -> [removed, enabled, text[] of the types]
QString activeDirectoryTypes(const QVariantList &received, QVariantList &bound)
{
    QString refusal = countRefusal(received, 3);
    if (!refusal.isEmpty())
        return refusal;
    const QString text = received.at(2).toString();
    QStringList elements;
    for (const QString &quoted : text.split(QLatin1Char(','))) {
        const QString name = quoted.mid(1, quoted.size() - 2);
        if (quoted.size() < 2 || !quoted.startsWith(QLatin1Char('\'')) || !quoted.endsWith(QLatin1Char('\''))
            || !directoryTypeNames().contains(name))
            return QStringLiteral("types must be quoted directory type names joined by \",\"");
        // The names hold no quote or backslash: each is one array element as it is.
        elements.append(QLatin1Char('"') + name + QLatin1Char('"'));
    }
    const QString array = QLatin1Char('{') + elements.join(QLatin1Char(',')) + QLatin1Char('}');
    bound = {received.at(0), received.at(1), array};
    return QString();
}

// The stored data never holds the API key (its own column) nor the hash's
// cost (its own column, put back into the data by setup.user_rows).
QString userData(const QVariant &received, QVariant &data, QVariant &iterations)
{
    const QByteArray text = received.toString().toUtf8();
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (!document.isObject())
        return QStringLiteral("the data must be a JSON object");
    QJsonObject object = document.object();
    object.remove(QStringLiteral("api_key"));
    const QJsonValue cost = object.take(QStringLiteral("password_iterations"));
    if (!cost.isUndefined() && !cost.isNull()) {
        const double n = cost.toDouble(-1);
        if (!cost.isDouble() || n < 1 || n > 2147483647 || std::floor(n) != n)
            return QStringLiteral("password_iterations must be a positive integer");
        iterations = qint32(n);
    }
    data = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return QString();
}

// [name, display, ui, state, key, directory, data, roles]
//   -> the same, then the hash's cost
QString addUserArguments(const QVariantList &received, QVariantList &bound)
{
    QString refusal = countRefusal(received, 8);
    if (!refusal.isEmpty())
        return refusal;
    bound = received;
    QVariant iterations;
    refusal = userData(received.at(6), bound[6], iterations);
    bound.append(iterations);
    return refusal;
}

// [id, name, display, ui, state, key, directory, data, roles, 0, 2]
//   -> the first nine, then the hash's cost (the trailing two are unused)
QString updateUserArguments(const QVariantList &received, QVariantList &bound)
{
    QString refusal = countRefusal(received, 11);
    if (!refusal.isEmpty())
        return refusal;
    bound = received.mid(0, 9);
    QVariant iterations;
    refusal = userData(received.at(7), bound[7], iterations);
    bound.append(iterations);
    return refusal;
}

#define VRK_USER_COLUMNS "id, name, display_name, ui_settings, state, api_key, directory_id, data, roles"

} // namespace

std::vector<Command> setupCommands()
{
    using namespace pgtype;
    return {
        // [] -> [[updated at, configuration, version]] or no row
        {"setup.getLatestConfig", "SELECT updated_at, config, version FROM setup.config WHERE id = 1", {}},
        // [configuration, time ms]
        {"setup.upsertConfig",
         "INSERT INTO setup.config (id, config, updated_at) VALUES (1, $1, $2)"
         " ON CONFLICT (id) DO UPDATE SET config = EXCLUDED.config, updated_at = EXCLUDED.updated_at",
         {text, int8}},
        // [patch, MD5 of the replaced configuration, time ms]
        {"setup.addHistory", "INSERT INTO setup.config_history (patch, md5, created_at) VALUES ($1, $2, $3)",
         {text, text, int8}},
        // [configuration, time ms, patch, MD5 of the replaced configuration,
        // version saved over (0: none stored), SHA-256 of the text saved
        // over in hexadecimal ('' with none)] -> [[new version]], NULL when
        // the row held anything else; see setup.save_config.
        {"setup.saveConfig", "SELECT setup.save_config($1, $2, $3, $4, $5, $6)",
         {text, int8, text, text, int8, text}},

        // [key] / [instance id, key] -> [[value]] or no row
        {"setup.fetchSharedParameter", "SELECT value FROM setup.shared_parameter WHERE key = $1", {text}},
        {"setup.fetchPrivateParameter",
         "SELECT value FROM setup.private_parameter WHERE instance_id = $1 AND key = $2", {int2, text}},
        // [key, value, time ms] / [instance id, key, value]; an existing key
        // is a unique violation, never overwritten
        {"setup.addSharedParameter", "INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ($1, $2, $3)",
         {text, text, int8}},
        {"setup.addPrivateParameter",
         "INSERT INTO setup.private_parameter (instance_id, key, value) VALUES ($1, $2, $3)", {int2, text, text}},
        // [key, value, time ms] / [instance id, key, value] -> [[rows changed]]
        {"setup.updateSharedParameter",
         "WITH changed AS (UPDATE setup.shared_parameter SET value = $2, last_time = $3 WHERE key = $1 RETURNING 1)"
         " SELECT count(*) FROM changed",
         {text, text, int8}},
        {"setup.updatePrivateParameter",
         "WITH changed AS (UPDATE setup.private_parameter SET value = $3 WHERE instance_id = $1 AND key = $2"
         " RETURNING 1) SELECT count(*) FROM changed",
         {int2, text, text}},
        // [] -> [number of the change announcements in place]: all three
        // when the users, roles and directories tables each announce their
        // changes (a database made before they existed has none). A trigger
        // counts only as made: firing always ('A': for replicas' sessions
        // too, not only ordinary ones), after each statement of every kind
        // of write (tgtype 60: INSERT 4, DELETE 8, UPDATE 16, TRUNCATE 32),
        // on no column list or condition, through the function that
        // notifies.
        {"setup.countChangeAnnouncements",
         "SELECT count(*)::int4 FROM (VALUES ('users_changed', 'setup.users'), ('roles_changed', 'setup.roles'),"
         " ('directories_changed', 'setup.directories')) AS wanted (name, relation)"
         " JOIN pg_trigger t ON t.tgname = wanted.name AND t.tgrelid = to_regclass(wanted.relation)"
         " JOIN pg_proc p ON p.oid = t.tgfoid"
         " WHERE t.tgenabled = 'A' AND t.tgtype = 60 AND t.tgqual IS NULL"
         " AND cardinality(t.tgattr::int2[]) = 0"
         " AND t.tgfoid = to_regprocedure('setup.notify_users_changed()')"
         " AND strpos(p.prosrc, 'pg_notify(''on_users_changed''') > 0",
         {},
         true},
        // [] -> [1 when the shared parameters announce their changes, else
        // 0], by the same marks: firing always, after each row of every kind
        // of write (tgtype 29: ROW 1, INSERT 4, DELETE 8, UPDATE 16).
        {"setup.countParameterAnnouncements",
         "SELECT count(*)::int4 FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid"
         " WHERE t.tgname = 'shared_parameter_changed' AND t.tgrelid = to_regclass('setup.shared_parameter')"
         " AND t.tgenabled = 'A' AND t.tgtype = 29 AND t.tgqual IS NULL"
         " AND cardinality(t.tgattr::int2[]) = 0"
         " AND t.tgfoid = to_regprocedure('setup.notify_param_changed()')"
         " AND strpos(p.prosrc, 'pg_notify(''on_param_changed''') > 0",
         {},
         true},
        // [key] -> [secret] or []
        {"setup.getSecret", "SELECT value FROM setup.secret WHERE key = $1", {text}, true},
        // [key, value]; a stored secret stays unless it is empty, so
        // instances starting together agree on the first one
        {"setup.setSecret",
         "INSERT INTO setup.secret (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
         " WHERE setup.secret.value IS NULL OR setup.secret.value = ''",
         {text, text}},

        // Roles. Rows answer [id, name, display name, editable, rights].
        // [name, display name, rights, state, editable]
        {"setup.upsertAdminRole",
         "INSERT INTO setup.roles (id, name, display_name, rights, state, editable) VALUES (1, $1, $2, $3, $4, $5)"
         " ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, display_name = EXCLUDED.display_name,"
         " rights = EXCLUDED.rights, state = EXCLUDED.state, editable = EXCLUDED.editable",
         {text, text, text, int2, int2}},
        // [name, display name, rights] -> [[id]]
        {"setup.addRole",
         "INSERT INTO setup.roles (name, display_name, rights, editable, state) VALUES ($1, $2, $3, 1, 0) RETURNING id",
         {text, text, text}},
        // [name, 0] -> [[id]] in any state
        {"setup.getRoleIdByName", "SELECT id FROM setup.roles WHERE name = $1", {text, int2}},
        // [id, state] / [state]
        {"setup.getRoleById",
         "SELECT id, name, display_name, editable, rights FROM setup.roles WHERE id = $1 AND state = $2",
         {int4, int2}},
        {"setup.getAllRoles",
         "SELECT id, name, display_name, editable, rights FROM setup.roles WHERE state = $1 ORDER BY id", {int2}},
        // [id, state] -> [[rights]]
        {"setup.getRightsById", "SELECT rights FROM setup.roles WHERE id = $1 AND state = $2", {int4, int2}},
        // [id, from state, to state] -> [[rows changed]]; never the admin role
        {"setup.disableRole",
         "WITH changed AS (UPDATE setup.roles SET state = $3 WHERE id = $1 AND state = $2 AND editable = 1"
         " RETURNING 1) SELECT count(*) FROM changed",
         {int4, int2, int2}},
        // [id, assignments, editable] -> [[rows changed]] of an active role
        {"setup.updateUserRole",
         "WITH changed AS (UPDATE setup.roles SET display_name = COALESCE($3, display_name),"
         " name = COALESCE($4, name), rights = COALESCE($5, rights)"
         " WHERE id = $1 AND state = 0 AND editable = $2 RETURNING 1) SELECT count(*) FROM changed",
         {int4, int2, text, text, text}, false, {}, roleAssignments},

        // User directories. Rows answer [id, name, type, state, enabled,
        // details] of unremoved directories.
        // [name, type, enabled, details] -> [[id]]
        {"setup.addDirectory",
         "INSERT INTO setup.directories (name, type_name, enabled, details, state, removed)"
         " VALUES ($1, $2, $3, $4, 1, 0) RETURNING id",
         {text, text, int2, text}},
        // [type, details, state] -> [[id]]; a unique violation once it exists
        {"setup.createSystemDirectory",
         "INSERT INTO setup.directories (name, type_name, enabled, details, state, removed)"
         " VALUES ('SYSTEM', $1, 1, $2, $3, 0) RETURNING id",
         {text, text, int2}},
        // [removed] / [id, removed]
        {"setup.listAllDirectories",
         "SELECT id, name, type_name, state, enabled, details FROM setup.directories WHERE removed = $1 ORDER BY id",
         {int2}},
        {"setup.getDirectoryById",
         "SELECT id, name, type_name, state, enabled, details FROM setup.directories WHERE id = $1 AND removed = $2",
         {int4, int2}},
        // [removed, enabled, "'Type','Type'"] -> the first such directory of those types
        {"setup.getActiveDirectory",
         "SELECT id, name, type_name, state, enabled, details FROM setup.directories"
         " WHERE removed = $1 AND enabled = $2 AND type_name = ANY ($3) ORDER BY id LIMIT 1",
         {int2, int2, textArray}, false, {}, activeDirectoryTypes},
        // [id, name, enabled, details, state] -> [[rows changed]]
        {"setup.updateDirectory",
         "WITH changed AS (UPDATE setup.directories SET name = $2, enabled = $3, details = $4"
         " WHERE id = $1 AND removed = 0 AND state = $5 RETURNING 1) SELECT count(*) FROM changed",
         {int4, text, int2, text, int2}},
        // [id, from removed, to removed] -> [[rows changed]]; never "SYSTEM"
        {"setup.updateDirectoryStatus",
         "WITH changed AS (UPDATE setup.directories SET removed = $3"
         " WHERE id = $1 AND removed = $2 AND name <> 'SYSTEM' RETURNING 1) SELECT count(*) FROM changed",
         {int4, int2, int2}},

        // Users. Rows answer [id, name, display name, UI settings, state,
        // API key ("" for none), directory id, data, roles], in any state.
        // An empty key is stored as none.
        // [name, display, ui, state, key, directory, data, roles] -> [[id]]
        {"setup.addUser",
         "INSERT INTO setup.users (name, display_name, ui_settings, state, api_key, directory_id, data, roles,"
         " password_iterations) VALUES ($1, $2, $3, $4, NULLIF($5, ''), $6, $7, $8, $9) RETURNING id",
         {text, text, text, int2, text, int4, text, text, int4}, false, {}, addUserArguments},
        // [id, name, display, ui, state, key, directory, data, roles, 0, 2] -> [[rows changed]]
        {"setup.updateUser",
         "WITH changed AS (UPDATE setup.users SET name = $2, display_name = $3, ui_settings = $4, state = $5,"
         " api_key = NULLIF($6, ''), directory_id = $7, data = $8, roles = $9, password_iterations = $10"
         " WHERE id = $1 RETURNING 1) SELECT count(*) FROM changed",
         {int4, text, text, text, int2, text, int4, text, text, int4}, false, {}, updateUserArguments},
        // [id, 0] / [key, 0] / [name, directory, 0] / [name, 0] / [0]
        {"setup.getUserById", "SELECT " VRK_USER_COLUMNS " FROM setup.user_rows WHERE id = $1", {int4, int2}},
        // No key is stored empty, so an empty key finds none.
        {"setup.getUserByApiKey", "SELECT " VRK_USER_COLUMNS " FROM setup.user_rows WHERE api_key = $1 AND $1 <> ''",
         {text, int2}},
        {"setup.getUserByNameUnderDirectory",
         "SELECT " VRK_USER_COLUMNS " FROM setup.user_rows WHERE name = $1 AND directory_id = $2", {text, int4, int2}},
        {"setup.getUsersByName", "SELECT " VRK_USER_COLUMNS " FROM setup.user_rows WHERE name = $1 ORDER BY id",
         {text, int2}},
        {"setup.getAllUsers", "SELECT " VRK_USER_COLUMNS " FROM setup.user_rows ORDER BY id", {int2}},
        // [id, from state, 0] / [directory, from state, 0] -> [[rows changed]], now in state 3 (removed)
        {"setup.changeUserState",
         "WITH changed AS (UPDATE setup.users SET state = 3 WHERE id = $1 AND state = $2 RETURNING 1)"
         " SELECT count(*) FROM changed",
         {int4, int2, int2}},
        {"setup.changeUserStateByDirectoryId",
         "WITH changed AS (UPDATE setup.users SET state = 3 WHERE directory_id = $1 AND state = $2 RETURNING 1)"
         " SELECT count(*) FROM changed",
         {int4, int2, int2}},
    };
}

} // namespace dbpg

#include "common/schemaconfig/schemadb.h"

#include "common/log/logger.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/sql/dbschemas.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QVariantList>

namespace vrk::schemaconfig {

namespace {

const char kCategory[] = "common.db";
const QString kGetLatest = QStringLiteral("setup.getLatestConfig");
const QString kUpsert = QStringLiteral("setup.upsertConfig");
const QString kAddHistory = QStringLiteral("setup.addHistory");
const QString kSave = QStringLiteral("setup.saveConfig");

} // namespace

SchemaDB::SchemaDB(QObject *parent)
    : QObject(parent), sql::DbPrivate(QStringLiteral("setup"), sql::schemaVersion::setup)
{
    // The configuration carries API keys and runs to megabytes: a failing
    // call must not log it.
    for (const QString &command : {kGetLatest, kUpsert, kAddHistory, kSave})
        registerSecretCommand(command);
}

SchemaDB::~SchemaDB() = default;

QString SchemaDB::getLatestConfig(bool *failed, QString *error, bool *found)
{
    if (failed)
        *failed = false;
    if (found)
        *found = false;
    QVariant result;
    QString commandError;
    if (!runCommand(kGetLatest, QVariantList(), result, commandError)) {
        VRK_LOG(Log::LevelError, 4003, kCategory, "Querying configuration failed", logField("error", commandError));
        if (failed)
            *failed = true;
        if (error)
            *error = commandError;
        return QString();
    }
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        VRK_LOG(Log::LevelInfo, 4004, kCategory, "No configuration from database");
        return QString();
    }
    if (found)
        *found = true;
    return rows.first().toList().value(1).toString();
}

bool SchemaDB::upsertConfig(const QString &configuration)
{
    const QVariantList arguments{configuration, quint64(QDateTime::currentMSecsSinceEpoch())};
    QVariant result;
    QString error;
    if (!runCommand(kUpsert, arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4005, kCategory, "Inserting configuration failed", logField("out_error", error));
        return false;
    }
    return true;
}

bool SchemaDB::historyFor(const QString &newConfiguration, QString *patch, QString *md5)
{
    patch->clear();
    md5->clear();
    // Only "no row" means there is nothing to keep: a failed read taken for
    // an empty table would store the new text with its predecessor lost.
    bool failed = false;
    const QString previous = getLatestConfig(&failed);
    if (failed)
        return false;
    if (previous.isEmpty())
        return true;
    *patch = m_diff.patchText(newConfiguration, previous);
    if (!patch->isEmpty())
        *md5 = QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex());
    return true;
}

bool SchemaDB::addHistory(const QString &newConfiguration)
{
    QString patch;
    QString md5;
    if (!historyFor(newConfiguration, &patch, &md5))
        return false;
    if (patch.isEmpty())
        return true;
    const QVariantList arguments{patch, md5, qint64(QDateTime::currentMSecsSinceEpoch())};
    QVariant result;
    QString error;
    if (!runCommand(kAddHistory, arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4006, kCategory, "Inserting history failed", logField("out_error", error));
        return false;
    }
    return true;
}

void SchemaDB::saveConfiguration(QString configuration, bool *success)
{
    if (success)
        *success = false;
    // Interleaved runs would both patch against the same predecessor and
    // break the chain.
    QMutexLocker lock(&m_saveMutex);
    QString patch;
    QString md5;
    if (!historyFor(configuration, &patch, &md5))
        return;
    // One command: a refused, failed or cut-off save leaves neither the
    // history row nor the text, so the chain never holds a row for a
    // configuration that was not stored.
    const QVariantList arguments{configuration, qint64(QDateTime::currentMSecsSinceEpoch()), patch, md5};
    QVariant result;
    QString error;
    if (!runCommand(kSave, arguments, result, error)) {
        VRK_LOG(Log::LevelError, 4005, kCategory, "Inserting configuration failed", logField("out_error", error));
        return;
    }
    if (success)
        *success = true;
}

void SchemaDB::loadLatestConfiguration(SchemaConfig &store)
{
    bool failed = false;
    bool found = false;
    QString error;
    const QString latest = getLatestConfig(&failed, &error, &found);
    if (failed) {
        store.failStartupLoad(error.isEmpty() ? QStringLiteral("Querying configuration failed") : error);
        return;
    }
    // Only an empty table loads the default: over a stored row that cannot
    // be read, it would overwrite what is there.
    if (!found)
        emit loadDefaultConfiguration_signal();
    else
        emit loadConfiguration_signal(latest);
}

void connectStoreToDatabase(SchemaConfig &store, SchemaDB &database)
{
    QObject::connect(&store, &SchemaConfig::newConfiguration_signal, &database, &SchemaDB::saveConfiguration,
                     Qt::DirectConnection);
    QObject::connect(&database, &SchemaDB::loadConfiguration_signal, &store,
                     &SchemaConfig::loadNewConfiguration_slot);
    QObject::connect(&database, &SchemaDB::loadDefaultConfiguration_signal, &store,
                     &SchemaConfig::loadDefaultConfig_slot);
}

} // namespace vrk::schemaconfig

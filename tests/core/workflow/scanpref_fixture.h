#pragma once
// Scan-preference conversions against their real surroundings: the dbpg
// module on a throwaway PostgreSQL, a real SchemaDB, a real configuration
// store on its own thread over a small schema (rules and workflow templates
// with option values), the real CoreCommunicationManager on loopback TCP and
// fake_agent processes that answer HandleScanPref tasks from a file and
// record every task they receive.
//
//   class DlpTest : public test::ScanPrefFixture
//   {
//   protected:
//       DlpTest() : ScanPrefFixture(QStringLiteral("dlp")) {}
//   };
//   TEST_F(DlpTest, Converts)
//   {
//       ASSERT_TRUE(seed(scanPrefDocument({rule(1, 2, {{"dlp.filescan.ccn", true}})}, {workflow(2, {})})));
//       const QString agent = startAgent({{"policy.rule.rule", answer(0, R"({"1":"{}"})")}});
//       HandleScanPrefBlock block("dlp_1_linux", agent, "0", QString(), &context);
//       block.waitMs = 5000;
//       EXPECT_TRUE(block.handleScanPreferences());
//       EXPECT_EQ(recordedTasks().size(), 1);
//       EXPECT_TRUE(capture.contains(3749));
//   }
//
// Answers map the task id's last part (the policy name, or "config") to
// {"result", "pref_out", "error_msg"}; {"none": true} sends no answer and a
// missing entry answers without handle_scan_pref_result. Each recorded task
// is {"id", "engine_id", "pref_schema_version", "pref_in"}.
//
// The program defines VRK_INSTALL_ROOT, VRK_DBPG_SCHEMA and FAKE_AGENT_PATH
// and links tests/common/rest/users/pg_environment.cpp for the cluster.

#include "common/base/assetregistry.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "common/workflow/workflowcontext.h"
#include "core/communication/agentpool.h"
#include "core/communication/corecommunicationmanager.h"
#include "core/workflow/handlescanprefblock.h"
#include "support/log_capture.h"
#include "support/pg_dbpg_fixture.h"
#include "support/wait_until.h"

#include "common/schemaconfig/scripted_store.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

namespace test {

// The version the fixture's store accepts.
constexpr int kScanPrefSchemaVersion = 9;

inline QVariantMap scanPrefSchema()
{
    return jsonMap(R"({
        "schema-version": 9,
        "item_types": [{"name": "rule", "config_key": "policy.rule.rule"},
                       {"name": "workflow", "config_key": "policy.workflow.workflow"}],
        "config": {"policy.rule.rule": {"type": "group", "tag": "rule"},
                   "policy.workflow.workflow": {"type": "group", "tag": "workflow"}}})");
}

inline QVariantMap rule(qulonglong id, qulonglong workflowId, const QVariantMap &optionValues)
{
    return {{"id", id},           {"name", QStringLiteral("rule %1").arg(id)}, {"active", true}, {"mutable", true},
            {"workflow_id", workflowId}, {"option_values", optionValues}};
}

inline QVariantMap workflow(qulonglong id, const QVariantMap &optionValues)
{
    return {{"id", id},       {"name", QStringLiteral("workflow %1").arg(id)}, {"active", true}, {"mutable", true},
            {"option_values", optionValues}};
}

// Rules and workflow templates from a JSON list of {id, workflow_id,
// option_values}, with the fields the store needs.
inline QVariantList rulesFromJson(const char *json)
{
    QVariantList out;
    for (const QVariant &v : QJsonDocument::fromJson(QByteArray(json)).toVariant().toList()) {
        const QVariantMap m = v.toMap();
        out << rule(m.value("id").toULongLong(), m.value("workflow_id").toULongLong(),
                    m.value("option_values").toMap());
    }
    return out;
}

inline QVariantList workflowsFromJson(const char *json)
{
    QVariantList out;
    for (const QVariant &v : QJsonDocument::fromJson(QByteArray(json)).toVariant().toList()) {
        const QVariantMap m = v.toMap();
        out << workflow(m.value("id").toULongLong(), m.value("option_values").toMap());
    }
    return out;
}

inline QVariantMap scanPrefDocument(const QVariantList &rules, const QVariantList &workflows)
{
    const QVariantMap config{{"policy.rule.rule", QVariantMap{{"items", rules}}},
                             {"policy.workflow.workflow", QVariantMap{{"items", workflows}}}};
    return {{"schema-version", kScanPrefSchemaVersion}, {"config-serial", 1}, {"config", config}};
}

// One entry of an agent's answers.
inline QVariantMap answer(int result, const QString &prefOut, const QString &errorMsg = QString())
{
    return {{"result", result}, {"pref_out", prefOut}, {"error_msg", errorMsg}};
}
inline QVariantMap noAnswer() { return {{"none", true}}; }

// The items of one policy of a document.
inline QVariantList itemsOf(const QVariantMap &document, const QString &policy)
{
    return document.value("config").toMap().value(policy).toMap().value("items").toList();
}

// The option values of the item with that id in a policy; empty when absent.
inline QVariantMap optionValuesOf(const QVariantMap &document, const QString &policy, qulonglong id)
{
    for (const QVariant &item : itemsOf(document, policy)) {
        if (item.toMap().value("id").toULongLong() == id)
            return item.toMap().value("option_values").toMap();
    }
    return QVariantMap();
}

class ScanPrefFixture : public PgDbpgFixture
{
protected:
    explicit ScanPrefFixture(const QString &prefix) : PgDbpgFixture(prefix) {}

    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        if (HasFatalFailure())
            return;
        db.setup(&manager);
        store = new ScriptedStore(checks, scanPrefSchema());
        vrk::schemaconfig::connectStoreToDatabase(*store, db);
        store->moveToThread(&owner);
        owner.start();

        vrk::core::communication::CoreCommunicationManager::Options options;
        options.localServerName.clear(); // loopback TCP only
        communication = std::make_unique<vrk::core::communication::CoreCommunicationManager>(&agentPool, options);
        communication->start();
        ASSERT_TRUE(communication->waitForListening(10000));

        vrk::registerAsset<vrk::schemaconfig::SchemaDB>(assets, &db);
        vrk::registerAsset<vrk::schemaconfig::SchemaConfig>(assets, store);
        vrk::registerAsset<vrk::core::communication::CoreCommunicationManager>(assets, communication.get());
        context.assets = &assets;
    }

    void TearDown() override
    {
        for (auto &process : agents) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        if (communication) {
            communication->stop();
            communication.reset();
        }
        if (store) {
            QObject::connect(&owner, &QThread::finished, store, &QObject::deleteLater);
            owner.quit();
            owner.wait();
            store = nullptr;
        }
    }

    // Stores the document's compact text and loads it into the store.
    bool seed(const QVariantMap &document)
    {
        if (!storeText(compactJson(document)))
            return false;
        store->loadNewConfigurationVariant(document);
        return true;
    }

    // Seeds the document and keeps its text.
    void seedItems(const char *rules, const char *workflows)
    {
        seeded = scanPrefDocument(rulesFromJson(rules), workflowsFromJson(workflows));
        ASSERT_TRUE(seed(seeded));
        seededText = storedText();
    }

    void expectNothingSaved()
    {
        EXPECT_EQ(storedText(), seededText);
        EXPECT_EQ(historyRows(), 0);
    }

    // One save, which left exactly these items, in the stored document and
    // loaded by the store: {policy: {id: option_values}}.
    void expectSaved(const char *stored)
    {
        EXPECT_EQ(historyRows(), 1);
        const QVariantMap document = storedDocument();
        const QVariantMap expected = jsonMap(stored);
        for (const QString &policy : {QStringLiteral("policy.rule.rule"), QStringLiteral("policy.workflow.workflow")}) {
            const QString type = policy == QStringLiteral("policy.rule.rule") ? "rule" : "workflow";
            const QVariantMap byId = expected.value(policy).toMap();
            EXPECT_EQ(itemsOf(document, policy).size(), byId.size()) << policy.toStdString();
            for (auto it = byId.cbegin(); it != byId.cend(); ++it) {
                EXPECT_EQ(optionValuesOf(document, policy, it.key().toULongLong()), it.value().toMap())
                    << policy.toStdString() << " " << it.key().toStdString();
                EXPECT_EQ(store->getItem(type, it.key().toULongLong()).value("option_values").toMap(),
                          it.value().toMap())
                    << type.toStdString() << " " << it.key().toStdString();
            }
        }
    }

    // Runs the block on a thread of its own while this one acts; the
    // block's result once it has ended.
    bool runAside(vrk::core::HandleScanPrefBlock &b, const std::function<void(QThread *)> &meanwhile)
    {
        bool result = true;
        std::unique_ptr<QThread> worker(QThread::create([&] { result = b.handleScanPreferences(); }));
        worker->start();
        meanwhile(worker.get());
        EXPECT_TRUE(waitUntil([&] { return worker->isFinished(); }, 30000));
        // Not ended by itself: interrupted, so the thread is not destroyed running.
        worker->requestInterruption();
        worker->wait(10000);
        return result;
    }

    // Puts a text into the stored row as it is, without the store.
    bool storeText(const QString &text) { return db.upsertConfig(text); }

    QString storedText()
    {
        return pg().query(dbname, QStringLiteral("SELECT config FROM setup.config")).value(0).value(0);
    }
    QVariantMap storedDocument() { return jsonMap(storedText().toUtf8()); }
    int historyRows()
    {
        return pg().query(dbname, QStringLiteral("SELECT count(*) FROM setup.config_history")).value(0).value(0).toInt();
    }

    // Every later save fails: its history row is refused.
    bool refuseSaving()
    {
        return pg().exec(dbname, QStringLiteral(
                                     "CREATE FUNCTION setup.refuse() RETURNS trigger LANGUAGE plpgsql AS"
                                     " $$ BEGIN RAISE EXCEPTION 'history is read-only'; END $$;"
                                     "CREATE TRIGGER refuse BEFORE INSERT ON setup.config_history"
                                     " FOR EACH ROW EXECUTE FUNCTION setup.refuse();"));
    }

    // Starts a fake_agent answering from answers and returns its agent id
    // once the manager has admitted it (empty on failure).
    QString startAgent(const QVariantMap &answers, const QStringList &engines = {}, const QStringList &extra = {})
    {
        const int n = int(agents.size());
        const QString answersPath = files.filePath(QStringLiteral("answers_%1.json").arg(n));
        QFile answersFile(answersPath);
        if (!answersFile.open(QIODevice::WriteOnly))
            return QString();
        answersFile.write(QJsonDocument(QJsonObject::fromVariantMap(answers)).toJson());
        answersFile.close();
        const QString recordPath = files.filePath(QStringLiteral("record_%1.jsonl").arg(n));
        recordPaths << recordPath;

        QStringList args{"--tcp", QString::number(communication->tcpServerPort()), "--lifetime", "120000",
                         "--pref-answers", answersPath, "--record", recordPath};
        for (const QString &engine : engines)
            args << "--engine" << engine;
        args += extra;
        const QStringList before = communication->agentNames();
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(FAKE_AGENT_PATH), args);
        if (!process->waitForStarted(10000))
            return QString();
        agents.push_back(std::move(process));
        QString added;
        waitUntil([&] {
            for (const QString &name : communication->agentNames()) {
                if (!before.contains(name))
                    added = name;
            }
            return !added.isEmpty();
        });
        return added;
    }

    QProcess *agentProcess(int index) { return agents.at(size_t(index)).get(); }

    // The tasks every agent received, agent by agent in start order.
    QVector<QVariantMap> recordedTasks() const
    {
        QVector<QVariantMap> tasks;
        for (const QString &path : recordPaths) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.trimmed().isEmpty())
                    tasks << QJsonDocument::fromJson(line).object().toVariantMap();
            }
        }
        return tasks;
    }

    int count(quint64 id) const
    {
        int n = 0;
        for (const LogEntry &e : capture.entries())
            n += e.id == id;
        return n;
    }

    // The ids logged, in order, from those of interest.
    QList<quint64> loggedIds(const QList<quint64> &ofInterest) const
    {
        QList<quint64> ids;
        for (const LogEntry &e : capture.entries()) {
            if (ofInterest.contains(e.id))
                ids << e.id;
        }
        return ids;
    }

    LogCapture capture;
    vrk::schemaconfig::SchemaDB db;
    Checks checks;
    QThread owner;
    ScriptedStore *store = nullptr;
    vrk::core::AgentPool agentPool;
    std::unique_ptr<vrk::core::communication::CoreCommunicationManager> communication;
    vrk::AssetMap assets;
    vrk::workflow::WorkflowContext context;
    QTemporaryDir files;
    QStringList recordPaths;
    std::vector<std::unique_ptr<QProcess>> agents;
    // What seedItems stored, as a document and as text.
    QVariantMap seeded;
    QString seededText;
};

} // namespace test

#pragma once
// Runs tests/support/patch_checker.py (with /usr/bin/python3) on patch texts:
// each must turn its new text back into the previous one, applied strictly at
// its stated starts and by the reference kit's reader, and, when asked, with
// exactly the context the rule gives. A test program using it defines
// VRK_PATCH_CHECKER as the script's path.
//
//   const test::PatchCheck check = test::checkPatches({{"example", current, previous, patchText}});
//   ASSERT_TRUE(check.ran) << check.error.toStdString();
//   EXPECT_TRUE(check.failures.isEmpty()) << check.failures.join('\n').toStdString();
//
// A chain is walked back from its latest text through history rows (patch
// and MD5 of the text it gives, newest first); the rebuilt texts come back.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

namespace test {

struct PatchCase
{
    QString name;
    QString newText;
    QString previous;
    QString patch;
    // Also require exactly the context the rule gives each patch.
    bool contextRule = false;
};

struct PatchHistoryRow
{
    QString patch;
    QString md5;
};

struct PatchChain
{
    QString name;
    QString latest;
    QVector<PatchHistoryRow> history; // newest first
};

struct PatchCheck
{
    bool ran = false;
    QString error;                      // why the checker did not run
    QStringList failures;
    QMap<QString, QStringList> chains;  // rebuilt texts, newest first
};

inline PatchCheck checkPatches(const QVector<PatchCase> &cases, const QVector<PatchChain> &chains = {})
{
    QJsonArray caseArray;
    for (const PatchCase &c : cases)
        caseArray.append(QJsonObject{{"name", c.name},
                                     {"new", c.newText},
                                     {"previous", c.previous},
                                     {"patch", c.patch},
                                     {"context_rule", c.contextRule}});
    QJsonArray chainArray;
    for (const PatchChain &chain : chains) {
        QJsonArray rows;
        for (const PatchHistoryRow &row : chain.history)
            rows.append(QJsonObject{{"patch", row.patch}, {"md5", row.md5}});
        chainArray.append(QJsonObject{{"name", chain.name}, {"latest", chain.latest}, {"history", rows}});
    }
    const QByteArray input = QJsonDocument(QJsonObject{{"cases", caseArray}, {"chains", chainArray}}).toJson();

    PatchCheck check;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VRK_PATCH_CHECKER)});
    if (!python.waitForStarted(30000)) {
        check.error = python.errorString();
        return check;
    }
    python.write(input);
    python.closeWriteChannel();
    if (!python.waitForFinished(600000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        check.error = QStringLiteral("checker failed: ") + QString::fromUtf8(python.readAllStandardError());
        python.kill();
        python.waitForFinished(5000);
        return check;
    }
    QJsonParseError parseError;
    const QJsonObject answer = QJsonDocument::fromJson(python.readAllStandardOutput(), &parseError).object();
    if (parseError.error != QJsonParseError::NoError) {
        check.error = parseError.errorString();
        return check;
    }
    check.ran = true;
    for (const QJsonValue &failure : answer.value("failures").toArray())
        check.failures.append(failure.toString());
    const QJsonObject rebuilt = answer.value("chains").toObject();
    for (auto it = rebuilt.begin(); it != rebuilt.end(); ++it) {
        QStringList texts;
        for (const QJsonValue &text : it.value().toArray())
            texts.append(text.toString());
        check.chains.insert(it.key(), texts);
    }
    return check;
}

} // namespace test

// The package table's operations over the scripted module: the commands and
// typed arguments each sends, how each reads its answer, what each logs and
// answers when its command fails, and the folders insertPackage makes and
// removePackage deletes.

#include "common/log/qstring_printer.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagedescriptor.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using vrk::update::PackageDatabase;
using vrk::update::PackageDescriptor;
using vrk::update::PackageRecord;

namespace {

// The full engine id as callers pass it. Commands expect it in one of three forms, as the expected
// arguments show: as it stands (fetchKeptPackagesOfEngine, fetchManualUpdatable, exact
// selectLatestFolderById), as kKey, or as kPattern for the any-version lookup.
const QString kId = QStringLiteral("scanner_3_linux");
// The id with its middle number dropped, so "scanner_3_linux" becomes "scanner_linux". The
// configuration, schema, pin and toggle commands send this form, and insertPackage sends it ahead
// of the full id.
const QString kKey = QStringLiteral("scanner_linux");
// The underscores are escaped with a backslash and the middle number is replaced by %, so one
// pattern covers every number. Both selectLatestFolderById(kId, false) and isBrandNew send it.
const QString kPattern = QStringLiteral("scanner\\_%\\_linux");
// One comma-separated string, not a list of numbers. toggleEngineOnOff and selectLatestFolderById
// each send it as a single QString argument, so its spacing must match exactly.
const QString kLiveStates = QStringLiteral("1, 2, 3, 5, 6, 9");
// The error text the fake reports when a command is set to fail. Each failure log line must carry
// it as its first field, named "error".
const QString kFailure = QStringLiteral("connection reset");

// Wraps the value as quint8 so the QVariant's type is uchar. typed() prints type and value, so
// u8(3) renders "uchar(3)" while a plain 3 renders "int(3)", and the two expectations differ.
QVariant u8(int value)
{
    return QVariant::fromValue(quint8(value));
}

// Builds a result set as a list of rows, each row a QVariantList held in one QVariant. rows({{}})
// gives one row with no columns, which is not the same as rows({}) or no answer at all, both of
// which give no row.
QVariantList rows(std::initializer_list<QVariantList> list)
{
    QVariantList out;
    for (const QVariantList &row : list)
        out.append(QVariant(row));
    return out;
}

// Renders one value as "typeName(text)", so a comparison catches a wrong type as well as a wrong
// value. The three integer types go through toLongLong, so u8(3) prints "uchar(3)" as a decimal
// number. Other types use toString, so a null QString and an empty literal both print "QString()".
QString typed(const QVariant &value)
{
    QString text;
    switch (value.userType()) {
    case QMetaType::UChar:
    case QMetaType::Int:
    case QMetaType::LongLong:
        text = QString::number(value.toLongLong());
        break;
    default:
        text = value.toString();
    }
    return QStringLiteral("%1(%2)").arg(QLatin1String(value.typeName()), text);
}

// Joins the rendered values with ", " so a whole argument list compares as one string, and a
// failing check prints every argument with its type.
QString typed(const QVariantList &values)
{
    QStringList parts;
    for (const QVariant &value : values)
        parts.append(typed(value));
    return parts.join(QStringLiteral(", "));
}

// Turns a bool into text, so cases returning bools and cases returning strings share one
// QString-returning call signature.
QString text(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A record without a name renders as "engineId@folder" and one with a name as "name=engineId". For
// example, packageRow(kId, "pkg_b") gives "scanner_3_linux@pkg_b" and the row {"Scanner", kId}
// gives "Scanner=scanner_3_linux". Records join with ';' in list order, so the order of the
// answer's rows is checked too.
QString text(const QList<PackageRecord> &records)
{
    QStringList parts;
    for (const PackageRecord &r : records) {
        parts.append(r.name.isEmpty() ? r.engineId + QLatin1Char('@') + r.folder
                                      : r.name + QLatin1Char('=') + r.engineId);
    }
    return parts.join(QLatin1Char(';'));
}

// Renders each pair as "first:second" joined with ';', so the answer rows {2, "pkg_a"} and {0,
// "pkg_b"} give "2:pkg_a;0:pkg_b".
QString text(const QList<QPair<int, QString>> &pairs)
{
    QStringList parts;
    for (const auto &p : pairs)
        parts.append(QStringLiteral("%1:%2").arg(p.first).arg(p.second));
    return parts.join(QLatin1Char(';'));
}

// A nine-column answer row with the engine id first and the folder fifth; the other columns hold
// fixed values. text() shows only those two columns, so the cases using it check which rows were
// read and in what order.
QVariantList packageRow(const QString &engineId, const QString &folder)
{
    return {engineId, QStringLiteral("1.0"), QString(), QString(), folder, QString(), 1, qlonglong(1), false};
}

// Runs each test against a fake of the scripted module. The fake records every call with its
// module, command, arguments and priority, and answers with whatever results or failure were set
// on it.
class PackageDatabaseTest : public test::FakeDbpgFixture
{
protected:
    PackageDatabaseTest() : FakeDbpgFixture(3) {}

    // Makes the base folder and the folder beside it fresh inside the scratch folder, so each test
    // starts with both empty.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        ASSERT_TRUE(scratch.isValid());
        basePath = scratch.filePath(QStringLiteral("base"));
        outsidePath = scratch.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(basePath));
        ASSERT_TRUE(QDir().mkpath(outsidePath));
        // Answers utils.getSchemaVersion with the version the class declares, and does so before
        // setup is called.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"), rows({{PackageDatabase::kSchemaVersion}}));
        database = std::make_unique<PackageDatabase>(1, QDir(basePath));
        database->setup(&manager);
        // Clears the calls and answers left by setup, so each test's call lists and counts start
        // from zero.
        fake().reset();
    }

    // What the base folder holds.
    QStringList entries() const
    {
        // Hidden and system entries are listed too, so a dot-file or special file left behind
        // still makes an expected empty list fail.
        return QDir(basePath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    // The calls sent, each as its command, or with its typed arguments where
    // the expected entry has them too.
    QStringList sent(const QStringList &expected) const
    {
        // Walks the recorded calls in order and pairs call i with expected entry i. An entry
        // containing a space, such as "engine.updateState uchar(3), uchar(1), uchar(3),
        // QString(pkg)", gets the call rendered with its typed arguments; "engine.getSchema" gets
        // only the command. Calls past the end of the expected list are still added as bare
        // commands, so an extra call makes the lists differ.
        QStringList out;
        const auto calls = fake().calls();
        for (int i = 0; i < calls.size(); ++i) {
            const bool withArguments = i < expected.size() && expected[i].contains(QLatin1Char(' '));
            out.append(withArguments ? calls[i].command + QLatin1Char(' ') + typed(calls[i].arguments.toList())
                                     : calls[i].command);
        }
        return out;
    }

    // A descriptor with only the three values updateArchive stores.
    std::unique_ptr<PackageDescriptor> descriptor()
    {
        // The descriptor is built from a file that exists and names the archive; the three fields
        // updateArchive sends are then set directly. If the file can't be written the method
        // returns nullptr, and each caller turns that into an assertion failure.
        const QString path = QDir(outsidePath).filePath(QStringLiteral("packagedescriptor.yml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("archive:\n  name: scanner.zip\n") < 0)
            return nullptr;
        file.close();
        auto d = std::make_unique<PackageDescriptor>(path, true);
        d->archive.name = QStringLiteral("scanner.zip");
        d->engine.name = QStringLiteral("Scanner");
        d->engine.type = QStringLiteral("av");
        return d;
    }

    // The base folder and a folder beside it, both in a scratch folder of
    // their own: a removal that wrongly follows ".." stays inside it.
    QTemporaryDir scratch;
    QString basePath;
    QString outsidePath;
    // Built anew in each SetUp with 1 and the base folder. insertPackage is still given a base
    // folder by each test that calls it.
    std::unique_ptr<PackageDatabase> database;
};

// Each case resets the fake, runs one operation and expects exactly one call of its command on
// module "dbpg", with the same typed arguments and normal priority. Calls of other commands are
// not counted, so an operation that sends several commands passes as long as the named one is sent
// once with these arguments.
TEST_F(PackageDatabaseTest, EachOperationSendsItsCommandWithTypedArguments)
{
    const auto descriptorHolder = descriptor();
    ASSERT_TRUE(descriptorHolder);
    const PackageDescriptor &d = *descriptorHolder;
    // For several operations the command name differs from the method name: isDownloaded sends
    // engine.fetchDownloaded, isUpdatable sends engine.fetchUpdatable, isBrandNew sends
    // engine.selectLatestFolderById, and isEngineDisabled sends engine.fetchPackageOfEngine with 9
    // as its last argument. pinEngine's flag goes out as uchar 1 or 0.
    const struct
    {
        const char *operation;
        std::function<void(PackageDatabase &)> call;
        const char *command;
        // The exact expected argument list. Flags and small numbers are expected as uchar, and a
        // null production folder is expected as a QString, which typed() prints the same as an
        // empty one.
        QVariantList arguments;
    } cases[] = {
        {"addBlankConfiguration", [](PackageDatabase &db) { db.addBlankConfiguration(kId); },
         "engine.addBlankConfiguration", {u8(3), kKey}},
        {"getConfiguration", [](PackageDatabase &db) { db.getConfiguration(kId); }, "engine.getConfiguration",
         {u8(3), kKey}},
        {"updateConfiguration", [](PackageDatabase &db) { db.updateConfiguration(kId, QStringLiteral("{\"a\":1}")); },
         "engine.updateConfiguration", {u8(3), kKey, QStringLiteral("{\"a\":1}")}},
        {"getSchema", [](PackageDatabase &db) { db.getSchema(kId); }, "engine.getSchema", {u8(3), kKey}},
        {"updateEngineSchema", [](PackageDatabase &db) { db.updateEngineSchema(kId, QStringLiteral("{}")); },
         "engine.updateEngineSchema", {u8(3), kKey, QStringLiteral("{}")}},
        {"isPinned", [](PackageDatabase &db) { db.isPinned(kId); }, "engine.isPinned", {u8(3), u8(1), kKey}},
        {"pinEngine on", [](PackageDatabase &db) { db.pinEngine(kId, true); }, "engine.pinEngine",
         {u8(3), kKey, u8(1), u8(1)}},
        {"pinEngine off", [](PackageDatabase &db) { db.pinEngine(kId, false); }, "engine.pinEngine",
         {u8(3), kKey, u8(1), u8(0)}},
        {"toggleEngineOnOff", [](PackageDatabase &db) { db.toggleEngineOnOff(kId, 9); }, "engine.toggleEngineOnOff",
         {u8(3), u8(1), kLiveStates, kKey, u8(9)}},
        {"updateArchive", [&d](PackageDatabase &db) { db.updateArchive(QStringLiteral("pkg"), d); },
         "engine.updateArchive",
         {u8(3), u8(1), QStringLiteral("scanner.zip"), QStringLiteral("Scanner"), QStringLiteral("av"),
          QStringLiteral("pkg")}},
        {"updateState", [](PackageDatabase &db) { db.updateState(QStringLiteral("pkg"), 2); }, "engine.updateState",
         {u8(3), u8(1), u8(2), QStringLiteral("pkg")}},
        {"activatePackage", [](PackageDatabase &db) { db.activatePackage("pkg_s", "pkg_p"); },
         "engine.activatePackage", {u8(3), u8(1), QStringLiteral("pkg_s"), QStringLiteral("pkg_p")}},
        {"activatePackage, no production", [](PackageDatabase &db) { db.activatePackage("pkg_s", QString()); },
         "engine.activatePackage", {u8(3), u8(1), QStringLiteral("pkg_s"), QStringLiteral("")}},
        {"setErrorPackage", [](PackageDatabase &db) { db.setErrorPackage(QStringLiteral("pkg")); },
         "engine.setErrorPackage", {u8(3), u8(1), QStringLiteral("pkg"), u8(8)}},
        {"removePackage", [](PackageDatabase &db) { db.removePackage(QStringLiteral("pkg")); },
         "engine.removePackage", {u8(3), u8(1), QStringLiteral("pkg")}},
        {"getEngineIdsByState", [](PackageDatabase &db) { db.getEngineIdsByState(3); }, "engine.getEngineIdsByState",
         {u8(3), u8(1), u8(3)}},
        {"fetchPackageOfEngine", [](PackageDatabase &db) { db.fetchPackageOfEngine(kId, 3); },
         "engine.fetchPackageOfEngine", {u8(3), u8(1), kKey, u8(3)}},
        {"fetchPackages", [](PackageDatabase &db) { db.fetchPackages(); }, "engine.fetchPackages",
         {u8(3), u8(1), u8(3), u8(4)}},
        {"fetchPackagesByState", [](PackageDatabase &db) { db.fetchPackagesByState(5); },
         "engine.fetchPackagesByState", {u8(3), u8(1), u8(5)}},
        // The exact id: versions are compared within one interface version.
        {"fetchKeptPackagesOfEngine",
         [](PackageDatabase &db) {
             // The list only receives the answer here; its contents are checked in the answer
             // test.
             QList<PackageRecord> packages;
             db.fetchKeptPackagesOfEngine(kId, packages);
         },
         "engine.fetchKeptPackagesOfEngine", {u8(3), u8(1), kId, u8(4)}},
        // Every instance's engines: no instance id.
        {"fetchGlobalAVNames", [](PackageDatabase &db) { db.fetchGlobalAVNames(); }, "engine.fetchGlobalAVNames",
         {u8(1), u8(4)}},
        {"fetchPackageStateByFolder", [](PackageDatabase &db) { db.fetchPackageStateByFolder(QStringLiteral("pkg")); },
         "engine.fetchPackageStateByFolder", {u8(3), u8(1), QStringLiteral("pkg")}},
        {"selectLatestFolderById any version", [](PackageDatabase &db) { db.selectLatestFolderById(kId, false); },
         "engine.selectLatestFolderById", {u8(3), u8(1), kPattern, kLiveStates}},
        {"selectLatestFolderById exact", [](PackageDatabase &db) { db.selectLatestFolderById(kId, true); },
         "engine.selectLatestFolderById", {u8(3), u8(1), kId, kLiveStates}},
        {"fetchManualUpdatable", [](PackageDatabase &db) { db.fetchManualUpdatable(kId); },
         "engine.fetchManualUpdatable", {u8(3), u8(1), kId, QStringLiteral("2, 1, 0, 8")}},
        {"isDownloaded", [](PackageDatabase &db) { db.isDownloaded(kId, QStringLiteral("2.0")); },
         "engine.fetchDownloaded", {u8(3), u8(1), kId, QStringLiteral("2.0"), u8(0), u8(7), u8(8)}},
        {"isUpdatable", [](PackageDatabase &db) { db.isUpdatable(kId, QStringLiteral("2.0")); },
         "engine.fetchUpdatable", {u8(3), u8(1), kId, QStringLiteral("2.0"), u8(8), u8(2)}},
        {"isBrandNew", [](PackageDatabase &db) { db.isBrandNew(kId); }, "engine.selectLatestFolderById",
         {u8(3), u8(1), kPattern, kLiveStates}},
        {"isEngineDisabled", [](PackageDatabase &db) { db.isEngineDisabled(kId); }, "engine.fetchPackageOfEngine",
         {u8(3), u8(1), kKey, u8(9)}},
    };
    for (const auto &c : cases) {
        fake().reset();
        c.call(*database);
        // Filters by command. For isUpdatable, the engine.fetchDownloaded call it sends first is
        // therefore left out, and only engine.fetchUpdatable is counted.
        const auto calls = fake().calls(QString::fromLatin1(c.command));
        // An ASSERT ends the whole test at the first case whose command count is wrong, so the
        // cases after it are not run.
        ASSERT_EQ(calls.size(), 1) << c.operation;
        EXPECT_EQ(calls[0].module, "dbpg") << c.operation;
        EXPECT_EQ(typed(calls[0].arguments.toList()), typed(c.arguments)) << c.operation;
        // Every operation here, reads and writes alike, is sent at normal priority.
        EXPECT_FALSE(calls[0].lowPriority) << c.operation;
    }
}

// Each case sets answers, runs one operation, and checks both the value it returns, as text, and
// the full ordered list of commands it sent. The cases fix how an answer with no row, a row
// without a column, a null, an empty string or a value of the wrong type is read.
TEST_F(PackageDatabaseTest, AnswersAreReadAsTheCallerExpects)
{
    const struct
    {
        const char *name;
        std::function<QString(PackageDatabase &)> call;
        // Answers keyed by command. A command left out gets no answer row, which the "missing",
        // "no row" and "brand new" cases use.
        QVector<QPair<QString, QVariantList>> answers;
        // getConfiguration and getSchema read an absent value differently. No row or a null gives
        // "" for the configuration but "invalid" for the schema, while a stored empty string gives
        // "" for both. For the configuration, no row also sends engine.addBlankConfiguration, and
        // a null sends engine.updateConfiguration with an empty QString.
        QString expected;
        // Every command sent, in order; an entry with its typed arguments
        // checks those too.
        QStringList commands;
    } cases[] = {
        {"configuration missing", [](PackageDatabase &db) { return db.getConfiguration(kId); }, {}, "",
         {"engine.getConfiguration", "engine.addBlankConfiguration"}},
        {"configuration null", [](PackageDatabase &db) { return db.getConfiguration(kId); },
         {{"engine.getConfiguration", rows({{QVariant()}})}}, "",
         {"engine.getConfiguration", "engine.updateConfiguration uchar(3), QString(scanner_linux), QString()"}},
        {"configuration empty", [](PackageDatabase &db) { return db.getConfiguration(kId); },
         {{"engine.getConfiguration", rows({{QStringLiteral("")}})}}, "", {"engine.getConfiguration"}},
        {"configuration stored", [](PackageDatabase &db) { return db.getConfiguration(kId); },
         {{"engine.getConfiguration", rows({{"{\"a\":1}"}})}}, "{\"a\":1}", {"engine.getConfiguration"}},
        {"schema missing", [](PackageDatabase &db) { return db.getSchema(kId); }, {}, "invalid",
         {"engine.getSchema"}},
        {"schema null", [](PackageDatabase &db) { return db.getSchema(kId); },
         {{"engine.getSchema", rows({{QVariant()}})}}, "invalid", {"engine.getSchema"}},
        {"schema empty", [](PackageDatabase &db) { return db.getSchema(kId); },
         {{"engine.getSchema", rows({{QStringLiteral("")}})}}, "", {"engine.getSchema"}},
        {"pinned 0", [](PackageDatabase &db) { return text(db.isPinned(kId)); }, {{"engine.isPinned", rows({{"0"}})}},
         "false", {"engine.isPinned"}},
        {"pinned false", [](PackageDatabase &db) { return text(db.isPinned(kId)); },
         {{"engine.isPinned", rows({{"FALSE"}})}}, "false", {"engine.isPinned"}},
        {"pinned empty", [](PackageDatabase &db) { return text(db.isPinned(kId)); },
         {{"engine.isPinned", rows({{""}})}}, "false", {"engine.isPinned"}},
        {"pinned no column", [](PackageDatabase &db) { return text(db.isPinned(kId)); },
         {{"engine.isPinned", rows({{}})}}, "false", {"engine.isPinned"}},
        {"pinned 1", [](PackageDatabase &db) { return text(db.isPinned(kId)); }, {{"engine.isPinned", rows({{1}})}},
         "true", {"engine.isPinned"}},
        {"pinned true", [](PackageDatabase &db) { return text(db.isPinned(kId)); },
         {{"engine.isPinned", rows({{"true"}})}}, "true", {"engine.isPinned"}},
        {"pin answered 0", [](PackageDatabase &db) { return text(db.pinEngine(kId, false)); },
         {{"engine.pinEngine", rows({{"0"}})}}, "true", {"engine.pinEngine"}},
        {"pin answered empty", [](PackageDatabase &db) { return text(db.pinEngine(kId, true)); },
         {{"engine.pinEngine", rows({{""}})}}, "false", {"engine.pinEngine"}},
        {"pin no row", [](PackageDatabase &db) { return text(db.pinEngine(kId, true)); }, {}, "false",
         {"engine.pinEngine"}},
        {"toggle changed", [](PackageDatabase &db) { return text(db.toggleEngineOnOff(kId, 1)); },
         {{"engine.toggleEngineOnOff", rows({{2}})}}, "true", {"engine.toggleEngineOnOff"}},
        {"toggle 0", [](PackageDatabase &db) { return text(db.toggleEngineOnOff(kId, 1)); },
         {{"engine.toggleEngineOnOff", rows({{0}})}}, "false", {"engine.toggleEngineOnOff"}},
        {"toggle negative", [](PackageDatabase &db) { return text(db.toggleEngineOnOff(kId, 1)); },
         {{"engine.toggleEngineOnOff", rows({{-1}})}}, "false", {"engine.toggleEngineOnOff"}},
        {"toggle not a number", [](PackageDatabase &db) { return text(db.toggleEngineOnOff(kId, 1)); },
         {{"engine.toggleEngineOnOff", rows({{"many"}})}}, "false", {"engine.toggleEngineOnOff"}},
        {"state stored 0", [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("p")); },
         {{"engine.fetchPackageStateByFolder", rows({{0}})}}, "0", {"engine.fetchPackageStateByFolder"}},
        {"state no row", [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("p")); }, {},
         "-1", {"engine.fetchPackageStateByFolder"}},
        {"state no column", [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("p")); },
         {{"engine.fetchPackageStateByFolder", rows({{}})}}, "-1", {"engine.fetchPackageStateByFolder"}},
        {"state not a number", [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("p")); },
         {{"engine.fetchPackageStateByFolder", rows({{"x"}})}}, "-1", {"engine.fetchPackageStateByFolder"}},
        {"state null", [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("p")); },
         {{"engine.fetchPackageStateByFolder", rows({{QVariant()}})}}, "-1", {"engine.fetchPackageStateByFolder"}},
        {"latest folder", [](PackageDatabase &db) { return db.selectLatestFolderById(kId, true); },
         {{"engine.selectLatestFolderById", rows({{"pkg_b"}, {"pkg_a"}})}}, "pkg_b",
         {"engine.selectLatestFolderById"}},
        {"latest folder no column", [](PackageDatabase &db) { return db.selectLatestFolderById(kId, true); },
         {{"engine.selectLatestFolderById", rows({{}})}}, "", {"engine.selectLatestFolderById"}},
        {"brand new", [](PackageDatabase &db) { return text(db.isBrandNew(kId)); }, {}, "true",
         {"engine.selectLatestFolderById"}},
        {"not brand new", [](PackageDatabase &db) { return text(db.isBrandNew(kId)); },
         {{"engine.selectLatestFolderById", rows({{"pkg"}})}}, "false", {"engine.selectLatestFolderById"}},
        {"latest updated", [](PackageDatabase &db) { return text(db.updateStateOfLatest(kId, 3, false)); },
         {{"engine.selectLatestFolderById", rows({{"pkg"}})}}, "true",
         {"engine.selectLatestFolderById", "engine.updateState uchar(3), uchar(1), uchar(3), QString(pkg)"}},
        {"no latest to update", [](PackageDatabase &db) { return text(db.updateStateOfLatest(kId, 3, false)); }, {},
         "false", {"engine.selectLatestFolderById"}},
        {"activated", [](PackageDatabase &db) { return text(db.activatePackage("pkg_s", "pkg_p")); },
         {{"engine.activatePackage", rows({{"pkg_p", 4}, {"pkg_s", 3}})}}, "true", {"engine.activatePackage"}},
        {"nothing activated", [](PackageDatabase &db) { return text(db.activatePackage("pkg_s", "pkg_p")); }, {},
         "false", {"engine.activatePackage"}},
        {"staging row not promoted", [](PackageDatabase &db) { return text(db.activatePackage("pkg_s", "pkg_p")); },
         {{"engine.activatePackage", rows({{"pkg_s", 2}, {"pkg_p", 4}})}}, "false", {"engine.activatePackage"}},
        {"disabled", [](PackageDatabase &db) { return text(db.isEngineDisabled(kId)); },
         {{"engine.fetchPackageOfEngine", rows({packageRow(kId, "pkg")})}}, "true", {"engine.fetchPackageOfEngine"}},
        {"not disabled", [](PackageDatabase &db) { return text(db.isEngineDisabled(kId)); }, {}, "false",
         {"engine.fetchPackageOfEngine"}},
        {"package of engine, first row", [](PackageDatabase &db) { return text({db.fetchPackageOfEngine(kId, 3)}); },
         {{"engine.fetchPackageOfEngine", rows({packageRow(kId, "pkg_b"), packageRow(kId, "pkg_a")})}},
         "scanner_3_linux@pkg_b", {"engine.fetchPackageOfEngine"}},
        {"packages in answer order", [](PackageDatabase &db) { return text(db.fetchPackages()); },
         {{"engine.fetchPackages", rows({packageRow("b_1_any", "pkg_b"), packageRow("a_1_any", "pkg_a")})}},
         "b_1_any@pkg_b;a_1_any@pkg_a", {"engine.fetchPackages"}},
        {"packages by state", [](PackageDatabase &db) { return text(db.fetchPackagesByState(1)); },
         {{"engine.fetchPackagesByState", rows({packageRow("a_1_any", "pkg_a")})}}, "a_1_any@pkg_a",
         {"engine.fetchPackagesByState"}},
        {"kept packages in answer order",
         [](PackageDatabase &db) {
             // Pre-filled with one default record, so the case shows whether the answer replaces
             // the list; a leftover record would add an entry to the text.
             QList<PackageRecord> packages{PackageRecord()};
             const bool read = db.fetchKeptPackagesOfEngine(kId, packages);
             return text(read) + QLatin1Char(' ') + text(packages);
         },
         {{"engine.fetchKeptPackagesOfEngine", rows({packageRow(kId, "pkg_b"), packageRow(kId, "pkg_a")})}},
         "true scanner_3_linux@pkg_b;scanner_3_linux@pkg_a", {"engine.fetchKeptPackagesOfEngine"}},
        {"no kept package",
         [](PackageDatabase &db) {
             // With no answer row the read still reports true and leaves the list empty, so an
             // engine without kept packages is not reported as a failed read.
             QList<PackageRecord> packages{PackageRecord()};
             const bool read = db.fetchKeptPackagesOfEngine(kId, packages);
             return text(read) + QLatin1Char(' ') + text(packages);
         },
         {}, "true ", {"engine.fetchKeptPackagesOfEngine"}},
        {"engine ids, rows without columns skipped",
         [](PackageDatabase &db) { return db.getEngineIdsByState(3).join(QLatin1Char(',')); },
         {{"engine.getEngineIdsByState", rows({{"a_1_any"}, {}, {"b_2_mac"}})}}, "a_1_any,b_2_mac",
         {"engine.getEngineIdsByState"}},
        {"names, short rows skipped", [](PackageDatabase &db) { return text(db.fetchGlobalAVNames()); },
         {{"engine.fetchGlobalAVNames", rows({{"Scanner", kId}, {"Half"}, {"Other", "other_1_any"}})}},
         "Scanner=scanner_3_linux;Other=other_1_any", {"engine.fetchGlobalAVNames"}},
        {"manual update states, short rows skipped",
         [](PackageDatabase &db) { return text(db.fetchManualUpdatable(kId)); },
         {{"engine.fetchManualUpdatable", rows({{2, "pkg_a"}, {8}, {0, "pkg_b"}})}}, "2:pkg_a;0:pkg_b",
         {"engine.fetchManualUpdatable"}},
        {"downloaded", [](PackageDatabase &db) { return text(db.isDownloaded(kId, "2.0")); },
         {{"engine.fetchDownloaded", rows({{"pkg"}})}}, "true", {"engine.fetchDownloaded"}},
        {"not downloaded", [](PackageDatabase &db) { return text(db.isDownloaded(kId, "2.0")); }, {}, "false",
         {"engine.fetchDownloaded"}},
        {"downloaded is no update", [](PackageDatabase &db) { return text(db.isUpdatable(kId, "2.0")); },
         {{"engine.fetchDownloaded", rows({{"pkg"}})}}, "false", {"engine.fetchDownloaded"}},
        {"update", [](PackageDatabase &db) { return text(db.isUpdatable(kId, "2.0")); }, {}, "true",
         {"engine.fetchDownloaded", "engine.fetchUpdatable"}},
        {"held back", [](PackageDatabase &db) { return text(db.isUpdatable(kId, "2.0")); },
         {{"engine.fetchUpdatable", rows({{"pkg"}})}}, "false", {"engine.fetchDownloaded", "engine.fetchUpdatable"}},
    };
    // fetchPackageStateByFolder reads a stored 0 as 0, but no row, a row without a column, text or
    // a null all give -1.
    for (const auto &c : cases) {
        // Reset per case, so answers and calls from the previous case don't carry over.
        fake().reset();
        for (const auto &answer : c.answers)
            fake().setResults(answer.first, answer.second);
        // isPinned reads true from 1 or "true", and false from "0", "FALSE", "" or a missing
        // column. pinEngine reports true for an answer of "0", but false for an empty value or no
        // row. toggleEngineOnOff gives true for 2 and false for 0, -1 or text.
        EXPECT_EQ(c.call(*database), c.expected) << c.name;
        // Compares the full command list, so a missing call, an extra call or a wrong order fails.
        // sent() renders arguments only where the expected entry carries them.
        EXPECT_EQ(sent(c.commands), c.commands) << c.name;
    }
}

// Each case makes one command fail with kFailure and runs one operation. It then checks the
// answer, the commands sent, the change count, that the base folder stays empty, and the one log
// line found by its id, with its level, category, message and fields.
TEST_F(PackageDatabaseTest, FailedCommandsAreLoggedAndAnsweredEmpty)
{
    const auto descriptorHolder = descriptor();
    ASSERT_TRUE(descriptorHolder);
    const PackageDescriptor &d = *descriptorHolder;
    // Captured by value in the insertPackage lambdas, so each call gets the base folder directly.
    const QDir baseDir(basePath);
    const struct
    {
        const char *operation;
        std::function<QString(PackageDatabase &)> call;
        const char *failing;
        QString expected;
        // Most failures log at error level; addBlankConfiguration and both insertPackage steps log
        // a warning.
        int level;
        // The log id is how the line is found. activatePackage's failure logs the same id and
        // message as updateState, and selectLatestFolderById logs the same message as
        // fetchPackageStateByFolder under another id.
        quint64 id;
        const char *message;
        Log::LogFields fields; // after "error"
        // When insertPackage's insert fails, the uniqueness check has already been sent; when
        // isUpdatable's fetchUpdatable fails, fetchDownloaded has already been sent.
        QStringList commands;
        // The change count expected after the failure; only setErrorPackage counts one.
        int changed;
    } cases[] = {
        {"addBlankConfiguration", [](PackageDatabase &db) { return text(db.addBlankConfiguration(kId)); },
         "engine.addBlankConfiguration", "false", Log::LevelWarning, 3045, "Creating configuration for engine failed",
         {{"engineId", kId}}, {"engine.addBlankConfiguration"}, 0},
        {"getConfiguration", [](PackageDatabase &db) { return db.getConfiguration(kId); }, "engine.getConfiguration",
         "", Log::LevelError, 4099, "Failed to get engine configuration", {{"engineId", kId}},
         {"engine.getConfiguration"}, 0},
        // The engine's credentials stay out of the line.
        {"updateConfiguration",
         [](PackageDatabase &db) {
             // The configuration holds a password. The expected field shows it logged as "***",
             // with the JSON written out anew in a different key order (mode before proxy), so the
             // exact string depends on that serialization.
             return text(db.updateConfiguration(kId, R"({"proxy":{"host":"h","password":"pw"},"mode":1})"));
         },
         "engine.updateConfiguration", "false", Log::LevelError, 1836, "Updating engine configuration failed",
         {{"engineId", kId}, {"configuration", R"({"mode":1,"proxy":{"host":"h","password":"***"}})"}},
         {"engine.updateConfiguration"}, 0},
        {"getSchema", [](PackageDatabase &db) { return db.getSchema(kId); }, "engine.getSchema", "invalid",
         Log::LevelError, 4100, "Get engine schema failed", {{"engineId", kId}}, {"engine.getSchema"}, 0},
        {"updateEngineSchema", [](PackageDatabase &db) { return text(db.updateEngineSchema(kId, "{\"s\":1}")); },
         "engine.updateEngineSchema", "false", Log::LevelError, 3044, "Updating engine schema failed",
         {{"schema", "{\"s\":1}"}}, {"engine.updateEngineSchema"}, 0},
        {"isPinned", [](PackageDatabase &db) { return text(db.isPinned(kId)); }, "engine.isPinned", "false",
         Log::LevelError, 3414, "Checking package pinned state has failed", {}, {"engine.isPinned"}, 0},
        {"pinEngine", [](PackageDatabase &db) { return text(db.pinEngine(kId, true)); }, "engine.pinEngine", "false",
         Log::LevelError, 3415, "Set engine pinned state has failed", {}, {"engine.pinEngine"}, 0},
        {"toggleEngineOnOff", [](PackageDatabase &db) { return text(db.toggleEngineOnOff(kId, 9)); },
         "engine.toggleEngineOnOff", "false", Log::LevelError, 1603, "Enabling engine failed", {{"engineId", kId}},
         {"engine.toggleEngineOnOff"}, 0},
        {"insertPackage, uniqueness",
         [baseDir](PackageDatabase &db) { return db.insertPackage(baseDir, kId, "2.0", 0); },
         "engine.isUniqueEngineFolder", "", Log::LevelWarning, 255, "Checking folder uniqueness failed", {},
         {"engine.isUniqueEngineFolder"}, 0},
        {"insertPackage, insert", [baseDir](PackageDatabase &db) { return db.insertPackage(baseDir, kId, "2.0", 0); },
         "engine.insertPackage", "", Log::LevelWarning, 256, "Creating new package in database failed", {},
         {"engine.isUniqueEngineFolder", "engine.insertPackage"}, 0},
        {"updateArchive", [&d](PackageDatabase &db) { db.updateArchive("pkg", d); return QString(); },
         "engine.updateArchive", "", Log::LevelError, 253, "Updating package archive failed",
         {{"packageFolder", "pkg"}}, {"engine.updateArchive"}, 0},
        {"updateState", [](PackageDatabase &db) { return text(db.updateState("pkg", 3)); }, "engine.updateState",
         "false", Log::LevelError, 252, "Updating package state failed", {{"packageFolder", "pkg"}},
         {"engine.updateState"}, 0},
        {"activatePackage", [](PackageDatabase &db) { return text(db.activatePackage("pkg", "old")); },
         "engine.activatePackage", "false", Log::LevelError, 252, "Updating package state failed",
         {{"packageFolder", "pkg"}}, {"engine.activatePackage"}, 0},
        // The pool counts the package as changed whatever the outcome.
        {"setErrorPackage", [](PackageDatabase &db) { db.setErrorPackage("pkg"); return QString(); },
         "engine.setErrorPackage", "", Log::LevelError, 1100, "Failing package failed", {},
         {"engine.setErrorPackage"}, 1},
        {"removePackage", [](PackageDatabase &db) { db.removePackage("pkg"); return QString(); },
         "engine.removePackage", "", Log::LevelError, 343, "Removing package failed", {}, {"engine.removePackage"}, 0},
        {"getEngineIdsByState", [](PackageDatabase &db) { return db.getEngineIdsByState(6).join(','); },
         "engine.getEngineIdsByState", "", Log::LevelError, 4098, "Failed get engine by state", {{"state", "6"}},
         {"engine.getEngineIdsByState"}, 0},
        {"fetchPackageOfEngine", [](PackageDatabase &db) { return db.fetchPackageOfEngine(kId, 3).engineId; },
         "engine.fetchPackageOfEngine", "", Log::LevelError, 342, "Getting update package information failed", {},
         {"engine.fetchPackageOfEngine"}, 0},
        {"fetchPackages", [](PackageDatabase &db) { return text(db.fetchPackages()); }, "engine.fetchPackages", "",
         Log::LevelError, 341, "Getting update package information failed", {}, {"engine.fetchPackages"}, 0},
        {"fetchPackagesByState", [](PackageDatabase &db) { return text(db.fetchPackagesByState(2)); },
         "engine.fetchPackagesByState", "", Log::LevelError, 945,
         "Getting update package information based on state failed", {}, {"engine.fetchPackagesByState"}, 0},
        {"fetchGlobalAVNames", [](PackageDatabase &db) { return text(db.fetchGlobalAVNames()); },
         "engine.fetchGlobalAVNames", "", Log::LevelError, 4345, "Getting all AVs name failed", {},
         {"engine.fetchGlobalAVNames"}, 0},
        // Emptied, so a caller that goes on anyway finds nothing stale.
        {"fetchKeptPackagesOfEngine",
         [](PackageDatabase &db) {
             QList<PackageRecord> packages{PackageRecord()};
             const bool read = db.fetchKeptPackagesOfEngine(kId, packages);
             // Returns the list size rather than its text, so "false 0" shows that the pre-filled
             // record was removed on failure.
             return text(read) + QLatin1Char(' ') + QString::number(packages.size());
         },
         "engine.fetchKeptPackagesOfEngine", "false 0", Log::LevelError, 7312,
         "Getting the kept packages of engine failed", {{"engineId", kId}}, {"engine.fetchKeptPackagesOfEngine"}, 0},
        {"fetchPackageStateByFolder",
         [](PackageDatabase &db) { return QString::number(db.fetchPackageStateByFolder("pkg")); },
         "engine.fetchPackageStateByFolder", "-1", Log::LevelError, 1227, "Check package status failed", {},
         {"engine.fetchPackageStateByFolder"}, 0},
        {"selectLatestFolderById", [](PackageDatabase &db) { return db.selectLatestFolderById(kId, false); },
         "engine.selectLatestFolderById", "", Log::LevelError, 642, "Check package status failed", {},
         {"engine.selectLatestFolderById"}, 0},
        {"fetchManualUpdatable", [](PackageDatabase &db) { return text(db.fetchManualUpdatable(kId)); },
         "engine.fetchManualUpdatable", "", Log::LevelError, 641, "Getting package state information failed", {},
         {"engine.fetchManualUpdatable"}, 0},
        {"isDownloaded", [](PackageDatabase &db) { return text(db.isDownloaded(kId, "2.0")); },
         "engine.fetchDownloaded", "false", Log::LevelError, 428, "Check package was downloaded status failed", {},
         {"engine.fetchDownloaded"}, 0},
        {"isUpdatable", [](PackageDatabase &db) { return text(db.isUpdatable(kId, "2.0")); },
         "engine.fetchUpdatable", "false", Log::LevelError, 254, "Check package updatable status failed",
         {{"engineId", kId}, {"packageVersion", "2.0"}}, {"engine.fetchDownloaded", "engine.fetchUpdatable"}, 0},
    };
    for (const auto &c : cases) {
        fake().reset();
        // takeChanged clears the count left by the previous case, so changed() shows only this
        // operation's effect.
        database->takeChanged();
        // Only the named command fails. Any other command the operation sends gets its usual
        // answer, which here is no row.
        fake().setFailure(QString::fromLatin1(c.failing), -1, kFailure);
        // A new capture per case, so find() can't pick up a line from an earlier case.
        test::LogCapture capture;
        EXPECT_EQ(c.call(*database), c.expected) << c.operation;
        EXPECT_EQ(sent(c.commands), c.commands) << c.operation;
        EXPECT_EQ(database->changed(), c.changed) << c.operation;
        // For insertPackage, an empty base folder shows that the folder made for the drawn name is
        // gone again after either step fails.
        EXPECT_EQ(entries(), QStringList()) << c.operation;
        const auto line = capture.find(c.id);
        ASSERT_TRUE(line) << c.operation;
        EXPECT_EQ(line->level, c.level) << c.operation;
        EXPECT_EQ(line->category, "common.update") << c.operation;
        EXPECT_EQ(line->message, c.message) << c.operation;
        // The fields compare as one ordered list: "error" with kFailure first, then the case's own
        // fields, so both content and order count.
        Log::LogFields expected{{"error", kFailure}};
        expected += c.fields;
        EXPECT_EQ(line->fields, expected) << c.operation;
    }
}

// For each pair of generated flag and state, insertPackage makes one folder directly under the
// base folder and returns its absolute path. The folder name is the full id, an underscore and six
// more characters, so its length is kId.size() + 7, which is 15 + 7 = 22.
TEST_F(PackageDatabaseTest, InsertMakesTheFolderAndItsRow)
{
    const struct
    {
        bool generated;
        int state;
    } cases[] = {{false, 0}, {true, 1}};
    for (const auto &c : cases) {
        fake().reset();
        database->takeChanged();
        test::LogCapture capture;
        // The clock readings taken around the call let the timestamp argument be checked without a
        // fixed clock.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString path = database->insertPackage(QDir(basePath), kId, "2.0", c.state, c.generated);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();

        ASSERT_FALSE(path.isEmpty());
        const QFileInfo info(path);
        EXPECT_TRUE(info.isDir());
        EXPECT_TRUE(info.isAbsolute());
        // The folder's parent is the base folder itself, not a folder deeper inside it.
        EXPECT_EQ(info.absolutePath(), QFileInfo(basePath).absoluteFilePath());
        const QString folder = info.fileName();
        EXPECT_TRUE(folder.startsWith(kId + QLatin1Char('_'))) << folder.toStdString();
        EXPECT_EQ(folder.size(), kId.size() + 7);
        // One successful insert counts as one change.
        EXPECT_EQ(database->changed(), 1);

        const auto calls = fake().calls();
        // Exactly three commands, in this order: the uniqueness check, the insert, then the blank
        // configuration.
        ASSERT_EQ(calls.size(), 3);
        EXPECT_EQ(calls[0].command, "engine.isUniqueEngineFolder");
        // The uniqueness check sends the drawn folder name, not the path, followed by two uchar
        // numbers.
        EXPECT_EQ(typed(calls[0].arguments.toList()), typed({u8(3), u8(1), folder, u8(4), u8(8)}));
        EXPECT_EQ(calls[1].command, "engine.insertPackage");
        QVariantList inserted = calls[1].arguments.toList();
        ASSERT_EQ(inserted.size(), 9);
        // Argument 7 must be a LongLong millisecond time taken from the clock during the call,
        // between before and after.
        EXPECT_EQ(inserted[7].userType(), QMetaType::LongLong);
        EXPECT_GE(inserted[7].toLongLong(), before);
        EXPECT_LE(inserted[7].toLongLong(), after);
        // Zeroed once checked, so the other eight arguments compare exactly. The generated flag
        // goes out as uchar 0 or 1, and the state as a uchar too.
        inserted[7] = qlonglong(0);
        EXPECT_EQ(typed(inserted), typed({u8(3), kKey, kId, u8(1), QStringLiteral("2.0"), folder, u8(c.generated),
                                          qlonglong(0), u8(c.state)}));
        // No configuration yet: the answer had no row.
        EXPECT_EQ(calls[2].command, "engine.addBlankConfiguration");

        const auto line = capture.find(930);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, Log::LevelDebug);
        EXPECT_EQ(line->message, "Generated folder name for new package");
        EXPECT_EQ(line->fields, Log::LogFields({{"folder", path}}));
        // Removes the folder so the next case starts with an empty base folder.
        ASSERT_TRUE(QDir(path).removeRecursively());
    }
}

// Whether insertPackage adds a blank configuration depends on the insert's answer. No row, a row
// without a column, or an empty key leads to engine.addBlankConfiguration; a row holding the key
// does not.
TEST_F(PackageDatabaseTest, InsertAddsABlankConfigurationOnlyWhenTheEngineHasNone)
{
    const struct
    {
        const char *name;
        QVariant answer;
        bool addsBlank;
    } cases[] = {
        {"no row", QVariant(), true},
        {"no column", rows({{}}), true},
        {"empty key", rows({{QString()}}), true},
        {"configuration exists", rows({{kKey}}), false},
    };
    for (const auto &c : cases) {
        fake().reset();
        // The "no row" case holds an invalid QVariant and sets no answer at all.
        if (c.answer.isValid())
            fake().setResults(QStringLiteral("engine.insertPackage"), c.answer);
        const QString path = database->insertPackage(QDir(basePath), kId, "2.0", 0);
        EXPECT_FALSE(path.isEmpty()) << c.name;
        EXPECT_EQ(fake().calls(QStringLiteral("engine.addBlankConfiguration")).size(), c.addsBlank ? 1 : 0) << c.name;
        // Cleanup between cases; unlike the previous test, its result is not checked.
        QDir(path).removeRecursively();
    }
}

// The first uniqueness check is answered with a row, so the first name counts as taken.
// insertPackage then draws a second name, checks it and uses it. The hook records what the base
// folder holds at the moment of each check.
TEST_F(PackageDatabaseTest, TakenNameIsDrawnAgainAndItsFolderRemoved)
{
    test::LogCapture capture;
    QStringList seenOnDisk;
    fake().setInvokeHook([&](const test::FakeCall &call) {
        if (call.command == QLatin1String("engine.isUniqueEngineFolder"))
            seenOnDisk.append(entries().join(QLatin1Char(',')));
    });
    // Queued for the first check only, so the second check gets no row and its name is free. The
    // answer is given in full reply form, with rc 0 and the rows under output.results.
    fake().queueAnswer(QStringLiteral("engine.isUniqueEngineFolder"),
                       {{"rc", 0}, {"output", QVariantMap{{"results", rows({{1}})}}}});
    const QString path = database->insertPackage(QDir(basePath), kId, "2.0", 0);
    ASSERT_FALSE(path.isEmpty());

    const auto checks = fake().calls(QStringLiteral("engine.isUniqueEngineFolder"));
    ASSERT_EQ(checks.size(), 2);
    // Argument 2 of each check is the folder name, as the argument list u8(3), u8(1), folder, ...
    // in the insert test shows.
    const QString taken = checks[0].arguments.toList().value(2).toString();
    const QString drawn = checks[1].arguments.toList().value(2).toString();
    EXPECT_NE(taken, drawn);
    EXPECT_EQ(drawn, QFileInfo(path).fileName());
    // Each check saw only its own folder on disk.
    EXPECT_EQ(seenOnDisk, QStringList({taken, drawn}));
    // Only the second folder remains: the folder of the taken name was deleted before the next one
    // was made.
    EXPECT_EQ(entries(), QStringList{drawn});
    // Argument 5 of the insert is the folder, so the insert used the second name.
    EXPECT_EQ(fake().calls(QStringLiteral("engine.insertPackage")).value(0).arguments.toList().value(5), drawn);

    int generatedLines = 0;
    for (const auto &e : capture.entries())
        generatedLines += e.id == 930 ? 1 : 0;
    EXPECT_EQ(generatedLines, 2);
}

// Every check is answered with a row, so every drawn name counts as taken. insertPackage gives up
// after exactly 100 checks, sends no insert, leaves no folder, counts no change and logs a warning
// whose first field is "error".
TEST_F(PackageDatabaseTest, EndlessTakenNamesGiveUpWithoutAFolder)
{
    test::LogCapture capture;
    // setResults answers every call of the command, unlike the one queued answer above.
    fake().setResults(QStringLiteral("engine.isUniqueEngineFolder"), rows({{1}}));
    EXPECT_EQ(database->insertPackage(QDir(basePath), kId, "2.0", 0), QString());
    EXPECT_EQ(fake().calls(QStringLiteral("engine.isUniqueEngineFolder")).size(), 100);
    EXPECT_TRUE(fake().calls(QStringLiteral("engine.insertPackage")).isEmpty());
    EXPECT_EQ(entries(), QStringList());
    EXPECT_EQ(database->changed(), 0);
    const auto line = capture.find(255);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, Log::LevelWarning);
    EXPECT_EQ(line->fields.value(0).first, "error");
}

// Each id here is refused before any insert: a parent path, a slash, a backslash, an id without a
// number between its parts, one with a word there, and an empty id. The last case pairs a valid id
// with a base folder that doesn't exist.
TEST_F(PackageDatabaseTest, InsertRefusesIdsThatCannotBeAFolderName)
{
    // The missing base lies inside the outside folder, so the check that the outside folder has no
    // subfolders also shows the missing base was not created.
    const QString missingBase = QDir(outsidePath).filePath(QStringLiteral("missing"));
    const struct
    {
        const char *id;
        QString basePath;
    } cases[] = {
        {"../escape_3_linux", basePath},
        {"sub/dir_3_linux", basePath},
        {"back\\slash_3_linux", basePath},
        {"scanner_linux", basePath},
        {"scanner_three_linux", basePath},
        {"", basePath},
        // A valid id under a base folder that does not exist.
        {"scanner_3_linux", missingBase},
    };
    for (const auto &c : cases) {
        fake().reset();
        test::LogCapture capture;
        EXPECT_EQ(database->insertPackage(QDir(c.basePath), QString::fromUtf8(c.id), "2.0", 0), QString()) << c.id;
        EXPECT_TRUE(fake().calls(QStringLiteral("engine.insertPackage")).isEmpty()) << c.id;
        EXPECT_EQ(entries(), QStringList()) << c.id;
        // Nothing is created beside the base folder either, so "../escape_3_linux" made no folder
        // next to it.
        EXPECT_EQ(QDir(outsidePath).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList()) << c.id;
        EXPECT_EQ(database->changed(), 0) << c.id;
        const auto line = capture.find(862);
        ASSERT_TRUE(line) << c.id;
        EXPECT_EQ(line->level, Log::LevelWarning);
        EXPECT_EQ(line->message, "Can't create folder for new package");
        // The warning names the base path it was given, not the id.
        EXPECT_EQ(line->fields, Log::LogFields({{"basePath", c.basePath}})) << c.id;
    }
}

// removePackage deletes the folder named in the command's answer row. A folder is deleted with all
// its contents, and a symbolic link is deleted as a link, leaving the folder it points to
// untouched.
TEST_F(PackageDatabaseTest, RemoveDeletesTheNamedFolderOrLink)
{
    QDir baseDir(basePath);
    ASSERT_TRUE(baseDir.mkpath(QStringLiteral("pkg_a/sub")));
    QFile inner(baseDir.filePath(QStringLiteral("pkg_a/sub/file")));
    ASSERT_TRUE(inner.open(QIODevice::WriteOnly));
    inner.close();
    QFile kept(QDir(outsidePath).filePath(QStringLiteral("kept")));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    // A link inside the base folder pointing to the outside folder, which holds the kept file.
    ASSERT_TRUE(QFile::link(outsidePath, baseDir.filePath(QStringLiteral("pkg_link"))));

    for (const char *name : {"pkg_a", "pkg_link"}) {
        fake().reset();
        database->takeChanged();
        test::LogCapture capture;
        // The answer row repeats the name, so the folder to delete is the one returned by the
        // command.
        fake().setResults(QStringLiteral("engine.removePackage"), rows({{QString::fromLatin1(name)}}));
        database->removePackage(QString::fromLatin1(name));
        EXPECT_FALSE(QFileInfo(baseDir.filePath(QString::fromLatin1(name))).exists()) << name;
        // exists() follows the link to its target, which still exists, so isSymLink is what shows
        // the link itself is gone.
        EXPECT_FALSE(QFileInfo(baseDir.filePath(QString::fromLatin1(name))).isSymLink()) << name;
        EXPECT_FALSE(capture.contains(4344)) << name;
        EXPECT_EQ(database->changed(), 1) << name;
    }
    // The link went, not what it pointed to.
    EXPECT_TRUE(QFileInfo::exists(kept.fileName()));
}

// No answer here is a plain folder name inside the base folder: empty, ".", "..", an absolute path
// outside, a path through the parent, and pkg_a followed by "/." or "/". For each one
// removePackage deletes nothing, keeping both pkg_a and the outside folder, and logs a warning
// naming the answer.
TEST_F(PackageDatabaseTest, RemoveDeletesNothingOutsideTheBaseFolder)
{
    QDir baseDir(basePath);
    ASSERT_TRUE(baseDir.mkpath(QStringLiteral("pkg_a")));
    QDir outsideDir(outsidePath);
    ASSERT_TRUE(outsideDir.mkpath(QStringLiteral("victim/sub")));
    const QString victim = outsideDir.filePath(QStringLiteral("victim"));
    // Resolved from the base folder, this leads through its parent to the victim folder beside it.
    const QString viaParent = QStringLiteral("../outside/victim");

    const QString answers[] = {QString(), QStringLiteral("."), QStringLiteral(".."), victim, viaParent,
                               QStringLiteral("pkg_a/."), QStringLiteral("pkg_a/")};
    for (const QString &answer : answers) {
        fake().reset();
        database->takeChanged();
        test::LogCapture capture;
        fake().setResults(QStringLiteral("engine.removePackage"), rows({{answer}}));
        database->removePackage(QStringLiteral("pkg_a"));
        // victim/sub is checked, so a recursive delete of the victim would show here.
        EXPECT_TRUE(QFileInfo(victim + QStringLiteral("/sub")).isDir()) << answer.toStdString();
        // pkg_a survives "pkg_a/." and "pkg_a/", so only the plain name is accepted, not other
        // spellings of it.
        EXPECT_EQ(entries(), QStringList{QStringLiteral("pkg_a")}) << answer.toStdString();
        const auto line = capture.find(4344);
        ASSERT_TRUE(line) << answer.toStdString();
        EXPECT_EQ(line->level, Log::LevelWarning);
        EXPECT_EQ(line->message, "Removing download folder failed");
        EXPECT_EQ(line->fields, Log::LogFields({{"folder", answer}}));
        // The row is gone, so the package counts as changed.
        EXPECT_EQ(database->changed(), 1) << answer.toStdString();
    }
}

TEST_F(PackageDatabaseTest, RemoveWithoutAnswerRowDeletesNothing)
{
    ASSERT_TRUE(QDir(basePath).mkpath(QStringLiteral("pkg_a")));
    for (const bool failing : {false, true}) {
        fake().reset();
        if (failing)
            fake().setFailure(QStringLiteral("engine.removePackage"), -1, kFailure);
        test::LogCapture capture;
        database->removePackage(QStringLiteral("pkg_a"));
        // The argument "pkg_a" alone never causes a deletion; only an answer row naming the folder
        // does.
        EXPECT_EQ(entries(), QStringList{QStringLiteral("pkg_a")});
        EXPECT_EQ(database->changed(), 0);
        EXPECT_EQ(capture.contains(343), failing);
        const auto line = capture.find(4343);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->level, Log::LevelInfo);
        EXPECT_EQ(line->message, "Returned result list is empty");
        EXPECT_TRUE(line->fields.isEmpty());
    }
}

// Which calls count as a change: updateState and setErrorPackage count one even with no answer
// row. toggleEngineOnOff and activatePackage count one only when their answer reports rows. Reads
// and pinEngine count none.
TEST_F(PackageDatabaseTest, SuccessfulWritesMarkTheTableChanged)
{
    const struct
    {
        const char *operation;
        std::function<void(PackageDatabase &)> call;
        QVector<QPair<QString, QVariantList>> answers;
        int changed;
    } cases[] = {
        {"updateState", [](PackageDatabase &db) { db.updateState("pkg", 3); }, {}, 1},
        {"updateStateOfLatest", [](PackageDatabase &db) { db.updateStateOfLatest(kId, 3, true); },
         {{"engine.selectLatestFolderById", rows({{"pkg"}})}}, 1},
        {"toggle changed rows", [](PackageDatabase &db) { db.toggleEngineOnOff(kId, 9); },
         {{"engine.toggleEngineOnOff", rows({{1}})}}, 1},
        {"toggle changed nothing", [](PackageDatabase &db) { db.toggleEngineOnOff(kId, 9); },
         {{"engine.toggleEngineOnOff", rows({{0}})}}, 0},
        {"setErrorPackage", [](PackageDatabase &db) { db.setErrorPackage("pkg"); }, {}, 1},
        {"activation changed rows", [](PackageDatabase &db) { db.activatePackage("pkg", ""); },
         {{"engine.activatePackage", rows({{"pkg", 3}})}}, 1},
        {"activation changed nothing", [](PackageDatabase &db) { db.activatePackage("pkg", "old"); }, {}, 0},
        {"reads", [](PackageDatabase &db) { db.fetchPackages(); db.getConfiguration(kId); db.pinEngine(kId, true); },
         {}, 0},
    };
    for (const auto &c : cases) {
        fake().reset();
        // takeChanged first, so each case's count starts at zero.
        database->takeChanged();
        for (const auto &answer : c.answers)
            fake().setResults(answer.first, answer.second);
        c.call(*database);
        // A toggle answered 1 counts one change and a toggle answered 0 counts none, as does an
        // activation with no answer row.
        EXPECT_EQ(database->changed(), c.changed) << c.operation;
    }
}

} // namespace

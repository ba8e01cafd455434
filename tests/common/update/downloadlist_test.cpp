// The download list over an in-memory package table: which metadescriptor
// entries become packages, which older packages they retire and what
// happens to their rows, folders and cached descriptors; the interface
// version comparison; and folder removal that never leaves the package
// folder.

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/update/descriptor_signing.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "support/fake_dbpg_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

using vrk::update::MetaDescriptor;
using vrk::update::MetaDescriptorEntry;
using vrk::update::PackageDatabase;
using vrk::update::RemoteFile;
using vrk::update::RemoteFileList;
using vrk::update::UpdatePool;

namespace {

// Type 0 maps to "e" and every other type to "d". The same letter is used in row text, pinned
// keys, descriptor URLs and hashes, so the engine and database sides stay distinguishable
// everywhere.
QString typeLetter(int type)
{
    return type == 0 ? QStringLiteral("e") : QStringLiteral("d");
}

QString descriptorUrl(const QString &engineId, int type, const QString &version)
{
    return QStringLiteral("http://127.0.0.1/%1/%2/%3.yml").arg(engineId, typeLetter(type), version);
}

// The hash puts the letter first, as in "e-a_5_linux-2.0", so it differs per content type and
// version. A file paired with the wrong row or side then fails the hash check.
QString descriptorHash(const QString &engineId, int type, const QString &version)
{
    return QStringLiteral("%1-%2-%3").arg(typeLetter(type), engineId, version);
}

// "a_5_linux 2.0 1.5": engine id, engine and database package versions;
// "-" is an empty version.
MetaDescriptorEntry entry(const QString &spec)
{
    // Splits on single spaces; parts that are absent come back empty through value() rather than
    // failing.
    const QStringList parts = spec.split(QLatin1Char(' '));
    // Turns "-" into a null QString, so an entry can offer one package with no version for the
    // other.
    auto version = [&](int i) { return parts.value(i) == QLatin1String("-") ? QString() : parts.value(i); };
    MetaDescriptorEntry e;
    e.engineId = parts.value(0);
    e.enginePackageVersion = version(1);
    e.databasePackageVersion = version(2);
    // URLs and hashes come from the same helpers the checks use, so they always agree with the id
    // and versions given. An empty version yields a URL ending in "/.yml".
    e.engineDescriptorUrl = descriptorUrl(e.engineId, 0, e.enginePackageVersion);
    e.engineDescriptorHash = descriptorHash(e.engineId, 0, e.enginePackageVersion);
    e.databaseDescriptorUrl = descriptorUrl(e.engineId, 1, e.databasePackageVersion);
    e.databaseDescriptorHash = descriptorHash(e.engineId, 1, e.databasePackageVersion);
    return e;
}

// Both package tables, answering the engine.* commands the download list
// sends with the conditions of their SQL.
class PackageTable
{
public:
    // One row of either table; the type selects the engine side (0) or the database side (1),
    // matching dirs[type] in the fixture.
    struct Row
    {
        int type;
        QString engineId;
        QString version;
        // Folder name relative to dirs[type]. updateState, removePackage and isUniqueEngineFolder
        // find rows by it, and the list checks map each file back to its row through it.
        QString folder;
        // Kept as a plain int and compared with the integer arguments the pool sends, never with
        // named states.
        int state;
    };

    // Insertion order is kept, so rows inserted by the pool show up after the seeded ones in
    // text().
    QVector<Row> rows;
    QSet<QString> pinned; // "e a_linux": content type letter and engine key

    // Dispatches on the command name and reads the positional arguments at the indices the SQL
    // uses. Each known command gets a queued reply with rc 0 and a results list, even when that
    // list is empty. Unknown commands get nothing queued here.
    void answer(const test::FakeCall &call)
    {
        const QVariantList a = call.arguments.toList();
        // Argument 1 is the content type for each command here except insertPackage, which reads
        // its type from argument 3.
        const int type = a.value(1).toInt();
        QVariantList results;
        bool known = true;
        // Every row of the type whose state differs from argument 3.
        if (call.command == QLatin1String("engine.fetchPackages")) {
            for (const Row &row : qAsConst(rows))
                if (row.type == type && row.state != a.value(3).toInt())
                    results.append(QVariant(packageRow(row)));
        } else if (call.command == QLatin1String("engine.fetchPackageOfEngine")) {
            // Matches through engineKey of the row's id rather than the full id, and only rows
            // whose state equals argument 3.
            for (const Row &row : qAsConst(rows))
                if (row.type == type && vrk::update::engineKey(row.engineId) == a.value(2).toString() &&
                    row.state == a.value(3).toInt())
                    results.append(QVariant(packageRow(row)));
        } else if (call.command == QLatin1String("engine.isPinned")) {
            // A single [true] row when the letter plus argument 2 is in pinned; an empty result
            // otherwise.
            if (pinned.contains(typeLetter(type) + QLatin1Char(' ') + a.value(2).toString()))
                results.append(QVariant(QVariantList{true}));
        } else if (call.command == QLatin1String("engine.fetchDownloaded")) {
            // Folders of rows with exactly this id and version, skipping the three states in
            // arguments 4 to 6.
            const QList<int> excluded{a.value(4).toInt(), a.value(5).toInt(), a.value(6).toInt()};
            for (const Row &row : qAsConst(rows))
                if (row.type == type && row.engineId == a.value(2).toString() && row.version == a.value(3).toString() &&
                    !excluded.contains(row.state))
                    results.append(QVariant(QVariantList{row.folder}));
        } else if (call.command == QLatin1String("engine.fetchUpdatable")) {
            // Folders of rows of this id that either are in the state of argument 5, or carry the
            // version in argument 3 while not being in the state of argument 4.
            for (const Row &row : qAsConst(rows))
                if (row.type == type && row.engineId == a.value(2).toString() &&
                    (row.state == a.value(5).toInt() ||
                     (row.version == a.value(3).toString() && row.state != a.value(4).toInt())))
                    results.append(QVariant(QVariantList{row.folder}));
        } else if (call.command == QLatin1String("engine.fetchKeptPackagesOfEngine")) {
            // All rows of this exact id whose state is not argument 3, returned as full package
            // rows.
            for (const Row &row : qAsConst(rows))
                if (row.type == type && row.engineId == a.value(2).toString() && row.state != a.value(3).toInt())
                    results.append(QVariant(packageRow(row)));
        } else if (call.command == QLatin1String("engine.isUniqueEngineFolder")) {
            // Ignores the type, so a folder name used on either side counts; any result row means
            // the name is taken.
            for (const Row &row : qAsConst(rows))
                if (row.folder == a.value(2).toString())
                    results.append(QVariant(QVariantList{1}));
        } else if (call.command == QLatin1String("engine.insertPackage")) {
            // Arguments 2, 3, 4, 5 and 8 are id, type, version, folder and state. The single
            // result echoes argument 1.
            rows.append({a.value(3).toInt(), a.value(2).toString(), a.value(4).toString(), a.value(5).toString(),
                         a.value(8).toInt()});
            results.append(QVariant(QVariantList{a.value(1)}));
        } else if (call.command == QLatin1String("engine.updateState")) {
            // State comes from argument 2 and folder from argument 3; every row of that type with
            // that folder is updated.
            for (Row &row : rows)
                if (row.type == type && row.folder == a.value(3).toString())
                    row.state = a.value(2).toInt();
        } else if (call.command == QLatin1String("engine.removePackage")) {
            // Removes only the first matching row and returns its folder. The break also stops the
            // loop before indices shift after remove().
            for (int i = 0; i < rows.size(); ++i) {
                if (rows[i].type == type && rows[i].folder == a.value(2).toString()) {
                    results.append(QVariant(QVariantList{rows[i].folder}));
                    rows.remove(i);
                    break;
                }
            }
        } else {
            known = false;
        }
        // Only known commands get an answer queued here.
        if (known)
            test::FakeModule::instance().queueAnswer(
                call.command, {{QStringLiteral("rc"), 0},
                               {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), results}}}});
    }

    // "e a_5_linux 1.0 3" per row, in table order.
    QStringList text() const
    {
        // Uses the same "letter id version state" form as DownloadCase::before and after, so a
        // case's expected table is compared as text.
        QStringList out;
        for (const Row &row : rows)
            out.append(QStringLiteral("%1 %2 %3 %4").arg(typeLetter(row.type), row.engineId, row.version).arg(row.state));
        return out;
    }

private:
    // Nine columns in fixed positions: id and version first, folder at index 4, state at index 6.
    // The other columns are fixed filler values.
    static QVariantList packageRow(const Row &row)
    {
        return {row.engineId, row.version, QString(), QString(), row.folder, QString(), row.state, qlonglong(1), false};
    }
};

// The database hook answers true, so each database file shows it was asked.
class HookedPool : public UpdatePool
{
public:
    using UpdatePool::UpdatePool;
    // One "id path" string per hook call, in call order. The case test compares it with the
    // database files of the list in list order.
    QStringList hookCalls;

protected:
    // Returns true and only records the call, so nothing the pool would do on a false answer comes
    // into play.
    bool checkDatabasePackage(const MetaDescriptorEntry &e, const RemoteFile &remoteFile) override
    {
        hookCalls.append(e.engineId + QLatin1Char(' ') + remoteFile.filePath);
        return true;
    }
};

class DownloadListTest : public test::FakeDbpgFixture
{
protected:
    DownloadListTest() : FakeDbpgFixture(1) {}

    // Order matters here. Folders exist before the stores are built, and the schema version answer
    // is set before initDatabases. The table hook is installed last, so the initialisation calls
    // are answered by setResults and not by the table.
    void SetUp() override
    {
        FakeDbpgFixture::SetUp();
        ASSERT_TRUE(scratch.isValid());
        dirs[0] = QDir(scratch.filePath(QStringLiteral("engines")));
        dirs[1] = QDir(scratch.filePath(QStringLiteral("databases")));
        ASSERT_TRUE(QDir().mkpath(dirs[0].path()));
        ASSERT_TRUE(QDir().mkpath(dirs[1].path()));
        // Answers with the pool's own kSchemaVersion, so initialisation finds the schema it
        // expects.
        fake().setResults(QStringLiteral("utils.getSchemaVersion"),
                          QVariantList{QVariant(QVariantList{PackageDatabase::kSchemaVersion})});
        engineStore = std::make_unique<PackageDatabase>(0, dirs[0]);
        databaseStore = std::make_unique<PackageDatabase>(1, dirs[1]);
        // The pool gets both folders and raw pointers to both stores. The stores are declared
        // before pool, so they are destroyed after it.
        pool = std::make_unique<HookedPool>(dirs[0], dirs[1], engineStore.get(), databaseStore.get(), nullptr);
        ASSERT_TRUE(pool->initDatabases(&manager));
        // From here on every call reaches table.answer, including calls made while a test seeds no
        // rows.
        fake().setInvokeHook([this](const test::FakeCall &call) { table.answer(call); });
    }

    // Drops every descriptor addPackage put in the cache, so a cached descriptor never carries
    // into the next test.
    void TearDown() override
    {
        for (const QString &path : qAsConst(cachedDescriptors))
            vrk::update::forgetDescriptor(path);
    }

    // A row with its folder; packages past downloading also get a
    // descriptor, read into the cache as the pool's readers would.
    void addPackage(const QString &spec)
    {
        // Spec "e a_5_linux 1.0 3": content letter, engine id, version, state. A letter other than
        // "e" makes a database row.
        const QStringList parts = spec.split(QLatin1Char(' '));
        PackageTable::Row row{parts.value(0) == QLatin1String("e") ? 0 : 1, parts.value(1), parts.value(2),
                              QString(), parts.value(3).toInt()};
        // The folder is id + "_old" + row index; the third row of a_5_linux becomes
        // a_5_linux_old2. The index keeps names unique even for repeated ids.
        row.folder = QStringLiteral("%1_old%2").arg(row.engineId).arg(table.rows.size());
        const QDir folder(dirs[row.type].filePath(row.folder));
        ASSERT_TRUE(QDir().mkpath(folder.path()));
        // The content file makes the folder non-empty, so a removal has to take its contents as
        // well.
        ASSERT_TRUE(test::writeBytes(folder.filePath(QStringLiteral("content.bin")), "content"));
        // Only rows past downloading and with a valid id get a descriptor. The case test later
        // expects reading a retired row's descriptor to throw, so it must have been cached first.
        if (row.state != vrk::update::PackageState::Downloading &&
            row.state != vrk::update::PackageState::DownloadFailed && vrk::update::isValidEngineId(row.engineId)) {
            test::DescriptorText d;
            d.engineId = row.engineId;
            d.packageVersion = row.version;
            d.contentType = row.type == 0 ? QStringLiteral("engine") : QStringLiteral("database");
            const QString path = folder.filePath(QStringLiteral("packagedescriptor.yml"));
            ASSERT_TRUE(test::writeBytes(path, "---\n" + d.document() + "...\n"));
            // Reading it once here puts it in the cache; its path is recorded for TearDown.
            ASSERT_TRUE(vrk::update::descriptorFor(path, true));
            cachedDescriptors.append(path);
        }
        table.rows.append(row);
    }

    QTemporaryDir scratch;
    // Indexed by content type: dirs[0] is scratch/engines and dirs[1] scratch/databases.
    QDir dirs[2];
    std::unique_ptr<PackageDatabase> engineStore;
    std::unique_ptr<PackageDatabase> databaseStore;
    std::unique_ptr<HookedPool> pool;
    PackageTable table;
    // Paths read into the descriptor cache by addPackage, forgotten again in TearDown.
    QStringList cachedDescriptors;
};

// One table-driven run of getPackageDownloadList_slot. The before and after rows use the "letter
// id version state" form, and entries use the "id engine-version database-version" form of
// entry().
struct DownloadCase
{
    const char *name;
    QStringList before;  // rows in the tables, each with its folder
    QStringList entries; // the metadescriptor, in its order
    QStringList wanted;  // the files asked for, in order: "e a_5_linux"
    QStringList after;   // the tables afterwards
    // Keys such as "e a_linux", matched by engine.isPinned.
    QStringList pinned = {};
    bool acceptsDatabaseWithoutEngine = false;
    // Expected count of log entries with id 7140.
    int refusedIds = 0;
};

// gtest prints only the case name, which keeps failure output short.
void PrintTo(const DownloadCase &c, std::ostream *os)
{
    *os << c.name;
}

class DownloadListCases : public DownloadListTest, public ::testing::WithParamInterface<DownloadCase>
{
};

// Seeds the rows with their folders, snapshots them, sets pins and the flag, then calls the slot
// on a list that already holds one file.
TEST_P(DownloadListCases, CreatesTheNewestPackagesAndRetiresWhatTheyReplace)
{
    const DownloadCase &c = GetParam();
    test::LogCapture capture;
    for (const QString &spec : c.before)
        ASSERT_NO_FATAL_FAILURE(addPackage(spec));
    // Copied before the call, so the folder checks below also cover rows the pool deletes.
    const QVector<PackageTable::Row> before = table.rows;
    table.pinned = QSet<QString>(c.pinned.begin(), c.pinned.end());
    pool->acceptsDatabaseWithoutEngine = c.acceptsDatabaseWithoutEngine;
    MetaDescriptor meta;
    for (const QString &spec : c.entries)
        meta.entries.append(entry(spec));

    // A pre-existing file, which must still be first afterwards.
    RemoteFile earlier;
    earlier.url = QUrl(QStringLiteral("http://127.0.0.1/earlier.yml"));
    RemoteFileList list{earlier};
    pool->getPackageDownloadList_slot(meta, &list);

    EXPECT_EQ(table.text(), c.after);
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(list.first().url, earlier.url) << "the list is appended to, not replaced";
    QStringList wanted;
    QStringList hooked;
    // Starts at 1 to skip the earlier file. Each new file's parent folder names its row. That row
    // must be a new package of the offered id and version, under dirs[type], with a hash, size -1
    // and the hook flag only on the database side.
    for (int i = 1; i < list.size(); ++i) {
        const RemoteFile &file = list[i];
        const QFileInfo descriptor(file.filePath);
        const QString folder = descriptor.dir().dirName();
        const auto row = std::find_if(table.rows.cbegin(), table.rows.cend(),
                                      [&](const PackageTable::Row &r) { return r.folder == folder; });
        ASSERT_NE(row, table.rows.cend()) << file.filePath.toStdString();
        wanted.append(typeLetter(row->type) + QLatin1Char(' ') + row->engineId);
        EXPECT_EQ(row->state, vrk::update::PackageState::Downloading);
        EXPECT_TRUE(folder.startsWith(row->engineId + QLatin1Char('_'))) << folder.toStdString();
        EXPECT_EQ(descriptor.fileName(), QStringLiteral("packagedescriptor.yml"));
        EXPECT_EQ(descriptor.dir().absolutePath(), dirs[row->type].absoluteFilePath(folder));
        EXPECT_TRUE(descriptor.dir().exists());
        EXPECT_EQ(file.url, QUrl(descriptorUrl(row->engineId, row->type, row->version)));
        EXPECT_EQ(file.hash, descriptorHash(row->engineId, row->type, row->version));
        EXPECT_EQ(file.size, -1);
        EXPECT_EQ(file.databaseHook, row->type == 1);
        if (row->type == 1)
            hooked.append(row->engineId + QLatin1Char(' ') + file.filePath);
    }
    // The wanted order is the list order, so a case fixes the order in which the pool appends
    // files.
    EXPECT_EQ(wanted, c.wanted);
    // Equal lists mean the hook ran exactly once per database file, in list order, and never for
    // an engine file.
    EXPECT_EQ(pool->hookCalls, hooked);

    // A retired package loses its folder and, once removed, its cached
    // descriptor; every other folder stays.
    for (const PackageTable::Row &old : before) {
        const auto now = std::find_if(table.rows.cbegin(), table.rows.cend(),
                                      [&](const PackageTable::Row &r) { return r.folder == old.folder; });
        const bool retired = now == table.rows.cend() || now->state == vrk::update::PackageState::Removed;
        EXPECT_EQ(dirs[old.type].exists(old.folder), !retired) << old.folder.toStdString();
        // Only for rows still present but Removed: their cached descriptor must be gone, so
        // descriptorFor throws.
        if (now != table.rows.cend() && retired) {
            const QString path = dirs[old.type].absoluteFilePath(old.folder + QStringLiteral("/packagedescriptor.yml"));
            EXPECT_THROW(vrk::update::descriptorFor(path, true), vrk::Exception) << "still cached: " << old.folder.toStdString();
        }
    }

    // Counts log entries with id 7140. Each must be a warning in common.update and carry a
    // non-empty engineId field.
    int refused = 0;
    for (const test::LogEntry &e : capture.entries()) {
        if (e.id != 7140)
            continue;
        ++refused;
        EXPECT_EQ(e.level, Log::LevelWarning);
        EXPECT_EQ(e.category, QStringLiteral("common.update"));
        EXPECT_FALSE(e.field(QStringLiteral("engineId")).isEmpty());
    }
    EXPECT_EQ(refused, c.refusedIds);
}

// Expected tables list the seeded rows in seeded order, with new rows appended in list order. In
// DownloadedAndFailedRetired, for example, three old rows stay with a new state and two new rows
// follow.
const DownloadCase kDownloadCases[] = {
    {"HigherInterfaceVersionWins",
     {},
     {"a_3_linux 1.0 1.0", "a_5_linux 2.0 2.0"},
     {"e a_5_linux", "d a_5_linux"},
     {"e a_5_linux 2.0 0", "d a_5_linux 2.0 0"}},
    {"HigherInterfaceVersionWinsComingFirst",
     {},
     {"a_5_linux 2.0 2.0", "a_3_linux 1.0 1.0"},
     {"e a_5_linux", "d a_5_linux"},
     {"e a_5_linux 2.0 0", "d a_5_linux 2.0 0"}},
    {"VersionsComparedAsNumbers",
     {},
     {"a_10_linux 2.0 2.0", "a_9_linux 1.0 1.0"},
     {"e a_10_linux", "d a_10_linux"},
     {"e a_10_linux 2.0 0", "d a_10_linux 2.0 0"}},
    {"SameIdFirstEntryWins",
     {},
     {"a_5_linux 1.0 1.0", "a_5_linux 2.0 2.0"},
     {"e a_5_linux", "d a_5_linux"},
     {"e a_5_linux 1.0 0", "d a_5_linux 1.0 0"}},
    {"EnginesInKeyOrderEachEngineThenDatabase",
     {},
     {"b_1_linux 1.0 1.1", "a_1_windows 1.0 1.1", "a_1_linux 1.0 1.1"},
     {"e a_1_linux", "d a_1_linux", "e a_1_windows", "d a_1_windows", "e b_1_linux", "d b_1_linux"},
     {"e a_1_linux 1.0 0", "d a_1_linux 1.1 0", "e a_1_windows 1.0 0", "d a_1_windows 1.1 0", "e b_1_linux 1.0 0",
      "d b_1_linux 1.1 0"}},
    {"PinnedStoreSkipped",
     {},
     {"a_5_linux 2.0 2.0"},
     {"d a_5_linux"},
     {"d a_5_linux 2.0 0"},
     {"e a_linux"}},
    {"NotUpdatableWhenHeldOrStaging",
     {"e a_5_linux 2.0 1", "d a_5_linux 1.0 2"},
     {"a_5_linux 2.0 3.0"},
     {},
     {"e a_5_linux 2.0 1", "d a_5_linux 1.0 2"}},
    {"EmptyEngineVersionGivesNothing",
     {},
     {"a_5_linux - 2.0"},
     {},
     {}},
    {"EmptyEngineVersionDatabaseAccepted",
     {},
     {"a_5_linux - 2.0"},
     {"d a_5_linux"},
     {"d a_5_linux 2.0 0"},
     {},
     true},
    {"DisabledEngineGetsNeitherPackage",
     {"e a_5_linux 1.0 9"},
     {"a_6_linux 2.0 2.0"},
     {},
     {"e a_5_linux 1.0 9"}},
    {"ProductionAndStagingKept",
     {"e a_5_windows 1.0 3", "d a_5_windows 1.0 2"},
     {"a_6_windows 2.0 2.0"},
     {"e a_6_windows", "d a_6_windows"},
     {"e a_5_windows 1.0 3", "d a_5_windows 1.0 2", "e a_6_windows 2.0 0", "d a_6_windows 2.0 0"}},
    {"DownloadedAndFailedRetired",
     {"e a_5_windows 1.0 1", "e a_4_windows 0.9 5", "d a_5_windows 1.0 9"},
     {"a_6_windows 2.0 2.0"},
     {"e a_6_windows", "d a_6_windows"},
     {"e a_5_windows 1.0 4", "e a_4_windows 0.9 4", "d a_5_windows 1.0 4", "e a_6_windows 2.0 0",
      "d a_6_windows 2.0 0"}},
    {"DownloadingAndDownloadFailedDeleted",
     {"e a_5_windows 1.0 0", "d a_5_windows 1.0 8"},
     {"a_6_windows 2.0 2.0"},
     {"e a_6_windows", "d a_6_windows"},
     {"e a_6_windows 2.0 0", "d a_6_windows 2.0 0"}},
    {"SameInterfaceVersionReplaced",
     {"e a_6_windows 1.0 1"},
     {"a_6_windows 2.0 2.0"},
     {"e a_6_windows"},
     {"e a_6_windows 1.0 4", "e a_6_windows 2.0 0"},
     {"d a_windows"}},
    {"NewerPackageBlocksAndEarlierRetirementsStand",
     {"e a_5_windows 1.0 1", "e a_7_windows 0.5 6", "e a_4_windows 0.1 1"},
     {"a_6_windows 2.0 2.0"},
     {},
     {"e a_5_windows 1.0 4", "e a_7_windows 0.5 6", "e a_4_windows 0.1 1"},
     {"d a_windows"}},
    {"OtherPlatformAndUnversionedPackagesUntouched",
     {"e a_5_linux 1.0 1", "e a_windows 1.0 1"},
     {"a_6_windows 2.0 2.0"},
     {"e a_6_windows"},
     {"e a_5_linux 1.0 1", "e a_windows 1.0 1", "e a_6_windows 2.0 0"},
     {"d a_windows"}},
    // An older offer leaves what the pool holds, downloaded or in production.
    {"OlderOfferRetiresNothing",
     {"e a_5_linux 2.0 1", "d a_5_linux 20 3"},
     {"a_5_linux 1.0 19"},
     {},
     {"e a_5_linux 2.0 1", "d a_5_linux 20 3"}},
    {"VersionPartsComparedAsNumbers",
     {"e a_5_linux 1.9 1", "d a_5_linux 9 1"},
     {"a_5_linux 1.10 10"},
     {"e a_5_linux", "d a_5_linux"},
     {"e a_5_linux 1.9 4", "d a_5_linux 9 4", "e a_5_linux 1.10 0", "d a_5_linux 10 0"}},
    // Versions are compared within one engine id; the interface version
    // orders the rest.
    {"OtherInterfaceVersionNotCompared",
     {"e a_5_linux 3.0 3"},
     {"a_6_linux 1.0 1"},
     {"e a_6_linux", "d a_6_linux"},
     {"e a_5_linux 3.0 3", "e a_6_linux 1.0 0", "d a_6_linux 1 0"}},
    {"InvalidIdsSkippedBeforeAnythingIsRetired",
     {"e a_5_linux 1.0 1"},
     {"a_99999999999_linux 2.0 2.0", "a_linux 2.0 2.0", "a_6_plan9 2.0 2.0", "../a_6_linux 2.0 2.0",
      "a\\b_6_linux 2.0 2.0", "a_6_linux/x 2.0 2.0"},
     {},
     {"e a_5_linux 1.0 1"},
     {},
     false,
     6},
    {"InvalidIdDoesNotDisplaceValidOne",
     {"e a_3_linux 1.0 1"},
     {"a_4294967296_linux 9.0 9.0", "a_5_linux 2.0 2.0"},
     {"e a_5_linux"},
     {"e a_3_linux 1.0 4", "e a_5_linux 2.0 0"},
     {"d a_linux"},
     false,
     1},
};

// Each case name becomes the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Entries, DownloadListCases, ::testing::ValuesIn(kDownloadCases),
                         [](const ::testing::TestParamInfo<DownloadCase> &info) { return info.param.name; });

// Only insertPackage fails, with rc -1 and an error text; everything else is answered by the
// table.
TEST_F(DownloadListTest, FailedInsertCreatesNothing)
{
    test::FakeModule::instance().setInvokeHook([this](const test::FakeCall &call) {
        if (call.command == QLatin1String("engine.insertPackage"))
            test::FakeModule::instance().queueAnswer(call.command, {{QStringLiteral("rc"), -1},
                                                                    {QStringLiteral("error"), QStringLiteral("gone")}});
        else
            table.answer(call);
    });
    RemoteFileList list;
    MetaDescriptor meta;
    meta.entries = {entry(QStringLiteral("a_5_linux 2.0 2.0"))};
    pool->getPackageDownloadList_slot(meta, &list);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(pool->hookCalls.isEmpty());
    // No folder may be left under the engines folder after the failed insert.
    EXPECT_TRUE(dirs[0].entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    // The direct call also returns empty for the same entry, showing the failure result is empty
    // rather than a path.
    EXPECT_TRUE(pool->createPackageFromDescriptor(entry(QStringLiteral("a_5_linux 2.0 2.0")), 0).isEmpty());
}

// newer is the return value; matched and sameVersion are the output parameters.
struct NewerCase
{
    const char *current;
    const char *newId;
    bool newer;
    bool matched;
    bool sameVersion;
};

void PrintTo(const NewerCase &c, std::ostream *os)
{
    *os << c.current << " -> " << c.newId;
}

class CheckEngineIdNewer : public DownloadListTest, public ::testing::WithParamInterface<NewerCase>
{
};

TEST_P(CheckEngineIdNewer, ComparesInterfaceVersions)
{
    const NewerCase &c = GetParam();
    // Both output parameters start as the opposite of the expected values, so one left unwritten
    // fails the check.
    bool matched = !c.matched;
    bool sameVersion = !c.sameVersion;
    EXPECT_EQ(pool->checkEngineIdNewer(QString::fromUtf8(c.current), QString::fromUtf8(c.newId), matched, sameVersion),
              c.newer);
    EXPECT_EQ(matched, c.matched);
    // sameVersion is checked only when the ids matched, so its value after a mismatch is left
    // open.
    if (c.matched) {
        EXPECT_EQ(sameVersion, c.sameVersion);
    }
}

// The cases cover numeric rather than text order (9 before 10), multi-part versions, and another
// platform still matching with the same version. They also cover ids without an interface version
// never matching, and two large numbers one apart where one matches and one does not.
INSTANTIATE_TEST_SUITE_P(Ids, CheckEngineIdNewer,
                         ::testing::Values(NewerCase{"a_3_linux", "a_5_linux", true, true, false},
                                           NewerCase{"a_5_linux", "a_3_linux", false, true, false},
                                           NewerCase{"a_5_linux", "a_5_linux", false, true, true},
                                           NewerCase{"a_5_linux", "a_5_windows", false, true, true},
                                           NewerCase{"a_9_linux", "a_10_linux", true, true, false},
                                           NewerCase{"a_2_9_linux", "a_3_1_linux", true, true, false},
                                           NewerCase{"a_linux", "a_5_linux", false, false, false},
                                           NewerCase{"a_5_linux", "a_linux", false, false, false},
                                           NewerCase{"a_5_linux", "a_4294967296_linux", false, false, false},
                                           NewerCase{"a_4294967295_linux", "a_5_linux", false, true, false}));

// What lies under the scratch folder, links not followed.
QStringList tree(const QString &root)
{
    // Paths relative to the root, sorted, so the before and after listings compare regardless of
    // directory order.
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

// gone lists paths relative to the scratch folder that must disappear, together with everything
// under them.
struct RemoveCase
{
    const char *name;
    const char *folder;
    bool removed;
    QStringList gone;
};

void PrintTo(const RemoveCase &c, std::ostream *os)
{
    *os << '"' << c.folder << '"';
}

class SafeRemoveFolder : public DownloadListTest, public ::testing::WithParamInterface<RemoveCase>
{
};

TEST_P(SafeRemoveFolder, RemovesOnlyOneNameInsideTheBaseFolder)
{
    const RemoveCase &c = GetParam();
    // Builds the layout relative to the scratch folder, so engines here is the same folder as
    // dirs[0].
    const QDir root(scratch.path());
    // Creates a nested folder, a two-level path, a sibling whose name shares the prefix "engines",
    // and an outside folder with data.
    for (const char *path : {"engines/pkg/sub", "engines/a/b", "engines2", "outside/data"})
        ASSERT_TRUE(root.mkpath(QString::fromUtf8(path)));
    for (const char *path : {"engines/pkg/sub/file", "engines/a/b/file", "engines2/file", "outside/data/file",
                             "engines/stray"})
        ASSERT_TRUE(test::writeBytes(root.filePath(QString::fromUtf8(path)), "x"));
    // Two links to outside: one directly in engines and one inside pkg. Removing either must leave
    // outside/data in place.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside")), root.filePath(QStringLiteral("engines/link"))));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside")),
                            root.filePath(QStringLiteral("engines/pkg/inner"))));
    const QStringList before = tree(root.path());

    // Removes relative to dirs[0], which is scratch/engines.
    EXPECT_EQ(pool->safeRemoveFolder(dirs[0], QString::fromUtf8(c.folder)), c.removed);

    QStringList expected;
    // The expected tree is the old one minus each gone path and its descendants. outside is never
    // in gone, so its contents must survive every case.
    for (const QString &path : before) {
        bool gone = false;
        for (const QString &g : c.gone)
            gone = gone || path == g || path.startsWith(g + QLatin1Char('/'));
        if (!gone)
            expected.append(path);
    }
    EXPECT_EQ(tree(root.path()), expected);
}

// Empty, ".", "..", the prefix sibling, a two-part name and a missing name all return false and
// change nothing. A link is removed as a link, pkg goes with its inner link but not the link
// target, and a plain file is removed.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeRemoveFolder,
    ::testing::Values(RemoveCase{"Empty", "", false, {}}, RemoveCase{"Dot", ".", false, {}},
                      RemoveCase{"DotDot", "..", false, {}}, RemoveCase{"SiblingWithSamePrefix", "../engines2", false, {}},
                      RemoveCase{"TwoComponents", "a/b", false, {}}, RemoveCase{"Missing", "missing", false, {}},
                      RemoveCase{"LinkToOutsideGoesAsLink", "link", true, {"engines/link"}},
                      RemoveCase{"PlainFolderWithInnerLink", "pkg", true, {"engines/pkg"}},
                      RemoveCase{"PlainFile", "stray", true, {"engines/stray"}}),
    [](const ::testing::TestParamInfo<RemoveCase> &info) { return info.param.name; });

} // namespace

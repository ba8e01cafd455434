#pragma once
// A running update pool on the real dbpg module with package folders of its
// own, and real signed packages put into it: the ground the pickup folder,
// the downloader and the exporter work on.
//
//   class ExportTest : public test::TransferFixture
//   {
//   protected:
//       ExportTest() : TransferFixture(QStringLiteral("export")) {}
//   };
//   TEST_F(ExportTest, X)
//   {
//       const QString folder = addEnginePackage("scanner_1_linux", PackageState::Downloaded);
//       const test::PackageSpec db = test::PackageSpec::withFiles({{"a.dat", "abc"}});
//       addDatabasePackage("scanner_1_linux", PackageState::Downloaded, db);
//       EXPECT_EQ(stateOf(test::kDatabase, folder), ...);
//   }
//
// The program defines VRK_INSTALL_ROOT, VRK_DBPG_SCHEMA and
// VRK_UPDATE_SIGNING_KEY, links OpenSSL::Crypto, QuaZip and ZLIB, and runs
// as one CTest entry with a PgClusterEnvironment
// (tests/common/rest/users/pg_environment.cpp). A fixture that must set the
// pool up differently overrides beforeStart().

#include "common/audit/auditlog.h"
#include "common/update/packagedatabase.h"
#include "common/update/packagestate.h"
#include "common/update/updatepool.h"
#include "descriptor_signing.h"
#include "support/pg_dbpg_fixture.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QTemporaryDir>

#include <memory>

namespace test {

namespace PackageState = vrk::update::PackageState;

constexpr int kEngine = 0;
constexpr int kDatabase = 1;

using NamedBytes = QList<QPair<QString, QByteArray>>;

// What goes into a package made by the fixture.
struct PackageSpec
{
    QString version = QStringLiteral("1.0");
    QString engineName = QStringLiteral("Scanner");
    // The row's and descriptor's engine type ("av" for an AV engine).
    QString engineType = QStringLiteral("av");
    QString archiveName = QStringLiteral("package.zip");
    // Files of the package: entries of an engine archive, hash-named single
    // files of a database package.
    NamedBytes files{{QStringLiteral("rules.txt"), QByteArray("rule one\nrule two\n")},
                     {QStringLiteral("data.bin"), QByteArray(3000, '\x5a')}};
    // Descriptor without signature, row marked generated.
    bool generated = false;

    static PackageSpec withFiles(const NamedBytes &files)
    {
        PackageSpec spec;
        spec.files = files;
        return spec;
    }
};

class TransferFixture : public PgDbpgFixture
{
protected:
    explicit TransferFixture(const QString &prefix) : PgDbpgFixture(prefix) {}

    void SetUp() override
    {
        PgDbpgFixture::SetUp();
        VRK_REQUIRE_SIGNING_KEY();
        ASSERT_TRUE(root.isValid());
        for (const char *name : {"engines", "databases"})
            ASSERT_TRUE(QDir(root.path()).mkpath(QString::fromLatin1(name)));
        enginesDir = QDir(root.filePath(QStringLiteral("engines")));
        databasesDir = QDir(root.filePath(QStringLiteral("databases")));
        engineStore = std::make_unique<vrk::update::PackageDatabase>(kEngine, enginesDir);
        databaseStore = std::make_unique<vrk::update::PackageDatabase>(kDatabase, databasesDir);
        audit.setup(&manager);
        pool = std::make_unique<vrk::update::UpdatePool>(enginesDir, databasesDir, engineStore.get(),
                                                         databaseStore.get(), &audit);
        ASSERT_TRUE(pool->initDatabases(&manager));
        beforeStart();
        pool->start();
    }

    void TearDown() override { pool.reset(); }

    virtual void beforeStart() {}

    vrk::update::PackageDatabase &store(int kind) { return kind == kEngine ? *engineStore : *databaseStore; }
    QDir &baseDir(int kind) { return kind == kEngine ? enginesDir : databasesDir; }

    // The descriptor of a package as the fixture writes it; the archive's
    // size and hash are those of archiveBytes.
    static DescriptorText describe(int kind, const QString &engineId, const PackageSpec &spec,
                                   const QByteArray &archiveBytes)
    {
        DescriptorText d;
        d.engineId = engineId;
        d.engineName = spec.engineName;
        d.engineType = spec.engineType;
        d.contentType = kind == kEngine ? QStringLiteral("engine") : QStringLiteral("database");
        d.updateMethod = kind == kEngine ? QStringLiteral("archive") : QStringLiteral("file");
        d.packageVersion = spec.version;
        d.archive.name = spec.archiveName;
        d.archive.size = archiveBytes.size();
        d.archive.hash = sha256Hex(archiveBytes);
        d.archive.url = QStringLiteral("https://updates.invalid/") + spec.archiveName;
        for (const auto &file : spec.files)
            d.files.append({file.first, sha256Hex(file.second), QStringLiteral("https://updates.invalid/") + file.first,
                            qint64(file.second.size()), QString()});
        return d;
    }

    // The zip of a package's files: named by their names for an engine
    // package, by their hashes for a database package.
    static QByteArray archiveOf(int kind, const PackageSpec &spec)
    {
        ZipBuilder zip;
        for (const auto &file : spec.files)
            zip.add(kind == kEngine ? file.first.toUtf8() : sha256Hex(file.second).toUtf8(), file.second);
        return zip.build();
    }

    // An engine package (archive method: descriptor and zip) in a package
    // folder of its own with its row in state; the folder's name.
    QString addEnginePackage(const QString &engineId, int state, const PackageSpec &spec = PackageSpec())
    {
        return addPackage(kEngine, engineId, state, spec);
    }

    // A database package as the pool keeps it (file method: descriptor and
    // the single files under their hashes); the folder's name.
    QString addDatabasePackage(const QString &engineId, int state, const PackageSpec &spec = PackageSpec())
    {
        return addPackage(kDatabase, engineId, state, spec);
    }

    QString addPackage(int kind, const QString &engineId, int state, const PackageSpec &spec)
    {
        const QString path = store(kind).insertPackage(QDir(baseDir(kind).absolutePath()), engineId, spec.version,
                                                       state, spec.generated);
        if (path.isEmpty()) {
            ADD_FAILURE() << "no row for " << engineId.toStdString();
            return path;
        }
        const QDir folder(path);
        EXPECT_TRUE(QDir().mkpath(path));
        const QByteArray archive = archiveOf(kind, spec);
        if (kind == kEngine) {
            EXPECT_TRUE(writeBytes(folder.filePath(spec.archiveName), archive));
        } else {
            for (const auto &file : spec.files)
                EXPECT_TRUE(writeBytes(folder.filePath(sha256Hex(file.second)), file.second));
        }
        const DescriptorText d = describe(kind, engineId, spec, archive);
        const QString descriptorPath = folder.filePath(QStringLiteral("packagedescriptor.yml"));
        if (spec.generated)
            EXPECT_TRUE(writeBytes(descriptorPath, "---\n" + d.document() + "...\n"));
        else
            EXPECT_TRUE(writeSignedDescriptor(descriptorPath, d.document()));
        vrk::update::PackageDescriptor descriptor(descriptorPath, spec.generated);
        descriptor.parse();
        store(kind).updateArchive(folder.dirName(), descriptor);
        return folder.dirName();
    }

    // The state of the row of that folder, -1 when there is none.
    int stateOf(int kind, const QString &folder)
    {
        const auto rows = pg().query(dbname, QStringLiteral("SELECT state FROM engine.package WHERE type = %1 AND "
                                                            "folder = '%2'")
                                                 .arg(kind)
                                                 .arg(folder));
        return rows.isEmpty() ? -1 : rows.first().value(0).toInt();
    }

    // (engine id, folder, state) of every row of the kind, oldest first.
    QVector<QStringList> rows(int kind)
    {
        return pg().query(dbname, QStringLiteral("SELECT engine_id, folder, state FROM engine.package WHERE type = %1 "
                                                 "ORDER BY id")
                                      .arg(kind));
    }

    QTemporaryDir root;
    QDir enginesDir;
    QDir databasesDir;
    std::unique_ptr<vrk::update::PackageDatabase> engineStore;
    std::unique_ptr<vrk::update::PackageDatabase> databaseStore;
    vrk::audit::AuditLog audit;
    std::unique_ptr<vrk::update::UpdatePool> pool;
};

} // namespace test

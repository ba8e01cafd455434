// Yara package builds from real folders and from zips served by a loopback
// server, with the rule sources, their issues and the built package's row in
// a real database and the package handed to a running core update pool.

#include "common/log/qstring_printer.h"
#include "common/update/packagedescriptor.h"
#include "core/update/yarapackagegenerator.h"
#include "core/update/yararulesfeature.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"
#include "support/unasked_answers.h"

#include "core_pool_fixture.h"
#include "../../common/update/zip_builder.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

#include <yaml-cpp/yaml.h>

#include <memory>

namespace {

using vrk::core::YaraPackageGenerator;

// The fixed start of every descriptor the generator writes. The tests append one entry per
// expected file and compare the whole text apart from the final version line.
const QString kDescriptorHead = QStringLiteral("---\n"
                                               "archive:\n"
                                               "  hash:\n"
                                               "  name:\n"
                                               "  url:\n"
                                               "  size: 312\n"
                                               "content_type: database\n"
                                               "update_method: file\n"
                                               "db_api: 1\n"
                                               "engine:\n"
                                               "  id: yara_5_linux\n"
                                               "  name: Yara\n"
                                               "  type: yara\n"
                                               "files:\n");

// Lowercase hex digest. Package files are stored under these names, and the descriptor hashes are
// compared against them.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Quotes text as an SQL literal by doubling each single quote, so it's becomes 'it''s'. text is
// taken by value, so replace changes only the copy.
QString sqlText(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// Builds the issue JSON exactly as it is stored, with message before severity and no spaces,
// because storedIssues is compared as plain text. message is inserted without escaping.
QString issue(const QString &severity, const QString &message)
{
    return QStringLiteral("{\"message\":\"%1\",\"severity\":\"%2\"}").arg(message, severity);
}

// Joins issue objects into a JSON array, so issues({a, b}) gives "[a,b]" and issues({}) gives
// "[]".
QString issues(const QStringList &each)
{
    return QLatin1Char('[') + each.join(QLatin1Char(',')) + QLatin1Char(']');
}

// Creates the parent folders first; the mkpath result is ignored. Returns true only when the file
// opened and every byte was written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct RuleFile
{
    QByteArray name;
    QByteArray content;
    // An archive entry whose checksum does not match its content.
    bool damaged = false;
};

struct SourceSpec
{
    // How each type is made is in materialise, and the source type it is stored under is in
    // typeOf. Only the exact text "enabled" in state makes a source take part, as the
    // OnlyLowerCaseEnabledTakesPart case shows with "Enabled".
    enum Type { Folder, Zip, MissingPath, PlainFile, NoText, NotFound, NotZip, OtherType } type;
    QVector<RuleFile> files = {};
    QString state = QStringLiteral("enabled");
};

struct ExpectedFile
{
    QString name;
    QByteArray content;
};

struct BuildCase
{
    const char *name;
    QVector<SourceSpec> sources;
    // In descriptor order.
    QVector<ExpectedFile> files;
    // Source index -> the stored issues text.
    QMap<int, QString> issues;
};

class YaraGeneratorTest : public test::CorePoolFixture
{
protected:
    YaraGeneratorTest() : CorePoolFixture(QStringLiteral("yaragen")) {}

    // Registers the rules feature and the pool in assets before the generator is made, since the
    // generator is built with this map. Returns early after a fatal failure in the base set-up so
    // nothing runs on a half-built fixture.
    void SetUp() override
    {
        CorePoolFixture::SetUp();
        if (HasFatalFailure())
            return;
        rules.setup(&manager);
        vrk::registerAsset(assets, &rules);
        vrk::registerAsset<vrk::core::UpdatePool>(assets, pool.get());
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("work")));
        workBase = QDir(root.filePath(QStringLiteral("work")));
        startGenerator(YaraPackageGenerator::kDefaultMaxExtractedBytes);
    }

    // The generator is destroyed first, while the server and the pool fixture it may use still
    // exist.
    void TearDown() override
    {
        generator.reset();
        server.stop();
        CorePoolFixture::TearDown();
    }

    // Replaces any running generator. setupYaraRulesFeature must hand back the rules feature
    // registered in SetUp, or the test stops there.
    void startGenerator(qint64 maxExtractedBytes,
                        int sourceTimeLimitMs = YaraPackageGenerator::kDefaultSourceTimeLimitMs)
    {
        // Reset before make_unique, so the old generator is gone before the new one is created and
        // the two never exist together.
        generator.reset();
        generator = std::make_unique<YaraPackageGenerator>(workBase, &assets, maxExtractedBytes, sourceTimeLimitMs);
        ASSERT_EQ(generator->setupYaraRulesFeature(), &rules);
        generator->start();
    }

    // Every source row gets number 0 under the rules feature's instance id. The last error is
    // printed if the insert fails.
    void addSource(const QString &source, const QString &type, const QString &state = QStringLiteral("enabled"))
    {
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("INSERT INTO yara.source (instance_id, source, type, state, "
                                                     "number) VALUES (%1, %2, %3, %4, 0)")
                                          .arg(rules.instanceId())
                                          .arg(sqlText(source), sqlText(type), sqlText(state))))
            << pg().lastError().toStdString();
    }

    // Deflated entries. For a damaged file the stored checksum is set to all ones, so it no longer
    // matches the content.
    static QByteArray zipOf(const QVector<RuleFile> &files)
    {
        test::ZipBuilder zip;
        for (const RuleFile &file : files) {
            auto entry = test::ZipBuilder::entry(file.name, file.content);
            entry.deflate = true;
            if (file.damaged)
                entry.crc = quint32(~0u);
            zip.add(entry);
        }
        return zip.build();
    }

    // Serves bytes at path; the source text of its URL.
    QString serve(const QByteArray &path, const QByteArray &bytes)
    {
        // Every request for path gets a plain 200 with bytes; the route keeps its own copy of
        // bytes.
        server.route(path, [bytes](const test::HttpRequest &, int) { return test::HttpScript::ok(bytes); });
        return server.url(QString::fromLatin1(path)).toString();
    }

    // Makes what spec describes and answers its source text.
    QString materialise(const SourceSpec &spec, int index)
    {
        // Each index has its own folder root/source<index> and URL path /source<index>, so sources
        // in one case never collide.
        const QString folder = root.filePath(QStringLiteral("source%1").arg(index));
        const QByteArray path = "/source" + QByteArray::number(index);
        switch (spec.type) {
        case SourceSpec::Folder:
            QDir().mkpath(folder);
            for (const RuleFile &file : spec.files)
                EXPECT_TRUE(writeFile(folder + QLatin1Char('/') + QString::fromUtf8(file.name), file.content));
            return folder;
        case SourceSpec::Zip:
            return serve(path, zipOf(spec.files));
        // The folder is never created, so the source names a path that does not exist.
        case SourceSpec::MissingPath:
            return folder;
        case SourceSpec::PlainFile:
            EXPECT_TRUE(writeFile(folder, "rule"));
            return folder;
        case SourceSpec::NoText:
            return QString();
        // No route is set for this path, so the loopback server has nothing to serve there.
        case SourceSpec::NotFound:
            return server.url(QString::fromLatin1(path)).toString();
        case SourceSpec::NotZip:
            return serve(path, "this is not an archive");
        case SourceSpec::OtherType:
            // Stored with type "ftp", so the generator neither fetches it nor stamps it.
            return QStringLiteral("ftp://127.0.0.1/rules.zip");
        }
        return QString();
    }

    // Folder-based specs are stored as "local", OtherType as "ftp", and Zip, NotFound and NotZip
    // as "http".
    static QString typeOf(const SourceSpec &spec)
    {
        switch (spec.type) {
        case SourceSpec::Folder:
        case SourceSpec::MissingPath:
        case SourceSpec::PlainFile:
        case SourceSpec::NoText:
            return QStringLiteral("local");
        case SourceSpec::OtherType:
            return QStringLiteral("ftp");
        default:
            return QStringLiteral("http");
        }
    }

    // Starts a build through the signal and returns once the slot has run.
    void startBuild()
    {
        emit generator->generatePackage_signal();
        // An empty call on the generator's thread that blocks the test thread until it has run.
        QMetaObject::invokeMethod(generator.get(), [] {}, Qt::BlockingQueuedConnection);
    }

    // Bounded: a build that never ends fails the test.
    bool waitUntilIdle()
    {
        // At most 3000 waits of 10 ms, about 30 s.
        for (int i = 0; i < 3000 && generator->isGenerating(); ++i)
            QThread::msleep(10);
        return !generator->isGenerating();
    }

    void build()
    {
        startBuild();
        ASSERT_TRUE(waitUntilIdle());
    }

    // (folder, state, generated) of every database package, oldest first.
    QVector<QStringList> databaseRows()
    {
        // type = 1 selects database packages. Values come back as text: state "1" is what
        // downloadedPackage waits for, and generated reads "t" or "f".
        return pg().query(dbname, QStringLiteral("SELECT folder, state, generated FROM engine.package WHERE type = 1 "
                                                 "ORDER BY id"));
    }

    // Waits, bounded, until the newest database package is downloaded and
    // answers its folder.
    QString downloadedPackage(int expectedRows)
    {
        // Succeeds only when the row count equals expectedRows, so a package from an earlier build
        // cannot satisfy a wait for a later one; up to 1000 waits of 10 ms.
        for (int i = 0; i < 1000; ++i) {
            const auto got = databaseRows();
            if (got.size() == expectedRows && got.last().value(1) == QLatin1String("1"))
                return databasesDir.filePath(got.last().value(0));
            QThread::msleep(10);
        }
        ADD_FAILURE() << "no downloaded package among " << databaseRows().size() << " rows";
        return QString();
    }

    QMap<QString, QString> storedIssues()
    {
        QMap<QString, QString> got;
        // Keyed by source text. Package-wide issues are stored under the empty key.
        for (const QStringList &row : pg().query(dbname, QStringLiteral("SELECT source, issues FROM yara.issue")))
            got.insert(row.value(0), row.value(1));
        return got;
    }

    QStringList workLeftovers() const
    {
        // Hidden entries are listed too, so no temporary file of a build can go unnoticed.
        return workBase.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The descriptor's text without its time-made version line, which is
    // checked on its own.
    static QString descriptorWithoutVersion(const QString &packageFolder)
    {
        QFile file(QDir(packageFolder).filePath(QStringLiteral("packagedescriptor.yml")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        // Anchored at the end: the text must finish with "\npackage_version: <digits>\n...\n".
        static const QRegularExpression version(QStringLiteral("\npackage_version: (\\d+)\n\\.\\.\\.\n$"));
        const auto match = version.match(text);
        EXPECT_TRUE(match.hasMatch()) << text.toStdString();
        if (match.hasMatch()) {
            EXPECT_GT(match.captured(1).toLongLong(), 1600000000000LL);
            // Chops every matched character but the leading newline, so the text ends right after
            // the last file entry. The descriptor of an empty package ends with "files:\n",
            // exactly like kDescriptorHead.
            text.chop(match.capturedLength() - 1);
        }
        return text;
    }

    // The handed-over package holds exactly the expected files under their
    // digests, and its descriptor reads back with their names.
    static void expectPackage(const QString &packageFolder, const QVector<ExpectedFile> &files)
    {
        // The folder must hold the descriptor plus one file per distinct digest. removeDuplicates
        // makes two entries with equal content expect a single stored file.
        QStringList wanted{QStringLiteral("packagedescriptor.yml")};
        QStringList names;
        for (const ExpectedFile &file : files) {
            wanted << sha256(file.content);
            names << file.name;
            EXPECT_EQ(QFileInfo(QDir(packageFolder).filePath(sha256(file.content))).size(), file.content.size());
        }
        wanted.removeDuplicates();
        wanted.sort();
        QStringList present = QDir(packageFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        present.sort();
        EXPECT_EQ(present, wanted);

        vrk::update::PackageDescriptor descriptor(QDir(packageFolder).filePath(QStringLiteral("packagedescriptor.yml")),
                                                  true);
        ASSERT_NO_THROW(descriptor.parse());
        EXPECT_EQ(descriptor.contentType, vrk::update::ContentType::Database);
        EXPECT_EQ(descriptor.updateMethod, vrk::update::UpdateMethod::File);
        EXPECT_EQ(descriptor.engine.id, QStringLiteral("yara_5_linux"));
        EXPECT_TRUE(descriptor.archive.name.isEmpty());
        EXPECT_EQ(descriptor.archive.size, 312);
        QStringList readBack;
        // Names are read back in descriptor order and must match files one for one, duplicates
        // included. Hash and size are checked only where files has an entry at that index.
        for (int i = 0; i < descriptor.files.size(); ++i) {
            readBack << descriptor.files.at(i).name;
            if (i < files.size()) {
                EXPECT_EQ(descriptor.files.at(i).hash, sha256(files.at(i).content));
                EXPECT_EQ(descriptor.files.at(i).size, files.at(i).content.size());
            }
        }
        EXPECT_EQ(readBack, names);
    }

    // Declared in this order so the generator, declared last, is destroyed before the map, the
    // feature and the server it was given.
    vrk::core::YaraRulesFeature rules;
    vrk::AssetMap assets;
    test::ScriptedHttpServer server;
    QDir workBase;
    std::unique_ptr<YaraPackageGenerator> generator;
};

class YaraBuildTest : public YaraGeneratorTest, public ::testing::WithParamInterface<BuildCase>
{
};

// Issue texts shared by several cases and tests: a source that could not be fetched, and an
// archive entry that failed to extract.
const QString kFetchFailed = issue(QStringLiteral("warning"), QStringLiteral("Could not fetch source."));
const QString kExtractFailed =
    issue(QStringLiteral("warning"), QStringLiteral("Error while extracting network source."));

// Sources are numbered downwards from the last one added: in ThreeSourcesNumberedDownwards, the
// first source becomes source2 and the third becomes source0, which is the descriptor order. The
// "dir/" entry adds no file of its own. Local files with equal content are listed once, while
// equal archive entries are both listed.
const BuildCase kBuildCases[] = {
    {"ThreeSourcesNumberedDownwards",
     {{SourceSpec::Folder, {{"a.yar", "rule a"}}},
      {SourceSpec::Zip, {{"dir/", ""}, {"dir/b.yar", "rule b"}}},
      {SourceSpec::Folder, {{"c.yar", "rule c"}}}},
     {{"source2/a.yar", "rule a"}, {"source1/dir/b.yar", "rule b"}, {"source0/c.yar", "rule c"}},
     {}},
    {"EqualLocalContentStoredOnce",
     {{SourceSpec::Folder, {{"x.yar", "same"}, {"sub/deeper/y.yar", "same"}, {"sub/z.yar", "other"}}}},
     {{"source0/x.yar", "same"}, {"source0/sub/z.yar", "other"}},
     {}},
    {"EqualArchiveEntriesBothListed",
     {{SourceSpec::Zip, {{"a.yar", "same"}, {"b.yar", "same"}}}},
     {{"source0/a.yar", "same"}, {"source0/b.yar", "same"}},
     {}},
    {"OnlyLowerCaseEnabledTakesPart",
     {{SourceSpec::Folder, {{"a.yar", "rule a"}}, QStringLiteral("Enabled")},
      {SourceSpec::Zip, {{"b.yar", "rule b"}}, QStringLiteral("disabled")}},
     {},
     {}},
    {"NoSourcesGiveAnEmptyPackage", {}, {}, {}},
    {"FailedFetchesAreSourceIssues",
     {{SourceSpec::NotFound},
      {SourceSpec::NotZip},
      {SourceSpec::Folder, {{"a.yar", "rule a"}}}},
     {{"source0/a.yar", "rule a"}},
     {{0, issues({kFetchFailed})},
      {1, issues({issue(QStringLiteral("warning"),
                        QStringLiteral("The given network source is not a ZIP format archive."))})}}},
    {"LocalSourcesThatAreNoFolders",
     {{SourceSpec::MissingPath}, {SourceSpec::PlainFile}},
     {},
     {{0, issues({issue(QStringLiteral("warning"), QStringLiteral("The given local source does not exists."))})},
      {1, issues({issue(QStringLiteral("warning"), QStringLiteral("The given local source is not a folder."))})}}},
    // Its issue has no key of its own ("" is the whole package's) and must
    // not be stored under the next source.
    {"IssuesOfASourceWithoutTextDropped",
     {{SourceSpec::NoText}, {SourceSpec::Folder, {{"a.yar", "rule a"}}}},
     {{"source0/a.yar", "rule a"}},
     {}},
    {"UnknownTypeSkipped",
     {{SourceSpec::OtherType}, {SourceSpec::Folder, {{"a.yar", "rule a"}}}},
     {{"source0/a.yar", "rule a"}},
     {}},
    {"DamagedEntriesLeaveOneIssueEach",
     {{SourceSpec::Zip,
       {{"bad1.yar", "broken one", true}, {"good.yar", "rule good"}, {"bad2.yar", "broken two", true}}}},
     {{"source0/good.yar", "rule good"}},
     {{0, issues({kExtractFailed, kExtractFailed})}}},
};

TEST_P(YaraBuildTest, BuildsAndHandsOver)
{
    const BuildCase &c = GetParam();
    QStringList sources;
    for (int i = 0; i < c.sources.size(); ++i) {
        sources << materialise(c.sources.at(i), i);
        addSource(sources.last(), typeOf(c.sources.at(i)), c.sources.at(i).state);
    }
    // Left from an earlier build; a new build starts from none.
    ASSERT_TRUE(
        rules.setIssues(QStringLiteral("stale"), {QVariantMap{{QStringLiteral("message"), QStringLiteral("x")}}}));

    build();

    const QString package = downloadedPackage(1);
    ASSERT_FALSE(package.isEmpty());
    // The package row is marked as generated.
    EXPECT_EQ(databaseRows().last().value(2), QStringLiteral("t"));
    expectPackage(package, c.files);

    QString expected = kDescriptorHead;
    for (const ExpectedFile &file : c.files) {
        // One descriptor entry per expected file, in order, with an empty url.
        expected += QStringLiteral("  -\n    size: %1\n    hash: %2\n    name: %3\n    url: \"\"\n")
                        .arg(file.content.size())
                        .arg(sha256(file.content), file.name);
    }
    EXPECT_EQ(descriptorWithoutVersion(package), expected);

    QMap<QString, QString> wantedIssues;
    // Case issues are keyed by source index; here they are turned into the stored source texts.
    for (auto it = c.issues.cbegin(); it != c.issues.cend(); ++it)
        wantedIssues.insert(sources.at(it.key()), it.value());
    EXPECT_EQ(storedIssues(), wantedIssues);

    // Only enabled local and http sources are stamped.
    for (int i = 0; i < c.sources.size(); ++i) {
        const SourceSpec &spec = c.sources.at(i);
        // Fetch failures are still stamped: in FailedFetchesAreSourceIssues all three enabled
        // sources must have last_used set. Sources that are not "enabled", or are of type ftp,
        // must not be.
        const bool stamped = spec.state == QLatin1String("enabled") && spec.type != SourceSpec::OtherType;
        const auto row = pg().query(dbname, QStringLiteral("SELECT last_used IS NOT NULL FROM yara.source WHERE "
                                                           "source = %1")
                                                .arg(sqlText(sources.at(i))));
        ASSERT_EQ(row.size(), 1) << i << ' ' << pg().lastError().toStdString();
        EXPECT_EQ(row.first().value(0), stamped ? QStringLiteral("t") : QStringLiteral("f")) << i;
    }
    EXPECT_EQ(workLeftovers(), QStringList());
}

// Each instance is named after its case, so failures name the case.
INSTANTIATE_TEST_SUITE_P(Sources, YaraBuildTest, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.name); });

TEST_F(YaraGeneratorTest, HostileEntryNamesStayOneNameEach)
{
    // Names with line breaks, YAML-significant characters, quotes, a leading dash, a "../" prefix,
    // a trailing space, a tab and non-ASCII bytes. Each must survive as one intact name.
    const QVector<RuleFile> files = {
        {"line\nbreak.yar", "1"},     {"key: value.yar", "2"},        {"hash #comment.yar", "3"},
        {"-leading.yar", "4"},        {"\"double\".yar", "5"},        {"'single'.yar", "6"},
        {"../outside.yar", "7"},      {"trailing space ", "8"},       {"*alias & anchor", "9"},
        {"tab\tname", "10"},         {"\xc3\xbcmlaut.yar", "11"},    {"plain-name_1.yar", "12"},
        {"a+b,c[d]{e}.yar", "13"},
    };
    addSource(serve("/hostile.zip", zipOf(files)), QStringLiteral("http"));
    build();

    const QString package = downloadedPackage(1);
    ASSERT_FALSE(package.isEmpty());
    QVector<ExpectedFile> expected;
    for (const RuleFile &file : files)
        expected.push_back({QStringLiteral("source0/") + QString::fromUtf8(file.name), file.content});
    expectPackage(package, expected);
    // Each name is written exactly as the emitter writes it.
    const QString descriptor = descriptorWithoutVersion(package);
    for (const ExpectedFile &file : expected) {
        // The expected line is built with yaml-cpp's own quoting of the full name, so the
        // descriptor must quote each name as the emitter does.
        YAML::Emitter out;
        out << file.name.toStdString();
        EXPECT_TRUE(descriptor.contains(QStringLiteral("\n    name: ") + QString::fromUtf8(out.c_str()) + "\n"))
            << out.c_str();
    }

    // Entries are stored by digest only; nothing lands beside the work folder.
    QStringList rootEntries = QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    rootEntries.sort();
    EXPECT_EQ(rootEntries, QStringList({"databases", "engines", "work"}));
    EXPECT_EQ(workLeftovers(), QStringList());
    EXPECT_EQ(storedIssues(), (QMap<QString, QString>()));
}

TEST_F(YaraGeneratorTest, LinkedFoldersAreNotEntered)
{
    const QString folder = root.filePath(QStringLiteral("rules"));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/a.yar"), "rule a"));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/sub/b.yar"), "rule b"));
    // Back to the top, and out to a folder beside it.
    ASSERT_TRUE(QFile::link(folder, folder + QStringLiteral("/sub/loop")));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("elsewhere/c.yar")), "rule c"));
    // A link leading out to a folder beside the source; c.yar must not be picked up through it.
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("elsewhere")), folder + QStringLiteral("/away")));
    addSource(folder, QStringLiteral("local"));
    build();

    const QString package = downloadedPackage(1);
    ASSERT_FALSE(package.isEmpty());
    expectPackage(package, {{"source0/a.yar", "rule a"}, {"source0/sub/b.yar", "rule b"}});
}

TEST_F(YaraGeneratorTest, ArchivesBeyondTheCapSpoilThePackage)
{
    struct CapCase
    {
        const char *name;
        qint64 cap;
        QVector<RuleFile> files;
    };
    const CapCase cases[] = {
        {"one entry too large", 1000, {{"big.yar", QByteArray(2000, 'b')}}},
        {"entries adding up beyond it", 1000, {{"a.yar", QByteArray(600, 'a')}, {"b.yar", QByteArray(600, 'b')}}},
    };
    const QString spoiled = issues({issue(QStringLiteral("error"), QStringLiteral("Error while extracting network "
                                                                                  "source. Can not write to "
                                                                                  "destination."))});
    int index = 0;
    for (const CapCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The old generator goes before its replacement is started with this case's cap.
        generator.reset();
        startGenerator(c.cap);
        // Clears the previous case's sources, so only this case's two sources take part.
        ASSERT_TRUE(pg().exec(dbname, QStringLiteral("DELETE FROM yara.source")));
        // The path is unique per case (/cap1, /cap2), so the second case does not reuse the first
        // case's route.
        const QString first = serve("/cap" + QByteArray::number(++index), zipOf(c.files));
        addSource(first, QStringLiteral("http"));
        // Never reached: the build ends with the spoiled archive.
        const QString later = root.filePath(QStringLiteral("later"));
        ASSERT_TRUE(writeFile(later + QStringLiteral("/l.yar"), "rule l"));
        addSource(later, QStringLiteral("local"));
        build();

        // Two issues: the package-wide error under the empty key, and the source's own extraction
        // warning.
        EXPECT_EQ(storedIssues(), (QMap<QString, QString>{{QString(), spoiled}, {first, issues({kExtractFailed})}}));
        EXPECT_TRUE(databaseRows().isEmpty());
        EXPECT_EQ(workLeftovers(), QStringList());
        // The local source added after the archive must not be stamped, because the build stops
        // before reaching it.
        const auto stamped = pg().query(dbname, QStringLiteral("SELECT last_used IS NOT NULL FROM yara.source WHERE "
                                                               "source = %1")
                                                    .arg(sqlText(later)));
        ASSERT_EQ(stamped.size(), 1);
        EXPECT_EQ(stamped.first().value(0), QStringLiteral("f"));
    }
}

// A build that cannot make its folder or find the pool reports it as a
// package issue instead of ending as if it had handed something over.
TEST_F(YaraGeneratorTest, BuildsThatCannotEndWellSayWhy)
{
    struct Case
    {
        const char *name;
        bool missingWorkBase;
        bool withPool;
        QString message;
    };
    const Case cases[] = {
        {"work base missing", true, true, QStringLiteral("Can not create work directory.")},
        {"no pool registered", false, false, QStringLiteral("Can not hand over package to the update pool.")},
    };
    const QString folder = root.filePath(QStringLiteral("rules"));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/a.yar"), "rule a"));
    addSource(folder, QStringLiteral("local"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A map of its own per case, so the pool can be left out of it.
        vrk::AssetMap own;
        vrk::registerAsset(own, &rules);
        if (c.withPool)
            vrk::registerAsset<vrk::core::UpdatePool>(own, pool.get());
        // The "absent" folder is never created, so the generator has no work base to build in.
        const QDir base(c.missingWorkBase ? root.filePath(QStringLiteral("absent")) : workBase.path());
        // Built with the default cap and time limit.
        generator = std::make_unique<YaraPackageGenerator>(base, &own);
        ASSERT_EQ(generator->setupYaraRulesFeature(), &rules);
        generator->start();
        build();
        // Destroyed before the checks, so the next case starts with a new generator and map.
        generator.reset();

        const QString spoiled = issues({issue(QStringLiteral("error"), c.message)});
        // Only the package-wide issue is stored; the local source itself reports nothing.
        EXPECT_EQ(storedIssues(), (QMap<QString, QString>{{QString(), spoiled}}));
        EXPECT_TRUE(databaseRows().isEmpty());
        EXPECT_EQ(workLeftovers(), QStringList());
    }
}

TEST_F(YaraGeneratorTest, DescriptorThatCannotBeWrittenSpoilsThePackage)
{
    // Held until a folder takes the descriptor's name in the work folder.
    auto release = std::make_shared<QSemaphore>();
    const QByteArray zip = zipOf({{"a.yar", "rule a"}});
    server.route("/held.zip", [release, zip](const test::HttpRequest &, int) {
        // Waits at most 20 s, so a test that never releases does not hang the server forever.
        release->tryAcquire(1, 20000);
        return test::HttpScript::ok(zip);
    });
    addSource(server.url(QStringLiteral("/held.zip")).toString(), QStringLiteral("http"));

    startBuild();
    // Polls up to about 20 s until the archive has been requested, which means the build's work
    // folder exists.
    for (int i = 0; i < 2000 && server.hits("/held.zip") == 0; ++i)
        QThread::msleep(10);
    ASSERT_EQ(server.hits("/held.zip"), 1);
    const QStringList work = workLeftovers();
    // The build's work folder must be the only entry.
    ASSERT_EQ(work.size(), 1);
    // A folder under the descriptor's name makes opening the descriptor file fail when the build
    // writes it.
    ASSERT_TRUE(QDir(workBase.filePath(work.first())).mkdir(QStringLiteral("packagedescriptor.yml")));
    release->release();
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(storedIssues(),
              (QMap<QString, QString>{
                  {QString(), issues({issue(QStringLiteral("error"), QStringLiteral("Error opening package descriptor "
                                                                                    "file"))})}}));
    EXPECT_TRUE(databaseRows().isEmpty());
    EXPECT_EQ(workLeftovers(), QStringList());
}

// A rule source answered with half its archive as 206, with 204, or with a
// 302 to its own address that carries the whole archive is not fetched: an
// issue of its own, none of its rules in the package. One ended only by the
// server's close is fetched.
TEST_F(YaraGeneratorTest, SourceAnswersNotAskedForAreNotFetched)
{
    const QByteArray zip = zipOf({{"kept.yar", "rule kept"}});
    QStringList refused;
    for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
        const QByteArray path = QByteArray("/") + answer.name + ".zip";
        // The route is given its own URL so the scripted answer can use it, for example as a
        // redirect target.
        const QByteArray url = server.url(QString::fromLatin1(path)).toEncoded();
        server.route(path, [answer, zip, url](const test::HttpRequest &, int) { return answer.script(zip, url); });
        refused << QString::fromUtf8(url);
        addSource(refused.last(), QStringLiteral("http"));
    }
    // Answered through test::untilClose; this source must be fetched.
    server.route("/until-close.zip", [zip](const test::HttpRequest &, int) { return test::untilClose(zip); });
    addSource(server.url(QStringLiteral("/until-close.zip")).toString(), QStringLiteral("http"));
    test::LogCapture capture;

    build();

    QMap<QString, QString> wanted;
    for (const QString &source : refused)
        wanted.insert(source, issues({kFetchFailed}));
    EXPECT_EQ(storedIssues(), wanted);
    const QString package = downloadedPackage(1);
    ASSERT_FALSE(package.isEmpty());
    // Sources are numbered downwards from the last one added.
    expectPackage(package, {{"source0/kept.yar", "rule kept"}});
    QStringList told;
    // Collects the error details of every log line with id 485 and sorts them, so the order of the
    // fetches does not matter.
    for (const auto &entry : capture.entries())
        if (entry.id == 485)
            told << entry.field(QStringLiteral("errorDetails"));
    told.sort();
    EXPECT_EQ(told, (QStringList{QStringLiteral("HTTP status 204 where the request asked for 200"),
                                 QStringLiteral("HTTP status 206 where the request asked for 200"),
                                 QStringLiteral("HTTP status 302 where the request asked for 200")}));
}

TEST_F(YaraGeneratorTest, DrippingSourceEndsAtItsTimeLimitAndTheBuildGoesOn)
{
    server.route("/drip.zip", [](const test::HttpRequest &, int) { return test::HttpScript::dripping(); });
    const QString drip = server.url(QStringLiteral("/drip.zip")).toString();
    // The dripping source is added first and the local folder second, so the folder becomes
    // source0.
    addSource(drip, QStringLiteral("http"));
    addSource(materialise({SourceSpec::Folder, {{"a.yar", "rule a"}}}, 1), QStringLiteral("local"));
    // Restarted with a 500 ms source limit after the sources were stored; the build reads them
    // when it starts.
    startGenerator(YaraPackageGenerator::kDefaultMaxExtractedBytes, 500);

    build();

    // Only the dripping source has an issue, and the local rules still reach the package.
    EXPECT_EQ(storedIssues(), (QMap<QString, QString>{{drip, issues({kFetchFailed})}}));
    const QString package = downloadedPackage(1);
    ASSERT_FALSE(package.isEmpty());
    expectPackage(package, {{"source0/a.yar", "rule a"}});
    EXPECT_EQ(workLeftovers(), QStringList());
}

TEST_F(YaraGeneratorTest, OneBuildAtATime)
{
    // The archive is answered only once the second start was tried.
    auto release = std::make_shared<QSemaphore>();
    const QByteArray zip = zipOf({{"a.yar", "rule a"}});
    server.route("/slow.zip", [release, zip](const test::HttpRequest &, int) {
        release->tryAcquire(1, 20000);
        return test::HttpScript::ok(zip);
    });
    addSource(server.url(QStringLiteral("/slow.zip")).toString(), QStringLiteral("http"));

    test::LogCapture capture;
    // The first build stays in progress while the route holds the archive answer.
    startBuild();
    for (int i = 0; i < 2000 && server.hits("/slow.zip") == 0; ++i)
        QThread::msleep(10);
    ASSERT_EQ(server.hits("/slow.zip"), 1);
    ASSERT_TRUE(generator->isGenerating());

    // startBuild returns once the slot has run, so the refusal log is already captured when it is
    // looked up.
    startBuild();
    const auto refused = capture.find(3260);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->level, Log::LevelWarning);
    EXPECT_EQ(refused->category, QStringLiteral("core.yaragenerator"));

    // Lets the first build finish; it leaves exactly one downloaded package.
    release->release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(downloadedPackage(1).isEmpty());

    // The next start is taken and builds a package of its own.
    release->release();
    build();
    EXPECT_FALSE(downloadedPackage(2).isEmpty());
    EXPECT_EQ(workLeftovers(), QStringList());
}

} // namespace

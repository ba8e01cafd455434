/*
 * Checks ExtensionManager against a fake module built into a temporary installation: loading by
 * name from its extensions folder, the exact error messages, the order and outcome of setup, and
 * how invoke and book hand back a module's answer. FakeModule is one shared instance that records
 * every call, booking and setup and counts the answers it makes and frees; each test resets it
 * first. A test adds modules to the installation, creates the manager on that folder, loads
 * modules by name, and only then calls setup, invoke or book. Answer counts confirm that each
 * answer made is freed, and that null answers free nothing.
 */
#include "common/base/exception.h"
#include "common/extension/extensionmanager.h"
#include "support/fake_module.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>
#include <vector>

using vrk::Extension::ExtensionManager;
using test::FakeModule;

namespace {

// Returns the vrk::Exception message, or a marker when nothing was thrown, so one comparison
// checks both that the call failed and how; other exception types pass through.
QString thrownBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (const vrk::Exception &e) {
        return e.message();
    }
    return QStringLiteral("<nothing thrown>");
}

class ExtensionManagerTest : public ::testing::Test
{
protected:
    // FakeModule::instance() is shared by all tests, so its records and scripted answers are
    // cleared before each one.
    void SetUp() override { fake().reset(); }
    static FakeModule &fake() { return FakeModule::instance(); }

    test::FakeInstallation install;
};

TEST_F(ExtensionManagerTest, LoadsOnlyByAbsolutePathFromExtensionsFolder)
{
    install.add(QStringLiteral("dbpg"));
    ExtensionManager manager(install.path());
    // The module path is absolute: the installation folder, then extensions/lib<name>.so.
    EXPECT_EQ(manager.modulePath(QStringLiteral("dbpg")), install.path() + QStringLiteral("/extensions/libdbpg.so"));
    manager.load(QStringLiteral("dbpg"));
    EXPECT_EQ(manager.moduleNames(), QStringList{QStringLiteral("dbpg")});

    // A name may not walk out of the folder, and the folder must be absolute.
    for (const char *bad : {"", "../dbpg", "a/b", "dbpg.so", "x y"})
        EXPECT_TRUE(thrownBy([&] { manager.load(QString::fromLatin1(bad)); }).startsWith("Invalid extension name"))
            << bad;
    // A relative folder is accepted at construction and refused only at load.
    ExtensionManager relative(QStringLiteral("relative/folder"));
    EXPECT_TRUE(thrownBy([&] { relative.load(QStringLiteral("dbpg")); }).startsWith("Extension folder must be"));
    // A manager created without a folder refuses to load with the same message as a relative one.
    ExtensionManager unset;
    EXPECT_TRUE(thrownBy([&] { unset.load(QStringLiteral("dbpg")); }).startsWith("Extension folder must be"));
    // A valid name with no library behind it fails with the extension's name in the message.
    EXPECT_TRUE(thrownBy([&] { manager.load(QStringLiteral("absent")); }).startsWith("Failed to load extension 'absent'"));
}

struct FailureCase
{
    const char *title;
    FakeModule::Variant variant;
    // Which manager call to make: setup, invoke or book.
    enum Operation { Setup, Invoke, Book } operation;
    QVariantMap request;
    QString message;
};

class ExtensionManagerFailure : public ExtensionManagerTest, public ::testing::WithParamInterface<FailureCase>
{
};

// A request naming module "m", the module each failure case loads.
const QVariantMap toModule{{QStringLiteral("module"), QStringLiteral("m")}};

// Invoke and book report a missing entry as "missed", while setup reports it as "Failed to
// resolve"; the NoFree rows show free is required on all three paths.
INSTANTIATE_TEST_SUITE_P(
    Messages, ExtensionManagerFailure,
    ::testing::Values(
        FailureCase{"InvokeWithoutModuleKey", FakeModule::Complete, FailureCase::Invoke, {}, "'module' key missed"},
        FailureCase{"BookWithEmptyModule", FakeModule::Complete, FailureCase::Book,
                    {{QStringLiteral("module"), QString()}}, "'module' key missed"},
        FailureCase{"InvokeUnknownModule", FakeModule::Complete, FailureCase::Invoke,
                    {{QStringLiteral("module"), QStringLiteral("other")}}, "Extension 'other' not found"},
        FailureCase{"BookUnknownModule", FakeModule::Complete, FailureCase::Book,
                    {{QStringLiteral("module"), QStringLiteral("other")}}, "Extension 'other' not found"},
        FailureCase{"NoInvokeEntry", FakeModule::NoInvoke, FailureCase::Invoke, toModule,
                    "'invoke' method is missed from extension 'm'"},
        FailureCase{"NoFreeEntryOnInvoke", FakeModule::NoFree, FailureCase::Invoke, toModule,
                    "'free' method is missed from extension 'm'"},
        FailureCase{"NoFreeEntryOnBook", FakeModule::NoFree, FailureCase::Book, toModule,
                    "'free' method is missed from extension 'm'"},
        FailureCase{"NoBookEntry", FakeModule::NoBook, FailureCase::Book, toModule,
                    "'book' method is missed from extension 'm'"},
        FailureCase{"NoSetupEntry", FakeModule::NoSetup, FailureCase::Setup, {},
                    "Failed to resolve 'setup' method of extension 'm'"},
        FailureCase{"NoFreeEntryOnSetup", FakeModule::NoFree, FailureCase::Setup, {},
                    "Failed to resolve 'free' method of extension 'm'"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.title); });

TEST_P(ExtensionManagerFailure, ThrowsItsMessageAndCallsNothing)
{
    const FailureCase &c = GetParam();
    install.add(QStringLiteral("m"), c.variant);
    ExtensionManager manager(install.path());
    // Loading succeeds even for variants lacking entries; the failure shows only when the
    // operation runs.
    manager.load(QStringLiteral("m"));

    QVariantMap answer{{QStringLiteral("stale"), 1}};
    const QString message = thrownBy([&] {
        switch (c.operation) {
        case FailureCase::Setup:
            manager.setup({});
            break;
        case FailureCase::Invoke:
            manager.invoke(c.request, answer);
            break;
        case FailureCase::Book:
            manager.book(c.request, [](QVariantMap *, void *) {}, nullptr, answer);
            break;
        }
    });
    EXPECT_EQ(message, c.message);
    // Nothing was recorded, so every check runs before any call reaches the module.
    EXPECT_TRUE(fake().calls().isEmpty());
    EXPECT_TRUE(fake().bookings().isEmpty());
    EXPECT_TRUE(fake().setups().isEmpty());
}

TEST_F(ExtensionManagerTest, SetupVisitsModulesInOrderAndStopsAtFirstFailure)
{
    for (const char *name : {"first", "second", "third"})
        install.add(QString::fromLatin1(name));
    ExtensionManager manager(install.path());
    for (const char *name : {"first", "second", "third"})
        manager.load(QString::fromLatin1(name));

    // first answers rc 0 with an instance_id; second answers rc -1 with an error text that the
    // manager must put in its message.
    fake().setSetupAnswer(QStringLiteral("first"), 0, {{QStringLiteral("instance_id"), 3}});
    fake().setSetupAnswer(QStringLiteral("second"), -1, {{QStringLiteral("error"), QStringLiteral("no database")}});
    const QVariantMap firstConfig{{QStringLiteral("host"), QStringLiteral("127.0.0.1")}};

    // The message names the module, its rc and its error; third is never reached.
    EXPECT_EQ(thrownBy([&] { manager.setup({{QStringLiteral("first"), firstConfig}}); }),
              "Extension setting up failed: extension: 'second', rc: '-1', error: 'no database'");

    const QVector<test::FakeSetup> setups = fake().setups();
    // Only first and second were set up, in load order.
    ASSERT_EQ(setups.size(), 2);
    EXPECT_EQ(setups[0].module, "first");
    EXPECT_EQ(setups[0].config, firstConfig);
    EXPECT_EQ(setups[1].module, "second");
    // A module missing from the setup map gets an empty config.
    EXPECT_TRUE(setups[1].config.isEmpty());  // absent name -> empty map

    // Only a module whose setup succeeded keeps a result; the failed and the skipped module have
    // none.
    EXPECT_EQ(manager.setupResult(QStringLiteral("first")).toMap(), (QVariantMap{{QStringLiteral("instance_id"), 3}}));
    EXPECT_FALSE(manager.setupResult(QStringLiteral("second")).isValid());
    EXPECT_FALSE(manager.setupResult(QStringLiteral("third")).isValid());
    // Every answer the fake made during setup was freed.
    EXPECT_EQ(fake().answersMade(), fake().answersFreed());
}

TEST_F(ExtensionManagerTest, InvokeAndBookHandBackTheModulesAnswer)
{
    install.add(QStringLiteral("dbpg"));
    ExtensionManager manager(install.path());
    manager.load(QStringLiteral("dbpg"));
    const QVariantMap scripted{{QStringLiteral("rc"), 0},
                               {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), 5}}}};
    fake().setAnswer(QStringLiteral("x.y"), scripted);

    const QVariantMap request{{QStringLiteral("module"), QStringLiteral("dbpg")},
                              {QStringLiteral("mid"), 1010},
                              {QStringLiteral("input"), QVariantMap{{QStringLiteral("command"), QStringLiteral("x.y")}}}};
    QVariantMap answer{{QStringLiteral("stale"), true}};
    manager.invoke(request, answer);
    // The stale key is gone, so invoke replaces the caller's map rather than merging into it.
    EXPECT_EQ(answer, scripted);  // replaced, not merged
    ASSERT_EQ(fake().calls().size(), 1);
    EXPECT_EQ(fake().calls()[0].request, request);

    int delivered = 0;
    // The context pointer carries the counter, so each delivered tick event adds one to delivered.
    const auto callback = [](QVariantMap *event, void *context) {
        if (event->value(QStringLiteral("event")) == QStringLiteral("tick"))
            ++*static_cast<int *>(context);
    };
    const QVariantMap booking{{QStringLiteral("module"), QStringLiteral("dbpg")},
                              {QStringLiteral("input"), QVariantMap{{QStringLiteral("event"), QStringLiteral("tick")}}}};
    manager.book(booking, callback, &delivered, answer);
    // book's answer holds only rc 0 here.
    EXPECT_EQ(answer, (QVariantMap{{QStringLiteral("rc"), 0}}));
    // deliver reports how many callbacks it reached, and the callback counted the one event.
    EXPECT_EQ(fake().deliver({{QStringLiteral("event"), QStringLiteral("tick")}}), 1);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(fake().answersMade(), fake().answersFreed());
}

TEST_F(ExtensionManagerTest, NullAnswerReadsAsEmpty)
{
    install.add(QStringLiteral("dbpg"));
    ExtensionManager manager(install.path());
    manager.load(QStringLiteral("dbpg"));
    // From here the fake returns null answers.
    fake().setNullAnswers(true);

    // A null setup answer counts as success but leaves no result.
    manager.setup({});
    EXPECT_FALSE(manager.setupResult(QStringLiteral("dbpg")).isValid());

    QVariantMap answer{{QStringLiteral("stale"), 1}};
    manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")}}, answer);
    // invoke and book each clear the caller's map when the answer is null.
    EXPECT_TRUE(answer.isEmpty());
    answer.insert(QStringLiteral("stale"), 1);
    manager.book({{QStringLiteral("module"), QStringLiteral("dbpg")}}, [](QVariantMap *, void *) {}, nullptr, answer);
    EXPECT_TRUE(answer.isEmpty());
    // A null answer has nothing to free, so the freed count stays 0.
    EXPECT_EQ(fake().answersFreed(), 0);

    fake().setSetupAnswer(QStringLiteral("dbpg"), -4, {});
    // With rc -4 and an empty answer, the error part of the message is empty quotes.
    EXPECT_EQ(thrownBy([&] { manager.setup({}); }), "Extension setting up failed: extension: 'dbpg', rc: '-4', error: ''");
}

TEST_F(ExtensionManagerTest, SetupResultDropsRcAndModule)
{
    install.add(QStringLiteral("dbpg"));
    ExtensionManager manager(install.path());
    manager.load(QStringLiteral("dbpg"));
    fake().setSetupAnswer(QStringLiteral("dbpg"), 0, {{QStringLiteral("instance_id"), 3}});
    manager.setup({});
    // The stored result equals the scripted map alone; rc is not part of it.
    EXPECT_EQ(manager.setupResult(QStringLiteral("dbpg")), QVariant(QVariantMap{{QStringLiteral("instance_id"), 3}}));
}

TEST_F(ExtensionManagerTest, InvokeFromManyThreads)
{
    install.add(QStringLiteral("dbpg"));
    ExtensionManager manager(install.path());
    manager.load(QStringLiteral("dbpg"));
    // Command "c" answers with results 1.
    fake().setResults(QStringLiteral("c"), 1);

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    // 8 threads of 100 invokes each share one manager and one loaded module.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                QVariantMap answer;
                manager.invoke({{QStringLiteral("module"), QStringLiteral("dbpg")},
                                {QStringLiteral("input"), QVariantMap{{QStringLiteral("command"), QStringLiteral("c")}}}},
                               answer);
                if (answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("results")).toInt() == 1)
                    ++good;
            }
        });
    for (auto &t : threads)
        t.join();
    // All 800 answers arrived intact, and each one was freed exactly once.
    EXPECT_EQ(good.load(), 800);
    EXPECT_EQ(fake().answersFreed(), 800);
}

TEST(ExtensionManagerConfig, DatabaseModulesShareOneConfig)
{
    const QVariantMap m{{QStringLiteral("host"), QStringLiteral("h")}, {QStringLiteral("port"), 5432}};
    // The same map goes to both dbpg and dwpg.
    EXPECT_EQ(ExtensionManager::databaseModulesConfig(m),
              (QVariantMap{{QStringLiteral("dbpg"), m}, {QStringLiteral("dwpg"), m}}));
}

} // namespace

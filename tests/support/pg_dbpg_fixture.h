#pragma once
// A test with a database of its own on the program's throwaway PostgreSQL,
// the module's schema in it, and the real dbpg module loaded and set up on it
// in an extension manager.
//
//   auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);
//   class StoreTest : public test::PgDbpgFixture
//   {
//   protected:
//       StoreTest() : PgDbpgFixture(QStringLiteral("store")) {} // databases store_1, store_2, ...
//   };
//   TEST_F(StoreTest, Puts) { store.setup(&manager); ... pg().query(dbname, "SELECT ...") ... }
//
// The program defines VRK_INSTALL_ROOT (the build folder, whose extensions/
// holds libdbpg.so) and VRK_DBPG_SCHEMA (the module's schema script), and
// runs as one CTest entry (vrk_test ... WHOLE LABELS pg).
//
// cutListener() and allowListenerBack() bracket a time in which the module's
// events are lost, as when its listening connection drops; stallListener()
// one in which they are held back without a word, as when its server
// process stops or a firewall drops the idle connection. holdListener()
// holds them back too, in the module's own thread, so that not even a proof
// already on its way lands once it returns: for tests that then move a
// clock of their own. settleEvents() returns once every event sent before it
// has reached every booking.

#include "common/extension/extensionmanager.h"
#include "common/sql/dbprivate.h"
#include "common/sql/dbschemas.h"
#include "support/pg_cluster.h"
#include "support/process_probe.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>

namespace test {

// A booking of the test's own on the module's listener: it notes the
// barriers that reach it, and keeps the listener's thread in its callback
// while a hold is on.
class ListenerTap : public vrk::sql::DbPrivate
{
public:
    static constexpr char kBarrier[] = "test_events_settled";
    static constexpr char kHold[] = "test_listener_hold";

    ListenerTap() : DbPrivate(QStringLiteral("setup"), vrk::sql::schemaVersion::setup) {}
    ~ListenerTap() override
    {
        release();
        detachNotifications();
    }

    bool book(vrk::Extension::ExtensionManager *manager)
    {
        setup(manager);
        return subscribe(QLatin1String(kBarrier)) && subscribe(QLatin1String(kHold));
    }

    void handleDatabaseNotification(const QVariantMap &n) override
    {
        const QString event = n.value(QStringLiteral("event")).toString();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (event == QLatin1String(kBarrier)) {
            m_barrier = n.value(QStringLiteral("payload")).toString();
            m_changed.notify_all();
        } else if (event == QLatin1String(kHold)) {
            m_holding = true;
            m_changed.notify_all();
            // A bound for a test that forgets to let go, not a measure.
            m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_released; });
            m_holding = false;
            m_released = false;
        }
    }

    bool waitForBarrier(const QString &payload)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return m_barrier == payload; });
    }
    bool waitForHold()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_holding; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holding)
            m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QString m_barrier;
    bool m_holding = false;
    bool m_released = false;
};

class PgDbpgFixture : public ::testing::Test
{
protected:
    explicit PgDbpgFixture(const QString &prefix) : m_prefix(prefix) {}

    void SetUp() override
    {
        // Numbered per program: every test starts from an empty database.
        static int counter = 0;
        dbname = QStringLiteral("%1_%2").arg(m_prefix).arg(++counter);
        ASSERT_TRUE(pg().createDatabase(dbname)) << pg().lastError().toStdString();
        ASSERT_TRUE(pg().runSqlFile(dbname, QStringLiteral(VRK_DBPG_SCHEMA))) << pg().lastError().toStdString();
        manager.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        manager.load(QStringLiteral("dbpg"));
        manager.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(pg().connectionRecord(dbname)));
    }

    // Sets other up on this test's database as the instance of that name.
    // The module is one per process: this only registers another instance.
    void setupInstance(vrk::Extension::ExtensionManager &other, const QString &instanceName)
    {
        other.setInstallationFolder(QStringLiteral(VRK_INSTALL_ROOT));
        other.load(QStringLiteral("dbpg"));
        QVariantMap record = pg().connectionRecord(dbname);
        record.insert(QStringLiteral("instance_name"), instanceName);
        other.setup(vrk::Extension::ExtensionManager::databaseModulesConfig(record));
    }

    // Ends the module's listening connection and keeps it from coming back
    // until allowListenerBack(): the database takes no new connection
    // meanwhile, so the module's commands run on the pool's open ones. The
    // notifications sent in between reach no one. False when the listener
    // was not there or did not go.
    bool cutListener()
    {
        const QString where = QStringLiteral("FROM pg_stat_activity WHERE application_name = 'dbpg-listener'"
                                             " AND datname = '%1'")
                                  .arg(dbname);
        if (!pg().exec(QStringLiteral("postgres"),
                       QStringLiteral("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS false").arg(dbname)))
            return false;
        if (pg().query(QStringLiteral("postgres"), QStringLiteral("SELECT pg_terminate_backend(pid) ") + where).size()
            != 1)
            return false;
        const QString count = QStringLiteral("SELECT count(*) ") + where;
        return waitUntil([&] { return pg().query(QStringLiteral("postgres"), count).value(0).value(0) == "0"; });
    }
    bool allowListenerBack()
    {
        return pg().exec(QStringLiteral("postgres"),
                         QStringLiteral("ALTER DATABASE \"%1\" ALLOW_CONNECTIONS true").arg(dbname));
    }

    // Stops the server process of the module's listening connection
    // (SIGSTOP) until the guard goes: the connection stays open and neither
    // delivers nor fails. Null when there is no such process.
    struct Stalled
    {
        test::SameProcess process;
        ~Stalled()
        {
            if (process.runs())
                ::kill(pid_t(process.pid), SIGCONT);
        }
    };
    std::unique_ptr<Stalled> stallListener()
    {
        const auto rows = pg().query(QStringLiteral("postgres"),
                                     QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name ="
                                                    " 'dbpg-listener' AND datname = '%1'")
                                         .arg(dbname));
        if (rows.size() != 1)
            return nullptr;
        const qint64 pid = rows[0].value(0).toLongLong();
        const test::SameProcess process(pid);
        if (!process.runs() || ::kill(pid_t(pid), SIGSTOP) != 0)
            return nullptr;
        // Built in place: a temporary's destructor would resume it at once.
        auto stalled = std::unique_ptr<Stalled>(new Stalled{process});
        // Stalled only once it has taken the signal.
        if (!test::waitUntilStopped(pid, 10000))
            return nullptr;
        return stalled;
    }

    // Returns once every event sent before it has reached every booking of
    // the module: the listener delivers in commit order, each event to
    // every booking before the next. A barrier sent while the listener is
    // away is lost, so another follows until one arrives.
    bool settleEvents()
    {
        static int round = 0;
        if (!tap())
            return false;
        for (int attempt = 0; attempt < 120; ++attempt) {
            const QString payload = QString::number(++round);
            const QString notify =
                QStringLiteral("NOTIFY %1, '%2'").arg(QLatin1String(ListenerTap::kBarrier), payload);
            if (!pg().exec(dbname, notify))
                return false;
            if (m_tap->waitForBarrier(payload))
                return true;
        }
        return false;
    }

    // Keeps the module's listening thread inside a booking of the test's own
    // until the guard goes. Null when the hold did not take.
    struct Held
    {
        ListenerTap *tap;
        ~Held() { tap->release(); }
    };
    std::unique_ptr<Held> holdListener()
    {
        if (!tap() || !pg().exec(dbname, QStringLiteral("NOTIFY %1").arg(QLatin1String(ListenerTap::kHold)))
            || !m_tap->waitForHold())
            return nullptr;
        return std::unique_ptr<Held>(new Held{m_tap.get()});
    }

    static PgCluster &pg() { return PgClusterEnvironment::cluster(); }

    QString dbname;
    vrk::Extension::ExtensionManager manager;

private:
    // Booked at first use, after whatever the test set up first.
    ListenerTap *tap()
    {
        if (!m_tap) {
            auto tap = std::make_unique<ListenerTap>();
            if (!tap->book(&manager))
                return nullptr;
            m_tap = std::move(tap);
        }
        return m_tap.get();
    }

    QString m_prefix;
    std::unique_ptr<ListenerTap> m_tap;
};

} // namespace test

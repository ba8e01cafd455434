/*
 * Exercises AgentPool, a registry of agent statuses keyed by address, through a fixture of two
 * agents with made-up engine lists. The cases check engine lookup by id and version or by a
 * caller's key, removal and its status time, and that getAgents() hands back a copy. They also
 * cover the stored scan preferences and readers on another thread while statuses are set and
 * removed. Statuses are built with status(), which carries no engines, and with addEngine(), which
 * appends them.
 */
#include "core/communication/agentpool.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

namespace {

using vrk::core::AgentPool;
using vrk::protocol::AgentMsg_Engine;
using vrk::protocol::AgentMsg_Status;

// Appends an engine whose name repeats its id; type defaults to 1, and only the dlp engine of
// agent a uses another, 7.
void addEngine(google::protobuf::RepeatedPtrField<AgentMsg_Engine> *list, const char *id, const char *version,
               unsigned type = 1)
{
    AgentMsg_Engine *e = list->Add();
    e->set_id(id);
    e->set_engine_version(version);
    e->set_engine_name(id);
    e->set_def_time(0);
    e->set_database_version("db");
    e->set_type(type);
}

// Every status field set to 1 and os linux with no engines, so agents differ only in the engines
// added.
AgentMsg_Status status()
{
    AgentMsg_Status s;
    s.set_cpu(1);
    s.set_ram(1);
    s.set_load(1);
    s.set_freespace(1);
    s.set_os("linux");
    s.set_available_ram(1);
    s.set_total_disk_space(1);
    s.set_uptime(1);
    return s;
}

// Two agents: "a" runs avx 2.0 and dlp 7.1; "b" runs avx 3.0 and lists
// "hidden" only among all its engines.
class AgentPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AgentMsg_Status a = status();
        addEngine(a.mutable_engine(), "avx_1_linux", "2.0");
        addEngine(a.mutable_engine(), "dlp_1_linux", "7.1", 7);
        pool.setAgentStatus("127.0.0.1:5001", a);
        AgentMsg_Status b = status();
        addEngine(b.mutable_engine(), "avx_1_linux", "3.0");
        addEngine(b.mutable_all_engines(), "hidden_1_linux", "1.0");
        pool.setAgentStatus("127.0.0.1:5002", b);
    }
    AgentPool pool;
};

struct FindCase
{
    const char *id;
    const char *version;
    bool found;
};

// Lets gtest print a case as id@version found or absent in failure messages.
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.id << "@" << c.version << (c.found ? " found" : " absent"); }

class FindEngineTest : public AgentPoolTest, public ::testing::WithParamInterface<FindCase>
{
};

TEST_P(FindEngineTest, MatchesIdAndVersionOfTheEngineLists)
{
    const FindCase c = GetParam();
    EXPECT_EQ(pool.findEngine(QString::fromUtf8(c.id), QString::fromUtf8(c.version)), c.found);
}

// Lookup rules shown: an empty version matches any, a version matches on any agent, names are
// case-sensitive, and only the engine list counts, not all_engines.
INSTANTIATE_TEST_SUITE_P(Table, FindEngineTest,
                         ::testing::Values(FindCase{"avx_1_linux", "", true},     // any version
                                           FindCase{"avx_1_linux", "3.0", true},  // second agent
                                           FindCase{"avx_1_linux", "2.0", true},
                                           FindCase{"avx_1_linux", "4.0", false},
                                           FindCase{"dlp_1_linux", "7.1", true},
                                           FindCase{"hidden_1_linux", "", false}, // only in all_engines
                                           FindCase{"unknown", "", false},
                                           FindCase{"AVX_1_LINUX", "", false}));

TEST_F(AgentPoolTest, FindEngineUsesTheGivenKeyInPlaceOfTheVersion)
{
    // The key replaces the version in the comparison: dlp's type 7 gives "7", so "7" now matches
    // and "7.1" does not.
    const AgentPool::EngineKey byType = [](const AgentMsg_Engine &e) { return std::to_string(e.type()); };
    EXPECT_TRUE(pool.findEngine("dlp_1_linux", "7", byType));
    EXPECT_FALSE(pool.findEngine("dlp_1_linux", "7.1", byType));
}

TEST_F(AgentPoolTest, GetAgentsIsAnIndependentCopy)
{
    const auto copy = pool.getAgents();
    ASSERT_EQ(copy.size(), 2);
    pool.removeAgent("127.0.0.1:5001");
    AgentMsg_Status changed = status();
    // A new status replaces the old one whole: b's engine list becomes empty rather than keeping
    // avx.
    pool.setAgentStatus("127.0.0.1:5002", changed);

    EXPECT_EQ(pool.agentCount(), 1);
    ASSERT_EQ(copy.size(), 2);
    EXPECT_EQ(copy.value("127.0.0.1:5001").engine_size(), 2);
    EXPECT_EQ(copy.value("127.0.0.1:5002").engine_size(), 1);
    EXPECT_EQ(pool.getAgents().value("127.0.0.1:5002").engine_size(), 0);
}

TEST_F(AgentPoolTest, RemoveAgentForgetsStatusAndSideEntry)
{
    // Setting a status records its time; after removal, or for an unknown address, the time is 0.
    EXPECT_GT(pool.statusTime("127.0.0.1:5001"), 0);
    pool.removeAgent("not-registered");
    EXPECT_EQ(pool.agentCount(), 2);
    pool.removeAgent("127.0.0.1:5001");
    EXPECT_EQ(pool.agentCount(), 1);
    EXPECT_EQ(pool.statusTime("127.0.0.1:5001"), 0);
    EXPECT_FALSE(pool.findEngine("dlp_1_linux", ""));
}

TEST(AgentPool, EmptyRegistryAndPreferenceSnapshots)
{
    AgentPool pool;
    EXPECT_EQ(pool.agentCount(), 0);
    EXPECT_TRUE(pool.getAgents().isEmpty());
    EXPECT_FALSE(pool.getDlpScanPref().inUse);
    EXPECT_TRUE(pool.getArchiveScanPref().isEmpty());

    // DLP and DS preferences hold a flag, a list and a map, the archive one just a list, and the
    // vulnerability one a flag and a list.
    pool.setDlpScanPref({true, {QVariantMap{{"engine", "dlp"}}}, {{"level", 3}}});
    pool.setDsScanPref({false, {}, {{"mode", "strict"}}});
    pool.setArchiveScanPref({QVariantMap{{"depth", 5}}});
    pool.setVulnerabilityScanPref({true, {1, 2}});

    const auto dlp = pool.getDlpScanPref();
    EXPECT_TRUE(dlp.inUse);
    EXPECT_EQ(dlp.list.size(), 1);
    EXPECT_EQ(dlp.map.value("level").toInt(), 3);
    EXPECT_EQ(pool.getDsScanPref().map.value("mode").toString(), "strict");
    EXPECT_EQ(pool.getArchiveScanPref().size(), 1);
    EXPECT_EQ(pool.getVulnerabilityScanPref().list.size(), 2);
}

// Readers on other threads while the registry changes: copies stay whole.
TEST(AgentPool, ConcurrentReadersSeeWholeStatuses)
{
    AgentPool pool;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Counts any copied status without exactly three engines; it runs for 20000 rounds or until
    // the writer is done.
    std::thread reader([&] {
        for (int i = 0; i < 20000 && !stop; ++i) {
            for (const auto &s : pool.getAgents())
                if (s.engine_size() != 3)
                    ++torn;
            pool.findEngine("e2", "");
        }
    });
    // Each round sets a status of three engines under one of five names, and every third round
    // removes it again.
    for (int i = 0; i < 2000; ++i) {
        AgentMsg_Status s = status();
        for (const char *id : {"e1", "e2", "e3"})
            addEngine(s.mutable_engine(), id, "1");
        const QString name = QStringLiteral("agent%1").arg(i % 5);
        pool.setAgentStatus(name, s);
        if (i % 3 == 0)
            pool.removeAgent(name);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace

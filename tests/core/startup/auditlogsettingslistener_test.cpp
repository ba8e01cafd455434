/*
 * Checks that the audit-log settings listener turns a changed settings document into at most one
 * cleanup-range signal on the audit log. A parameterised suite feeds each document and path
 * through configurationChanged and collects every modifyCleanupRange_signal that follows. A second
 * test pins the single watched path. A third calls the listener from a worker thread and then
 * pumps the main event loop before it looks at the reminder timer.
 */
#include "core/startup/auditlogsettingslistener.h"

#include "common/audit/auditlog.h"
#include "support/worker_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace {

// The only path whose documents may produce a range; the OtherPath case sends the same document
// elsewhere and expects silence.
const QString kPath = QStringLiteral("/admin/config/auditlog");

// Malformed text gives a null document whose object() is empty, so a bad literal would read as a
// document with no keys.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// One document case; name becomes the gtest name suffix, so it must stay a valid identifier.
struct RangeCase
{
    const char *name;
    QString path;
    const char *document;
    std::optional<qlonglong> hours; // none: the audit trail hears nothing
};

class AuditLogSettingsListenerRanges : public testing::TestWithParam<RangeCase>
{
};

TEST_P(AuditLogSettingsListenerRanges, HandsOnlyReadableRanges)
{
    vrk::audit::AuditLog auditLog;
    vrk::core::AuditLogSettingsListener listener(&auditLog);
    QList<qlonglong> ranges;
    // The lambda has no context object, so it runs in the emitting thread at emission time and
    // ranges is complete when configurationChanged returns.
    QObject::connect(&auditLog, &vrk::audit::AuditLog::modifyCleanupRange_signal,
                     [&ranges](qlonglong hours) { ranges << hours; });

    listener.configurationChanged(GetParam().path, json(GetParam().document));

    if (!GetParam().hours) {
        EXPECT_TRUE(ranges.isEmpty());
        return;
    }
    // Comparing with a one-element list also rejects a second emission of the same range.
    EXPECT_EQ(ranges, QList<qlonglong>{*GetParam().hours});
}

// For example, 48.0 arrives as 48 and the text "72" as 72, while 1e20 lies beyond qlonglong and
// gives nothing; 0 is a range like any other.
INSTANTIATE_TEST_SUITE_P(
    Documents, AuditLogSettingsListenerRanges,
    testing::Values(RangeCase{"Hours", kPath, R"({"cleanuprange": 24})", 24},
                    RangeCase{"Zero", kPath, R"({"cleanuprange": 0})", 0},
                    RangeCase{"WholeDouble", kPath, R"({"cleanuprange": 48.0})", 48},
                    RangeCase{"DecimalText", kPath, R"({"cleanuprange": "72"})", 72},
                    RangeCase{"Missing", kPath, R"({"other": 5})", std::nullopt},
                    RangeCase{"Letters", kPath, R"({"cleanuprange": "soon"})", std::nullopt},
                    RangeCase{"BeyondInt", kPath, R"({"cleanuprange": 1e20})", std::nullopt},
                    RangeCase{"OtherPath", QStringLiteral("/admin/config/scanhistory"),
                              R"({"cleanuprange": 24})", std::nullopt}),
    [](const testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

TEST(AuditLogSettingsListener, WatchesTheAuditLogSettings)
{
    vrk::audit::AuditLog auditLog;
    vrk::core::AuditLogSettingsListener listener(&auditLog);
    EXPECT_EQ(listener.watchedPaths(), QStringList{kPath});
}

// Settings writes run on the REST threads; the range must still reach the
// audit trail's reminder on the audit trail's own thread.
TEST(AuditLogSettingsListener, ARangeFromAnotherThreadStartsAndStopsTheReminder)
{
    vrk::audit::AuditLog auditLog;
    vrk::core::AuditLogSettingsListener listener(&auditLog);

    // processEvents delivers whatever the worker-side call posted to this thread before the timer
    // is read.
    test::onWorker([&] { listener.configurationChanged(kPath, json(R"({"cleanuprange": 24})")); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(auditLog.reminderTimer().isActive());

    // A range of 0 must stop the reminder that 24 started.
    test::onWorker([&] { listener.configurationChanged(kPath, json(R"({"cleanuprange": 0})")); });
    QCoreApplication::processEvents();
    EXPECT_FALSE(auditLog.reminderTimer().isActive());
}

} // namespace

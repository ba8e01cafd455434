/*
 * Sets up the shared sender base with the sandbox path, its three keys and the update event. A
 * check then counts the quarantine once, reads it page by page, offers each file to
 * sendQuarantinedFile and counts the events that call posts.
 */
#include "core/quarantine/sandbox.h"

#include "common/base/vrkevent.h"
#include "common/log/logger.h"
#include "core/quarantine/quarantine.h"
#include "core/quarantine/sandboxdb.h"

namespace vrk::core {

namespace {

const QString kSettingsPath = QStringLiteral("/admin/config/sandbox");
constexpr int kMaxSandboxRequests = 3;

// States of a sandbox request still under way.
bool isOpen(int state)
{
    // Any other state, such as the -1 of an unknown request, leaves the file free to be sent.
    return state == 0 || state == 1 || state == 2;
}

} // namespace

Sandbox::Sandbox(QObject *eventReceiver, SandboxDb *sandboxDb, Quarantine *quarantine)
    : QuarantineSender({kSettingsPath, QStringLiteral("sandbox_quarantine_files"),
                        QStringLiteral("sandbox_quarantine_send_freq"), QStringLiteral("sandbox_query_freq"),
                        EVENT_UPDATE_SANDBOX_PROCESSES},
                       eventReceiver, quarantine)
    , m_sandboxDb(sandboxDb)
{
}

Sandbox::~Sandbox()
{
    if (isRunning())
        stop();
}

quint64 Sandbox::handOut()
{
    // A count of 2,500 gives reads (0, 1000), (1000, 1000) and (2000, 500); a count of 0 reads
    // nothing and hands out 0.
    const quint64 count = m_quarantine->countFiles(QString(), QString());
    quint64 handedOut = 0;
    // Pages by position, as the count saw the files: one deleted meanwhile
    // only shortens the last pages.
    for (quint64 offset = 0; offset < count; offset += kPageSize) {
        const QVector<QuarantinedFile> page =
            m_quarantine->getFiles(qint64(offset), qint64(qMin<quint64>(kPageSize, count - offset)), QString(),
                                   QString());
        for (const QuarantinedFile &file : page) {
            if (sendQuarantinedFile(file))
                ++handedOut;
        }
    }
    return handedOut;
}

bool Sandbox::sendQuarantinedFile(const QuarantinedFile &file)
{
    // Each id costs one look-up, and the first open request ends the loop.
    for (const QString &id : file.sandboxIds) {
        if (isOpen(m_sandboxDb->getRequest(id).state))
            return false;
    }
    // Two closed requests still let the file pass; a third holds it back.
    if (file.sandboxIds.size() >= kMaxSandboxRequests)
        return false;
    VRK_LOG(Log::LevelInfo, 3192, "core.sandbox", "Sending quarantined file to sandbox", logField("id", file.fileId));
    VRKEvent::post(this, m_eventReceiver,
                   new VRKEvent(EVENT_SANDBOX_QUARANTINED_FILE, {{QStringLiteral("fileId"), file.fileId}}));
    return true;
}

} // namespace vrk::core

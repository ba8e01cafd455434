/*
 * Defines the event-name constants and a QEvent subclass of type QEvent::User that carries a name,
 * a payload map, a sender and a second name. post() sets the sender, sets the second name to the
 * event's name, then hands the event to the target's queue.
 */
#include "common/base/vrkevent.h"

#include <QCoreApplication>

namespace vrk {

const QString EVENT_AGENT_CONNECTED = QStringLiteral("EVENT_AGENT_CONNECTED");
const QString EVENT_CLOUD_QUARANTINED_FILE = QStringLiteral("EVENT_CLOUD_QUARANTINED_FILE");
const QString EVENT_ENGINE_DISABLED = QStringLiteral("EVENT_ENGINE_DISABLED");
const QString EVENT_REPORT_STATISTIC_INFO = QStringLiteral("EVENT_REPORT_STATISTIC_INFO");
const QString EVENT_SANDBOX_QUARANTINED_FILE = QStringLiteral("EVENT_SANDBOX_QUARANTINED_FILE");
const QString EVENT_STAGING_PACKAGES = QStringLiteral("EVENT_STAGING_PACKAGES");
const QString EVENT_UPDATE_AGENTS = QStringLiteral("EVENT_UPDATE_AGENTS");
const QString EVENT_UPDATE_CLOUD_PROCESSES = QStringLiteral("EVENT_UPDATE_CLOUD_PROCESSES");
const QString EVENT_UPDATE_SANDBOX_PROCESSES = QStringLiteral("EVENT_UPDATE_SANDBOX_PROCESSES");

VRKEvent::VRKEvent(const QString &name, const QVariantMap &payload)
    : QEvent(EventType)
    , m_name(name)
    , m_payload(payload)
{
}

void VRKEvent::post(QObject *sender, QObject *target, VRKEvent *event)
{
    event->setSender(sender);
    event->setSecondName(event->name());
    // Once posted, the event belongs to Qt's queue, which deletes it after delivery; the caller
    // must not touch or delete it afterwards.
    QCoreApplication::postEvent(target, event, Qt::NormalEventPriority);
}

} // namespace vrk

#pragma once
// An event one component posts into another's queue.
//
//   auto *e = new vrk::VRKEvent(vrk::EVENT_UPDATE_AGENTS, payload);
//   vrk::VRKEvent::post(this, target, e);   // Qt deletes it after delivery

#include <QEvent>
#include <QString>
#include <QVariantMap>

class QObject;

namespace vrk {

extern const QString EVENT_AGENT_CONNECTED;
extern const QString EVENT_CLOUD_QUARANTINED_FILE;
extern const QString EVENT_ENGINE_DISABLED;
extern const QString EVENT_REPORT_STATISTIC_INFO;
extern const QString EVENT_SANDBOX_QUARANTINED_FILE;
extern const QString EVENT_STAGING_PACKAGES;
extern const QString EVENT_UPDATE_AGENTS;
extern const QString EVENT_UPDATE_CLOUD_PROCESSES;
extern const QString EVENT_UPDATE_SANDBOX_PROCESSES;

class VRKEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::User;

    VRKEvent(const QString &name, const QVariantMap &payload);

    const QString &name() const { return m_name; }
    const QVariantMap &payload() const { return m_payload; }
    QObject *sender() const { return m_sender; }
    void setSender(QObject *sender) { m_sender = sender; }
    const QString &secondName() const { return m_secondName; }
    void setSecondName(const QString &name) { m_secondName = name; }

    // Sets the sender and second name as posters do, then posts at normal priority.
    static void post(QObject *sender, QObject *target, VRKEvent *event);

private:
    QString m_name;
    QVariantMap m_payload;
    QObject *m_sender = nullptr;
    QString m_secondName;
};

} // namespace vrk

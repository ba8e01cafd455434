#pragma once
// A receiver of vrk::VRKEvent that records what is posted to it, for the
// tests of the quarantine senders; a hook may answer each event, as the
// uploader the senders leave to others would.
//
//   test::EventRecorder receiver;
//   receiver.onEvent = [&](const vrk::VRKEvent &e) { emit cloudDb.insertCloudRequest_signal(...); };
//   ... sender posts ...
//   EXPECT_EQ(receiver.takeFileIds(vrk::EVENT_CLOUD_QUARANTINED_FILE), QStringList({"a"}));
//
// Lives on the test's thread: take() delivers what was posted so far.

#include "common/base/vrkevent.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <gtest/gtest.h>

#include <functional>

namespace test {

class EventRecorder : public QObject
{
public:
    struct Got
    {
        QString name;
        QVariantMap payload;
        QObject *sender;
        QString secondName;
    };

    std::function<void(const vrk::VRKEvent &)> onEvent;

    QVector<Got> take()
    {
        QCoreApplication::sendPostedEvents(this, vrk::VRKEvent::EventType);
        QVector<Got> got;
        got.swap(m_got);
        return got;
    }
    // The "fileId" of each event taken, every one of which must be named so.
    QStringList takeFileIds(const QString &name)
    {
        QStringList ids;
        for (const Got &g : take()) {
            EXPECT_EQ(g.name, name);
            ids << g.payload.value(QStringLiteral("fileId")).toString();
        }
        return ids;
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != vrk::VRKEvent::EventType)
            return QObject::event(e);
        const auto *v = static_cast<vrk::VRKEvent *>(e);
        m_got.push_back({v->name(), v->payload(), v->sender(), v->secondName()});
        if (onEvent)
            onEvent(*v);
        return true;
    }

private:
    QVector<Got> m_got;
};

} // namespace test

#pragma once
// Keeps the channels' last-message times fresh: each registered socket's
// readyRead reaches update_slot (queued onto this worker's own thread),
// which stamps the socket's channel. Any bytes count, even part of a frame.
//
//   map->addSocketChannelMap(channel->device(), channel);
//   connect(channel->device(), &QIODevice::readyRead, map, &UpdateTime::update_slot);
//
// Thread safety: the map is changed on the manager's thread and read on
// this worker's thread, under the map lock. A socket is removed before its
// channel is deleted, so update_slot never reaches a deleted channel.

#include "common/base/basethread.h"
#include "common/communication/basechannel.h"

#include <QIODevice>
#include <QMap>
#include <QReadWriteLock>

Q_DECLARE_METATYPE(QIODevice *)

class UpdateTime : public vrk::EventLoopThread
{
    Q_OBJECT
public:
    UpdateTime();

public slots:
    void update_slot();
    void addSocketChannelMap(QIODevice *socket, vrk::communication::BaseChannel *channel);
    void removeSocketChannelMap(QIODevice *socket);

private:
    QReadWriteLock m_lock;
    QMap<QIODevice *, vrk::communication::BaseChannel *> m_channels;
};

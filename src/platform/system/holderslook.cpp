#include "platform/system/holderslook.h"

#include <QMetaObject>

#include <utility>

namespace vrk::platform {

HoldersLook::HoldersLook(Answer answer, QObject *parent)
    : QObject(parent)
    , m_answer(std::move(answer))
{
}

HoldersLook::~HoldersLook()
{
    m_cancel = true;
    finish();
    // An answer posted meanwhile is dropped with this object.
}

void HoldersLook::finish()
{
    if (m_thread.joinable())
        m_thread.join();
}

bool HoldersLook::start(const QSet<quint64> &inodes)
{
    if (m_busy)
        return false;
    // The last look's thread has posted its answer and is ending.
    finish();
    m_busy = true;
    m_thread = std::thread([this, inodes] {
        portholders::LookOptions options;
        options.cancel = &m_cancel;
        portholders::Look look = portholders::holdersOf(inodes, options);
        if (look.cancelled)
            return;
        // Posted to this object: delivered on its thread, or dropped if it
        // is deleted first, which waits for this thread before.
        QMetaObject::invokeMethod(
            this,
            [this, look = std::move(look)] {
                m_busy = false;
                m_answer(look);
            },
            Qt::QueuedConnection);
    });
    return true;
}

} // namespace vrk::platform

/*
 * Counts bytes reserved against a fixed limit and keeps weak callbacks from refused reservers,
 * calling each one once when bytes are given back.
 */
#include "common/communication/readbudget.h"

#include <QMutexLocker>

namespace vrk::communication {

ReadBudget::ReadBudget(qint64 limit)
    : m_limit(qMax<qint64>(limit, 1))
{
}

qint64 ReadBudget::used() const
{
    QMutexLocker lock(&m_mutex);
    return m_used;
}

bool ReadBudget::reserve(qint64 bytes, const std::weak_ptr<Wake> &wake)
{
    QMutexLocker lock(&m_mutex);
    // Written as a subtraction: with limit 100 and 60 used, 40 fits and 41 is refused; once force
    // has pushed use past the limit, no positive request fits.
    if (bytes <= m_limit - m_used) {
        m_used += qMax<qint64>(bytes, 0);
        return true;
    }
    m_waiting.push_back(wake);
    return false;
}

void ReadBudget::force(qint64 bytes)
{
    if (bytes <= 0)
        return;
    QMutexLocker lock(&m_mutex);
    m_used += bytes;
}

void ReadBudget::release(qint64 bytes)
{
    if (bytes <= 0)
        return;
    std::vector<std::weak_ptr<Wake>> waiting;
    {
        QMutexLocker lock(&m_mutex);
        m_used = qMax<qint64>(m_used - bytes, 0);
        waiting.swap(m_waiting);
    }
    // Everyone tries again; whoever still does not fit registers anew.
    for (const std::weak_ptr<Wake> &weak : waiting) {
        if (const std::shared_ptr<Wake> wake = weak.lock())
            (*wake)();
    }
}

} // namespace vrk::communication

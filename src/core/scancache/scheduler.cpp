#include "core/scancache/scheduler.h"

#include <cmath>

namespace vrk {
namespace core {

namespace {
constexpr float kDefaultFactor = 0.1f;
}

Scheduler::Scheduler(int initialInterval, int maxInterval, float factor, QObject *parent)
    : QObject(parent),
      m_initialInterval(qMax(0, initialInterval)),
      m_interval(float(m_initialInterval)),
      m_maxInterval(qMax(m_initialInterval, maxInterval)),
      m_factor(std::isfinite(factor) && factor > 0 ? factor : 0.0f)
{
    // Each tick starts the next one, so a slow receiver never finds a tick
    // waiting behind it.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Scheduler::internal_timeout_slot);
    connect(this, &Scheduler::start_signal, this, &Scheduler::start);
}

void Scheduler::start()
{
    restart();
}

void Scheduler::stop()
{
    m_timer.stop();
}

void Scheduler::resetAndStart()
{
    m_interval = float(m_initialInterval);
    restart();
}

void Scheduler::increaseInterval()
{
    increaseIntervalWithFactor(m_factor);
}

void Scheduler::decreaseInterval()
{
    setInterval(m_interval / (1.0f + m_factor));
}

void Scheduler::increaseIntervalWithFactor(float factor)
{
    if (std::isfinite(factor) && factor > 0)
        setInterval(m_interval * (1.0f + factor));
}

void Scheduler::increaseIntervalWithFactor()
{
    increaseIntervalWithFactor(kDefaultFactor);
}

void Scheduler::internal_timeout_slot()
{
    emit timeout();
    decreaseInterval();
    restart();
}

void Scheduler::restart()
{
    // A float holding the largest int rounds up past it.
    const double interval = m_interval;
    m_timer.start(interval >= m_maxInterval ? m_maxInterval : int(interval));
}

void Scheduler::setInterval(float interval)
{
    // The maximum is an int, so the truncated interval always fits one; an
    // overflowing product arrives here as infinity and is caught too.
    if (!(interval < float(m_maxInterval)))
        interval = float(m_maxInterval);
    if (!(interval > float(m_initialInterval)))
        interval = float(m_initialInterval);
    m_interval = interval;
}

} // namespace core
} // namespace vrk

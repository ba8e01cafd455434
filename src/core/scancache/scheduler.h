#pragma once
// A repeating timer whose interval adapts while it runs: an owner that finds
// nothing to do stretches it, and every tick shrinks it again by the same
// step, back to where it started. The interval never goes below the initial
// one nor above the maximum given at construction.
//
//   vrk::core::Scheduler poll(1000, 60000, 0.5f);   // 1 s, at most 60 s, +50% per step
//   connect(&poll, &vrk::core::Scheduler::timeout, this, &Owner::poll_slot);
//   poll.start();
//   ... poll.increaseInterval();   // 1.5 s, then 1 s again after the next tick
//
// Thread safety: a QObject of its owner's thread; call its slots there, or
// emit start_signal from another thread to start it.

#include <QObject>
#include <QTimer>

namespace vrk {
namespace core {

class Scheduler : public QObject
{
    Q_OBJECT

public:
    // Intervals in milliseconds; maxInterval below initialInterval counts as
    // initialInterval. factor is the relative step of increaseInterval and
    // decreaseInterval.
    Scheduler(int initialInterval, int maxInterval, float factor, QObject *parent = nullptr);

    int initialInterval() const { return m_initialInterval; }
    int maxInterval() const { return m_maxInterval; }
    float interval() const { return m_interval; }
    bool isActive() const { return m_timer.isActive(); }

Q_SIGNALS:
    void start_signal();
    void timeout();

public Q_SLOTS:
    void start();
    void stop();
    void resetAndStart();
    virtual void increaseInterval();
    virtual void decreaseInterval();
    virtual void increaseIntervalWithFactor(float factor);
    void increaseIntervalWithFactor();

protected Q_SLOTS:
    void internal_timeout_slot();

protected:
    // Starts the timer once more with the current interval.
    void restart();

    QTimer m_timer;
    const int m_initialInterval;
    float m_interval;

private:
    void setInterval(float interval);

    const int m_maxInterval;
    const float m_factor;
};

} // namespace core
} // namespace vrk

#pragma once
// Monotonic milliseconds that move only when the test moves them, for code
// with a time bound that takes a clock (sql::EventProof::Clock and what is
// built on it): the test passes its own and no longer races the wall clock.
//
//   test::TestClock time;
//   vrk::rest::BaseConfig params(time.clock());
//   ...
//   time.advance(vrk::sql::CacheRule::kEntryLifeMs + 1);   // every entry is now too old
//
// Thread safety: read and moved from any thread.

#include <QtGlobal>

#include <atomic>
#include <functional>

namespace test {

class TestClock
{
public:
    // Copies read this clock: it must outlive them.
    std::function<qint64()> clock()
    {
        return [this] { return m_ms.load(); };
    }
    qint64 now() const { return m_ms.load(); }
    void advance(qint64 ms) { m_ms += ms; }

private:
    std::atomic<qint64> m_ms{1000000};
};

} // namespace test

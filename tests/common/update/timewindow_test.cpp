// Disabled-update windows: day ranges that may wrap over the week's end,
// minute ranges that never wrap, both ends included, seconds ignored.

#include "common/update/disabledtimewindow.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

namespace vrk::update {
namespace {

// 2024-01-01 is a Monday: day 1 of the week is that date, day 7 the Sunday.
QDateTime at(int dayOfWeek, int hour, int minute, int second = 0)
{
    // In January 2024, dayOfWeek used as the day of the month maps 1 to Monday through 7 to
    // Sunday. Local time is used so the check sees wall-clock hours and minutes.
    return QDateTime(QDate(2024, 1, dayOfWeek), QTime(hour, minute, second), Qt::LocalTime);
}

TEST(DisabledTimeWindowTest, WindowsContainTheMomentsTheySay)
{
    // The cases show each window as {first day, last day, first minute, last minute}. This one
    // covers Monday to Friday, minutes 0 to 1439, which is the whole of each day.
    const QList<DisabledTimeWindow> weekdays{{1, 5, 0, 1439}};
    // Days 5 to 1 wrap over the week's end, covering Friday, Saturday, Sunday and Monday. Minutes
    // 60 to 120 cover 01:00 to 02:00 with both ends included, so 02:00 (minute 120) is inside and
    // 02:01 (minute 121) is not.
    const QList<DisabledTimeWindow> weekend{{5, 1, 60, 120}};
    // The first minute is later than the last one, and minutes never wrap, so this window matches
    // no moment at all.
    const QList<DisabledTimeWindow> overMidnight{{3, 3, 1380, 60}};
    // Minute 615 is 10:15, so any second from 10:15:00 to 10:15:59 falls inside this window.
    const QList<DisabledTimeWindow> oneMinute{{1, 1, 615, 615}};
    const QList<DisabledTimeWindow> twoWindows{{1, 1, 0, 10}, {2, 2, 0, 10}};
    const struct
    {
        const char *name;
        QList<DisabledTimeWindow> windows;
        QDateTime now;
        bool disabled;
    } cases[] = {
        {"weekdays: Monday at midnight", weekdays, at(1, 0, 0), true},
        {"weekdays: Wednesday noon", weekdays, at(3, 12, 0), true},
        {"weekdays: Friday 23:59", weekdays, at(5, 23, 59), true},
        {"weekdays: Saturday at midnight", weekdays, at(6, 0, 0), false},
        {"weekdays: Sunday 23:59", weekdays, at(7, 23, 59), false},
        {"wrapping: Saturday 01:00", weekend, at(6, 1, 0), true},
        {"wrapping: Saturday 02:00", weekend, at(6, 2, 0), true},
        {"wrapping: Saturday 02:01", weekend, at(6, 2, 1), false},
        {"wrapping: Saturday 00:59", weekend, at(6, 0, 59), false},
        {"wrapping: Friday 01:30", weekend, at(5, 1, 30), true},
        {"wrapping: Sunday 01:30", weekend, at(7, 1, 30), true},
        {"wrapping: Monday 01:30", weekend, at(1, 1, 30), true},
        {"wrapping: Tuesday 01:30", weekend, at(2, 1, 30), false},
        {"wrapping: Wednesday 01:30", weekend, at(3, 1, 30), false},
        {"minutes never wrap: Wednesday 23:30", overMidnight, at(3, 23, 30), false},
        {"minutes never wrap: Wednesday 00:30", overMidnight, at(3, 0, 30), false},
        {"seconds ignored: 10:15:00", oneMinute, at(1, 10, 15, 0), true},
        {"seconds ignored: 10:15:59", oneMinute, at(1, 10, 15, 59), true},
        {"seconds ignored: 10:14:59", oneMinute, at(1, 10, 14, 59), false},
        {"seconds ignored: 10:16:00", oneMinute, at(1, 10, 16, 0), false},
        {"the second window matches", twoWindows, at(2, 0, 5), true},
        {"neither window matches", twoWindows, at(3, 0, 5), false},
        {"no windows", {}, at(3, 12, 0), false},
    };
    // A moment is disabled when any window in the list contains it, and an empty list disables
    // nothing.
    for (const auto &c : cases)
        EXPECT_EQ(isUpdateTimeDisabled(c.windows, c.now), c.disabled) << c.name;
}

TEST(DisabledTimeWindowTest, TheCurrentTimeIsRead)
{
    // This overload reads the current time itself. Days 1 to 7 with minutes 0 to 1439 cover every
    // moment, so it holds at whatever time the test runs. A window from minute 1 to minute 0 never
    // matches.
    EXPECT_TRUE(isUpdateTimeDisabled({{1, 7, 0, 1439}}));
    EXPECT_FALSE(isUpdateTimeDisabled({{1, 7, 1, 0}}));
    EXPECT_FALSE(isUpdateTimeDisabled({}));
}

} // namespace
} // namespace vrk::update

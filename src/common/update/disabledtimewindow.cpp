/*
 * Reports whether a moment, read in local time, falls inside any window: its weekday must lie in
 * the window's day range, and its minute of day must lie in the window's inclusive minute range.
 */
#include "common/update/disabledtimewindow.h"

namespace vrk::update {

namespace {

bool containsDay(const DisabledTimeWindow &window, int day)
{
    // A range that wraps, such as 6 to 1, covers days 6, 7 and 1.
    if (window.toDay < window.fromDay)
        return day >= window.fromDay || day <= window.toDay;
    return day >= window.fromDay && day <= window.toDay;
}

} // namespace

bool isUpdateTimeDisabled(const QList<DisabledTimeWindow> &windows)
{
    return isUpdateTimeDisabled(windows, QDateTime::currentDateTime());
}

bool isUpdateTimeDisabled(const QList<DisabledTimeWindow> &windows, const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    const int day = local.date().dayOfWeek();
    const int minute = local.time().hour() * 60 + local.time().minute();
    for (const DisabledTimeWindow &window : windows) {
        if (containsDay(window, day) && minute >= window.fromMinute && minute <= window.toMinute)
            return true;
    }
    return false;
}

} // namespace vrk::update

#pragma once
// Times in the week during which no update work may start on its own.
//
//   QList<vrk::update::DisabledTimeWindow> windows{{1, 5, 0, 1439}};   // Monday to Friday, all day
//   if (vrk::update::isUpdateTimeDisabled(windows)) return;            // skip this run
//
// Days are Qt's 1 (Monday) to 7 (Sunday); a day range may wrap over the
// week's end, a minute range never wraps.
//
// Thread safety: pure functions.

#include <QDateTime>
#include <QList>

namespace vrk::update {

struct DisabledTimeWindow
{
    qint32 fromDay = 0;
    qint32 toDay = 0;
    qint32 fromMinute = 0;
    qint32 toMinute = 0;
};

bool isUpdateTimeDisabled(const QList<DisabledTimeWindow> &windows);
bool isUpdateTimeDisabled(const QList<DisabledTimeWindow> &windows, const QDateTime &now);

} // namespace vrk::update

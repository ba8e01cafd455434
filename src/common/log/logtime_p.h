#pragma once
// The local time of the plain log lines, "yyyy.MM.dd hh:mm:ss.zzz".

#include <QString>

namespace Log {

void appendLocalTimeText(QString &line, qint64 msecsSinceEpoch);
QString currentLocalTimeText();

} // namespace Log

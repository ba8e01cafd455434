#pragma once
// The scan vocabulary shared by every component: display names of scan
// result codes, their ordering numbers, and the codes that count as clean.

#include <QMap>
#include <QSet>
#include <QString>

namespace vrk {

// Display name -> scan result code (30 rows).
const QMap<QString, int> &scanResultCodes();
// Scan result code -> ordering number (27 rows).
const QMap<int, int> &scanResultOrder();
// Codes {0, 7, 18, 21, 23}.
const QSet<int> &noThreatResultCodes();

} // namespace vrk

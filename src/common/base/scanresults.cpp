/*
 * Three constant tables built on first call as function-local statics, which C++ initialises once
 * even with concurrent callers: display names to result codes, result codes to ordering numbers,
 * and the codes that count as no threat. The first two do not cover the same codes: 1001 and 1006
 * have an ordering number but no name, while 1007 to 1011 have a name but no ordering number, so a
 * lookup in either must handle a missing key.
 */
#include "common/base/scanresults.h"

namespace vrk {

const QMap<QString, int> &scanResultCodes()
{
    // QMap keeps these sorted by display name, so iteration is alphabetical rather than in the
    // order written.
    static const QMap<QString, int> table{
        {QStringLiteral("In Progress"), 255},
        {QStringLiteral("No Threat Detected"), 0},
        {QStringLiteral("Infected"), 1},
        {QStringLiteral("Suspicious"), 2},
        {QStringLiteral("Potentially Unwanted"), 22},
        {QStringLiteral("Failed"), 3},
        {QStringLiteral("Not Scanned"), 10},
        {QStringLiteral("Whitelisted"), 7},
        {QStringLiteral("Blacklisted"), 8},
        {QStringLiteral("Exceeded Archive Depth"), 9},
        {QStringLiteral("Exceeded Archive Size"), 13},
        {QStringLiteral("Exceeded Archive File Number"), 14},
        {QStringLiteral("Encrypted Archive"), 12},
        {QStringLiteral("Exceeded Archive Timeout"), 16},
        {QStringLiteral("Mismatch"), 17},
        {QStringLiteral("Password Protected Document"), 15},
        {QStringLiteral("Potentially Vulnerable File"), 18},
        {QStringLiteral("Cancelled"), 19},
        {QStringLiteral("Has Vulnerability"), 1002},
        {QStringLiteral("Sanitized"), 1003},
        {QStringLiteral("Converted"), 1004},
        {QStringLiteral("Unconverted"), 1005},
        {QStringLiteral("Sensitive Data Found"), 20},
        {QStringLiteral("Yara Rule Matched"), 21},
        {QStringLiteral("Unsupported File Type"), 23},
        {QStringLiteral("Sanitization Failed"), 1007},
        {QStringLiteral("Sanitization Timed Out"), 1008},
        {QStringLiteral("Encryption Failed"), 1009},
        {QStringLiteral("Encryption Timed Out"), 1010},
        {QStringLiteral("Unsupported Sanitization File Type"), 1011},
    };
    return table;
}

const QMap<int, int> &scanResultOrder()
{
    // Ordering numbers run from 2 to 23 in the order listed; code 255 and codes 1002 to 1005 all
    // share 255.
    static const QMap<int, int> table{
        {1, 2},     {8, 3},     {7, 4},     {22, 5},    {2, 6},     {20, 7},     {18, 8},
        {21, 9},    {19, 10},   {1001, 11}, {1006, 12}, {13, 13},   {14, 14},    {12, 15},
        {15, 16},   {17, 17},   {9, 18},    {16, 19},   {0, 20},    {23, 21},    {10, 22},
        {3, 23},    {255, 255}, {1002, 255}, {1003, 255}, {1004, 255}, {1005, 255},
    };
    return table;
}

const QSet<int> &noThreatResultCodes()
{
    // Besides 0, codes 7, 18, 21 and 23 count as no threat: by the display table, Whitelisted,
    // Potentially Vulnerable File, Yara Rule Matched and Unsupported File Type.
    static const QSet<int> codes{0, 7, 18, 21, 23};
    return codes;
}

} // namespace vrk

#pragma once
// The shared checks of entity validators' field rules: each looks at one
// value, answers whether it is acceptable and, on failure, usually writes an
// error word ("INVALID", "INVALID FORMAT", "EMPTY") or a message for the user.
// A check that fails without a text makes the validator answer "EMPTY".
//
//   FieldRule{"mail", true, vrk::rest::andRule(vrk::rest::rules::isNonEmptyString,
//                                              vrk::rest::rules::isEmail)};
//
// Thread safety: plain functions without state; call them from any thread.

#include "common/rest/config/entityvalidator.h"

#include <QString>
#include <QVariant>

namespace vrk::rest {

// Runs second only when first passed; the word is the failing check's.
// Empty when either part is empty.
EntityValidator::Check andRule(EntityValidator::Check first, EntityValidator::Check second);

namespace rules {

bool isString(const QVariant &value, QString &error);
bool isNonEmptyString(const QVariant &value, QString &error);
bool isStringList(const QVariant &value, QString &error);
bool isNonEmptyList(const QVariant &value, QString &error);
bool isMap(const QVariant &value, QString &error);
bool isNonEmptyObject(const QVariant &value, QString &error);
bool isBoolean(const QVariant &value, QString &error);
// Whole numbers within the range, checked here: QVariant's own conversion
// wraps or rounds out-of-range and fractional values. Texts are read as
// QString::toUInt / toLongLong read them (decimal, blanks around allowed);
// booleans count as 1 and 0.
bool isUInt(const QVariant &value, QString &error);
bool isInt64(const QVariant &value, QString &error);
bool isTimestamp(const QVariant &value, QString &error);
bool isPositiveNumberText(const QVariant &value, QString &error);
bool isEmail(const QVariant &value, QString &error);
bool isApiKey(const QVariant &value, QString &error);
bool isUrl(const QVariant &value, QString &error);
bool isHostAddress(const QVariant &value, QString &error);
bool hasNoSpecialCharacters(const QVariant &value, QString &error);
bool isStrongPassword(const QVariant &value, QString &error);
bool isRoleIdList(const QVariant &value, QString &error);

} // namespace rules
} // namespace vrk::rest

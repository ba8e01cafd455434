#pragma once
// Which names mark a value as a secret (a password, key, token, client
// secret, API key, credential or licence), for everything that keeps values
// out of log lines and stored rows: the audit trail, the database-command
// base and the protocol message dump. One rule, so that they cannot drift.
//
//   if (vrk::isSensitiveKey(QStringLiteral("mail.smtp_password")))  // true
//       value = QStringLiteral("***");
//
// Thread safety: reads constant data only; callable from any thread.

#include <QString>
#include <QStringList>

namespace vrk {

// Names that are secrets as a whole, in the audit trail's order.
const QStringList &sensitiveKeyNames();

// True for a name that is or names a secret, in any letter case. A dotted
// settings name ("mail.smtp_password") is judged by its last part. Besides
// the whole names above, a name is a secret when it contains "password",
// "passwd", "secret", "token", "credential", "apikey", "api_key" or "licen",
// when one of its words is "pass" or "pwd", or when its last word is "key".
// Words are split at anything but a letter or digit and where a lower-case
// letter meets an upper-case one ("smtpPass", "private_key").
bool isSensitiveKey(const QString &name);

} // namespace vrk

#pragma once
// Reads a JSON object that an identity provider sent: an ID token's header
// or claims, a key set, a discovery document, a token or userinfo answer.
//
//   QJsonObject claims;
//   if (!auth::readJsonObject(bytes, claims))
//       return refuse();
//
// Qt's own JSON reader loses memory on a repeated key whose value is an
// object or a list, so the provider's bytes go through the system's body
// parser, which gives the values Qt would give (the last of repeated keys
// wins) and refuses a document whose tree would be far larger than it is.
//
// Thread safety: no state; any thread.

#include <QByteArray>
#include <QJsonObject>
#include <QVariantMap>

namespace auth {

// false, with `object` untouched, for anything but one JSON object.
bool readJsonObject(const QByteArray &bytes, QJsonObject &object);
// The same reading and refusals, as the map the parser builds: for a caller
// that hands the values on as a map, it spares two conversions.
bool readJsonObject(const QByteArray &bytes, QVariantMap &object);

} // namespace auth

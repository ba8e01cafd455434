/*
 * Turns provider bytes into a JSON object through the shared body parser; the QJsonObject form
 * reuses the map reading and converts only on success.
 */
#include "providerjson.h"

#include "common/json/jsonbodyparser.h"

#include <QVariant>

namespace auth {

bool readJsonObject(const QByteArray &bytes, QVariantMap &object)
{
    const vrk::JsonBodyParser::Result parsed = vrk::JsonBodyParser::parse(bytes);
    // A valid array or scalar document is refused just like unparsable bytes.
    if (parsed.outcome != vrk::JsonBodyParser::Parsed || parsed.value.userType() != QMetaType::QVariantMap)
        return false;
    object = parsed.value.toMap();
    return true;
}

bool readJsonObject(const QByteArray &bytes, QJsonObject &object)
{
    QVariantMap map;
    if (!readJsonObject(bytes, map))
        return false;
    object = QJsonObject::fromVariantMap(map);
    return true;
}

} // namespace auth

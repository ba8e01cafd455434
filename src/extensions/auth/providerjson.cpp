#include "providerjson.h"

#include "common/json/jsonbodyparser.h"

#include <QVariant>

namespace auth {

bool readJsonObject(const QByteArray &bytes, QJsonObject &object)
{
    const vrk::JsonBodyParser::Result parsed = vrk::JsonBodyParser::parse(bytes);
    if (parsed.outcome != vrk::JsonBodyParser::Parsed || parsed.value.userType() != QMetaType::QVariantMap)
        return false;
    object = QJsonObject::fromVariantMap(parsed.value.toMap());
    return true;
}

} // namespace auth

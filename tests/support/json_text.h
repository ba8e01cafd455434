#pragma once
// Configuration documents written as JSON text in tests, and compared as
// JSON: 24 equals 24.0, true is not 1, and a failure prints both texts.
//
//   EXPECT_EQ(jsonText(upgraded), jsonText(jsonMap(R"({"schema-version": 2})")));

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <string>

inline QVariantMap jsonMap(const QByteArray &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {{QStringLiteral("unparsable test document"), QString::fromUtf8(text)}};
    return document.object().toVariantMap();
}

inline std::string jsonText(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact).toStdString();
}

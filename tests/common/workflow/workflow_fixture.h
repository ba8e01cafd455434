#pragma once
// Checking the JSON answers of the embedded definitions: an expected
// document written as text, matched whole or only where it says something.
//
//   const QJsonValue expected = test::parseJsonValue(R"({"id": 4})");
//   EXPECT_TRUE(test::covers(test::parseJsonValue(body), expected));

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace test {

// True when every key of an expected object is in the actual one with a
// covered value, lists have the same length and covered elements, and
// other values are equal.
inline bool covers(const QJsonValue &actual, const QJsonValue &expected)
{
    if (expected.isObject()) {
        if (!actual.isObject())
            return false;
        const QJsonObject want = expected.toObject();
        const QJsonObject have = actual.toObject();
        for (auto it = want.begin(); it != want.end(); ++it)
            if (!have.contains(it.key()) || !covers(have.value(it.key()), it.value()))
                return false;
        return true;
    }
    if (expected.isArray()) {
        const QJsonArray want = expected.toArray();
        const QJsonArray have = actual.toArray();
        if (!actual.isArray() || have.size() != want.size())
            return false;
        for (int i = 0; i < want.size(); ++i)
            if (!covers(have.at(i), want.at(i)))
                return false;
        return true;
    }
    return actual == expected;
}

// Undefined when text is no JSON value.
inline QJsonValue parseJsonValue(const QByteArray &text)
{
    // Wrapped, so that a bare number or text parses too.
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]");
    return document.isArray() && document.array().size() == 1 ? document.array().at(0)
                                                              : QJsonValue(QJsonValue::Undefined);
}

} // namespace test

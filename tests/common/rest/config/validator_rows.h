#pragma once
// Tables of settings documents and the answer a validator gives each. The
// JSON text is turned into a document as the REST path does it, so numbers
// arrive as Qt's JSON reader makes them (integral ones as qlonglong).
//
//   test::expectAnswers(ScanValidator(), {
//       {R"({"max_queue_per_agent": 500})", ""},
//       {R"({"max_queue_per_agent": "500"})", "max_queue_per_agent"},
//   });

#include "common/rest/config/configdb.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace test {

struct AnswerRow
{
    const char *json;
    const char *answer;
};

// The posted document; a text that is no JSON object fails the test.
inline QVariantMap postedDocument(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json.constData();
    EXPECT_TRUE(document.isObject()) << json.constData();
    return document.object().toVariantMap();
}

// edit turns a row's text into the posted one (placeholders, renamed keys)
// and its answer into the expected one.
inline void expectAnswers(const vrk::rest::ConfigDb::Validator &validator, const std::vector<AnswerRow> &rows,
                          const std::function<QString(const QString &)> &edit = {})
{
    for (const AnswerRow &row : rows) {
        QString json = QString::fromUtf8(row.json);
        QString answer = QString::fromUtf8(row.answer);
        if (edit) {
            json = edit(json);
            answer = edit(answer);
        }
        SCOPED_TRACE(json.toStdString());
        EXPECT_EQ(validator.validate(postedDocument(json.toUtf8())).toStdString(), answer.toStdString());
    }
}

} // namespace test

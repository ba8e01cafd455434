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

// A clean-up range must be integer-valued within 32 bits, of any sign; the
// validators of every clean-up range answer these rows alike.
inline const std::vector<AnswerRow> kCleanupRangeRows = {
    {R"({ "cleanuprange": 672 })", ""}, // the default document
    {R"({})", "cleanuprange"},
    {R"({"other": 672})", "cleanuprange"},
    {R"({"cleanuprange": -5})", ""},
    {R"({"cleanuprange": "12"})", ""},
    {R"({"cleanuprange": "48"})", ""},
    {R"({"cleanuprange": " 12"})", ""},
    {R"({"cleanuprange": "+12"})", ""},
    {R"({"cleanuprange": 12.7})", ""},
    {R"({"cleanuprange": true})", ""},
    {R"({"cleanuprange": 2147483647})", ""},
    {R"({"cleanuprange": -2147483648})", ""},
    {R"({"cleanuprange": "-2147483648"})", ""},
    {R"({"cleanuprange": 1, "other": []})", ""},
    {R"({"cleanuprange": "x"})", "cleanuprange"},
    {R"({"cleanuprange": "abc"})", "cleanuprange"},
    {R"({"cleanuprange": "12.5"})", "cleanuprange"},
    {R"({"cleanuprange": {}})", "cleanuprange"},
    {R"({"cleanuprange": [1]})", "cleanuprange"},
    {R"({"cleanuprange": null})", "cleanuprange"},
    // Beyond 32 bits: Qt would report success with a wrapped value.
    {R"({"cleanuprange": 2147483648})", "cleanuprange"},
    {R"({"cleanuprange": 4294967297})", "cleanuprange"},
    {R"({"cleanuprange": "4294967297"})", "cleanuprange"},
    {R"({"cleanuprange": -4294967295})", "cleanuprange"},
    {R"({"cleanuprange": 2147483647.6})", "cleanuprange"},
    {R"({"cleanuprange": 1e20})", "cleanuprange"},
    {R"({"cleanuprange": -1e20})", "cleanuprange"},
    {R"({"cleanuprange": 1e300})", "cleanuprange"},
};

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

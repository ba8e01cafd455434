// The number and flag validators: each check in its order, Qt's variant
// rules where they decide (a text of digits is integer-valued, a text
// converts to bool), and numbers outside 32 bits, which Qt would wrap.
#include "common/rest/config/numericvalidators.h"

#include "common/rest/config/validator_rows.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using test::expectAnswers;
using namespace vrk::rest;

// Each validator gets rows of JSON text and expected answer through test::expectAnswers; an empty
// answer means valid, otherwise the answer is a key name or an error word such as invalid, error
// or INVALID_PARAMETERS. Validators that share rules share one table, and a rewrite function swaps
// in each one's keys and answers so a row is written once. Most tests start from the validator's
// default document, which must pass. The webhook test that builds QVariantMap documents in code
// covers values no JSON text can give.
TEST(CleanupRangeValidators, IntegerValuedOfAnySign)
{
    {
        SCOPED_TRACE("scan history");
        // Both cleanup validators are held to the same shared rows, so their rules must stay alike
        // for this test to pass.
        expectAnswers(ScanHistoryValidator(), test::kCleanupRangeRows);
    }
    {
        SCOPED_TRACE("quarantine");
        expectAnswers(QuarantineCleanupValidator(), test::kCleanupRangeRows);
    }
}

TEST(StatSettingValidator, NotNegativeAndNotABool)
{
    // Every failing row answers the key itself. Bools fail here although QVariant converts them to
    // numbers, while a text of digits passes the same as the number it holds.
    expectAnswers(StatSettingValidator(), {
                                              {R"({ "cleanuprange": 4380 })", ""}, // the default document
                                              {R"({})", "cleanuprange"},
                                              {R"({"cleanuprange": "4380"})", ""},
                                              {R"({"cleanuprange": 0})", ""},
                                              {R"({"cleanuprange": 2147483647})", ""},
                                              {R"({"cleanuprange": -5})", "cleanuprange"},
                                              {R"({"cleanuprange": "-5"})", "cleanuprange"},
                                              {R"({"cleanuprange": true})", "cleanuprange"},
                                              {R"({"cleanuprange": false})", "cleanuprange"},
                                              {R"({"cleanuprange": "x"})", "cleanuprange"},
                                              {R"({"cleanuprange": []})", "cleanuprange"},
                                              // Qt would wrap it to 1.
                                              {R"({"cleanuprange": -4294967295})", "cleanuprange"},
                                              {R"({"cleanuprange": 4294967297})", "cleanuprange"},
                                          });
}

TEST(NumberValidators, AnyNumberOfAnyForm)
{
    struct Member
    {
        const char *name;
        // Held by reference to the common ConfigDb::Validator base, so one loop runs all four
        // validators through the same calls.
        const ConfigDb::Validator &validator;
        const char *key;
        const char *defaultDocument;
    };
    const ScanValidator scan;
    const SanitizeValidator sanitize;
    const DLPValidator dlp;
    const EmailServerValidator email;
    // Each member pairs its single checked key with its default document.
    const Member members[] = {
        {"scan", scan, "max_queue_per_agent", R"({"max_queue_per_agent":500})"},
        {"sanitize", sanitize, "maxage", R"({"maxage":240})"},
        {"dlp", dlp, "maxage", R"({"maxage":240})"},
        {"email", email, "port",
         R"({"authmethod":0,"connectiontype":0,"password":"","port":0,"server":"","username":""})"},
    };
    // The rewrite swaps KEY for each member's key in documents and answers. Any JSON number
    // passes, including negatives, fractions and values beyond 64 bits, while a digit text, a
    // bool, null, an array or an object fails; this differs from the cleanup validators, which
    // take "4380".
    const std::vector<test::AnswerRow> rows = {
        {R"({})", "KEY"},
        {R"({"other": 1})", "KEY"},
        {R"({"KEY": 500})", ""},
        {R"({"KEY": -1})", ""},
        {R"({"KEY": 0.5})", ""},
        {R"({"KEY": 5.0})", ""},
        {R"({"KEY": 1e3})", ""},
        {R"({"KEY": 1e300})", ""},
        {R"({"KEY": 18446744073709551616})", ""},
        {R"({"KEY": "500"})", "KEY"},
        {R"({"KEY": true})", "KEY"},
        {R"({"KEY": null})", "KEY"},
        {R"({"KEY": [500]})", "KEY"},
        {R"({"KEY": {}})", "KEY"},
    };
    for (const Member &member : members) {
        SCOPED_TRACE(member.name);
        expectAnswers(member.validator, {{member.defaultDocument, ""}});
        expectAnswers(member.validator, rows,
                      [&](const QString &text) { return QString(text).replace("KEY", member.key); });
    }
    // The e-mail validator looks at nothing but the port.
    expectAnswers(email, {
                             {R"({"port": 25, "server": [], "username": {}})", ""},
                             {R"({"server": "mail.example.net", "username": "u"})", "port"},
                         });
}

// Two stages: the document must hold exactly three keys, else the answer is invalid; then each
// expected key is checked in order, a missing or unconvertible one answering its own name. Worked
// row: files true, send_freq 60 and other 60 passes the count but answers sandbox_query_freq.
// Arrays, objects and null fail; text, numbers and bools pass whatever they hold.
TEST(SendingValidators, ThreeKeysThenEachKeyInOrder)
{
    // Written for the sandbox; the cloud's rows are the same with its keys.
    const std::vector<test::AnswerRow> rows = {
        {R"({"sandbox_quarantine_files":false,"sandbox_quarantine_send_freq":60,"sandbox_query_freq":60})",
         ""}, // the default document
        {R"({})", "invalid"},
        {R"({"sandbox_quarantine_files": false, "sandbox_quarantine_send_freq": 60})", "invalid"},
        {R"({"sandbox_quarantine_files": false, "sandbox_quarantine_send_freq": 60, "sandbox_query_freq": 60,
             "other": 1})",
         "invalid"},
        {R"({"a": 1, "b": 2, "c": 3})", "sandbox_quarantine_files"},
        {R"({"sandbox_quarantine_files": true, "sandbox_quarantine_send_freq": 60, "other": 60})",
         "sandbox_query_freq"},
        {R"({"sandbox_quarantine_files": [], "sandbox_quarantine_send_freq": 60, "sandbox_query_freq": 60})",
         "sandbox_quarantine_files"},
        {R"({"sandbox_quarantine_files": {}, "sandbox_quarantine_send_freq": 60, "sandbox_query_freq": {}})",
         "sandbox_quarantine_files"},
        {R"({"sandbox_quarantine_files": null, "sandbox_quarantine_send_freq": 60, "sandbox_query_freq": 60})",
         "sandbox_quarantine_files"},
        {R"({"sandbox_quarantine_files": true, "sandbox_quarantine_send_freq": [], "sandbox_query_freq": 60})",
         "sandbox_quarantine_send_freq"},
        {R"({"sandbox_quarantine_files": true, "sandbox_quarantine_send_freq": 60, "sandbox_query_freq": {}})",
         "sandbox_query_freq"},
        // Convertible types pass whatever the content.
        {R"({"sandbox_quarantine_files": "yes", "sandbox_quarantine_send_freq": "x", "sandbox_query_freq": -1})",
         ""},
        {R"({"sandbox_quarantine_files": 1, "sandbox_quarantine_send_freq": 0.5, "sandbox_query_freq": true})", ""},
    };
    {
        SCOPED_TRACE("sandbox");
        expectAnswers(SandboxValidator(), rows);
    }
    {
        SCOPED_TRACE("cloud");
        // Every sandbox_ prefix becomes cloud_ in documents and answers; the answer invalid has no
        // prefix and stays the same for the cloud.
        expectAnswers(CloudValidator(), rows,
                      [](const QString &text) { return QString(text).replace("sandbox_", "cloud_"); });
    }
}

// reporting must be present and convert to bool, so 0 and the text no pass and extra keys of any
// type are ignored, while an array, object, null or absence answers INVALID_PARAMETERS.
TEST(DiagnosticsDataValidator, ReportingConvertsToBool)
{
    expectAnswers(DiagnosticsDataValidator(), {
                                                  {R"({"reporting":true})", ""}, // the default document
                                                  {R"({"reporting": 0, "other": []})", ""},
                                                  {R"({"reporting": "no"})", ""},
                                                  {R"({})", "INVALID_PARAMETERS"},
                                                  {R"({"other": true})", "INVALID_PARAMETERS"},
                                                  {R"({"reporting": []})", "INVALID_PARAMETERS"},
                                                  {R"({"reporting": {}})", "INVALID_PARAMETERS"},
                                                  {R"({"reporting": null})", "INVALID_PARAMETERS"},
                                              });
}

// No key is required and unknown keys are ignored; each known key present must convert, and with
// several bad ones the answer follows the order minimum_password_length, password_complexity,
// password_history_range, whatever order the document writes them in.
TEST(PasswordValidator, KnownKeysInKeyOrderNoneRequired)
{
    expectAnswers(PasswordValidator(),
                  {
                      {R"({"minimum_password_length":0,"password_complexity":false,"password_history_range":0})",
                       ""}, // the default document
                      {R"({})", ""},
                      {R"({"other": [], "more": {}})", ""},
                      {R"({"password_complexity": "yes", "minimum_password_length": "8"})", ""},
                      {R"({"password_complexity": [1]})", "password_complexity"},
                      {R"({"password_history_range": null})", "password_history_range"},
                      {R"({"password_history_range": {}, "minimum_password_length": {}})",
                       "minimum_password_length"},
                      {R"({"password_history_range": {}, "password_complexity": {}})", "password_complexity"},
                  });
}

// A count other than three answers error, and three keys with an unknown one answer that key.
// Ranges are 0 to 100 for maxretrytime, 50 to 60000 for delayduration and 0 to 60000 for
// delayprogression, in whole numbers only: 3.0 and 1e3 pass, 3.5 fails, and text, bools, null and
// arrays fail without conversion.
TEST(WebhookValidator, ThreeWholeNumbersInRange)
{
    expectAnswers(
        WebhookValidator(),
        {
            {R"({"delayduration":1000,"delayprogression":1000,"maxretrytime":3})", ""}, // the default document
            {R"({})", "error"},
            {R"({"maxretrytime": 3, "delayduration": 1000})", "error"},
            {R"({"maxretrytime": 3, "delayduration": 1000, "delayprogression": 1000, "other": 1})", "error"},
            {R"({"maxretrytime": 3, "delayduration": 1000, "other": 1})", "other"},
            {R"({"maxretrytime": 0, "delayduration": 50, "delayprogression": 0})", ""},
            {R"({"maxretrytime": 100, "delayduration": 60000, "delayprogression": 60000})", ""},
            {R"({"maxretrytime": 3, "delayduration": 49, "delayprogression": 1000})", "delayduration"},
            {R"({"maxretrytime": 3, "delayduration": 60001, "delayprogression": 1000})", "delayduration"},
            {R"({"maxretrytime": 101, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": -1, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": 3, "delayduration": 1000, "delayprogression": -1})", "delayprogression"},
            {R"({"maxretrytime": 3, "delayduration": 1000, "delayprogression": 60001})", "delayprogression"},
            {R"({"maxretrytime": 3.0, "delayduration": 1e3, "delayprogression": 1000})", ""},
            {R"({"maxretrytime": 3.5, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": "3", "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": true, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": null, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": [3], "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            // Beyond 64 bits: saturated, never wrapped into range.
            {R"({"maxretrytime": 18446744073709551716, "delayduration": 1000, "delayprogression": 1000})",
             "maxretrytime"},
            {R"({"maxretrytime": 1e300, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": -1e300, "delayduration": 1000, "delayprogression": 1000})", "maxretrytime"},
            {R"({"maxretrytime": 9223372036854775807, "delayduration": 1000, "delayprogression": 1000})",
             "maxretrytime"},
            {R"({"maxretrytime": -9223372036854775808, "delayduration": 1000, "delayprogression": 1000})",
             "maxretrytime"},
            // Several bad keys: the first in key order.
            {R"({"maxretrytime": 101, "delayduration": 49, "delayprogression": -1})", "delayduration"},
            {R"({"maxretrytime": 101, "delayduration": 1000, "delayprogression": -1})", "delayprogression"},
        });
}

// Values no JSON text gives, but a caller building the map may.
TEST(WebhookValidator, NonFiniteAndUnsignedValues)
{
    struct Case
    {
        const char *name;
        QVariant value;
        bool valid;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
        {"infinity", inf, false},
        {"minus infinity", -inf, false},
        {"unsigned 100", QVariant::fromValue<qulonglong>(100), true},
        {"unsigned 2^64 - 1", QVariant::fromValue(std::numeric_limits<qulonglong>::max()), false},
        {"int 100", QVariant::fromValue<int>(100), true},
        {"float 100", QVariant::fromValue<float>(100), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The other two keys hold valid values, so the answer is maxretrytime exactly when this
        // value is refused: NaN, both infinities and the largest unsigned 64-bit value fail, while
        // unsigned, int and float 100 pass.
        const QVariantMap document{{"maxretrytime", c.value}, {"delayduration", 1000}, {"delayprogression", 1000}};
        EXPECT_EQ(WebhookValidator().validate(document), c.valid ? QString() : QStringLiteral("maxretrytime"));
    }
}

// timeout must be the only key: none or two keys answer error, while one other key answers
// timeout. The value must convert to a number from 1 to 30, so a digit text passes and true
// passes, while x, arrays and null fail. Worked rows: 30.4 passes and 30.5 fails, and 0 and 31
// fail at the two ends of the range.
TEST(SyncFileScanValidator, OneTimeoutFromOneToThirty)
{
    expectAnswers(SyncFileScanValidator(), {
                                               {R"({"timeout":5})", ""}, // the default document
                                               {R"({})", "error"},
                                               {R"({"timeout": 5, "other": 1})", "error"},
                                               {R"({"other": 5})", "timeout"},
                                               {R"({"timeout": 1})", ""},
                                               {R"({"timeout": 30})", ""},
                                               {R"({"timeout": 0})", "timeout"},
                                               {R"({"timeout": 31})", "timeout"},
                                               {R"({"timeout": -5})", "timeout"},
                                               {R"({"timeout": "5"})", ""},
                                               {R"({"timeout": 30.4})", ""},
                                               {R"({"timeout": 30.5})", "timeout"},
                                               {R"({"timeout": true})", ""},
                                               {R"({"timeout": "x"})", "timeout"},
                                               {R"({"timeout": []})", "timeout"},
                                               {R"({"timeout": null})", "timeout"},
                                               // Qt would wrap it to 1.
                                               {R"({"timeout": 4294967297})", "timeout"},
                                               {R"({"timeout": "4294967297"})", "timeout"},
                                           });
}

} // namespace

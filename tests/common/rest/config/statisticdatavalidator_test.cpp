// The statistics report settings: reporting, time of day and the five
// switches, answered in that order.
#include "common/rest/config/statisticdatavalidator.h"

#include "common/rest/config/validator_rows.h"

#include <gtest/gtest.h>

namespace {

// A missing key is answered by its own name, and unknown keys at either level are ignored. When
// report_info_enable is an empty object, the first missing switch is named.
TEST(StatisticDataValidator, KeysInCheckOrder)
{
    // reporting accepts "yes" and 1 but not a list or null. time must be text from 0:00 to 23:59
    // with two-digit minutes, so 24:00, 3:60, "noon", the empty text and the number 300 fail. A
    // switch fails on an object, a list or null.
    test::expectAnswers(
        vrk::rest::StatisticDataValidator(),
        {
            // The default document.
            {R"({"report_info_enable":{"cdr_info":true,"dlp_info":true,"files_scanned_info":true,"node_info":true,)"
             R"("vul_info":true},"reporting":false,"time":"3:00"})",
             ""},
            {R"({})", "reporting"},
            {R"({"time": "24:00"})", "reporting"},
            {R"({"reporting": [], "time": "3:00"})", "reporting"},
            {R"({"reporting": null, "time": "3:00"})", "reporting"},
            {R"({"reporting": "yes"})", "time"},
            {R"({"reporting": true, "time": "0:00", "report_info_enable": {"files_scanned_info": true,
                 "cdr_info": true, "dlp_info": true, "vul_info": true, "node_info": true}, "other": []})",
             ""},
            {R"({"reporting": true, "time": "24:00", "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": "3:60", "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": "noon", "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": "", "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": 300, "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": [], "report_info_enable": {}})", "time"},
            {R"({"reporting": true, "time": "23:59"})", "report_info_enable"},
            {R"({"reporting": true, "time": "23:59", "report_info_enable": []})", "report_info_enable"},
            {R"({"reporting": true, "time": "23:59", "report_info_enable": "x"})", "report_info_enable"},
            {R"({"reporting": true, "time": "3:00", "report_info_enable": {}})", "files_scanned_info"},
            {R"({"reporting": true, "time": "3:00", "report_info_enable": {"files_scanned_info": true,
                 "dlp_info": true, "vul_info": true}})",
             "cdr_info"},
            // Numbers and texts convert to bool.
            {R"({"reporting": 1, "time": "3:00", "report_info_enable": {"files_scanned_info": 0,
                 "cdr_info": "no", "dlp_info": 2, "vul_info": "x", "node_info": false, "other": {}}})",
             ""},
            {R"({"reporting": true, "time": "3:00", "report_info_enable": {"files_scanned_info": true,
                 "cdr_info": true, "dlp_info": true, "vul_info": {}, "node_info": []}})",
             "vul_info"},
            {R"({"reporting": true, "time": "3:00", "report_info_enable": {"files_scanned_info": true,
                 "cdr_info": true, "dlp_info": true, "vul_info": true, "node_info": null}})",
             "node_info"},
        });
}

} // namespace

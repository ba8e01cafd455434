// The lists of named outside commands: the list itself, then each entry's
// shape, name and command, for actions and scanners alike.
#include "common/rest/config/externalvalidators.h"

#include "common/rest/config/validator_rows.h"

#include <gtest/gtest.h>

namespace {

using namespace vrk::rest;

TEST(ExternalValidators, ListAndEntries)
{
    // Written for the actions; the scanners' rows are the same with their
    // list key and answer.
    const std::vector<test::AnswerRow> rows = {
        {R"({"external_actions":[]})", ""}, // the default document
        {R"({})", "external_actions"},
        {R"({"external_actions": {}})", "external_actions"},
        {R"({"external_actions": "x"})", "external_actions"},
        {R"({"external_actions": null})", "external_actions"},
        {R"({"external_actions": [], "other": 1})", ""},
        {R"({"external_actions": [{"name": "a", "command": "c"}, {"name": "A", "command": "c"}]})", ""},
        {R"({"external_actions": [{"name": "a", "command": "c"}, {"name": "a", "command": "d"}]})", "action"},
        {R"({"external_actions": [{"name": "abcdefghijklmnop", "command": "c"}]})", ""},
        {R"({"external_actions": [{"name": "abcdefghijklmnopq", "command": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "caf\u00e9", "command": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "del\u007f", "command": "c"}]})", ""},
        {R"({"external_actions": [{"name": "", "command": "c"}]})", ""},
        {R"({"external_actions": [{"name": "", "command": "c"}, {"name": "", "command": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "a", "command": ""}]})", ""},
        {R"({"external_actions": [{"name": "a"}]})", "action"},
        {R"({"external_actions": [{"command": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "a", "cmd": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "a", "command": "c", "comment": "x"}]})", "action"},
        {R"({"external_actions": [{"name": [], "command": "c"}]})", "action"},
        {R"({"external_actions": [{"name": "a", "command": {}}]})", "action"},
        // Numbers convert to text; the name is then the text "5".
        {R"({"external_actions": [{"name": 5, "command": 6}]})", ""},
        {R"({"external_actions": [{"name": 5, "command": "c"}, {"name": "5", "command": "c"}]})", "action"},
        {R"({"external_actions": [5]})", "action"},
        {R"({"external_actions": ["x"]})", "action"},
        {R"({"external_actions": [[]]})", "action"},
        {R"({"external_actions": [{"name": "a", "command": "c"}, 5]})", "action"},
    };
    {
        SCOPED_TRACE("actions");
        test::expectAnswers(ExternalActionsValidator(), rows);
    }
    {
        SCOPED_TRACE("scanners");
        // The rewrite turns the answer action into scanner and renames the list key in both
        // documents and answers, so the same rows also hold for the scanners' validator, here
        // built with nullptr.
        test::expectAnswers(ExternalScannersValidator(nullptr), rows, [](const QString &text) {
            if (text == QLatin1String("action"))
                return QStringLiteral("scanner");
            return QString(text).replace("external_actions", "external_scanners");
        });
    }
    // Each validator reads only its own list.
    test::expectAnswers(ExternalActionsValidator(), {{R"({"external_scanners": []})", "external_actions"}});
    test::expectAnswers(ExternalScannersValidator(nullptr), {{R"({"external_actions": []})", "external_scanners"}});
}

} // namespace

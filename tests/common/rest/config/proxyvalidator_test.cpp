// The proxy settings are taken as posted, whatever they hold.
#include "common/rest/config/proxyvalidator.h"

#include "common/rest/config/validator_rows.h"

#include <gtest/gtest.h>

namespace {

// Every row expects the accepting answer, so neither an empty object, unknown keys, nulls,
// negative ports nor values of the wrong type make this validator object.
TEST(ProxyValidator, AcceptsEveryDocument)
{
    // Each row pairs a JSON document with the answer the validator must give for it.
    test::expectAnswers(vrk::rest::ProxyValidator(),
                        {
                            // The default document.
                            {R"({"edited":false,"enabled":false,"password":"","port":0,"server":"","username":""})",
                             ""},
                            {R"({})", ""},
                            {R"({"enabled": "maybe", "port": -1, "server": ["x"], "password": null})", ""},
                            {R"({"other": {"nested": [1, 2.5, true]}})", ""},
                        });
}

} // namespace

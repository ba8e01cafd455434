#pragma once
// The first block of every REST workflow: lets the request on only when its
// credential names an active user who holds the rights and the role the
// definition asks for.
//
//   "start": {"type": "ValidateSession",
//             "options": {"session_id": "&rest.header.apikey",
//                         "rights": {"&rest.params.1": ["read", "write"]},
//                         "role": "admin", "user_name": "user_name"},
//             "transition": {"default": "work", "error": "authenticationError"}}
//
// The credential is tried as a web session first (with the request's
// "source" and its "session-token" header), then as an API key. "rights" is
// a map from resource to the words the user must hold ("&" keys name
// context values), or ["*"] for any active user. It fails closed: the status
// to answer is in "_validation.statuscode" and the reply's text in
// "_validation.error" before anything can fail: 401 "Access denied" while
// the user is not known (a missing service too), 403 once a right or the
// role is missing (with ["*"] every refusal is 403), and 503 "Service
// unavailable" when the user, role or session read failed, so that a
// database outage is not taken for a wrong key; the outage is logged once,
// not per request. On success the user's name goes under the context key
// "user_name" names.
//
//   "authenticationError": {"type": "RestResponse",
//                           "options": {"response.code": "&_validation.statuscode",
//                                       "response.body": {"err": "&_validation.error"}}}
//
// Thread safety: a block lives on its run's thread; the session look-up
// waits for the session handler's thread when that is another one.

#include "common/rest/users/user.h"
#include "common/workflow/baseworkflowblock.h"

#include <QString>
#include <QVariant>

namespace vrk::rest {
class UserFeature;
class UserManager;
} // namespace vrk::rest

namespace vrk::workflowblocks {

class ValidateSession : public workflow::BaseWorkflowBlock
{
public:
    static const QString kStatusKey; // "_validation.statuscode"
    static const QString kErrorKey;  // "_validation.error"

    explicit ValidateSession(workflow::WorkflowContext *context);

    bool execute() override;

private:
    // A user with id 0 when the credential names none; readFailed tells a
    // failed read from an unknown credential.
    rest::User userOf(const QString &credential, rest::UserManager *manager, bool *readFailed);
    // Answers 503 and logs the outage when it is new.
    bool unavailable(const char *what);
    void setStatus(int status);

    bool m_anyUser = false; // rights ["*"]
    bool holdsRights(const rest::User &user, const QVariant &rights);
    // 0 when the user holds the role, else the status to answer.
    int roleStatus(const rest::User &user, const QString &role, rest::UserFeature *users);
};

} // namespace vrk::workflowblocks

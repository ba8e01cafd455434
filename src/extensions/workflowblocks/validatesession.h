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
// to answer is in "_validation.statuscode" before anything can fail, 401
// while the user is not known (a missing service or a database error too),
// 403 once a right or the role is missing. On success the user's name goes
// under the context key "user_name" names.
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

    explicit ValidateSession(workflow::WorkflowContext *context);

    bool execute() override;

private:
    // A user with id 0 when the credential names none.
    rest::User userOf(const QString &credential, rest::UserManager *manager);
    bool holdsRights(const rest::User &user, const QVariant &rights);
    // 0 when the user holds the role, else the status to answer.
    int roleStatus(const rest::User &user, const QString &role, rest::UserFeature *users);
};

} // namespace vrk::workflowblocks

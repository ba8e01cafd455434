#pragma once
// Checks the payload of a role before the role feature writes anything:
// "name" and "display_name" non-empty texts, "rights" an object from known
// resource names to lists of rights words.
//
//   vrk::rest::RoleValidator validator({"rule", "zone"});
//   QString answer = validator.validateNew(payload);   // empty when valid
//
// Thread safety: a built validator may be called from any thread.

#include "common/rest/config/entityvalidator.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace vrk::rest {

// {"read", "write", "selfonly", "anyone"}
extern const QSet<QString> rightsWords;

class RoleValidator : public EntityValidator
{
public:
    explicit RoleValidator(const QStringList &resourceNames);

    // A map whose keys are all known resources and whose values are lists
    // of rights words; sets no error word.
    static bool checkRights(const QVariant &value, const QStringList &resourceNames);
};

} // namespace vrk::rest

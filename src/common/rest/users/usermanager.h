#pragma once
// Ties the user features to the web sessions: at the core's start it takes
// the user feature from the settings store, creates the session handler over
// it and registers the validator and listener of "/admin/config/session".
// Afterwards other components reach the users and sessions through it.
//
//   vrk::rest::UserManager users;
//   users.setup(&configDb);                  // throws when a feature is missing
//   vrk::registerAsset(assets, &users);
//   users.removeAllSessions({});             // ends every web session
//
// Thread safety: setup once on the start-up thread; countUsersWithRole and
// removeAllSessions from any thread (the latter waits for the session
// handler's thread).
//
// Declared here, where the role feature and the single sign-on manager call
// it; defined in common/rest/sessions, as building the session handler needs
// the sessions, which sit above the users.

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace vrk::rest {

class ConfigDb;
class SessionHandler;
class UserDirectoryFeature;
class UserFeature;

class UserManager : public QObject
{
    Q_OBJECT

public:
    explicit UserManager(QObject *parent = nullptr);
    ~UserManager() override;

    void setup(ConfigDb *configDb);

    int countUsersWithRole(quint64 roleId);
    // Ends every web session whose key is not in keep.
    bool removeAllSessions(const QSet<QString> &keep);

    UserFeature *userFeature() const { return m_userFeature; }
    UserDirectoryFeature *userDirectoryFeature() const { return m_userDirectoryFeature; }
    SessionHandler *sessionHandler() const { return m_sessionHandler.get(); }

private:
    UserFeature *m_userFeature = nullptr;
    UserDirectoryFeature *m_userDirectoryFeature = nullptr;
    std::unique_ptr<SessionHandler> m_sessionHandler;
};

} // namespace vrk::rest

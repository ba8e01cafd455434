#include "protocol.h"

namespace auth {
namespace {

class Refusing : public Protocol
{
public:
    std::shared_ptr<const Configuration> prepare(const QVariantMap &, const QVariantMap &, QString &error) const override
    {
        error = QStringLiteral("Not available");
        return {};
    }
    QString begin(const Configuration &, const QString &, PendingSignIn &, QString &error) const override
    {
        error = QStringLiteral("Not available");
        return {};
    }
    bool complete(const Configuration &, const PendingSignIn &, const QVariantMap &, QVariantMap &,
                  QString &error) const override
    {
        error = QStringLiteral("Not available");
        return false;
    }
};

} // namespace

const Protocol &oidcProtocol()
{
    static const Refusing protocol;
    return protocol;
}

} // namespace auth

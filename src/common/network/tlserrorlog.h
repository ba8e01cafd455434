#pragma once
// The log lines of a refused TLS handshake: a summary, the peer's
// certificate chain item by item, then each error. Every transfer that
// sees certificate errors writes them through here, in its own category
// and under its own ids.
//
//   static const vrk::TlsErrorLog log{"core.network", {4168, 4169, 4170, 0, 4171}, vrk::TlsErrorLog::Joined};
//   QStringList texts = log.write(loggableUrl, reply->sslConfiguration(), errors);
//
// Thread safety: write may be called from any thread.

#include <QList>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>

namespace vrk {

class TlsErrorLog
{
public:
    struct Ids
    {
        int summary;
        int chain;
        int item;
        // 0 puts each certificate's text into its item line instead.
        int dump;
        int error;
    };

    // How certificate name fields are written: as lists, or joined by ", ".
    enum NameStyle { Lists, Joined };

    const char *category;
    Ids ids;
    NameStyle names;

    // Returns each error's text, in order.
    QStringList write(const QString &url, const QSslConfiguration &peer, const QList<QSslError> &errors) const;
};

} // namespace vrk

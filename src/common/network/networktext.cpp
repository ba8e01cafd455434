/*
 * Turns network values into log text: addresses lose their password, and Qt error texts have the
 * password taken out of every spelling of it.
 */
#include "common/network/networktext.h"

#include "common/base/fileutils.h"

namespace vrk {

QString loggableUrl(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

QString loggableErrorText(QString text, const QUrl &url)
{
    if (url.password().isEmpty())
        return text;
    // Qt may spell the address decoded or encoded, so each form is replaced; ":secret@" becomes
    // "@", and the user name stays.
    for (const QUrl::ComponentFormattingOption form : {QUrl::FullyDecoded, QUrl::PrettyDecoded, QUrl::FullyEncoded})
        text.replace(QLatin1Char(':') + url.password(form) + QLatin1Char('@'), QStringLiteral("@"));
    return text;
}

QString networkErrorName(QNetworkReply::NetworkError code)
{
    return enumValueName(QNetworkReply::staticMetaObject, code, "NetworkError");
}

} // namespace vrk

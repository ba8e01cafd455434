#include "common/network/networktext.h"

#include "common/base/fileutils.h"

namespace vrk {

QString loggableUrl(const QUrl &url)
{
    return url.toString(QUrl::RemovePassword);
}

QString networkErrorName(QNetworkReply::NetworkError code)
{
    return enumValueName(QNetworkReply::staticMetaObject, code, "NetworkError");
}

} // namespace vrk

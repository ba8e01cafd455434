#pragma once
// The Common Event Format line of an entry, without framing:
//   CEF:0|Korvan|quorvex-core|1.0.0|core.postgres|Cannot connect|3|ZELport=5432 ZELmsgid=4170
//
// Header values lose line breaks and get "\" before "\" and "|"; field keys
// lose "\", "=" and white space; field values get "\" before "\" and "=";
// fields whose value is blank are left out. The application name and
// version are read once, at construction. The framings (time stamp, host,
// syslog priority) are added by the wrapper formatters that own this one.

#include "common/log/logformatter.h"

#include <QRegularExpression>

namespace Log {

class CEFFormatter : public LogFormatter
{
public:
    explicit CEFFormatter(TimeFunction time);

    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;

private:
    QString headerValue(const QString &value) const;

    QString m_applicationName;
    QString m_applicationVersion;
    QRegularExpression m_extensionKey;
    QRegularExpression m_extensionValue;
    QRegularExpression m_headerValue;
    QRegularExpression m_headerLineBreak;
    TimeFunction m_time;
};

} // namespace Log

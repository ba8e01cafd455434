#pragma once
// A CEF line framed for files, standard output and the service event log:
//   May 06 14:05:09 UTC scanhost CEF:0|Korvan|...
// The time is printed in English whatever the system's language; the host
// name is read once, at construction. Control characters of the CEF line are
// escaped as in the stream line; the CEF escaping has already doubled every
// backslash in it, so these escapes cannot be mistaken for text.

#include "common/log/cefformatter.h"

#include <QLocale>

#include <memory>

namespace Log {

class ArcSightCEFFormatter : public LogFormatter
{
public:
    ArcSightCEFFormatter(std::unique_ptr<CEFFormatter> inner, TimeFunction time);

    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;

private:
    std::unique_ptr<CEFFormatter> m_inner;
    QLocale m_locale;
    QString m_hostName;
    TimeFunction m_time;
};

} // namespace Log

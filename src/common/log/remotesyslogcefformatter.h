#pragma once
// A CEF line framed for a remote syslog server:
//   <28> 2022-05-06T14:05:09Z scanhost CEF:0|Korvan|...
// No application name or process id; every line feed becomes a blank.

#include "common/log/cefformatter.h"
#include "common/log/remotesyslogformatter.h"

#include <memory>

namespace Log {

class RemoteSyslogCEFFormatter : public RemoteSyslogFormatter
{
public:
    RemoteSyslogCEFFormatter(std::unique_ptr<CEFFormatter> inner, TimeFunction time);

    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;

private:
    std::unique_ptr<CEFFormatter> m_inner;
};

} // namespace Log

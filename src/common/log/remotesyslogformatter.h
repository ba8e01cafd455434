#pragma once
// The line sent to a remote syslog server:
//   <27> 2022-03-14T13:05:09Z scanhost quorvex-core[4711] Cannot connect, port='5432' [msgid: 4170]
// The time comes from the given time function (local or UTC), printed with an
// explicit offset; host, application and process id are asked per line; the
// category is left out; every line feed becomes a blank.

#include "common/log/logformatter.h"

namespace Log {

class RemoteSyslogFormatter : public LogFormatter
{
public:
    explicit RemoteSyslogFormatter(TimeFunction time);

    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;

    // ISO 8601 to the second, "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
    QString timestamp() const;

protected:
    // "<priority> timestamp host ", the framing every remote line starts with.
    void appendHeader(QString &line, int level) const;

private:
    TimeFunction m_time;
};

} // namespace Log

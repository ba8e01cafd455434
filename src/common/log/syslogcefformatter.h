#pragma once
// A CEF line for the local syslog: every line feed becomes a blank.

#include "common/log/cefformatter.h"

#include <memory>

namespace Log {

class SyslogCEFFormatter : public LogFormatter
{
public:
    explicit SyslogCEFFormatter(std::unique_ptr<CEFFormatter> inner);

    QString format(int level, quint64 id, const QString &category, const QString &message,
                   const LogFields &fields) const override;

private:
    std::unique_ptr<CEFFormatter> m_inner;
};

} // namespace Log

#pragma once
// The error of the connection-information reader. Deliberately outside the
// vrk::Exception family: it never leaves the reader, which turns it into an
// error text.
//
//   try { ... } catch (const vrk::core::PostgresException &e) { error = e.message(); }

#include <QString>

namespace vrk {
namespace core {

class PostgresException
{
public:
    PostgresException(int code, const QString &message);

    int code() const { return m_code; }
    const QString &message() const { return m_message; }

private:
    int m_code;
    QString m_message;
};

} // namespace core
} // namespace vrk

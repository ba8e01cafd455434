/*
 * Builds the exception classes and the QException hooks that copy an exception so it can be
 * rethrown on another thread.
 */
#include "common/base/exception.h"

namespace vrk {

// The 8-bit text is built once, so what() returns a pointer into a member that lives as long as
// the exception.
Exception::Exception(const QString &message)
    : m_message(message)
    , m_local8Bit(message.toLocal8Bit())
{
}

Exception::Exception(const QString &message, const QString &hint)
    : m_message(message)
    , m_hint(hint)
    , m_local8Bit(message.toLocal8Bit())
{
}

Exception::Exception(const Exception &other) = default;
Exception &Exception::operator=(const Exception &other) = default;
Exception::~Exception() = default;

const char *Exception::what() const noexcept
{
    return m_local8Bit.constData();
}

void Exception::raise() const
{
    // Only the message and hint carry over, so subclass data such as keys or a REST code is lost.
    throw Exception(m_message, m_hint);
}

Exception *Exception::clone() const
{
    return new Exception(m_message, m_hint);
}

UnknownKeyException::UnknownKeyException(const QString &message, const QStringList &keys)
    : ConfigException(message)
    , m_keys(keys)
{
}

UnknownKeyException::~UnknownKeyException() = default;

RestException::RestException(int code, const QString &message)
    : Exception(message)
    , m_code(code)
{
}

RestException::~RestException() = default;

} // namespace vrk

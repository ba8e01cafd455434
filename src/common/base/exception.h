#pragma once
// The error family of the system. Every error our own code throws is a
// vrk::Exception or a subclass; QException lets a copy cross threads.
//
//   try { ... } catch (const vrk::Exception &e) { qWarning() << e.message(); }
//   throw vrk::Exception(QStringLiteral("Cannot start"), QStringLiteral("see /var/log/x.log"));
//
// Thread safety: what() is const and safe from many threads at once, since
// the 8-bit text is built when the message is set.

#include <QByteArray>
#include <QException>
#include <QString>
#include <QStringList>

namespace vrk {

class Exception : public QException
{
public:
    explicit Exception(const QString &message);
    // hint: what an operator should look at to act on it (a key and its
    // file, a port, another program's own log), when the message does not
    // name it. Kept apart from the message, which stays the text the log
    // and the callers know.
    Exception(const QString &message, const QString &hint);
    Exception(const Exception &other);
    Exception &operator=(const Exception &other);
    ~Exception() override;

    const char *what() const noexcept override;
    // Both rethrow and copy as a plain vrk::Exception, whatever the dynamic class.
    void raise() const override;
    Exception *clone() const override;

    const QString &message() const { return m_message; }
    // Empty when none was given.
    const QString &hint() const { return m_hint; }

private:
    QString m_message;
    QString m_hint;
    QByteArray m_local8Bit;
};

class ConfigException : public Exception
{
public:
    using Exception::Exception;
};

class InvalidValueException : public ConfigException
{
public:
    using ConfigException::ConfigException;
};

class MissingKeyException : public ConfigException
{
public:
    using ConfigException::ConfigException;
};

class UnknownKeyException : public ConfigException
{
public:
    UnknownKeyException(const QString &message, const QStringList &keys);
    UnknownKeyException(const UnknownKeyException &other) = default;
    ~UnknownKeyException() override;

    const QStringList &keys() const { return m_keys; }

private:
    QStringList m_keys;
};

class RestException : public Exception
{
public:
    RestException(int code, const QString &message);
    RestException(const RestException &other) = default;
    ~RestException() override;

    int code() const { return m_code; }

private:
    int m_code;
};

namespace workflow {
class WorkflowException : public Exception
{
public:
    using Exception::Exception;
};
} // namespace workflow

} // namespace vrk

// Tells a worker to skip one item; deliberately outside the namespace.
class SkipProcessingException : public vrk::Exception
{
public:
    using vrk::Exception::Exception;
};

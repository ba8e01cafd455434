/*
 * Turns a key and a value of one of many types into a LogField, a pair of two strings, so that
 * later steps only handle text. The text types go straight into the pair. Every other type goes
 * through debugText, which writes it the way QDebug writes it. The C++ overload rules pick the
 * overload; a type with no overload of its own fails to compile unless it converts to one of the
 * listed types.
 */
#pragma once
// One structured field of a log entry: a key and the value's text.
//
//   VRK_LOG(Log::LevelInfo, 4100, "core.postgres", "Started", logField("port", port));
//
// QString and std::string are taken as text, C strings are decoded as UTF-8,
// anything else is written the way QDebug writes it, without spacing, trimmed.

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFlags>
#include <QPair>
#include <QSet>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVector>

#include <string>

namespace Log {

using LogField = QPair<QString, QString>;
using LogFields = QVector<LogField>;

// Used by every overload below whose value is not already text.
template <class T>
QString debugText(const T &value)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, so the text is complete
    // before the next line trims it.
    QDebug(&text).nospace() << value;
    return text.trimmed();
}

} // namespace Log

// The key is taken by value and moved into the pair.
inline Log::LogField logField(QString key, const QString &value) { return {std::move(key), value}; }
// String literals and other C strings take this overload rather than the QString one, and are
// decoded as UTF-8.
inline Log::LogField logField(QString key, const char *value) { return {std::move(key), QString::fromUtf8(value)}; }
inline Log::LogField logField(QString key, const std::string &value)
{
    return {std::move(key), QString::fromStdString(value)};
}
// Integers, bool and double all go through QDebug, so their text is what QDebug prints for the
// type, for example "5432" or "true".
inline Log::LogField logField(QString key, int value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, unsigned short value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, unsigned int value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, qint64 value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, quint64 value) { return {std::move(key), Log::debugText(value)}; }
// long and unsigned long are widened to qint64 and quint64, so their text is the one the 64-bit
// overloads give.
inline Log::LogField logField(QString key, long value) { return {std::move(key), Log::debugText(qint64(value))}; }
inline Log::LogField logField(QString key, unsigned long value) { return {std::move(key), Log::debugText(quint64(value))}; }
inline Log::LogField logField(QString key, bool value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, double value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QByteArray &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QStringList &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QVariantList &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QSet<QString> &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QVariantMap &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QVariant &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QUrl &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QDateTime &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, const QDir &value) { return {std::move(key), Log::debugText(value)}; }
inline Log::LogField logField(QString key, QSslError::SslError value) { return {std::move(key), Log::debugText(value)}; }
// Any QFlags instantiation is accepted, so a flag set of any enum needs no overload of its own.
template <class E>
Log::LogField logField(QString key, QFlags<E> value) { return {std::move(key), Log::debugText(value)}; }
// A pointer to any QObject subclass takes this overload rather than const void *, because C++
// prefers a derived-to-base pointer conversion over a conversion to void pointer.
inline Log::LogField logField(QString key, const QObject *value) { return {std::move(key), Log::debugText(value)}; }
// Any other object pointer lands here rather than on the bool overload, because C++ ranks a
// pointer-to-bool conversion below a pointer conversion.
inline Log::LogField logField(QString key, const void *value) { return {std::move(key), Log::debugText(value)}; }

#pragma once
// What names the REST port's sockets for good, kept from one run to the
// next in the installation's run-time folder: the boot, the port and each
// socket's cookie (platform/system/sockettable.h).
//
// A socket outlives its stop while any copy of it is held, bound to its
// port, and a copy's holder can have it listen again at any time. The next
// start asks the kernel whether a socket of the record still exists before
// it opens its own beside it; a cookie is unique only within one boot, so
// a record of another boot names nothing.
//
//   ListenerRecord record{sockettable::bootId(), port, listener.cookies()};
//   record.write(runtimeFolder, name, &error);
//   ...                                   // the next start:
//   ListenerRecord last;
//   if (ListenerRecord::read(runtimeFolder, name, &last, &error) == ListenerRecord::Read::Read
//       && last.bootId == sockettable::bootId()) ...;
//
// The file is text, one "key value" per line ("boot", "port", then a
// "socket <cookie>" each), which scripts/start-core reads too.
//
// Thread safety: a value; the file functions keep no state.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QtGlobal>

namespace vrk::platform {

struct ListenerRecord
{
    QString bootId;
    quint16 port = 0;
    QSet<quint64> cookies;

    QByteArray text() const;
    // False where the text is no whole record.
    static bool parse(const QByteArray &text, ListenerRecord *record);

    enum class Read { Read, Missing, Unreadable };
    // From name in folder, neither followed through a link; Unreadable with
    // why where the folder or file could not be opened or the file is no
    // record.
    static Read read(const QString &folder, const QString &name, ListenerRecord *record, QString *error);
    // Replaces name in folder, never writing through a link, readable by
    // this account alone.
    bool write(const QString &folder, const QString &name, QString *error) const;
    // True where nothing is left at name.
    static bool remove(const QString &folder, const QString &name);
};

} // namespace vrk::platform

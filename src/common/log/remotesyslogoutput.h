#pragma once
// Sends every line to a remote syslog server, "tcp://host:port" or
// "udp://host:port", one line feed after each line.
//
//   auto *out = new Log::RemoteSyslogOutput("tcp://logs.example:514",
//                                           new Log::RemoteSyslogFormatter(QDateTime::currentDateTimeUtc));
//
// The network work runs in a worker thread of its own, so a logging thread
// never waits on the network. A TCP connection that fails is tried again
// every 5 seconds; meanwhile, and while a server does not keep up with
// reading, up to 1000 lines wait, the oldest dropped first.
// UDP lines are sent at once and never wait; a line longer than one
// datagram can carry (65,507 bytes with its line feed) is cut to fit at a
// character boundary.
//
// Thread safety: write() may be called from any thread (the logger serialises
// it with the output's mutex); the constructor throws
// vrk::InvalidValueException for a bad URL before any thread starts.

#include "common/log/logoutput.h"

namespace Log {

class RemoteSyslogOutputPrivate;

class RemoteSyslogOutput : public LogOutput
{
public:
    // Takes ownership of the formatter (a RemoteSyslogFormatter or a
    // RemoteSyslogCEFFormatter), also when it throws.
    RemoteSyslogOutput(const QString &url, LogFormatter *formatter);
    ~RemoteSyslogOutput() override;

    void write(int level, const QString &line) override;

private:
    RemoteSyslogOutputPrivate *d;
};

} // namespace Log

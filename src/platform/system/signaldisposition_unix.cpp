/*
 * Sets SIG_IGN for SIGPIPE, or for the four stop signals, through one helper; the setting lasts
 * for the process and is shared by all its threads.
 */
#include "platform/system/signaldisposition.h"

#include <csignal>
#include <initializer_list>

namespace vrk::platform {

namespace {

void ignore(int signo)
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

} // namespace

void ignoreBrokenPipes()
{
    ignore(SIGPIPE);
}

void ignoreStopSignals()
{
    for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ignore(signo);
}

} // namespace vrk::platform

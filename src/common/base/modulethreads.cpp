/*
 * Keeps a name and a list of added QThread pointers; the start methods take their arguments but
 * their bodies are empty.
 */
#include "common/base/modulethreads.h"

namespace vrk {

ModuleThreads::ModuleThreads(QString name) : m_name(std::move(name)) {}

void ModuleThreads::addThread(QThread *thread)
{
    m_threads.append(thread);
}

void ModuleThreads::startFirstInit() {}
void ModuleThreads::start() {}
void ModuleThreads::startNoDB() {}

void ModuleThreads::startAll(int messageId, const char *message)
{
    Q_UNUSED(messageId);
    Q_UNUSED(message);
}

} // namespace vrk

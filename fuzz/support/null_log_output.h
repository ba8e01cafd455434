#pragma once
// A log output for fuzz targets that takes every statement up to its level
// and drops it: the fields are still built as they would be with that
// logging on, so what building them costs or breaks is fuzzed too.
//
//   QWriteLocker lock(&Log::loggerLock);
//   Log::Logger::instance().addOutput(lock, new fuzz::NullOutput, Log::LevelDump, {});

#include "common/log/logger.h"
#include "common/log/logoutput.h"

namespace fuzz {

class NullOutput : public Log::LogOutput
{
public:
    NullOutput() : Log::LogOutput(nullptr) {}
    void log(int, quint64, const QString &, const QString &, const Log::LogFields &) override {}
    void write(int, const QString &) override {}
};

} // namespace fuzz

#pragma once
// The process that runs initdb. Its child set-up hook is where the tool
// gives up the program's privileges (see vrk::platform::PostgresToolProcess);
// it adds nothing else to QProcess.
//
//   vrk::core::PostgresProcess process;
//   process.start(initdbPath, arguments);

#include "platform/postgres/postgrestoolprocess.h"

namespace vrk::core {

class PostgresProcess : public platform::PostgresToolProcess
{
    Q_OBJECT
public:
    explicit PostgresProcess(QObject *parent = nullptr);
    ~PostgresProcess() override;

protected:
    void setupChildProcess() override;
};

} // namespace vrk::core

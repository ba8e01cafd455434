/*
 * Constructs the error value, storing the code and message text as given.
 */
#include "core/postgres/postgresexception.h"

namespace vrk {
namespace core {

PostgresException::PostgresException(int code, const QString &message)
    : m_code(code)
    , m_message(message)
{
}

} // namespace core
} // namespace vrk

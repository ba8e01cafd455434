// One throwaway PostgreSQL for every case of the program.

#include "support/pg_cluster.h"

#include <gtest/gtest.h>

namespace {

auto *const pgEnvironment = ::testing::AddGlobalTestEnvironment(new test::PgClusterEnvironment);

} // namespace

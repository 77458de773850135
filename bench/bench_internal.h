// Shared between the parts of the bench; not for tests.
#ifndef BENCH_BENCH_INTERNAL_H
#define BENCH_BENCH_INTERNAL_H

#include <mutex>

#include <umockdev.h>

namespace bench {

bool unit_exists();
UMockdevTestbed* testbed();
std::recursive_mutex& unit_mutex();
void forget_transfers_of_gone_programs();

}  // namespace bench

#endif

// Placeholder: replaced by the real implementation.
#include <cstdlib>

#include "selftest.h"

void stamp_date() {}
void standalone_sequence(bool) {}
void extended_sequence(bool) {}
void extended_checks() {}
void golden_test_run() {}

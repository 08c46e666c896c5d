#pragma once

// The test binary replaces the global allocation functions with counting
// ones; steady-state tests read the count around their loops.

#include <cstddef>

namespace tervalen_test {

// Allocations through operator new since the binary started.
std::size_t allocation_count();

}  // namespace tervalen_test

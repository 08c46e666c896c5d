/*
 * Replaces the global throwing and nothrow operator new forms, for single objects and arrays. Each
 * call bumps a counter and then takes its memory from malloc, and every matching delete calls
 * free. allocation_count reads the running total.
 */
#include <cstddef>
#include <cstdlib>
#include <new>

#include "allocation_counter.hpp"

namespace {
// It is only ever incremented and never lowered by delete, so it counts allocation calls, not live
// blocks.
std::size_t g_allocations = 0;
}

namespace tervalen_test {
std::size_t allocation_count() { return g_allocations; }
}  // namespace tervalen_test

// Every form that pairs with the replaced deletes goes through malloc, so
// allocations from the standard library (nothrow temporary buffers) match.
void* operator new(std::size_t size) {
  ++g_allocations;
  // A zero-byte request asks malloc for one byte, so a successful call never returns null. A
  // failed malloc throws std::bad_alloc here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow forms count the call even when malloc fails, and then return its null pointer.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// Every delete form, sized ones included, ignores the size and only frees.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

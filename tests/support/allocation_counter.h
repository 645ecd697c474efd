#pragma once

#include <cstdint>

namespace corvane::testing {

// Heap allocations made by this process so far: operator new always, and the
// C allocation functions (which FFTW uses) when the build is not sanitized.
uint64_t allocation_count();
bool counts_c_allocations();

// Allocations made while the scope was alive.
class AllocationScope {
 public:
  AllocationScope() : start_(allocation_count()) {}
  uint64_t allocations() const { return allocation_count() - start_; }

 private:
  uint64_t start_;
};

}  // namespace corvane::testing

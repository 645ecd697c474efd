#pragma once

#include <cstdint>

namespace corvane::testing {

// Counts heap allocations (malloc family and operator new) made by the
// calling thread while an instance is alive. The counting hooks replace the
// allocation functions of the test binary, which sanitizer builds cannot do:
// there `available()` is false and tests skip.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  uint64_t count() const;
  static bool available();

 private:
  uint64_t start_;
};

}  // namespace corvane::testing

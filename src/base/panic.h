#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// A broken internal invariant. It stops the current operation; the exported
// boundary catches it and reports an internal failure with this message, so
// nothing ever unwinds into a host.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane

#define CVN_CHECK(cond, ...)                  \
  do {                                        \
    if (__builtin_expect(!(cond), 0)) {       \
      ::corvane::panic(__VA_ARGS__);          \
    }                                         \
  } while (0)

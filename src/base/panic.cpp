/*
 * Formats a printf-style message, cut to 511 characters if longer, and throws it as Panic.
 */
#include "base/panic.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {

void panic(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  throw Panic(buffer);
}

}  // namespace corvane

#pragma once

#include <cstdint>

namespace corvane::model {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const uint8_t* bytes, uint64_t len);

}  // namespace corvane::model

/*
 * Checks a buffer in one forward pass: the lead byte fixes how many continuation bytes follow and
 * which values the second may take.
 */
#include "model/utf8.h"

namespace corvane::model {

bool is_valid_utf8(const uint8_t* s, uint64_t len) {
  uint64_t i = 0;
  while (i < len) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    uint64_t need;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      if (b0 == 0xe0) lo = 0xa0;  // overlong
      if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      if (b0 == 0xf0) lo = 0x90;  // overlong
      if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // The loop condition keeps i below len, so the subtraction cannot wrap; a sequence cut short
    // fails here before its bytes are read.
    if (len - i - 1 < need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (uint64_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace corvane::model

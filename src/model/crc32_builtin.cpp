#include <array>

#include "model/checksum.h"

namespace corvane::model {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // IEEE 802.3, bit-reversed

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? kPolynomial ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

// A CRC register as a vector over GF(2): appending zero bits is a linear map,
// held as 32 columns.
uint32_t times(const uint32_t* matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (; vector != 0; vector >>= 1, ++matrix) {
    if (vector & 1) sum ^= *matrix;
  }
  return sum;
}

void square(uint32_t* result, const uint32_t* matrix) {
  for (int n = 0; n < 32; ++n) result[n] = times(matrix, matrix[n]);
}

}  // namespace

uint32_t crc32_update_builtin(uint32_t crc, const uint8_t* data, uint64_t len) {
  crc = ~crc;
  for (uint64_t i = 0; i < len; ++i) crc = kTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

// crc(a ++ b) = crc_a advanced over len_b zero bytes, xor crc_b. The advance
// is the one-zero-bit map raised to 8 len_b by repeated squaring.
uint32_t crc32_concat_builtin(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  if (len_b == 0) return crc_a;
  uint32_t odd[32], even[32];
  odd[0] = kPolynomial;  // one zero bit
  for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
  square(even, odd);  // two zero bits
  square(odd, even);  // four zero bits
  do {
    square(even, odd);  // first pass: one zero byte
    if (len_b & 1) crc_a = times(even, crc_a);
    len_b >>= 1;
    if (len_b == 0) break;
    square(odd, even);
    if (len_b & 1) crc_a = times(odd, crc_a);
    len_b >>= 1;
  } while (len_b != 0);
  return crc_a ^ crc_b;
}

}  // namespace corvane::model

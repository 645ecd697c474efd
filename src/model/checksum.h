#pragma once

#include <cstdint>

namespace corvane::model {

// CRC-32 of IEEE 802.3 (the zlib one) over `len` bytes; 0 for an empty range.
uint32_t crc32_ieee(const uint8_t* data, uint64_t len);

// Continues a CRC-32 over further bytes: crc32_ieee(a ++ b) ==
// crc32_update(crc32_ieee(a), b).
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len);

// The CRC-32 of a ++ b from the CRCs of a and b and the length of b.
uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// The same two functions without zlib (table-driven, and zlib's GF(2) matrix
// method), for builds that have no zlib (WebAssembly); the functions above
// use them there.
uint32_t crc32_update_builtin(uint32_t crc, const uint8_t* data, uint64_t len);
uint32_t crc32_concat_builtin(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

}  // namespace corvane::model

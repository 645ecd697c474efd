#include "model/checksum.h"

#include <zlib.h>

namespace corvane::model {

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len) {
  // crc32_z takes a size_t length, so whole files are checked in one call.
  if (len == 0) return crc;
  return static_cast<uint32_t>(::crc32_z(crc, data, static_cast<z_size_t>(len)));
}

uint32_t crc32_ieee(const uint8_t* data, uint64_t len) { return crc32_update(0, data, len); }

uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return static_cast<uint32_t>(::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}

}  // namespace corvane::model

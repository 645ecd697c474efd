/*
 * Routes CRC-32 work to zlib when CVN_HAVE_ZLIB is set and to the built-in routines otherwise,
 * with the same results either way.
 */
#include "model/checksum.h"

#if CVN_HAVE_ZLIB
#include <zlib.h>
#endif

namespace corvane::model {

#if CVN_HAVE_ZLIB
// An empty range returns early because zlib answers a null buffer with 0, which would lose the
// running CRC.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len) {
  // crc32_z takes a size_t length, so whole files are checked in one call.
  if (len == 0) return crc;
  return static_cast<uint32_t>(::crc32_z(crc, data, static_cast<z_size_t>(len)));
}

uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return static_cast<uint32_t>(::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}
#else
uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len) {
  return crc32_update_builtin(crc, data, len);
}

uint32_t crc32_concat(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return crc32_concat_builtin(crc_a, crc_b, len_b);
}
#endif

uint32_t crc32_ieee(const uint8_t* data, uint64_t len) { return crc32_update(0, data, len); }

}  // namespace corvane::model

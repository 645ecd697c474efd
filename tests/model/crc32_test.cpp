// The CRC-32 used without zlib (WebAssembly builds) against zlib's.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <zlib.h>

#include "model/checksum.h"

namespace corvane::model {
namespace {

TEST(Crc32Builtin, UpdateAndConcatAgreeWithZlib) {
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(70001);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  // The check value of the standard and the empty range.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32_update_builtin(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update_builtin(0, nullptr, 0), 0u);
  for (const uint64_t split : {0u, 1u, 3u, 4096u, 69999u, 70001u}) {
    SCOPED_TRACE(split);
    const uint8_t* b = bytes.data() + split;
    const uint64_t rest = bytes.size() - split;
    const uint32_t a_crc = static_cast<uint32_t>(::crc32_z(0, bytes.data(), split));
    const uint32_t b_crc = static_cast<uint32_t>(::crc32_z(0, b, rest));
    EXPECT_EQ(crc32_update_builtin(0, bytes.data(), split), a_crc);
    EXPECT_EQ(crc32_update_builtin(a_crc, b, rest), static_cast<uint32_t>(::crc32_z(a_crc, b, rest)));
    EXPECT_EQ(crc32_concat_builtin(a_crc, b_crc, rest),
              static_cast<uint32_t>(::crc32_combine64(a_crc, b_crc, static_cast<z_off64_t>(rest))));
  }
  // Long zero runs as the model writer's padding makes them.
  EXPECT_EQ(crc32_concat_builtin(0x12345678u, 0x9abcdef0u, uint64_t{5} << 30),
            static_cast<uint32_t>(::crc32_combine64(0x12345678u, 0x9abcdef0u, z_off64_t{5} << 30)));
}

}  // namespace
}  // namespace corvane::model

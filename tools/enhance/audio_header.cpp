#include "audio_header.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace corvane::enhance {

namespace {

// A length field that stands for "not known when the header was written".
constexpr uint32_t kUnknownLength = 0xFFFFFFFF;

uint32_t little32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t big32(const unsigned char* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint64_t little64(const unsigned char* p) { return uint64_t(little32(p)) | uint64_t(little32(p + 4)) << 32; }
uint64_t big64(const unsigned char* p) { return uint64_t(big32(p)) << 32 | uint64_t(big32(p + 4)); }

class File {
 public:
  explicit File(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ && std::fseek(file_.get(), 0, SEEK_END) == 0) {
      const long end = std::ftell(file_.get());
      if (end > 0) size_ = uint64_t(end);
    }
  }
  uint64_t size() const { return size_; }
  bool read(uint64_t at, unsigned char* out, size_t n) {
    if (!file_ || at + n > size_ || std::fseek(file_.get(), long(at), SEEK_SET) != 0) return false;
    return std::fread(out, 1, n, file_.get()) == n;
  }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  uint64_t size_ = 0;
};

DataExtent extent(uint64_t declared, uint64_t data_start, uint64_t file_size) {
  return {declared, file_size > data_start ? file_size - data_start : 0};
}

// Chunks of 4-byte identifiers and 4-byte lengths, padded to even lengths,
// from byte 12; an RF64 file keeps its 64-bit lengths in the "ds64" chunk.
std::optional<DataExtent> riff(File& file, bool big_endian, bool rf64) {
  std::optional<uint64_t> ds64_data;
  unsigned char header[8];
  for (uint64_t at = 12; file.read(at, header, 8);) {
    const uint32_t length = big_endian ? big32(header + 4) : little32(header + 4);
    if (std::memcmp(header, "ds64", 4) == 0) {
      unsigned char sizes[16];
      if (file.read(at + 8, sizes, 16)) ds64_data = little64(sizes + 8);
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (length != kUnknownLength) return extent(length, at + 8, file.size());
      if (rf64 && ds64_data) return extent(*ds64_data, at + 8, file.size());
      return std::nullopt;
    }
    at += 8 + uint64_t(length) + (length & 1);
  }
  return std::nullopt;
}

// Big-endian chunks from byte 12; "SSND" starts with an offset and a block size.
std::optional<DataExtent> aiff(File& file) {
  unsigned char header[16];
  for (uint64_t at = 12; file.read(at, header, 8);) {
    const uint32_t length = big32(header + 4);
    if (std::memcmp(header, "SSND", 4) == 0) {
      if (length < 8 || !file.read(at, header, 16)) return std::nullopt;
      const uint32_t offset = big32(header + 8);
      if (offset > length - 8) return std::nullopt;
      return extent(length - 8 - offset, at + 16 + offset, file.size());
    }
    at += 8 + uint64_t(length) + (length & 1);
  }
  return std::nullopt;
}

// Sony Wave64: the RIFF layout with 16-byte GUIDs for identifiers and 64-bit
// little-endian lengths that count the 24-byte chunk header, chunks aligned
// to 8 bytes, from byte 40.
constexpr unsigned char kW64Riff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char kW64Wave[16] = {'w', 'a', 'v', 'e', 0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr unsigned char kW64Data[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                        0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

std::optional<DataExtent> wave64(File& file) {
  unsigned char header[24];
  for (uint64_t at = 40; file.read(at, header, 24);) {
    const uint64_t length = little64(header + 16);
    if (length < 24) return std::nullopt;  // a length that would not move on
    if (std::memcmp(header, kW64Data, 16) == 0) return extent(length - 24, at + 24, file.size());
    if (length > file.size() - at) return std::nullopt;
    at += (length + 7) & ~uint64_t(7);
  }
  return std::nullopt;
}

// Core Audio Format: 4-byte types and signed 64-bit big-endian lengths from
// byte 8. The "data" chunk starts with a 4-byte edit count; its length may be
// -1, "up to the end of the file", which leaves nothing to compare.
std::optional<DataExtent> caf(File& file) {
  unsigned char header[12];
  for (uint64_t at = 8; file.read(at, header, 12);) {
    const uint64_t length = big64(header + 4);
    if (std::memcmp(header, "data", 4) == 0) {
      if (int64_t(length) == -1 || length < 4) return std::nullopt;
      return extent(length - 4, at + 16, file.size());
    }
    if (length > file.size() - at) return std::nullopt;
    at += 12 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DataExtent> data_extent(const std::string& path) {
  File file(path);
  unsigned char magic[40];
  if (file.read(0, magic, 40) && std::memcmp(magic, kW64Riff, 16) == 0 && std::memcmp(magic + 24, kW64Wave, 16) == 0) {
    return wave64(file);
  }
  if (!file.read(0, magic, 12)) return std::nullopt;
  if (std::memcmp(magic, "caff", 4) == 0) return caf(file);
  const bool wave = std::memcmp(magic + 8, "WAVE", 4) == 0;
  if (wave && std::memcmp(magic, "RIFF", 4) == 0) return riff(file, false, false);
  if (wave && std::memcmp(magic, "RIFX", 4) == 0) return riff(file, true, false);
  if (wave && (std::memcmp(magic, "RF64", 4) == 0 || std::memcmp(magic, "BW64", 4) == 0)) {
    return riff(file, false, true);
  }
  if (std::memcmp(magic, "FORM", 4) == 0 &&
      (std::memcmp(magic + 8, "AIFF", 4) == 0 || std::memcmp(magic + 8, "AIFC", 4) == 0)) {
    return aiff(file);
  }
  // AU: the data's offset and length follow the magic number, big-endian
  // (".snd") or little-endian ("dns.").
  const bool au_big = std::memcmp(magic, ".snd", 4) == 0;
  if (au_big || std::memcmp(magic, "dns.", 4) == 0) {
    const uint32_t offset = au_big ? big32(magic + 4) : little32(magic + 4);
    const uint32_t length = au_big ? big32(magic + 8) : little32(magic + 8);
    if (length == kUnknownLength) return std::nullopt;
    return extent(length, offset, file.size());
  }
  return std::nullopt;
}

}  // namespace corvane::enhance

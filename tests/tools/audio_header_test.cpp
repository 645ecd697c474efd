// The audio length a Wave64 or CAF header declares against what the file
// holds, on files libsndfile writes (then cut or changed as the case says).
#include "audio_header.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<char>;

// Gets real container bytes by letting libsndfile write a mono 16 kHz file to a temporary path,
// reading it back whole and removing it. The process id in the name keeps test processes running
// side by side apart.
Bytes written(int format, int frames) {
  const std::string path = std::filesystem::temp_directory_path() / ("cvn_header_" + std::to_string(getpid()));
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(frames);
  for (int i = 0; i < frames; ++i) samples[i] = 0.01f * float(i % 50);
  sf_writef_float(file, samples.data(), frames);
  // Closing completes the header and flushes the samples, so it has to come before the file is
  // read back.
  sf_close(file);
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// The CAF data chunk's length set to -1: "up to the end of the file".
Bytes open_length(Bytes bytes) {
  const std::string text(bytes.begin(), bytes.end());
  // The search takes the first match; the chunk's 8-byte length follows its 4-byte type, hence the
  // offset of 4 below.
  const size_t at = text.find("data");
  EXPECT_NE(at, std::string::npos);
  std::memset(bytes.data() + at + 4, 0xFF, 8);
  return bytes;
}

struct Case {
  const char* name;
  Bytes bytes;
  size_t cut;  // bytes removed from the end
  // Empty when the header gives no length to compare.
  std::optional<corvane::enhance::DataExtent> expected;
};

TEST(AudioHeader, Wave64AndCafDeclaredAgainstPresent) {
  const int w64 = SF_FORMAT_W64 | SF_FORMAT_PCM_16, caf = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
  // 8000 mono 16-bit frames are 16000 bytes, so cutting 333 leaves 15667. Cutting 16016 also takes
  // the CAF data chunk's 4-byte edit count and 12-byte header, so the chunk walk ends without
  // finding it.
  const std::vector<Case> cases = {
      {"whole w64", written(w64, 8000), 0, corvane::enhance::DataExtent{16000, 16000}},
      {"cut w64", written(w64, 8000), 333, corvane::enhance::DataExtent{16000, 15667}},
      {"whole caf", written(caf, 8000), 0, corvane::enhance::DataExtent{16000, 16000}},
      {"cut caf", written(caf, 8000), 7, corvane::enhance::DataExtent{16000, 15993}},
      {"caf to the end of the file", open_length(written(caf, 8000)), 0, std::nullopt},
      {"caf to the end of the file, cut", open_length(written(caf, 8000)), 100, std::nullopt},
      {"caf without its data chunk", written(caf, 8000), 16016, std::nullopt},
  };
  const std::string path = std::filesystem::temp_directory_path() / ("cvn_header_case_" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope closes the stream, so all bytes are on file before data_extent opens the
      // path.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(c.bytes.data(), std::streamsize(c.bytes.size() - c.cut));
    }
    const auto found = corvane::enhance::data_extent(path);
    // Fatal on mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->declared, c.expected->declared);
      EXPECT_EQ(found->present, c.expected->present);
      EXPECT_EQ(found->truncated(), c.cut > 0);
    }
  }
  std::filesystem::remove(path);
}

}  // namespace

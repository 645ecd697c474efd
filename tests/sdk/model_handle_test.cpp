/*
 * Checks how model handles are created from a caller's buffer or from a file path, what they
 * answer, and when their storage is given up. The cases build model files in memory with the model
 * writer, damage some of them, and write others to a temporary directory for the loading calls
 * that take a path. Refused loads start from a sentinel slot, so a status code alone is not enough
 * to pass: the slot must also be left as it was. The last tests check the frame count arithmetic
 * and its rounding directly, without a handle for most cases.
 */
#include "sdk/model_handle.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "model/model_writer.h"
#include "model/test_files.h"
#include "sdk/status.h"
#include "support/process_resources.h"

namespace corvane::sdk {
namespace {

using model::AlignedBytes;
using model::WriteOptions;
using model::testing_files::passthrough_definition;

constexpr int32_t kOk = 0;
constexpr int32_t kNull = code(Status::NullPointer);
constexpr int32_t kInvalid = code(Status::ModelInvalid);

// A recognisable non-null address that is only compared, never dereferenced. Starting slots from
// null instead would hide a refusal that writes null into them.
Model* const kUntouched = reinterpret_cast<Model*>(uintptr_t{0x1234});

AlignedBytes file_bytes(const std::string& id = "wren-s-48khz-kg8kp9qm-v52",
                        const model::ModelDefinition& d = passthrough_definition(),
                        const WriteOptions& options = {}) {
  return model::write_model_file(id, d, options).bytes;
}

// Owns a fresh directory for one test and removes it at the end. The destructor unlinks the files
// made through write() first, because rmdir only removes an empty directory; anything a test
// creates there by other means it must unlink itself. A file the test has already unlinked does no
// harm, since the result of the second unlink is ignored.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string rather than a literal.
    std::string pattern = ::testing::TempDir() + "cvn_model_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(path_.c_str());
  }
  std::string write(const std::string& name, std::span<const uint8_t> bytes) {
    std::string file = path_ + "/" + name;
    // The stream is a temporary, so it flushes and closes at the end of this statement. The file
    // is complete when its path is returned, and no descriptor is left to upset a later count.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    files_.push_back(file);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

using corvane::testing::is_mapped;
using corvane::testing::open_descriptors;

TEST(ModelHandleTest, CreatesFromAnAlignedBufferAndAnswersItsQuestions) {
  const AlignedBytes bytes = file_bytes();
  Model* model = nullptr;
  ASSERT_EQ(model_create_from_buffer(&model, bytes.data(), bytes.size()), kOk);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model_get_id(model), "wren-s-48khz-kg8kp9qm-v52");
  uint32_t rate = 0;
  EXPECT_EQ(model_get_optimal_sample_rate(model, &rate), kOk);
  EXPECT_EQ(rate, 48000u);
  uint64_t frames = 0;
  EXPECT_EQ(model_get_optimal_num_frames(model, 16000, &frames), kOk);
  EXPECT_EQ(frames, 160u);
  // The parsed file borrows the caller's bytes.
  EXPECT_EQ(model_shared(model)->file().file_data, bytes.data());
  model_destroy(model);
}

TEST(ModelHandleTest, NullArgumentsReturnOneAndLeaveTheSlot) {
  const AlignedBytes bytes = file_bytes();
  // One slot serves all the refused creations below and is checked once after them, so a write by
  // any of them that changes it is caught.
  Model* slot = kUntouched;
  EXPECT_EQ(model_create_from_buffer(&slot, nullptr, bytes.size()), kNull);
  EXPECT_EQ(model_create_from_buffer(nullptr, bytes.data(), bytes.size()), kNull);
  EXPECT_EQ(model_create_from_file(&slot, nullptr), kNull);
  EXPECT_EQ(model_create_from_file(nullptr, "/nonexistent"), kNull);
  EXPECT_EQ(slot, kUntouched);
  uint32_t rate = 7;
  uint64_t frames = 7;
  EXPECT_EQ(model_get_optimal_sample_rate(nullptr, &rate), kNull);
  EXPECT_EQ(model_get_optimal_num_frames(nullptr, 48000, &frames), kNull);
  EXPECT_EQ(rate, 7u);
  EXPECT_EQ(frames, 7u);
  EXPECT_EQ(model_get_id(nullptr), nullptr);
  model_destroy(nullptr);

  Model* model = nullptr;
  ASSERT_EQ(model_create_from_buffer(&model, bytes.data(), bytes.size()), kOk);
  EXPECT_EQ(model_get_optimal_sample_rate(model, nullptr), kNull);
  EXPECT_EQ(model_get_optimal_num_frames(model, 48000, nullptr), kNull);
  model_destroy(model);
}

TEST(ModelHandleTest, EveryRefusalMapsToItsStatus) {
  const AlignedBytes valid = file_bytes();
  struct Case {
    const char* name;
    AlignedBytes bytes;
    Status status;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"8 but not 64 aligned", AlignedBytes::copy_of(valid.span(), 8), Status::ModelDataUnaligned});
  WriteOptions v2;
  v2.format_version = 2;
  cases.push_back({"version 2", file_bytes("m", passthrough_definition(), v2),
                   Status::ModelVersionUnsupported});
  // A buffer of length zero is expected to be an invalid model, not a null argument.
  cases.push_back({"empty", AlignedBytes(0), Status::ModelInvalid});
  AlignedBytes magic = AlignedBytes::copy_of(valid.span());
  magic[2] ^= 1;
  cases.push_back({"bad magic", std::move(magic), Status::ModelInvalid});
  AlignedBytes header = AlignedBytes::copy_of(valid.span());
  header[9] ^= 1;  // inside the identifier
  cases.push_back({"header checksum", std::move(header), Status::ModelInvalid});
  // One extra byte after an otherwise valid file: the length has to match exactly, so trailing
  // data is refused as well.
  std::vector<uint8_t> longer(valid.span().begin(), valid.span().end());
  longer.push_back(0);
  cases.push_back({"length", AlignedBytes::copy_of(longer), Status::ModelInvalid});
  AlignedBytes body = AlignedBytes::copy_of(valid.span());
  body[body.size() - 1] ^= 1;
  cases.push_back({"body checksum", std::move(body), Status::ModelInvalid});
  // The explicit length 3 keeps the zero byte; building the string from the literal alone would
  // stop at it and give the valid looking identifier "a".
  cases.push_back(
      {"zero byte in identifier", file_bytes(std::string("a\0b", 3)), Status::ModelInvalid});
  for (Case& c : cases) {
    Model* slot = kUntouched;
    EXPECT_EQ(model_create_from_buffer(&slot, c.bytes.data(), c.bytes.size()), code(c.status))
        << c.name;
    EXPECT_EQ(slot, kUntouched) << c.name;
  }
}

TEST(ModelHandleTest, CreatesFromAMappedFileThatOutlivesTheHandle) {
  TempDir dir;
  const std::string path = dir.write("model.cvm", file_bytes().span());
  Model* model = nullptr;
  ASSERT_EQ(model_create_from_file(&model, path.c_str()), kOk);
  EXPECT_STREQ(model_get_id(model), "wren-s-48khz-kg8kp9qm-v52");
  std::shared_ptr<const model::LoadedModel> shared = model_shared(model);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shared->file().file_data) % 64, 0u);
  ::unlink(path.c_str());
  // The name was unlinked while the file was mapped, which on POSIX leaves the mapping and its
  // contents intact, so from here only the shared pointer keeps the model alive.
  model_destroy(model);
  // A holder of the shared model keeps the mapping after the handle is gone.
  EXPECT_TRUE(is_mapped(path));
  EXPECT_EQ(shared->model_id(), "wren-s-48khz-kg8kp9qm-v52");
  EXPECT_EQ(shared->definition().num_bins, 481u);
  // Dropping the last reference must unmap the file.
  shared.reset();
  EXPECT_FALSE(is_mapped(path));
}

TEST(ModelHandleTest, FileRefusalsKeepNothingOpenOrMapped) {
  TempDir dir;
  WriteOptions v2;
  v2.format_version = 2;
  const std::string empty = dir.write("empty.cvm", {});
  const std::string old = dir.write("v2.cvm", file_bytes("m", passthrough_definition(), v2).span());
  const std::string zero_id = dir.write("zero-id.cvm", file_bytes(std::string("a\0b", 3)).span());
  // Made outside TempDir::write, so the test unlinks it itself at the end; otherwise the directory
  // would not be empty and rmdir would fail.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    Status status;
  };
  // The last path holds bytes that cannot occur in UTF-8. Its status concerns the path itself, so
  // it must differ from that of the merely missing file.
  const Case cases[] = {
      {empty, Status::ModelInvalid},
      {old, Status::ModelVersionUnsupported},
      {zero_id, Status::ModelInvalid},
      {dir.path() + "/missing.cvm", Status::FileSystemError},
      {dir.path(), Status::FileSystemError},  // a directory
      {fifo, Status::FileSystemError},        // must not wait for a writer
      {dir.path() + "/\xff\xfe.cvm", Status::ModelFilePathInvalid},
  };
  // Taken after the files above are written and closed, so a difference at the end comes from the
  // loads.
  const int descriptors = open_descriptors();
  for (const Case& c : cases) {
    Model* slot = kUntouched;
    EXPECT_EQ(model_create_from_file(&slot, c.path.c_str()), code(c.status)) << c.path;
    EXPECT_EQ(slot, kUntouched);
    EXPECT_FALSE(is_mapped(c.path)) << c.path;
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  ::unlink(fifo.c_str());
}

TEST(ModelHandleTest, OptimalFrameCountsAreTenMillisecondsInSinglePrecision) {
  struct Case {
    uint32_t num_bins, native_rate, sample_rate;
    uint64_t frames;
  };
  // The expected counts follow (num_bins - 1) * sample_rate / native_rate: 480 * 44100 / 48000 =
  // 441, and 160 * 22050 / 16000 = 220.5, which becomes 221. With zero bins the unsigned
  // subtraction would wrap to 4294967295, hence the separate expectation of 0.
  const Case cases[] = {
      {161, 16000, 16000, 160},
      {161, 16000, 48000, 480},
      {161, 16000, 44100, 441},
      {481, 48000, 48000, 480},
      {481, 48000, 16000, 160},
      {481, 48000, 44100, 441},
      {481, 48000, 8000, 80},
      {481, 48000, 192000, 1920},
      {481, 48000, 0, 0},
      {161, 16000, 22050, 221},  // 220.5 rounds away from zero
      {0, 48000, 48000, 0},      // no bins: no hop rather than a wrapped one
      {481, 0, 48000, std::numeric_limits<uint64_t>::max()},  // infinite hop saturates
      {1, 0, 48000, 0},                                       // 0 / 0 is NaN
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hop_frames(c.num_bins, c.native_rate, c.sample_rate), c.frames)
        << c.num_bins << " bins at " << c.native_rate << " for " << c.sample_rate;
  }
  // And through a handle of the 16 kHz layout.
  model::ModelDefinition d = passthrough_definition(16000, 161);
  const AlignedBytes bytes = file_bytes("plover-l-16khz-dtv5nvgu-v20", d);
  Model* model = nullptr;
  ASSERT_EQ(model_create_from_buffer(&model, bytes.data(), bytes.size()), kOk);
  uint64_t frames = 0;
  EXPECT_EQ(model_get_optimal_num_frames(model, 44100, &frames), kOk);
  EXPECT_EQ(frames, 441u);
  model_destroy(model);
}

TEST(ModelHandleTest, RoundsHalvesAwayFromZeroAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    uint64_t want;
  };
  // 0.49999997f is the largest float below one half; adding 0.5 and truncating in single precision
  // would round the sum up to 1. The same shortcut turns 8388609 into 8388610. The last value is
  // the largest float below 2^64, so it must convert exactly and not saturate, while 1e20 lies
  // beyond the range. Negative values and NaN give 0.
  const Case cases[] = {
      {0.0f, 0},
      {0.5f, 1},
      {1.5f, 2},
      {2.5f, 3},
      {0.49999997f, 0},
      {-0.5f, 0},
      {-7.0f, 0},
      {nan, 0},
      {-inf, 0},
      {inf, UINT64_MAX},
      {1e20f, UINT64_MAX},
      {8388609.0f, 8388609},
      {1.8446743e19f, 18446742974197923840ull},
  };
  for (const Case& c : cases) EXPECT_EQ(round_to_u64(c.x), c.want) << c.x;
}

}  // namespace
}  // namespace corvane::sdk

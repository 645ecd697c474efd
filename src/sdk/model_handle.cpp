#include "sdk/model_handle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "model/model_file.h"
#include "model/utf8.h"
#include "sdk/status.h"

namespace corvane::sdk {

struct Model {
  std::shared_ptr<const model::LoadedModel> shared;
  std::unique_ptr<char[]> id;  // NUL-terminated copy of the model identifier
};

Status status_for(const model::ModelFileError& error) {
  switch (error.kind) {
    case model::ModelFileErrorKind::Unaligned:
      return Status::ModelDataUnaligned;
    case model::ModelFileErrorKind::UnsupportedVersion:
      return Status::ModelVersionUnsupported;
    default:
      return Status::ModelInvalid;
  }
}

namespace {

// A file descriptor closed on every path out of the function that opened it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The identifier copy the handle owns; null when the identifier holds a zero
// byte, which a NUL-terminated string cannot carry.
std::unique_ptr<char[]> terminated_copy(const std::string& id) {
  if (id.find('\0') != std::string::npos) return nullptr;
  auto copy = std::make_unique<char[]>(id.size() + 1);
  std::memcpy(copy.get(), id.c_str(), id.size() + 1);
  return copy;
}

// Parses the bytes and makes the handle; `bytes_owner` keeps them alive (and
// releases them if the file is refused).
int32_t create(Model** out, const uint8_t* data, uint64_t len,
               std::shared_ptr<const void> bytes_owner) {
  model::ModelFileResult parsed = model::parse_model_file(data, len);
  if (!parsed.ok()) return code(status_for(parsed.error()));
  std::unique_ptr<char[]> id = terminated_copy(parsed.file().model_id);
  if (!id) return code(Status::ModelInvalid);
  auto handle = std::make_unique<Model>();
  handle->shared =
      std::make_shared<const model::LoadedModel>(std::move(parsed).file(), std::move(bytes_owner));
  handle->id = std::move(id);
  *out = handle.release();
  return code(Status::Ok);
}

}  // namespace

int32_t model_create_from_buffer(Model** out, const uint8_t* data, uint64_t len) noexcept {
  if (!out || !data) return code(Status::NullPointer);
  return create(out, data, len, nullptr);
}

int32_t model_create_from_file(Model** out, const char* path) noexcept {
  if (!out || !path) return code(Status::NullPointer);
  if (!model::is_valid_utf8(reinterpret_cast<const uint8_t*>(path), std::strlen(path))) {
    return code(Status::ModelFilePathInvalid);
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return code(Status::FileSystemError);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    return code(Status::FileSystemError);
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > std::numeric_limits<size_t>::max()) return code(Status::FileSystemError);
  // A mapping cannot be empty: an empty file is mapped with one byte and
  // parsed with none.
  const size_t map_len = size == 0 ? 1 : static_cast<size_t>(size);
  void* mapping = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) return code(Status::FileSystemError);
  // Owns the mapping from here on: a refused file is unmapped when this goes.
  std::shared_ptr<const void> owner(
      mapping, [map_len](const void* p) { ::munmap(const_cast<void*>(p), map_len); });
  return create(out, static_cast<const uint8_t*>(mapping), size, std::move(owner));
}

void model_destroy(Model* model) noexcept { delete model; }

const char* model_get_id(const Model* model) noexcept { return model ? model->id.get() : nullptr; }

int32_t model_get_optimal_sample_rate(const Model* model, uint32_t* out) noexcept {
  if (!model || !out) return code(Status::NullPointer);
  *out = model->shared->definition().native_sample_rate;
  return code(Status::Ok);
}

int32_t model_get_optimal_num_frames(const Model* model, uint32_t sample_rate,
                                     uint64_t* out) noexcept {
  if (!model || !out) return code(Status::NullPointer);
  const model::ModelDefinition& d = model->shared->definition();
  *out = hop_frames(d.num_bins, d.native_sample_rate, sample_rate);
  return code(Status::Ok);
}

std::shared_ptr<const model::LoadedModel> model_shared(const Model* model) {
  return model ? model->shared : nullptr;
}

uint64_t round_to_u64(float x) {
  // Stored through a volatile so that the sum is rounded to f32 on its own,
  // even where a compiler would fuse it with the caller's multiplication.
  volatile float sum = x + std::copysign(0.49999997f, x);
  const float rounded = std::trunc(sum);
  if (!(rounded > 0.0f)) return 0;  // negative, zero and NaN
  if (rounded >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

uint64_t hop_frames(uint32_t num_bins, uint32_t native_sample_rate, uint32_t sample_rate) {
  // The hop is num_bins - 1 samples at the native rate; a model with no bins
  // has a negative hop, which rounds to no frames rather than wrapping.
  const float hop_samples = num_bins == 0 ? -1.0f : static_cast<float>(num_bins - 1);
  const float seconds = hop_samples / static_cast<float>(native_sample_rate);
  return round_to_u64(static_cast<float>(sample_rate) * seconds);
}

}  // namespace corvane::sdk

#pragma once

#include <cstdint>

namespace corvane::model {
struct ModelFileError;
}

namespace corvane::sdk {

// Status codes of the SDK's C-style functions; 0 is success.
enum class Status : int32_t {
  Ok = 0,
  NullPointer = 1,
  ParameterOutOfRange = 2,
  ModelNotInitialized = 3,
  AudioConfigUnsupported = 4,
  AudioConfigMismatch = 5,
  Internal = 7,
  ParameterFixed = 8,
  ModelInvalid = 100,
  ModelVersionUnsupported = 101,
  ModelFilePathInvalid = 102,
  FileSystemError = 103,
  ModelDataUnaligned = 104,
};

constexpr int32_t code(Status status) { return static_cast<int32_t>(status); }

// The status a refused model file is reported with.
Status status_for(const model::ModelFileError& error);

}  // namespace corvane::sdk

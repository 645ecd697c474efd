/*
 * Translates the SDK's integer status codes into typed errors and supplies their fixed texts. One
 * table ties each kind to its status, name and message, and lookups in either direction scan it. A
 * call's status enters through check_status, which separates success and the null-pointer report
 * from refusals before from_code sees the number. Codes without a row survive as Unknown with
 * their number kept, so the texts can still quote it.
 */
#include "enhancer/wrapper/sdk_error.h"

#include "base/panic.h"
#include "sdk/status.h"

namespace corvane::enhancer::wrapper {

namespace {

using sdk::Status;

// Links a kind to its SDK status, the variant name quoted by short_form and the host-facing text
// returned by message. A new kind needs a row here: without one, of panics for it and both texts
// fall back to the unknown form.
struct KindEntry {
  SdkError::Kind kind;
  Status status;
  const char* name;
  const char* message;
};

// One row per variant that has a status code of its own.
constexpr KindEntry kKinds[] = {
    {SdkError::Kind::ParameterOutOfRange, Status::ParameterOutOfRange, "ParameterOutOfRange",
     "Parameter value is outside the acceptable range. Check documentation for valid values."},
    {SdkError::Kind::ModelNotInitialized, Status::ModelNotInitialized, "ModelNotInitialized",
     "Model must be initialized before calling this operation. Call `Processor::initialize` "
     "first."},
    {SdkError::Kind::AudioConfigUnsupported, Status::AudioConfigUnsupported,
     "AudioConfigUnsupported",
     "Audio configuration (samplerate, num_channels, num_frames) is not supported by the model"},
    {SdkError::Kind::AudioConfigMismatch, Status::AudioConfigMismatch, "AudioConfigMismatch",
     "Audio buffer configuration differs from the one provided during initialization"},
    {SdkError::Kind::Internal, Status::Internal, "Internal",
     "Internal error occurred. Contact support."},
    {SdkError::Kind::ParameterFixed, Status::ParameterFixed, "ParameterFixed",
     "The requested parameter is read-only for this model type and cannot be modified."},
    {SdkError::Kind::ModelInvalid, Status::ModelInvalid, "ModelInvalid",
     "The model file is invalid or corrupted. Verify the file is correct."},
    {SdkError::Kind::ModelVersionUnsupported, Status::ModelVersionUnsupported,
     "ModelVersionUnsupported", "The model file version is not compatible with this SDK version."},
    {SdkError::Kind::ModelFilePathInvalid, Status::ModelFilePathInvalid, "ModelFilePathInvalid",
     "The path to the model file is invalid"},
    {SdkError::Kind::FileSystemError, Status::FileSystemError, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."},
    {SdkError::Kind::ModelDataUnaligned, Status::ModelDataUnaligned, "ModelDataUnaligned",
     "The model data is not aligned to 64 bytes."},
};

// Returns null for a kind without a row, which among the present kinds is Unknown alone. Callers
// use that null to choose the fallback text or to panic.
const KindEntry* entry_for(SdkError::Kind kind) {
  for (const KindEntry& e : kKinds) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

}  // namespace

SdkError SdkError::from_code(int32_t code) {
  // Success and the null-pointer report must be filtered out beforehand, as check_status does;
  // otherwise they would end up as Unknown errors.
  CVN_CHECK(code != sdk::code(Status::Ok) && code != sdk::code(Status::NullPointer),
            "status %d is not an SDK refusal", code);
  for (const KindEntry& e : kKinds) {
    if (sdk::code(e.status) == code) return SdkError(e.kind, code);
  }
  // A code that matches no row, say 105, is kept, so message gives "Unknown error code: 105".
  return SdkError(Kind::Unknown, code);
}

// Makes an error without an SDK call, taking the code from the table so that it equals the one
// from_code builds for the same status. Unknown is rejected because it has no single code to fill
// in.
SdkError SdkError::of(Kind kind) {
  const KindEntry* e = entry_for(kind);
  CVN_CHECK(e != nullptr, "SdkError kind %d has no status code of its own", static_cast<int>(kind));
  return SdkError(kind, sdk::code(e->status));
}

std::string SdkError::message() const {
  if (const KindEntry* e = entry_for(kind_)) return e->message;
  return "Unknown error code: " + std::to_string(code_);
}

std::string SdkError::short_form() const {
  if (const KindEntry* e = entry_for(kind_)) return e->name;
  return "Unknown(" + std::to_string(code_) + ")";
}

SdkResult<void> check_status(int32_t status, const char* operation) {
  if (status == sdk::code(Status::Ok)) return {};
  // Tested before from_code, whose own check would also fail on this status but could not name the
  // operation.
  if (status == sdk::code(Status::NullPointer)) {
    panic("%s reported a null pointer argument", operation);
  }
  return SdkError::from_code(status);
}

}  // namespace corvane::enhancer::wrapper

#pragma once

// The typed form of the SDK's i32 status codes. Every wrapper operation that
// the SDK can refuse returns one of these; the enhancer hands its message on
// to the host, so the texts are fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::enhancer::wrapper {

class SdkError {
 public:
  enum class Kind {
    ParameterOutOfRange,
    ModelNotInitialized,
    AudioConfigUnsupported,
    AudioConfigMismatch,
    Internal,
    ParameterFixed,
    ModelInvalid,
    ModelVersionUnsupported,
    ModelFilePathInvalid,
    FileSystemError,
    ModelDataUnaligned,
    Unknown,  // any other code; the code is kept
  };

  // The error for a non-zero status other than 1 (the SDK's null-pointer
  // report has no variant: the wrapper never passes a null pointer).
  static SdkError from_code(int32_t code);
  static SdkError of(Kind kind);

  Kind kind() const { return kind_; }
  // The SDK status code this error stands for.
  int32_t code() const { return code_; }
  // The fixed message the host sees after "Model error: ".
  std::string message() const;
  // The variant's name, e.g. "ModelInvalid" or "Unknown(105)", for quoting
  // an error inside an internal-failure message.
  std::string short_form() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  SdkError(Kind kind, int32_t code) : kind_(kind), code_(code) {}

  Kind kind_;
  int32_t code_;
};

// A value or an SdkError.
template <class T>
class [[nodiscard]] SdkResult {
 public:
  SdkResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  SdkResult(SdkError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  T&& take() && { return std::get<0>(std::move(state_)); }
  const SdkError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, SdkError> state_;
};

template <>
class [[nodiscard]] SdkResult<void> {
 public:
  SdkResult() = default;
  SdkResult(SdkError error) : error_(error) {}

  bool ok() const { return !error_.has_value(); }
  const SdkError& error() const { return *error_; }

 private:
  std::optional<SdkError> error_;
};

// Converts the status of an SDK call: success for 0, the error for a refusal.
// Status 1 is an internal failure (thrown as a Panic naming `operation`): it
// means the wrapper handed the SDK a null pointer, which it never does.
SdkResult<void> check_status(int32_t status, const char* operation);

}  // namespace corvane::enhancer::wrapper

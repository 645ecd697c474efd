#pragma once

#include <memory>

#include <optional>

#include "model/bf16_weights.h"
#include "model/model_file.h"

namespace corvane::model {

// A parsed model file together with whatever keeps its bytes alive. Immutable
// once made and shared (std::shared_ptr, atomically counted) between the SDK
// handle and every runner made from it, so the bytes the tensor views point
// into live as long as the last user.
class LoadedModel {
 public:
  // `bytes_owner` releases the file bytes when the model is dropped (a
  // mapping is unmapped); empty for bytes the caller keeps alive.
  LoadedModel(ParsedModelFile file, std::shared_ptr<const void> bytes_owner)
      : file_(std::move(file)), bytes_owner_(std::move(bytes_owner)), bf16_(Bf16Weights::of(file_)) {}

  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  const ParsedModelFile& file() const { return file_; }
  const ModelDefinition& definition() const { return file_.definition; }
  const std::string& model_id() const { return file_.model_id; }
  // The weights as bfloat16, shared by every network built from this model;
  // null unless every weight of the file is a bfloat16 value.
  const Bf16Weights* bf16_weights() const { return bf16_ ? &*bf16_ : nullptr; }

 private:
  ParsedModelFile file_;
  std::shared_ptr<const void> bytes_owner_;
  std::optional<Bf16Weights> bf16_;
};

}  // namespace corvane::model

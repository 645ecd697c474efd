#include "runner/model_runner.h"

#include "base/panic.h"

namespace corvane::runner {

ModelRunner::ModelRunner(std::shared_ptr<const model::LoadedModel> model)
    : model_(std::move(model)) {
  CVN_CHECK(model_ != nullptr, "model runner created without a model");
}

ModelRunner::~ModelRunner() = default;

void ModelRunner::check_spectrum(std::span<const float> spectrum) const {
  CVN_CHECK(spectrum.size() == 2 * uint64_t{num_bins()},
            "spectrum of %zu floats for a model of %u bins", spectrum.size(), num_bins());
}

PassThroughRunner::PassThroughRunner(std::shared_ptr<const model::LoadedModel> model)
    : ModelRunner(std::move(model)) {
  CVN_CHECK(this->model().definition().network.kind == model::ModelNetworkKind::None,
            "pass-through runner for a model with a network");
}

void PassThroughRunner::process(std::span<float> spectrum) { check_spectrum(spectrum); }

}  // namespace corvane::runner

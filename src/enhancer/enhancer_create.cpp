// Enhancer::create on its own: a test build of the interface library links a
// different Enhancer::create ahead of this archive, which works only while
// this object file defines nothing else the boundary calls.
#include "enhancer/catalogue.h"
#include "enhancer/enhancer.h"
#include "enhancer/processing_enhancer.h"

namespace corvane::enhancer {

Result<std::unique_ptr<Enhancer>> Enhancer::create(const EnhancerSettings& settings) {
  // A model that fails to load throws: an internal failure, not a refusal.
  const wrapper::Model& model = catalogue_slot(settings.model).model();
  auto made = ProcessingEnhancer::make(settings, model);
  if (!made.ok()) return EnhancerError::model(made.error().message());
  return std::unique_ptr<Enhancer>(std::move(made).take());
}

}  // namespace corvane::enhancer

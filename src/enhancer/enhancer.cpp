#include "enhancer/enhancer.h"

namespace corvane::enhancer {

// TEMPORARY: this build links no processor yet, so no enhancer can be made.
// The settings need no test of their own here (the processor judges them), and
// every request is refused the way the SDK reports a failure it cannot explain,
// rather than handing out an enhancer that would leave the audio untouched.
Result<std::unique_ptr<Enhancer>> Enhancer::create(const EnhancerSettings& settings) {
  (void)settings;
  return EnhancerError::model("Internal error occurred. Contact support.");
}

}  // namespace corvane::enhancer

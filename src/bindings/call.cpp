/*
 * Fills a CallStatus with a failure code and either a message or an encoded error.
 */
#include "bindings/call.h"

#include "bindings/records.h"

namespace corvane::bindings {

void set_internal_failure(CallStatus* status, std::string_view message) noexcept {
  status->code = kStatusInternalFailure;
  status->error_buf = buffer_from_or_empty(message);
}

void set_declared_error(CallStatus* status, const enhancer::EnhancerError& error) {
  // Encoding and copying can throw, so both finish before status is touched.
  Writer out;
  write_enhancer_error(out, error);
  const LibraryBuffer encoded = buffer_from(out.bytes());
  status->code = kStatusDeclaredError;
  status->error_buf = encoded;
}

}  // namespace corvane::bindings

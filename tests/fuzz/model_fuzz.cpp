// libFuzzer target for model files, from the reader to a running processor.
// Besides "no crash, no out-of-bounds read", every accepted file must
// describe itself consistently and survive a write/parse round trip
// unchanged; the SDK must give the same verdict, and a model it accepts
// either makes a processor that processes a few hops of audio into finite
// samples or is refused with ModelInvalid.
//
// The first input byte picks what the rest is: even, a whole file as it
// stands; odd, a little-endian u16 data-region length and then definition
// bytes, wrapped into a container with correct checksums so that mutations
// reach the definition decoder instead of stopping at a CRC.
//
// Run with `-write_seeds=DIR` to write the seed corpus and exit.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model/definition_builder.h"
#include "model/model_file.h"
#include "model/model_writer.h"
#include "model/test_files.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"
#include "sdk/status.h"

using namespace corvane::model;

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

void save(const std::string& dir, const std::string& name, const AlignedBytes& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(0);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The definition of a written file with its data-region length, as the
// wrapping mode takes it.
void save_definition(const std::string& dir, const std::string& name, const WrittenModelFile& w) {
  if (w.layout.data_region_len > 0xffff) return;
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(1);
  out.put(static_cast<char>(w.layout.data_region_len & 0xff));
  out.put(static_cast<char>(w.layout.data_region_len >> 8));
  out.write(reinterpret_cast<const char*>(w.bytes.data() + 6 + w.layout.header_len),
            static_cast<std::streamsize>(w.layout.definition_len));
}

void write_seeds(const std::string& dir) {
  BuiltDefinition small = testing_files::small_definition(3);
  const WrittenModelFile small_file = write_model_file(small.model_id, small.definition);
  save(dir, "small", small_file.bytes);
  save_definition(dir, "small-definition", small_file);
  WriteOptions no_trailing;
  no_trailing.trailing = TrailingFields::None;
  save(dir, "small-no-trailing",
       write_model_file(small.model_id, small.definition, no_trailing).bytes);
  ModelDefinition pass = testing_files::passthrough_definition();
  pass.default_level = 0.5f;
  const WrittenModelFile pass_file = write_model_file("pass", pass);
  save(dir, "pass", pass_file.bytes);
  save_definition(dir, "pass-definition", pass_file);
  WriteOptions level_only;
  level_only.trailing = TrailingFields::DefaultLevel;
  level_only.extra_header_bytes = {1, 2, 3};
  level_only.long_format_version = true;
  save(dir, "pass-level-only", write_model_file("pass", pass, level_only).bytes);
  WriteOptions v2;
  v2.format_version = 2;
  save(dir, "pass-v2", write_model_file("pass", pass, v2).bytes);
  // The toy network with the working memory it needs, so that seeds reach
  // processing.
  BuiltDefinition runnable = testing_files::small_definition(5);
  runnable.definition.state_bytes = 1 << 14;
  runnable.definition.stack_arena_bytes = 1 << 17;
  runnable.definition.heap_arena_bytes = 1 << 17;
  const WrittenModelFile runnable_file = write_model_file(runnable.model_id, runnable.definition);
  save(dir, "small-runnable", runnable_file.bytes);
  save_definition(dir, "small-runnable-definition", runnable_file);
}

// Reads every element once, so that a view reaching outside the file shows up
// under AddressSanitizer.
float touch(const TensorView& t) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < t.len; ++i) sum += t.data[i];
  return sum;
}

void check_accepted(const ParsedModelFile& f, const uint8_t* data, size_t size) {
  require(f.file_data == data && f.file_len == size, "file bytes");
  require(f.data_region_offset % 64 == 0 && f.data_region_offset <= size, "data region offset");
  require(2 + uint64_t{f.header_len} + f.body_len == size, "lengths");
  const uint8_t* region = data + f.data_region_offset;
  const ModelDefinition& d = f.definition;
  require((d.network.kind == ModelNetworkKind::None) != d.network.params.has_value(), "network");
  if (!d.network.params) return;
  volatile float sink = 0.0f;
  for_each_tensor(*d.network.params, [&](const TensorView& t) {
    const auto* first = reinterpret_cast<const uint8_t*>(t.data);
    require(first >= region && first + t.len * 4 <= data + size, "tensor range");
    require(reinterpret_cast<uintptr_t>(first) % 4 == 0, "tensor alignment");
    sink = sink + touch(t);
  });
}

// Rewrites an accepted file and parses it again: the definition must come
// back field for field, every tensor with the same elements.
void check_round_trip(const ParsedModelFile& f) {
  if (f.model_id.size() > 60000) return;  // would not fit a rewritten header
  WrittenModelFile again = write_model_file(f.model_id, f.definition);
  ModelFileResult r = parse_model_file(again.bytes.data(), again.bytes.size());
  require(r.ok(), "rewritten file parses");
  const ModelDefinition& a = f.definition;
  const ModelDefinition& b = r.file().definition;
  require(r.file().model_id == f.model_id, "identifier");
  require(a.state_bytes == b.state_bytes && a.stack_arena_bytes == b.stack_arena_bytes &&
              a.heap_arena_bytes == b.heap_arena_bytes &&
              a.native_sample_rate == b.native_sample_rate && a.num_bins == b.num_bins &&
              a.lookahead_hops == b.lookahead_hops && a.network.kind == b.network.kind,
          "scalars");
  auto same_optional = [](const std::optional<float>& x, const std::optional<float>& y) {
    return x.has_value() == y.has_value() && (!x || std::memcmp(&*x, &*y, 4) == 0);
  };
  require(same_optional(a.default_level, b.default_level), "default level");
  require(same_optional(a.secondary_mix, b.secondary_mix), "secondary mix");
  if (!a.network.params) return;
  std::vector<TensorView> ta, tb;
  for_each_tensor(*a.network.params, [&](const TensorView& t) { ta.push_back(t); });
  for_each_tensor(*b.network.params, [&](const TensorView& t) { tb.push_back(t); });
  require(ta.size() == tb.size(), "tensor count");
  for (size_t i = 0; i < ta.size(); ++i) {
    require(ta[i].len == tb[i].len && ta[i].rank == tb[i].rank && ta[i].shape == tb[i].shape &&
                ta[i].strides == tb[i].strides,
            "tensor record");
    require(ta[i].len == 0 || std::memcmp(ta[i].data, tb[i].data, ta[i].len * 4) == 0,
            "tensor elements");
  }
}

// The SDK's view of the same bytes: the same verdict as the reader, and an
// accepted model makes a processor that runs or is refused as invalid.
void check_sdk(const uint8_t* data, size_t size, bool parsed) {
  namespace sdk = corvane::sdk;
  sdk::Model* model = nullptr;
  const int32_t status = sdk::model_create_from_buffer(&model, data, size);
  require((status == 0) == parsed, "SDK verdict matches the reader's");
  if (status != 0) {
    require(status >= 100 && status <= 104, "refusal status");
    return;
  }
  sdk::Processor* processor = nullptr;
  const int32_t created = sdk::processor_create(&processor, model);
  // The processor keeps its own reference to the model.
  sdk::model_destroy(model);
  if (created != 0) {
    require(created == sdk::code(sdk::Status::ModelInvalid), "processor refusal status");
    return;
  }
  // One channel at 16 kHz, one 10 ms frame per call.
  constexpr uint64_t kFrames = 160;
  if (sdk::processor_initialize(processor, 16000, 1, kFrames, false) == 0) {
    float samples[kFrames];
    for (int call = 0; call < 4; ++call) {
      for (uint64_t i = 0; i < kFrames; ++i) {
        samples[i] = 0.5f * std::sin(0.3f * static_cast<float>(i + call * kFrames));
      }
      require(sdk::processor_process_interleaved(processor, samples, 1, kFrames) == 0,
              "processing an accepted model");
      for (float x : samples) require(std::isfinite(x), "finite output");
    }
  }
  sdk::processor_destroy(processor);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string flag = "-write_seeds=";
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], flag.c_str(), flag.size()) == 0) {
      write_seeds((*argv)[i] + flag.size());
      std::exit(0);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size == 0) return 0;
  const uint8_t* data = input + 1;
  size_t size = input_size - 1;
  AlignedBytes wrapped;
  if (input[0] & 1) {
    if (size < 2) return 0;
    std::vector<uint8_t> region(data[0] | (data[1] << 8));
    for (size_t i = 0; i < region.size(); ++i) region[i] = static_cast<uint8_t>(i * 37);
    wrapped = write_model_container("fuzz", {data + 2, size - 2}, region).bytes;
    data = wrapped.data();
    size = wrapped.size();
  }
  const AlignedBytes bytes = AlignedBytes::copy_of({data, size});
  ModelFileResult r = parse_model_file(bytes.data(), bytes.size());
  if (r.ok()) {
    check_accepted(r.file(), bytes.data(), bytes.size());
    check_round_trip(r.file());
  } else {
    require(!r.error().describe().empty(), "error text");
  }
  check_sdk(bytes.data(), bytes.size(), r.ok());
  // The same bytes one word off alignment are refused for that alone.
  const AlignedBytes shifted = AlignedBytes::copy_of({data, size}, 8);
  ModelFileResult s = parse_model_file(shifted.data(), shifted.size());
  require(!s.ok() && s.error().kind == ModelFileErrorKind::Unaligned, "misaligned refused");
  return 0;
}

// Writes the model file a catalogue slot embeds while no trained model is
// checked in for it: the slot's identifier, native rate, bins and look-ahead,
// but no network: the processor then removes no noise, its runner returning
// every spectrum unchanged. Nothing about these files is trained. Runs on the
// build host:
//   cvn_passthrough_model <plover-l|wren-s|wren-l> <output file>

#include <cstdio>
#include <cstring>
#include <string>

#include "model/definition_builder.h"
#include "model/model_writer.h"

namespace {

using corvane::model::EmbeddedModel;

bool parse_slot(const char* text, EmbeddedModel& out) {
  if (std::strcmp(text, "plover-l") == 0) {
    out = EmbeddedModel::PloverL;
  } else if (std::strcmp(text, "wren-s") == 0) {
    out = EmbeddedModel::WrenS;
  } else if (std::strcmp(text, "wren-l") == 0) {
    out = EmbeddedModel::WrenL;
  } else {
    return false;
  }
  return true;
}

corvane::model::ModelDefinition passthrough_definition(EmbeddedModel which) {
  const corvane::model::ModelDefinition shipped = corvane::model::embedded_model_skeleton(which);
  corvane::model::ModelDefinition d;
  d.native_sample_rate = shipped.native_sample_rate;
  d.num_bins = shipped.num_bins;
  d.lookahead_hops = shipped.lookahead_hops;
  d.default_level = shipped.default_level;
  d.network.kind = corvane::model::ModelNetworkKind::None;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  EmbeddedModel which;
  if (argc != 3 || !parse_slot(argv[1], which)) {
    std::fprintf(stderr, "usage: %s <plover-l|wren-s|wren-l> <output file>\n", argv[0]);
    return 2;
  }
  const auto written = corvane::model::write_model_file(corvane::model::embedded_model_id(which),
                                                        passthrough_definition(which));

  // Written under a temporary name and renamed, so that an interrupted build
  // never leaves a truncated file that looks up to date.
  const std::string temporary = std::string(argv[2]) + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    std::perror(temporary.c_str());
    return 1;
  }
  const size_t written_bytes = std::fwrite(written.bytes.data(), 1, written.bytes.size(), file);
  if (std::fclose(file) != 0 || written_bytes != written.bytes.size()) {
    std::perror(temporary.c_str());
    return 1;
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}

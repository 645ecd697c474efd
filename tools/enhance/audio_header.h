#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::enhance {

// How many bytes of audio a file's header declares, and how many the file
// holds after the header.
struct DataExtent {
  uint64_t declared = 0;
  uint64_t present = 0;
  bool truncated() const { return present < declared; }
};

// The extent of the audio data of a WAV (RIFF, RIFX, RF64), Wave64, CAF,
// AIFF/AIFC or AU file; nothing for other containers, for a header that leaves the length
// open (a stream written without going back), or when the header cannot be
// read. libsndfile takes a data length that runs past the end of such a file
// as a mistake of the header and reports the frames present without a word,
// so a cut-off recording would pass as a shorter, complete one.
std::optional<DataExtent> data_extent(const std::string& path);

}  // namespace corvane::enhance

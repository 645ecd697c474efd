/*
 * Checks the model file reader with whole files from the model writer, with damaged copies of them
 * and with definitions put together byte by byte. A typical test writes a definition with one
 * WriteOptions setting or one patched byte, parses the result and compares the kind and details of
 * the error, which also pins the order of the reader's checks. Hand-made definitions go through
 * the container writer, so their checksums match and the definition decoder is reached. Parsed
 * results point into the buffer they came from, so that buffer has to outlive any use of the
 * tensor views.
 */
#include "model/model_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "model/checksum.h"
#include "model/model_writer.h"
#include "model/test_files.h"

namespace corvane::model {
namespace {

using testing_files::passthrough_definition;
using testing_files::small_definition;

// The result refers to the memory of `bytes`. Tests that pass a temporary here look at the error
// or at plain fields afterwards, not at tensor data.
ModelFileResult parse(const AlignedBytes& bytes) {
  return parse_model_file(bytes.data(), bytes.size());
}

// For a file that was wrongly accepted this records a failure and hands back a default error, so
// the caller's checks can still run without asking a successful result for its error.
ModelFileError parse_error(const AlignedBytes& bytes) {
  ModelFileResult r = parse(bytes);
  EXPECT_FALSE(r.ok()) << "file was accepted";
  return r.ok() ? ModelFileError{} : r.error();
}

void expect_decode(const ModelFileError& e, DecodeFailure failure) {
  EXPECT_EQ(e.kind, ModelFileErrorKind::Decode) << e.describe();
  EXPECT_EQ(e.decode, failure) << e.describe();
}

// Compares the text, not the pointer, so `subject` must be a terminated string when the failure is
// a Message.
void expect_message(const ModelFileError& e, const char* message) {
  expect_decode(e, DecodeFailure::Message);
  EXPECT_STREQ(e.subject, message);
}

// `missing` is what the failing read still lacked. An empty file gives 2, because the first read
// wants the two bytes of header_len.
void expect_missing(const ModelFileError& e, uint64_t missing) {
  expect_decode(e, DecodeFailure::UnexpectedEnd);
  EXPECT_EQ(e.missing_bytes, missing) << e.describe();
}

// Offset just past the header_crc field of a file the writer made (no extra
// header bytes): the end of the header.
uint64_t header_end(const AlignedBytes& bytes) { return 2 + (bytes[0] | (bytes[1] << 8)); }

// Wraps hand-made definition bytes without tensors into a file.
AlignedBytes container(const ByteWriter& definition, const WriteOptions& options = {}) {
  ByteWriter copy = definition;
  // The checksums are computed over the bytes given, so a refusal comes from the definition itself
  // and not from a CRC.
  return write_model_container("hand-made", copy.bytes(), {}, options).bytes;
}

// The six leading scalar fields of a definition.
ByteWriter definition_head() {
  // The values are those of small_definition(): state, stack and heap sizes, sample rate, bins,
  // look-ahead. Nothing in the bytes names a field, so the order alone gives each number its
  // meaning.
  ByteWriter w;
  for (uint64_t v : {128, 4096, 8192, 16000, 17, 2}) w.varint(v);
  return w;
}

// A definition head with network index 1 and its hyper-parameters up to, not
// including, the field a test writes itself.
enum class StopBefore { Separable, Upsampling, MaskActivation, DfActivation };
// The caller appends the one field under test and nothing after it. The reader must therefore
// refuse that field's value before it notices that the definition ends there.
ByteWriter network_head(StopBefore stop) {
  ByteWriter w = definition_head();
  w.varint(1);
  // fft, hop, bands, df bins, order, df lookahead, conv lookahead, the two
  // kernels, channels
  for (uint64_t v : {32, 16, 8, 8, 5, 2, 2, 3, 3, 1, 3, 4}) w.varint(v);
  if (stop == StopBefore::Separable) return w;
  w.boolean(true);
  if (stop == StopBefore::Upsampling) return w;
  // Variants written on the way to a later field have to be known ones, or the reader would stop
  // here instead of at the field under test.
  w.varint(0);
  for (uint64_t v : {16, 1, 2, 2, 2}) w.varint(v);  // embedding, GRU layers, groups
  if (stop == StopBefore::MaskActivation) return w;
  w.varint(1);
  return w;
}

// Scalars are compared with literals, tensors with the source definition. The optional layers are
// checked both where they are present and where they are absent.
TEST(ModelFileTest, RoundTripsEveryFieldAndPointsIntoTheFileBytes) {
  BuiltDefinition built = small_definition();
  WrittenModelFile written = write_model_file(built.model_id, built.definition);
  ModelFileResult r = parse(written.bytes);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  const ParsedModelFile& f = r.file();
  const ModelDefinition& want = built.definition;
  const ModelDefinition& got = f.definition;
  EXPECT_EQ(f.model_id, "small-test-model-v1");
  EXPECT_EQ(f.format_version, 1u);
  // The address has to match, not just the content: parsing makes no copy of the file.
  EXPECT_EQ(f.file_data, written.bytes.data());
  EXPECT_EQ(f.file_len, written.bytes.size());
  // The header CRC covers the magic up to the CRC field itself. That field is a varint of changing
  // length (five bytes from 2^16 upwards), so its own length is subtracted from the end of the
  // header.
  EXPECT_EQ(f.header_crc, crc32_ieee(written.bytes.data() + 2,
                                     header_end(written.bytes) - 2 - varint_len(f.header_crc)));
  EXPECT_EQ(got.state_bytes, 128u);
  EXPECT_EQ(got.stack_arena_bytes, 4096u);
  EXPECT_EQ(got.heap_arena_bytes, 8192u);
  EXPECT_EQ(got.native_sample_rate, 16000u);
  EXPECT_EQ(got.num_bins, 17u);
  EXPECT_EQ(got.lookahead_hops, 2u);
  EXPECT_EQ(got.default_level, 0.6f);
  EXPECT_EQ(got.secondary_mix, 0.25f);
  ASSERT_EQ(got.network.kind, ModelNetworkKind::DfNet);
  const DfNetParams& n = *got.network.params;
  const DfNetParams& w = *want.network.params;
  EXPECT_EQ(n.fft_size, 32u);
  EXPECT_EQ(n.input_kernel, (std::array<uint64_t, 2>{3, 3}));
  EXPECT_EQ(n.kernel, (std::array<uint64_t, 2>{1, 3}));
  EXPECT_TRUE(n.separable);
  EXPECT_EQ(n.mask_activation, Activation::Sigmoid);
  EXPECT_EQ(n.df_activation, Activation::Tanh);
  EXPECT_EQ(n.linear_groups, 2u);
  EXPECT_EQ(n.erb_gru.gru.num_layers, 2u);
  EXPECT_TRUE(n.erb_gru.linear_out.has_value());
  EXPECT_FALSE(n.encoder_gru.linear_out.has_value());
  EXPECT_FALSE(n.erb_conv0.pointwise.has_value());
  EXPECT_TRUE(n.erb_conv1.pointwise.has_value());
  EXPECT_FALSE(n.df_embedding.group[2].has_value());

  // Both walks visit the tensors in the same order, so equal indices below mean the same tensor.
  std::vector<TensorView> sources, views;
  for_each_tensor(w, [&](const TensorView& t) { sources.push_back(t); });
  for_each_tensor(n, [&](const TensorView& t) { views.push_back(t); });
  ASSERT_EQ(views.size(), sources.size());
  const uint8_t* region = written.bytes.data() + f.data_region_offset;
  for (size_t i = 0; i < views.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(views[i].data);
    EXPECT_GE(p, region);
    EXPECT_LE(p + views[i].len * 4, written.bytes.data() + written.bytes.size());
    EXPECT_EQ(views[i].rank, sources[i].rank);
    EXPECT_EQ(views[i].strides, sources[i].strides);
    // Must stop the test on a mismatch, since the memcmp below reads views[i].len floats from both
    // sides and could run past a shorter source.
    ASSERT_EQ(views[i].len, sources[i].len);
    EXPECT_EQ(std::memcmp(views[i].data, sources[i].data, views[i].len * 4), 0) << "tensor " << i;
  }
}

TEST(ModelFileTest, RefusesMisalignedAddressesBeforeReadingAnything) {
  WrittenModelFile written = write_model_file("m", passthrough_definition());
  // 32 is the telling case: an address that suits many vector loads is still refused, because the
  // rule is a full 64 bytes.
  for (size_t offset : {4, 8, 32, 63}) {
    AlignedBytes moved = AlignedBytes::copy_of(written.bytes.span(), offset);
    ModelFileError e = parse_error(moved);
    EXPECT_EQ(e.kind, ModelFileErrorKind::Unaligned) << offset;
    EXPECT_EQ(e.expected, 64u);
  }
  // Even an empty range is refused for its address alone.
  AlignedBytes empty(0, 8);
  EXPECT_EQ(parse_error(empty).kind, ModelFileErrorKind::Unaligned);
  // The same bytes at their original address are accepted, so the address alone caused the
  // refusals above.
  EXPECT_TRUE(parse(written.bytes).ok());
}

TEST(ModelFileTest, ShortHeadersEndEarlyWithTheMissingCount) {
  const AlignedBytes valid = write_model_file("m", passthrough_definition()).bytes;
  expect_missing(parse_error(AlignedBytes(0)), 2);
  expect_missing(parse_error(AlignedBytes::copy_of(valid.span().first(1))), 1);
  // header_len larger than the bytes that follow it.
  AlignedBytes cut = AlignedBytes::copy_of(valid.span().first(10));
  // The reader has 10 bytes but header_len promises a header that ends at header_end(valid); the
  // difference is the missing count.
  expect_missing(parse_error(cut), header_end(valid) - 10);
  // header_len below the magic's length.
  for (uint8_t header_len : {0, 4}) {
    // The file keeps its full size, so the reader must stop at the header's declared end and not
    // read on into the bytes behind it. With header_len 4, the five-byte magic lacks one byte;
    // with 0, all five.
    AlignedBytes tiny = AlignedBytes::copy_of(valid.span());
    tiny[0] = header_len;
    tiny[1] = 0;
    expect_missing(parse_error(tiny), 5 - header_len);
  }
}

TEST(ModelFileTest, EverySingleByteFlipIsCaught) {
  BuiltDefinition built = small_definition();
  const WrittenModelFile written = write_model_file(built.model_id, built.definition);
  const AlignedBytes& valid = written.bytes;
  const uint64_t header_len = valid[0] | (valid[1] << 8);
  const uint64_t body_start = 2 + header_len;
  // The data region is the last part of the file, so its start follows from the file size.
  const uint64_t data_region = valid.size() - written.layout.data_region_len;
  // Every header and definition byte; the weights, which the reader never
  // interprets, only at a stride.
  for (uint64_t i = 2; i < valid.size(); i += i < data_region ? 1 : 61) {
    AlignedBytes bytes = AlignedBytes::copy_of(valid.span());
    bytes[i] ^= 0x5a;
    ModelFileResult r = parse(bytes);
    ASSERT_FALSE(r.ok()) << "flip at " << i;
    const ModelFileErrorKind kind = r.error().kind;
    // Offsets 2 to 6 hold the magic. A flip there breaks the header CRC as well, yet BadMagic is
    // reported, so the magic is compared before the checksum.
    if (i < 7) {
      EXPECT_EQ(kind, ModelFileErrorKind::BadMagic) << i;
    } else if (i < body_start) {
      // A flip may garble a varint marker or a length before the CRC is checked.
      EXPECT_TRUE(kind == ModelFileErrorKind::HeaderChecksumMismatch ||
                  kind == ModelFileErrorKind::Decode ||
                  kind == ModelFileErrorKind::UnsupportedVersion)
          << i << ": " << r.error().describe();
    } else if (i < body_start + 4) {
      // definition_len is range-checked before the body CRC.
      EXPECT_TRUE(kind == ModelFileErrorKind::BodyChecksumMismatch ||
                  kind == ModelFileErrorKind::Decode)
          << i;
    } else {
      // A damaged definition is reported as a checksum mismatch and not as a decode error, which
      // shows that the body CRC is checked before the definition is decoded.
      EXPECT_EQ(kind, ModelFileErrorKind::BodyChecksumMismatch) << i;
    }
  }
}

TEST(ModelFileTest, HeaderBytesAfterTheHeaderCrcAreIgnored) {
  WriteOptions options;
  options.extra_header_bytes = {0xff, 0x00, 0x42};
  AlignedBytes bytes = write_model_file("m", passthrough_definition(), options).bytes;
  const uint64_t end = header_end(bytes);
  ASSERT_TRUE(parse(bytes).ok());
  // The extra bytes close the header, behind the part its CRC covers and in front of the body, so
  // changing them disturbs neither checksum. header_len still counts them.
  for (uint64_t i = end - 3; i < end; ++i) bytes[i] ^= 0x11;
  ModelFileResult r = parse(bytes);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r.file().header_len, end - 2);
}

TEST(ModelFileTest, AppendedByteIsALengthMismatch) {
  const AlignedBytes valid = write_model_file("m", passthrough_definition()).bytes;
  std::vector<uint8_t> longer(valid.span().begin(), valid.span().end());
  longer.push_back(0);
  // The vector's storage need not lie on a 64-byte boundary. Without this copy the file could be
  // refused as unaligned before its length is looked at.
  ModelFileError e = parse_error(AlignedBytes::copy_of(longer));
  EXPECT_EQ(e.kind, ModelFileErrorKind::LengthMismatch);
  EXPECT_EQ(e.expected, valid.size());
  EXPECT_EQ(e.found, valid.size() + 1);
}

TEST(ModelFileTest, HugeBodyLengthIsALengthMismatch) {
  WriteOptions options;
  // Adding the two length bytes and the header to this value would wrap around: with a 20-byte
  // header, 22 + (2^64 - 1) becomes 21. The reader has to clamp the sum to the maximum instead.
  options.body_len_override = std::numeric_limits<uint64_t>::max();
  WrittenModelFile w = write_model_file("m", passthrough_definition(), options);
  ModelFileError e = parse_error(w.bytes);
  EXPECT_EQ(e.kind, ModelFileErrorKind::LengthMismatch);
  EXPECT_EQ(e.expected, std::numeric_limits<uint64_t>::max());  // saturated
  EXPECT_EQ(e.found, w.bytes.size());
}

TEST(ModelFileTest, VersionTwoIsUnsupportedAndLongVarintsAreAccepted) {
  WriteOptions v2;
  v2.format_version = 2;
  ModelFileError e = parse_error(write_model_file("m", passthrough_definition(), v2).bytes);
  EXPECT_EQ(e.kind, ModelFileErrorKind::UnsupportedVersion);
  EXPECT_EQ(e.expected, 1u);
  EXPECT_EQ(e.found, 2u);

  WriteOptions long_version;
  long_version.long_format_version = true;  // 251 followed by 1
  ModelFileResult r = parse(write_model_file("m", passthrough_definition(), long_version).bytes);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r.file().format_version, 1u);
}

TEST(ModelFileTest, NonShortestHeaderCrcFailsTheHeaderCheck) {
  // Only a CRC below 2^16 has a longer accepted form; try identifiers until
  // the header CRC is that small.
  WriteOptions widen;
  widen.widen_header_crc = true;
  for (int attempt = 0;; ++attempt) {
    // A CRC from 2^16 upwards already uses the four-byte form, and the only longer one, the u64
    // form, is refused in a u32 field. About one identifier in 65536 gives a smaller CRC, so 2^22
    // attempts are some 64 times the expected number.
    ASSERT_LT(attempt, 1 << 22) << "no small header CRC found";
    // Appended rather than "m" + to_string(): GCC 12 reports a false -Wrestrict
    // overlap inside the inlined prepend.
    std::string name = "m";
    name += std::to_string(attempt);
    WrittenModelFile w = write_model_file(name, passthrough_definition(), widen);
    // The writer reports whether it could widen the CRC; a file where it could not is an ordinary
    // valid one and proves nothing here.
    if (!w.layout.header_crc_widened) continue;
    ModelFileError e = parse_error(w.bytes);
    EXPECT_EQ(e.kind, ModelFileErrorKind::HeaderChecksumMismatch) << e.describe();
    break;
  }
}

TEST(ModelFileTest, MagicIsCheckedAfterTheHeaderDecodes) {
  AlignedBytes bytes = write_model_file("m", passthrough_definition()).bytes;
  bytes[3] ^= 1;
  EXPECT_EQ(parse_error(bytes).kind, ModelFileErrorKind::BadMagic);
  // With a bad magic and a header too short for its fields, the decode error wins.
  bytes[0] = 7;
  bytes[1] = 0;
  // A seven-byte header leaves two bytes after the magic, which run out before the header CRC. The
  // magic is thus judged only once all header fields have been decoded.
  expect_decode(parse_error(bytes), DecodeFailure::UnexpectedEnd);
}

TEST(ModelFileTest, InvalidUtf8IdentifierIsADecodeError) {
  // In order: a byte that never occurs in UTF-8, an overlong form of '/', an encoded surrogate
  // (U+D800), and a three-byte sequence cut after its second byte.
  for (std::string id : {std::string("bad\xff"), std::string("\xc0\xaf"),
                         std::string("\xed\xa0\x80"), std::string("cut\xe2\x82")}) {
    expect_decode(parse_error(write_model_file(id, passthrough_definition()).bytes),
                  DecodeFailure::InvalidUtf8);
  }
  // Valid two-byte and four-byte sequences pass and come back unchanged.
  ModelFileResult r =
      parse(write_model_file("r\xc3\xa9gion-\xf0\x9f\x90\xa6", passthrough_definition()).bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.file().model_id, "r\xc3\xa9gion-\xf0\x9f\x90\xa6");
}

TEST(ModelFileTest, BodyTooShortOrDefinitionTooLongEndsEarly) {
  const WrittenModelFile valid = write_model_file("m", passthrough_definition());
  {
    // A body of three bytes cannot hold definition_len.
    WriteOptions options;
    options.body_len_override = 3;
    WrittenModelFile w = write_model_file("m", passthrough_definition(), options);
    // Cutting the file to the declared length keeps the length check satisfied, so the reader gets
    // as far as definition_len and finds three of its four bytes.
    AlignedBytes cut = AlignedBytes::copy_of(w.bytes.span().first(2 + w.layout.header_len + 3));
    expect_missing(parse_error(cut), 1);
  }
  {
    AlignedBytes bytes = AlignedBytes::copy_of(valid.bytes.span());
    const uint64_t at = 2 + valid.layout.header_len;
    // Behind definition_len lie file_len - at - 4 bytes, so claiming ten more leaves exactly ten
    // missing. The body CRC no longer fits after the patch, but the length is checked first.
    const uint32_t too_long = static_cast<uint32_t>(valid.layout.file_len - at - 4 + 10);
    std::memcpy(&bytes[at], &too_long, 4);
    expect_missing(parse_error(bytes), 10);
  }
  {
    // The padding after the definition is missing.
    WriteOptions options;
    options.omit_padding = true;
    WrittenModelFile w = write_model_file("m", passthrough_definition(), options);
    // If the definition happened to end on a 64-byte boundary there would be no padding to omit,
    // and the file would be valid.
    ASSERT_NE((6 + w.layout.header_len + w.layout.definition_len) % 64, 0u);
    expect_decode(parse_error(w.bytes), DecodeFailure::UnexpectedEnd);
  }
}

TEST(ModelFileTest, TrailingOptionalFieldsMayBeLeftOut) {
  ModelDefinition d = passthrough_definition();
  d.default_level = 0.5f;
  d.secondary_mix = 0.75f;
  struct Case {
    TrailingFields trailing;
    std::optional<float> default_level, secondary_mix;
  };
  // The definition holds both values in every case and only the number of fields written changes.
  // Fields can be dropped from the end only, so there is no case with secondary_mix alone.
  for (const Case& c : {Case{TrailingFields::None, std::nullopt, std::nullopt},
                        Case{TrailingFields::DefaultLevel, 0.5f, std::nullopt},
                        Case{TrailingFields::Both, 0.5f, 0.75f}}) {
    WriteOptions options;
    options.trailing = c.trailing;
    ModelFileResult r = parse(write_model_file("m", d, options).bytes);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r.file().definition.default_level, c.default_level);
    EXPECT_EQ(r.file().definition.secondary_mix, c.secondary_mix);
  }
  // Absent values written as tag 0.
  ModelFileResult r = parse(write_model_file("m", passthrough_definition()).bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.file().definition.default_level);
  // Three one-byte sizes, 48000 and 481 in three bytes each, one byte each for
  // the look-ahead, the network index and the two tags.
  EXPECT_EQ(r.file().definition_len, 13u);
}

TEST(ModelFileTest, TrailingDefinitionBytesAreRefused) {
  // Both optional fields are already written here, so nothing can claim a further byte. Even a
  // single zero is refused: definition_len has to end exactly at the last field.
  for (std::vector<uint8_t> extra : {std::vector<uint8_t>{0}, std::vector<uint8_t>{1, 2, 3}}) {
    WriteOptions options;
    options.extra_definition_bytes = extra;
    expect_message(parse_error(write_model_file("m", passthrough_definition(), options).bytes),
                   kTrailingDefinitionBytes);
  }
  // After a network, one more byte is simply the next optional field's tag.
  WriteOptions options;
  options.trailing = TrailingFields::None;
  options.extra_definition_bytes = {0};
  ModelFileResult r = parse(write_model_file("m", passthrough_definition(), options).bytes);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_FALSE(r.file().definition.default_level);
}

TEST(ModelFileTest, TensorRangesAreCheckedAgainstTheDataRegion) {
  BuiltDefinition built = small_definition();
  const size_t tensors = built.tensor_count;
  struct Case {
    const char* name;
    size_t index;
    std::function<void(uint64_t&, uint64_t&)> change;
    const char* message;
  };
  // The first case also makes the length no multiple of 4, so its message shows that the bounds
  // are checked before the length. The last case moves both ends by two, which keeps the length
  // valid and leaves only the alignment to object to.
  const Case cases[] = {
      {"end one past the region", tensors - 1, [](uint64_t&, uint64_t& e) { e += 1; },
       kTensorOutsideDataRegion},
      {"end before start", 3, [](uint64_t& s, uint64_t& e) { std::swap(s, e); },
       kTensorOutsideDataRegion},
      {"six bytes", 5, [](uint64_t& s, uint64_t& e) { e = s + 6; }, kTensorLengthNotMultiple},
      {"start off by two", 0, [](uint64_t& s, uint64_t& e) { s += 2, e += 2; }, kTensorMisaligned},
  };
  for (const Case& c : cases) {
    WriteOptions options;
    // The hook changes the range recorded in the definition, and the checksums still match what is
    // written. The range check is therefore what refuses the file.
    options.adjust_tensor_range = [&](size_t index, uint64_t& start, uint64_t& end) {
      if (index == c.index) c.change(start, end);
    };
    SCOPED_TRACE(c.name);
    expect_message(parse_error(write_model_file(built.model_id, built.definition, options).bytes),
                   c.message);
  }
  // An empty range at the very end of the region is fine.
  WriteOptions options;
  options.adjust_tensor_range = [&](size_t index, uint64_t& start, uint64_t& end) {
    if (index == 0) start = end = 0;
  };
  WrittenModelFile w = write_model_file(built.model_id, built.definition, options);
  ModelFileResult r = parse(w.bytes);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r.file().definition.network.params->erb_filterbank.len, 0u);
}

// `found` must carry the value as decoded. `subject` is compared only for failures that name a
// type, and is null in the table for the others.
TEST(ModelFileTest, UnknownVariantsAndBadTagsAreNamed) {
  struct Case {
    const char* name;
    ByteWriter definition;
    DecodeFailure failure;
    const char* subject;
    uint64_t found;
  };
  std::vector<Case> cases;
  {
    ByteWriter w = definition_head();
    w.varint(3);
    cases.push_back({"network 3", w, DecodeFailure::UnknownVariant, "ModelNetwork", 3});
  }
  {
    ByteWriter w = network_head(StopBefore::Upsampling);
    // 300 does not fit the one-byte form, so it is written as marker 251 and two bytes. The error
    // must report 300, not the marker.
    w.varint(300);  // upsampling, 3-byte form
    cases.push_back({"upsampling 300", w, DecodeFailure::UnknownVariant, "UpsampleConv", 300});
  }
  {
    ByteWriter w = network_head(StopBefore::MaskActivation);
    w.varint(4);  // mask_activation
    cases.push_back({"activation 4", w, DecodeFailure::UnknownVariant, "Activation", 4});
  }
  {
    ByteWriter w = network_head(StopBefore::DfActivation);
    w.varint(7);  // df_activation
    cases.push_back({"df activation 7", w, DecodeFailure::UnknownVariant, "Activation", 7});
  }
  {
    ByteWriter w = network_head(StopBefore::Separable);
    w.u8(2);  // separable
    cases.push_back({"bool 2", w, DecodeFailure::InvalidBool, nullptr, 2});
  }
  {
    ByteWriter w = definition_head();
    // Index 0 means no network and has no parameters, so the next byte is already the tag of
    // default_level.
    w.varint(0);
    w.u8(2);  // default_level tag
    cases.push_back({"f32 tag 2", w, DecodeFailure::InvalidOptionalTag, "f32", 2});
  }
  for (uint8_t marker : {254, 255}) {
    ByteWriter w;
    // No value follows, because the marker itself is refused: 254 and 255 introduce no number the
    // reader accepts.
    w.u8(marker);
    cases.push_back({"marker", w, DecodeFailure::InvalidVarintMarker, nullptr, marker});
  }
  {
    ByteWriter w;
    w.varint(1);
    w.varint(2);
    w.varint(3);
    // 16000 would fit a u32. The refusal depends on the width of the encoded form, not on the
    // value.
    w.varint_with_marker(16000, 253);  // native_sample_rate is a u32
    cases.push_back({"u64 form in a u32", w, DecodeFailure::InvalidVarintMarker, nullptr, 253});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFileError e = parse_error(container(c.definition));
    expect_decode(e, c.failure);
    if (c.subject) {
      EXPECT_STREQ(e.subject, c.subject);
    }
    EXPECT_EQ(e.found, c.found);
  }
  // The same u64 form is fine where the field is a u64, and a 251 form of a
  // small value anywhere.
  ByteWriter w;
  w.varint_with_marker(1, 253);
  w.varint_with_marker(2, 251);
  w.varint(3);
  w.varint_with_marker(16000, 252);
  w.varint(17);
  w.varint(2);
  // Network 0 ends the definition here; the two optional fields may be left out.
  w.varint(0);
  ModelFileResult r = parse(container(w));
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r.file().definition.state_bytes, 1u);
  EXPECT_EQ(r.file().definition.stack_arena_bytes, 2u);
  EXPECT_EQ(r.file().definition.native_sample_rate, 16000u);
}

TEST(ModelFileTest, TruncatedDefinitionsEndEarly) {
  BuiltDefinition built = small_definition();
  const WrittenModelFile valid = write_model_file(built.model_id, built.definition);
  ModelFileResult r = parse(valid.bytes);
  ASSERT_TRUE(r.ok());
  // Re-wrap every proper prefix that stops inside the network record.
  const uint8_t* def = valid.bytes.data() + 6 + valid.layout.header_len;
  const uint8_t* region = valid.bytes.data() + valid.layout.data_region_offset;
  std::span<const uint8_t> data(region, valid.layout.data_region_len);
  // The definition ends with two optional floats of five bytes each, a tag and the value. Those
  // fields may be missing, so a prefix ending between them would parse; the bound keeps the cuts
  // out of these ten bytes.
  for (uint64_t cut = 7; cut + 9 < valid.layout.definition_len; cut += 13) {
    // The original data region goes along and the checksums are made anew, so complete tensor
    // records stay valid and only the shortened definition can fail.
    WrittenModelFile w = write_model_container("m", {def, cut}, data);
    ModelFileError e = parse_error(w.bytes);
    EXPECT_EQ(e.kind, ModelFileErrorKind::Decode) << cut;
  }
}

TEST(ModelFileTest, ThreadsParseTheSameFileConcurrently) {
  BuiltDefinition built = small_definition();
  const AlignedBytes bytes = write_model_file(built.model_id, built.definition).bytes;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The threads share only the constant file bytes and the atomic counter; each result is local
    // to its iteration. The references captured here stay valid because the threads are joined
    // before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!parse(bytes).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TensorViewTest, WellFormedMeansShapeStridesAndLengthAgree) {
  TensorView v;
  v.rank = 2;
  // A rank-2 view uses the last two of the four slots and the leading sizes stay 1. Strides count
  // elements in row-major order: 1 for the last axis, 4 for the one before, and 3 * 4 = 12 for the
  // leading ones, which is also the length.
  v.shape = {1, 1, 3, 4};
  v.strides = {12, 12, 4, 1};
  v.len = 12;
  EXPECT_TRUE(is_well_formed(v));
  TensorView wrong_len = v;
  wrong_len.len = 13;
  TensorView wrong_stride = v;
  // Rows of four elements need a stride of 4; with 5 there would be a gap after each row.
  wrong_stride.strides[2] = 5;
  TensorView leading = v;
  // This slot lies outside rank 2, so any size other than 1 contradicts the rank.
  leading.shape[1] = 2;
  TensorView rank5 = v;
  rank5.rank = 5;
  TensorView overflow = v;
  overflow.rank = 4;
  // The element count would be 2^64, which wraps to 0 in 64 bits, so the product must not be
  // trusted without an overflow check.
  overflow.shape = {1ull << 32, 1ull << 32, 1, 1};
  for (const TensorView& bad : {wrong_len, wrong_stride, leading, rank5, overflow}) {
    EXPECT_FALSE(is_well_formed(bad));
  }
}

}  // namespace
}  // namespace corvane::model

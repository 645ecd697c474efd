// What libcorvane.so shows to the outside: its dynamic symbols, and the
// interface description a binding generator reads out of the file without
// running any of it.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/host_library.h"

namespace corvane::testing {
namespace {

// Builds the full set of dynamic symbols the library may show. Four operations give three names
// each (12), then come 2 for clone and free, 1 contract version, 4 buffer helpers, 12 future kinds
// times 4 steps (48) and 11 metadata symbols, 78 in all. A new operation needs an entry in both
// the first and the last list, and the count in the export test moves with them.
std::set<std::string> expected_exports() {
  std::set<std::string> names;
  const std::string fn = "bindings_plugins_corvane_bindings_";
  const std::string slot = "bindings_ffibuffer_plugins_corvane_bindings_";
  for (const char* op : {"constructor_enhancer_new", "method_enhancer_process",
                         "method_enhancer_process_with_vad", "method_enhancer_process_planar"}) {
    names.insert(fn + "fn_" + op);
    names.insert(fn + "checksum_" + op);
    names.insert(slot + "fn_" + op);
  }
  names.insert(fn + "fn_clone_enhancer");
  names.insert(fn + "fn_free_enhancer");
  const std::string ffi = "ffi_plugins_corvane_bindings_";
  names.insert(ffi + "bindings_contract_version");
  for (const char* op : {"alloc", "from_bytes", "free", "reserve"}) names.insert(ffi + "library_buffer_" + op);
  for (const char* kind : {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64",
                           "library_buffer", "void"}) {
    for (const char* op : {"poll_", "cancel_", "complete_", "free_"}) {
      names.insert(ffi + "library_future_" + op + kind);
    }
  }
  names.insert("BINDINGS_META_NAMESPACE_PLUGINS_CORVANE_BINDINGS");
  for (const char* item : {"INTERFACE_ENHANCER", "CONSTRUCTOR_ENHANCER_NEW", "METHOD_ENHANCER_PROCESS",
                           "METHOD_ENHANCER_PROCESS_WITH_VAD", "METHOD_ENHANCER_PROCESS_PLANAR",
                           "RECORD_ENHANCERSETTINGS", "RECORD_VADSETTINGS", "RECORD_NATIVEAUDIOBUFFERMUT",
                           "ENUM_ENHANCERMODEL", "ERROR_ENHANCERERROR"}) {
    names.insert(std::string("BINDINGS_META_PLUGINS_CORVANE_BINDINGS_") + item);
  }
  return names;
}

TEST(Symbols, ExactlyTheInterfaceIsExported) {
  // The -D option lists the dynamic table and --defined-only drops imports, so names the library
  // merely uses from elsewhere do not count as exports.
  const std::string command = std::string("nm -D --defined-only ") + CORVANE_LIBRARY_PATH;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> found;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) found.insert(name);
  }
  // popen succeeds as soon as the shell starts, so a missing nm or an unreadable library shows up
  // in this exit status.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = expected_exports();
  // Guards the list itself: two entries that spell the same name would collapse in the set and the
  // count would fall below 78.
  ASSERT_EQ(expected.size(), 78u);
  EXPECT_EQ(found, expected);
}

// ---- Reading the interface description back out of the file ----------------

struct Value {
  // Says which member below holds the data: text for s, number for u, i and b, list for l, map for
  // m. The others keep their defaults, so reading the wrong one gives an empty or zero value, not
  // an error.
  char tag = 0;
  std::string text;
  uint64_t number = 0;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;

  // Throws on a missing key, so an incomplete description fails the test instead of being compared
  // as a default. Ask has() first where a key is optional.
  const Value& operator[](const std::string& key) const {
    for (const auto& [k, v] : map) {
      if (k == key) return v;
    }
    throw std::runtime_error("no key " + key);
  }
  const Value& operator[](size_t index) const { return list.at(index); }
  bool has(const std::string& key) const {
    for (const auto& entry : map) {
      if (entry.first == key) return true;
    }
    return false;
  }
};

// Decodes one metadata symbol by recursive descent: a fixed header, then one tagged value that may
// nest others. pos_ is the only state that changes and moves forward with each read.
class MetaReader {
 public:
  // Keeps a reference, so the byte vector must outlive the reader; the decoded Value copies its
  // strings and depends on neither.
  explicit MetaReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  Value document() {
    if (std::string(bytes_.begin(), bytes_.begin() + 4) != "CVNM") throw std::runtime_error("bad magic");
    pos_ = 4;
    if (be(2) != 1) throw std::runtime_error("unknown layout version");
    // The header takes 4 + 2 + 4 = 10 bytes, so a 60-byte symbol must announce a body of 50.
    if (be(4) != bytes_.size() - 10) throw std::runtime_error("body length differs from the symbol size");
    Value v = value();
    // The length check alone would accept a short value followed by padding; this one demands that
    // decoding consumed the whole body.
    if (pos_ != bytes_.size()) throw std::runtime_error("bytes after the body");
    return v;
  }

 private:
  // Reads a big-endian unsigned number and advances; the bytes 01 02 give 1 * 256 + 2 = 258. The
  // bound is tested before the first byte is read, so a failed read leaves pos_ where it was.
  uint64_t be(int width) {
    if (pos_ + width > bytes_.size()) throw std::runtime_error("truncated");
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | bytes_[pos_++];
    return v;
  }
  std::string text(int length_width) {
    const uint64_t n = be(length_width);
    if (pos_ + n > bytes_.size()) throw std::runtime_error("truncated text");
    std::string s(bytes_.begin() + pos_, bytes_.begin() + pos_ + n);
    pos_ += n;
    return s;
  }
  Value value() {
    Value v;
    v.tag = static_cast<char>(be(1));
    switch (v.tag) {
      case 's': v.text = text(4); break;
      case 'u': case 'i': v.number = be(8); break;
      case 'b': v.number = be(1); break;
      case 'l':
        for (uint64_t n = be(4); n > 0; --n) v.list.push_back(value());
        break;
      case 'm':
        for (uint64_t n = be(4); n > 0; --n) {
          // The key is read in its own statement because it precedes the value in the file, and
          // C++ does not fix the order in which function arguments are evaluated.
          std::string key = text(2);
          v.map.emplace_back(std::move(key), value());
        }
        break;
      default: throw std::runtime_error("unknown tag");
    }
    return v;
  }
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// The contents of every BINDINGS_META_* symbol, found through the dynamic
// symbol table of the file.
std::map<std::string, Value> read_interface_description(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Turns a file offset into a pointer into image. Such pointers are valid only while image lives,
  // so each symbol is decoded into values that own their data.
  auto at = [&](uint64_t offset) { return image.data() + offset; };
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(at(0));
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(at(header->e_shoff));
  std::map<std::string, Value> items;
  for (int s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol section, sh_link is the index of the string table that st_name offsets
    // point into.
    const char* names = reinterpret_cast<const char*>(at(sections[sections[s].sh_link].sh_offset));
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(at(sections[s].sh_offset));
    for (uint64_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
      const std::string name = names + symbols[i].st_name;
      if (name.rfind("BINDINGS_META_", 0) != 0) continue;
      const Elf64_Shdr& home = sections[symbols[i].st_shndx];
      EXPECT_EQ(home.sh_flags & SHF_WRITE, 0u) << name << " should be read-only data";
      // st_value is an address in the loaded library, not a file position. With a value of 0x5120
      // in a section at address 0x5000 and file offset 0x4000, the data starts at 0x4000 + 0x120 =
      // 0x4120.
      const uint8_t* data = at(home.sh_offset + (symbols[i].st_value - home.sh_addr));
      const std::vector<uint8_t> bytes(data, data + symbols[i].st_size);
      items.emplace(name, MetaReader(bytes).document());
    }
  }
  return items;
}

// Flattens a type description into a short string for comparison. Wrappers recurse, so a sequence
// whose inner type is the record NativeAudioBufferMut becomes
// sequence<record:NativeAudioBufferMut>; a type without a name, such as u32, is just its kind.
std::string type_of(const Value& type) {
  const std::string kind = type["kind"].text;
  if (kind == "optional" || kind == "sequence") return kind + "<" + type_of(type["inner"]) + ">";
  if (type.has("name")) {
    EXPECT_EQ(type["module_path"].text, "plugins_corvane_bindings");
    return kind + ":" + type["name"].text;
  }
  return kind;
}

// Keeps the fields in file order, so the ElementsAre checks below pin the order as well as names
// and types.
std::vector<std::string> fields_of(const Value& record) {
  std::vector<std::string> out;
  for (const Value& f : record["fields"].list) out.push_back(f["name"].text + " " + type_of(f["type"]));
  return out;
}

TEST(InterfaceDescription, DescribesEveryItemCompletely) {
  const std::map<std::string, Value> items = read_interface_description(CORVANE_LIBRARY_PATH);
  ASSERT_EQ(items.size(), 11u);
  const std::string prefix = "BINDINGS_META_PLUGINS_CORVANE_BINDINGS_";
  const HostLibrary lib(CORVANE_LIBRARY_PATH);
  const std::set<std::string> exports = expected_exports();

  const Value& ns = items.at("BINDINGS_META_NAMESPACE_PLUGINS_CORVANE_BINDINGS");
  EXPECT_EQ(ns["item"].text, "namespace");
  EXPECT_EQ(ns["name"].text, "plugins_corvane_bindings");
  EXPECT_EQ(ns["crate_name"].text, "plugins_corvane_bindings");
  // The number stored in the file has to equal the one the loaded library returns, which ties the
  // static description to the running code.
  EXPECT_EQ(ns["contract_version"].number,
            lib.fn<uint32_t()>("ffi_plugins_corvane_bindings_bindings_contract_version")());

  const Value& object = items.at(prefix + "INTERFACE_ENHANCER");
  EXPECT_EQ(object["item"].text, "interface");
  EXPECT_EQ(object["name"].text, "Enhancer");
  EXPECT_EQ(object["docstring"].text, "Corvane audio enhancer.");
  EXPECT_TRUE(exports.count(object["clone_symbol"].text));
  EXPECT_TRUE(exports.count(object["free_symbol"].text));

  struct Operation {
    std::string symbol, item, name, argument, argument_type, result_type;
    uint64_t argument_slots, result_slots;
    std::string docstring;
  };
  // Types are spelled the way type_of() prints them. The rows that return a value expect 5 result
  // slots, those with none expect 4.
  const Operation operations[] = {
      {"CONSTRUCTOR_ENHANCER_NEW", "constructor", "new", "settings", "record:EnhancerSettings",
       "object:Enhancer", 3, 5, "Creates a new audio filter with the provided settings.\n\n"},
      {"METHOD_ENHANCER_PROCESS", "method", "process", "frame", "record:NativeAudioBufferMut", "none", 4, 4,
       "Process an interleaved, 10ms frame."},
      {"METHOD_ENHANCER_PROCESS_WITH_VAD", "method", "process_with_vad", "frame",
       "record:NativeAudioBufferMut", "bool", 4, 5,
       "Process an interleaved, 10ms frame. Returns vad information alongside the mutated frame."},
      {"METHOD_ENHANCER_PROCESS_PLANAR", "method", "process_planar", "channels",
       "sequence<record:NativeAudioBufferMut>", "none", 4, 4, "Process a planar, 10ms frame."},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.symbol);
    const Value& item = items.at(prefix + op.symbol);
    EXPECT_EQ(item["item"].text, op.item);
    EXPECT_EQ(item["module_path"].text, "plugins_corvane_bindings");
    EXPECT_EQ(item["self_name"].text, "Enhancer");
    EXPECT_EQ(item["name"].text, op.name);
    EXPECT_EQ(item["is_async"].number, 0u);
    // Checked before indexing, since element 0 of an empty list would throw. A failure here leaves
    // the whole test, not just this operation.
    ASSERT_EQ(item["arguments"].list.size(), 1u);
    EXPECT_EQ(item["arguments"][0]["name"].text, op.argument);
    EXPECT_EQ(type_of(item["arguments"][0]["type"]), op.argument_type);
    EXPECT_EQ(type_of(item["return_type"]), op.result_type);
    EXPECT_EQ(type_of(item["throws"]), "error:EnhancerError");
    EXPECT_EQ(item["argument_slots"].number, op.argument_slots);
    EXPECT_EQ(item["result_slots"].number, op.result_slots);
    for (const char* key : {"symbol", "ffibuffer_symbol", "checksum_symbol"}) {
      EXPECT_TRUE(exports.count(item[key].text)) << item[key].text;
    }
    // Calls the checksum function under the name the description itself gives, so a wrong name and
    // a stale number both fail.
    EXPECT_EQ(item["checksum"].number, lib.fn<uint16_t()>(item["checksum_symbol"].text)());
    if (op.item == "constructor") {
      // The first sentence is fixed, then a paragraph on invalid settings.
      EXPECT_EQ(item["docstring"].text.rfind(op.docstring, 0), 0u);
      EXPECT_THAT(item["docstring"].text, ::testing::HasSubstr("invalid"));
      EXPECT_EQ(item["is_primary"].number, 1u);
    } else {
      EXPECT_EQ(item["docstring"].text, op.docstring);
    }
  }

  EXPECT_THAT(fields_of(items.at(prefix + "RECORD_ENHANCERSETTINGS")),
              ::testing::ElementsAre("sample_rate u32", "num_channels u16", "samples_per_channel u32",
                                     "model enum:EnhancerModel", "vad record:VadSettings"));
  EXPECT_THAT(fields_of(items.at(prefix + "RECORD_VADSETTINGS")),
              ::testing::ElementsAre("speech_hold_duration optional<f32>", "sensitivity optional<f32>",
                                     "minimum_speech_duration optional<f32>"));
  const Value& buffer = items.at(prefix + "RECORD_NATIVEAUDIOBUFFERMUT");
  EXPECT_THAT(fields_of(buffer), ::testing::ElementsAre("ptr u64", "len u64"));
  EXPECT_EQ(buffer["docstring"].text, "A buffer owned by and whose lifetime is managed by the foreign language.");
  EXPECT_EQ(buffer["fields"][0]["docstring"].text, "Pointer to the buffer.");
  EXPECT_THAT(buffer["fields"][1]["docstring"].text, ::testing::HasSubstr("samples"));

  const Value& model = items.at(prefix + "ENUM_ENHANCERMODEL");
  EXPECT_EQ(model["item"].text, "enum");
  ASSERT_EQ(model["variants"].list.size(), 3u);
  const char* variants[] = {"PloverL", "WrenS", "WrenL"};
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(model["variants"][i]["name"].text, variants[i]);
    // Values start at 1 and follow the listed order: PloverL is 1, WrenS 2, WrenL 3.
    EXPECT_EQ(model["variants"][i]["value"].number, i + 1);
  }

  const Value& error = items.at(prefix + "ERROR_ENHANCERERROR");
  EXPECT_EQ(error["item"].text, "error");
  EXPECT_EQ(error["name"].text, "EnhancerError");
  EXPECT_EQ(error["message_only"].number, 1u);
  ASSERT_EQ(error["variants"].list.size(), 1u);
  EXPECT_EQ(error["variants"][0]["name"].text, "Model");
  EXPECT_EQ(error["variants"][0]["value"].number, 1u);
}

}  // namespace
}  // namespace corvane::testing

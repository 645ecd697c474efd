#pragma once

// Interface description, layout version 1.
//
// Each BINDINGS_META_* symbol of libcorvane.so is a read-only byte array in
// the file's data, describing one item of the exported interface. A binding
// generator finds the symbol in the dynamic symbol table (st_value, st_size),
// reads the bytes from the file and decodes them; the library never has to run.
//
//   offset 0  4 bytes  magic "CVNM"
//   offset 4  u16      layout version (1)
//   offset 6  u32      length of the body that follows
//   offset 10 body     one value, always a map
//
// All integers are big-endian. A value is a one-byte tag followed by:
//   's'  string:   u32 byte count, UTF-8 bytes
//   'u'  unsigned: u64
//   'i'  signed:   i64
//   'b'  boolean:  one byte, 0 or 1
//   'l'  list:     u32 element count, then the values
//   'm'  map:      u32 entry count, then per entry a key (u16 byte count,
//                  UTF-8 bytes, no tag) and a value
//
// Every item map has the key "item" naming its kind: "namespace",
// "interface", "constructor", "method", "record", "enum" or "error"; the other
// keys per kind are listed where the symbols are defined. A type is a map
// with "kind" (none, u8 ... f64, bool, string, optional, sequence, record,
// enum, error, object); optional and sequence add "inner" (a type), named kinds add
// "name" and "module_path". Readers look keys up by name and ignore keys they
// do not know, so later layouts may add keys without a version change.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::bindings::meta {

inline constexpr uint16_t kLayoutVersion = 1;

class Writer {
 public:
  constexpr Writer() { open_.reserve(8); }

  constexpr Writer& string(std::string_view text) {
    value('s');
    put(text.size(), 4);
    for (char c : text) bytes_.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  constexpr Writer& unsigned_integer(uint64_t v) {
    value('u');
    put(v, 8);
    return *this;
  }
  constexpr Writer& signed_integer(int64_t v) {
    value('i');
    put(static_cast<uint64_t>(v), 8);
    return *this;
  }
  constexpr Writer& boolean(bool v) {
    value('b');
    bytes_.push_back(v ? 1 : 0);
    return *this;
  }
  constexpr Writer& begin_map() { return open('m'); }
  constexpr Writer& begin_list() { return open('l'); }
  constexpr Writer& end() {
    const Open top = open_.back();
    open_.pop_back();
    for (int i = 0; i < 4; ++i) bytes_[top.count_at + i] = static_cast<uint8_t>(top.count >> (24 - 8 * i));
    return *this;
  }
  constexpr Writer& key(std::string_view name) {
    ++open_.back().count;
    put(name.size(), 2);
    for (char c : name) bytes_.push_back(static_cast<uint8_t>(c));
    return *this;
  }

  // Type shorthands.
  constexpr Writer& primitive(std::string_view kind) { return begin_map().key("kind").string(kind).end(); }
  constexpr Writer& named(std::string_view kind, std::string_view module_path, std::string_view name) {
    return begin_map().key("kind").string(kind).key("module_path").string(module_path).key("name").string(name).end();
  }
  // Opens a wrapper type; write the inner type, then end().
  constexpr Writer& wrapper(std::string_view kind) { return begin_map().key("kind").string(kind).key("inner"); }

  // The complete symbol contents: header, then the body written so far.
  constexpr std::vector<uint8_t> finish() const {
    std::vector<uint8_t> out{'C', 'V', 'N', 'M'};
    out.push_back(static_cast<uint8_t>(kLayoutVersion >> 8));
    out.push_back(static_cast<uint8_t>(kLayoutVersion));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bytes_.size() >> shift));
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

 private:
  struct Open {
    size_t count_at;
    uint32_t count;
    bool is_list;
  };

  constexpr void value(uint8_t tag) {
    // A value directly inside a list counts as one element; inside a map it
    // was already counted with its key.
    if (!open_.empty() && open_.back().is_list) ++open_.back().count;
    bytes_.push_back(tag);
  }
  constexpr Writer& open(uint8_t tag) {
    value(tag);
    open_.push_back(Open{bytes_.size(), 0, tag == 'l'});
    put(0, 4);
    return *this;
  }
  constexpr void put(uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
  }

  std::vector<uint8_t> bytes_;
  std::vector<Open> open_;
};

// Turns a constexpr description into a fixed array for a data symbol.
template <std::vector<uint8_t> (*Build)()>
consteval auto freeze() {
  constexpr size_t size = Build().size();
  std::array<uint8_t, size> out{};
  const std::vector<uint8_t> bytes = Build();
  for (size_t i = 0; i < size; ++i) out[i] = bytes[i];
  return out;
}

}  // namespace corvane::bindings::meta

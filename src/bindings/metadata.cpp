// The interface-description symbols (layout: bindings/metadata.h).
//
// Keys per item:
//   namespace:   crate_name, name, contract_version, docstring
//   interface:   module_path, name, docstring, clone_symbol, free_symbol
//   constructor: module_path, self_name, name, is_primary, is_async, symbol,
//                ffibuffer_symbol, checksum_symbol, checksum, arguments,
//                return_type, throws, argument_slots, result_slots, docstring
//   method:      as constructor without is_primary; the handle argument is
//                implied by self_name and consumed by the call
//   record:      module_path, name, docstring, fields (name, type, docstring)
//   enum:        module_path, name, docstring, variants (name, value, docstring)
//   error:       module_path, name, docstring, message_only, variants
//                (name, value, docstring)
// An argument is a map of name and type.
//
// This file deliberately does not include corvane.h: the symbols are declared
// there as arrays of unknown size, here as arrays of their exact size.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bindings/export.h"
#include "bindings/metadata.h"

namespace corvane::bindings::meta {
namespace {

// The two prefixes below and the clone and free symbols also contain this text, so they must all
// change together.
constexpr std::string_view kModule = "plugins_corvane_bindings";
// Joined with an operation's tail, the prefixes must spell the exported names exactly: this one
// plus fn_method_enhancer_process gives
// bindings_plugins_corvane_bindings_fn_method_enhancer_process in exports.cpp.
constexpr std::string_view kPrefix = "bindings_plugins_corvane_bindings_";
constexpr std::string_view kSlotPrefix = "bindings_ffibuffer_plugins_corvane_bindings_";

// Built during compilation: the vector exists only inside the constant evaluation, and freeze at
// the end of the file turns its bytes into a fixed-size array.
constexpr std::vector<uint8_t> namespace_item() {
  Writer w;
  // The contract_version must equal kContractVersion in exports.cpp, which a host can ask for at
  // run time.
  w.begin_map()
      .key("item").string("namespace")
      .key("crate_name").string(kModule)
      .key("name").string(kModule)
      .key("contract_version").unsigned_integer(30)
      .key("docstring").string("")
      .end();
  return w.finish();
}

// The clone and free symbols are spelled out whole here, so renaming either export means changing
// this text by hand; the compiler does not tie the two together.
constexpr std::vector<uint8_t> enhancer_interface() {
  Writer w;
  w.begin_map()
      .key("item").string("interface")
      .key("module_path").string(kModule)
      .key("name").string("Enhancer")
      .key("docstring").string("Corvane audio enhancer.")
      .key("clone_symbol").string("bindings_plugins_corvane_bindings_fn_clone_enhancer")
      .key("free_symbol").string("bindings_plugins_corvane_bindings_fn_free_enhancer")
      .end();
  return w.finish();
}

// The parts in which the constructor and the three methods differ; operation_item supplies the
// rest. The constants below are initialised by position, so adding or moving a field means
// changing all four.
struct Operation {
  std::string_view item;         // "constructor" or "method"
  std::string_view name;         // "new", "process", ...
  std::string_view symbol_tail;  // after the export prefix
  std::string_view checksum_tail;
  uint16_t checksum;
  std::string_view argument;        // the one compound argument's name
  bool argument_is_sequence;        // sequence of NativeAudioBufferMut
  std::string_view argument_record; // the record it holds
  std::string_view result_kind;     // "object", "bool" or "none"
  // Slots the slot-array form reads: a LibraryBuffer takes 3 and a handle 1, so process has 3 + 1
  // = 4.
  uint32_t argument_slots;
  // The status takes 4 slots and a return value 1 more: new and process_with_vad have 5, the other
  // two 4.
  uint32_t result_slots;
  std::string_view docstring;
};

// Turns one Operation into its item. Every key is followed by exactly one value, and each begin or
// wrapper call needs its own end, so edits must keep the nesting balanced.
constexpr std::vector<uint8_t> operation_item(const Operation& op) {
  std::vector<char> symbol, slot_symbol, checksum_symbol;
  auto join = [](std::string_view a, std::string_view b) {
    std::vector<char> out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  // Two string_views cannot be concatenated directly, so the names are joined in vectors, which
  // must outlive the views passed to the writer.
  symbol = join(kPrefix, op.symbol_tail);
  slot_symbol = join(kSlotPrefix, op.symbol_tail);
  checksum_symbol = join(kPrefix, op.checksum_tail);
  auto view = [](const std::vector<char>& v) { return std::string_view(v.data(), v.size()); };

  Writer w;
  w.begin_map()
      .key("item").string(op.item)
      .key("module_path").string(kModule)
      .key("self_name").string("Enhancer")
      .key("name").string(op.name);
  // Only constructors carry this key; it is true for the one named new.
  if (op.item == "constructor") w.key("is_primary").boolean(op.name == "new");
  w.key("is_async").boolean(false)
      .key("symbol").string(view(symbol))
      .key("ffibuffer_symbol").string(view(slot_symbol))
      .key("checksum_symbol").string(view(checksum_symbol))
      .key("checksum").unsigned_integer(op.checksum);
  // Opens the list, its single argument map and the type key, whose value the branch below writes.
  w.key("arguments").begin_list().begin_map().key("name").string(op.argument).key("type");
  // For process_planar this gives a sequence of NativeAudioBufferMut records; the extra end closes
  // the wrapper, while named alone needs none.
  if (op.argument_is_sequence) {
    w.wrapper("sequence").named("record", kModule, op.argument_record).end();
  } else {
    w.named("record", kModule, op.argument_record);
  }
  w.end().end();  // argument map, argument list
  w.key("return_type");
  if (op.result_kind == "object") {
    w.named("object", kModule, "Enhancer");
  } else {
    // An operation without a result still gets a return_type, the primitive kind none.
    w.primitive(op.result_kind);
  }
  w.key("throws").named("error", kModule, "EnhancerError")
      .key("argument_slots").unsigned_integer(op.argument_slots)
      .key("result_slots").unsigned_integer(op.result_slots)
      .key("docstring").string(op.docstring)
      .end();
  return w.finish();
}

// The checksum must equal kChecksumNew in exports.cpp. No handle is passed in, so the 3 argument
// slots are the settings buffer alone; the 5 result slots are the new handle and the status.
constexpr Operation kNew{"constructor", "new", "fn_constructor_enhancer_new",
                         "checksum_constructor_enhancer_new", 685, "settings", false, "EnhancerSettings",
                         "object", 3, 5,
                         "Creates a new audio filter with the provided settings.\n\n"
                         "Returns an error when the settings are invalid: a sample rate, channel count "
                         "or frame length the selected model cannot run at, or a voice activity "
                         "detector value outside its accepted range."};
constexpr Operation kProcess{"method", "process", "fn_method_enhancer_process",
                             "checksum_method_enhancer_process", 9700, "frame", false,
                             "NativeAudioBufferMut", "none", 4, 4, "Process an interleaved, 10ms frame."};
constexpr Operation kProcessWithVad{
    "method", "process_with_vad", "fn_method_enhancer_process_with_vad",
    "checksum_method_enhancer_process_with_vad", 36609, "frame", false, "NativeAudioBufferMut", "bool", 4, 5,
    "Process an interleaved, 10ms frame. Returns vad information alongside the mutated frame."};
// The only operation whose argument is a sequence: true here makes operation_item wrap the record
// type.
constexpr Operation kProcessPlanar{"method", "process_planar", "fn_method_enhancer_process_planar",
                                   "checksum_method_enhancer_process_planar", 34627, "channels", true,
                                   "NativeAudioBufferMut", "none", 4, 4, "Process a planar, 10ms frame."};

// The symbol macro passes freeze a function without parameters, so each Operation gets a small
// builder of its own.
constexpr std::vector<uint8_t> constructor_new() { return operation_item(kNew); }
constexpr std::vector<uint8_t> method_process() { return operation_item(kProcess); }
constexpr std::vector<uint8_t> method_process_with_vad() { return operation_item(kProcessWithVad); }
constexpr std::vector<uint8_t> method_process_planar() { return operation_item(kProcessPlanar); }

// Writes one entry of a record's open fields list. write_type is called between the type key and
// the docstring key, so it must write exactly one complete type.
constexpr void field(Writer& w, std::string_view name, std::string_view docstring, auto write_type) {
  w.begin_map().key("name").string(name).key("type");
  write_type(w);
  w.key("docstring").string(docstring).end();
}

// The returned lambda keeps a copy of the view, not of the text, so kind must refer to storage
// that outlives it, such as a literal.
constexpr auto primitive_type(std::string_view kind) {
  return [kind](Writer& w) { w.primitive(kind); };
}
constexpr auto optional_f32 = [](Writer& w) { w.wrapper("optional").primitive("f32").end(); };

constexpr std::vector<uint8_t> record_enhancer_settings() {
  Writer w;
  w.begin_map()
      .key("item").string("record")
      .key("module_path").string(kModule)
      .key("name").string("EnhancerSettings")
      .key("docstring").string("")
      .key("fields").begin_list();
  field(w, "sample_rate", "", primitive_type("u32"));
  field(w, "num_channels", "", primitive_type("u16"));
  field(w, "samples_per_channel", "", primitive_type("u32"));
  // The model and vad types refer to other items by kind, module and name, so these texts must
  // match the names in enum_enhancer_model and record_vad_settings.
  field(w, "model", "", [](Writer& t) { t.named("enum", kModule, "EnhancerModel"); });
  field(w, "vad", "", [](Writer& t) { t.named("record", kModule, "VadSettings"); });
  // The first end closes the fields list, the second the record's map.
  w.end().end();
  return w.finish();
}

constexpr std::vector<uint8_t> record_vad_settings() {
  Writer w;
  w.begin_map()
      .key("item").string("record")
      .key("module_path").string(kModule)
      .key("name").string("VadSettings")
      .key("docstring").string("")
      .key("fields").begin_list();
  field(w, "speech_hold_duration", "", optional_f32);
  field(w, "sensitivity", "", optional_f32);
  field(w, "minimum_speech_duration", "", optional_f32);
  w.end().end();
  return w.finish();
}

constexpr std::vector<uint8_t> record_native_audio_buffer_mut() {
  Writer w;
  w.begin_map()
      .key("item").string("record")
      .key("module_path").string(kModule)
      .key("name").string("NativeAudioBufferMut")
      .key("docstring").string("A buffer owned by and whose lifetime is managed by the foreign language.")
      .key("fields").begin_list();
  field(w, "ptr", "Pointer to the buffer.", primitive_type("u64"));
  field(w, "len", "Number of samples in the buffer.", primitive_type("u64"));
  w.end().end();
  return w.finish();
}

// Used for enum and error variants alike. The caller states the value, so reordering the calls
// does not renumber anything.
constexpr void variant(Writer& w, std::string_view name, int64_t value) {
  w.begin_map().key("name").string(name).key("value").signed_integer(value).key("docstring").string("").end();
}

constexpr std::vector<uint8_t> enum_enhancer_model() {
  Writer w;
  w.begin_map()
      .key("item").string("enum")
      .key("module_path").string(kModule)
      .key("name").string("EnhancerModel")
      .key("docstring").string("")
      .key("variants").begin_list();
  variant(w, "PloverL", 1);
  variant(w, "WrenS", 2);
  variant(w, "WrenL", 3);
  w.end().end();
  return w.finish();
}

// The throws entry in operation_item refers to this item by name, so EnhancerError must be spelled
// the same in both places.
constexpr std::vector<uint8_t> error_enhancer_error() {
  Writer w;
  w.begin_map()
      .key("item").string("error")
      .key("module_path").string(kModule)
      .key("name").string("EnhancerError")
      .key("docstring").string("")
      .key("message_only").boolean(true)
      .key("variants").begin_list();
  variant(w, "Model", 1);
  w.end().end();
  return w.finish();
}

}  // namespace
}  // namespace corvane::bindings::meta

// The builder is evaluated once for the array's size and once for its bytes, so it must give the
// same result each time. Writing extern "C" without braces also gives the array external linkage,
// which a const at namespace scope would otherwise lack.
#define CVN_META_SYMBOL(symbol, build)                                                           \
  extern "C" CVN_EXPORT const std::array<uint8_t, corvane::bindings::meta::freeze<build>().size()> \
      symbol = corvane::bindings::meta::freeze<build>();

namespace cm = corvane::bindings::meta;
// Each use exports one item; a new builder above has no symbol until it gets a line here.
CVN_META_SYMBOL(BINDINGS_META_NAMESPACE_PLUGINS_CORVANE_BINDINGS, cm::namespace_item)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_INTERFACE_ENHANCER, cm::enhancer_interface)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_CONSTRUCTOR_ENHANCER_NEW, cm::constructor_new)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS, cm::method_process)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS_WITH_VAD,
                cm::method_process_with_vad)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_METHOD_ENHANCER_PROCESS_PLANAR,
                cm::method_process_planar)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_ENHANCERSETTINGS, cm::record_enhancer_settings)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_VADSETTINGS, cm::record_vad_settings)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_RECORD_NATIVEAUDIOBUFFERMUT,
                cm::record_native_audio_buffer_mut)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_ENUM_ENHANCERMODEL, cm::enum_enhancer_model)
CVN_META_SYMBOL(BINDINGS_META_PLUGINS_CORVANE_BINDINGS_ERROR_ENHANCERERROR, cm::error_enhancer_error)

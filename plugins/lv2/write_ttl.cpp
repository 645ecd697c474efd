// Writes the LV2 bundle's manifest.ttl and corvane.ttl from the plugins'
// port layout and control table, so the description always matches the
// binary. usage: write_ttl OUTPUT_DIR BINARY_FILE_NAME

#include <cstdio>
#include <fstream>
#include <string>

#include "engine/plugin_instance.h"
#include "lv2_ports.h"

namespace {

using namespace corvane::plugins;

// For example, 0.5 stays "0.5", 100 becomes "100.0", and 1000000 prints as "1e+06", which the test
// for "e" leaves alone. The program sets no locale, so the decimal separator is a point.
std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);  // the shortest text of every value in the table
  std::string s = text;
  // Turtle reads a bare integer as xsd:integer; hosts expect decimals for floats.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Writes one port as a bracketed node. In each case the last property goes to the stream directly,
// without the " ;" that field() appends, and the caller adds the separator after the bracket.
void write_port(std::ofstream& out, const PortLayout& layout, uint32_t port) {
  out << "    [\n";
  const auto field = [&](const std::string& text) { out << "      " << text << " ;\n"; };
  switch (layout.role(port)) {
    case PortRole::AudioInput:
    case PortRole::AudioOutput: {
      const bool input = layout.role(port) == PortRole::AudioInput;
      const std::string symbol = audio_port_symbol(layout, port);
      field(std::string("a lv2:AudioPort, ") + (input ? "lv2:InputPort" : "lv2:OutputPort"));
      field("lv2:index " + std::to_string(port));
      field("lv2:symbol \"" + symbol + "\"");
      std::string name = input ? "Input" : "Output";
      // Takes the side from the symbol's last letter: "in_l" gives "Input L". Mono symbols have no
      // such suffix and skip this.
      if (layout.channels == 2) name += symbol.back() == 'l' ? " L" : " R";
      out << "      lv2:name \"" << name << "\"\n";
      break;
    }
    case PortRole::Control: {
      const ControlInfo& c = layout.control(port);
      field("a lv2:ControlPort, lv2:InputPort");
      field("lv2:index " + std::to_string(port));
      field(std::string("lv2:symbol \"") + c.symbol + "\"");
      field(std::string("lv2:name \"") + c.name + "\"");
      field("lv2:default " + number(c.fallback));
      field("lv2:minimum " + number(c.minimum));
      if (c.kind == ControlKind::Toggle) field("lv2:portProperty lv2:toggled");
      if (c.kind == ControlKind::Choice) {
        field("lv2:portProperty lv2:integer, lv2:enumeration");
        // The position in the table is the value a host sends for that name, so the order of
        // kModelChoiceNames must follow the values of ModelChoice.
        for (size_t i = 0; i < kModelChoiceNames.size(); ++i) {
          field(std::string("lv2:scalePoint [ rdfs:label \"") + kModelChoiceNames[i] + "\" ; rdf:value " +
                number(static_cast<float>(i)) + " ]");
        }
      }
      out << "      lv2:maximum " << number(c.maximum) << "\n";
      break;
    }
    case PortRole::Latency:
      field("a lv2:ControlPort, lv2:OutputPort");
      field("lv2:index " + std::to_string(port));
      field("lv2:symbol \"latency\"");
      field("lv2:name \"Latency\"");
      field("lv2:designation lv2:latency");
      field("lv2:portProperty lv2:reportsLatency, lv2:integer");
      field("units:unit units:frame");
      field("lv2:minimum 0.0");
      out << "      lv2:maximum 192000.0\n";
      break;
  }
  out << "    ]";
}

}  // namespace

// Exit status 2 means wrong arguments and 1 a failed write, so a build step can stop on either.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_ttl OUTPUT_DIR BINARY_FILE_NAME\n");
    return 2;
  }
  const std::string dir = argv[1], binary = argv[2];
  const char* prefixes =
      "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
      "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

  std::ofstream manifest(dir + "/manifest.ttl");
  std::ofstream plugins(dir + "/corvane.ttl");
  manifest << prefixes;
  plugins << prefixes;
  for (uint16_t channels = 1; channels <= kMaxPluginChannels; ++channels) {
    // Comes from the same function as the URI in the plugin's descriptor; hosts match the two
    // texts exactly.
    const std::string uri = "<" + lv2_uri(channels) + ">";
    // Hosts scan the manifest first to find plugins, and follow rdfs:seeAlso to the full
    // description only when they need it.
    manifest << uri << "\n  a lv2:Plugin ;\n  lv2:binary <" << binary << "> ;\n  rdfs:seeAlso <corvane.ttl> .\n\n";

    const PortLayout layout{channels};
    plugins << uri << "\n  a lv2:Plugin, lv2:FilterPlugin ;\n"
            << "  doap:name \"Corvane speech enhancer (" << variant_suffix(channels) << ")\" ;\n"
            << "  lv2:optionalFeature lv2:hardRTCapable ;\n"
            << "  lv2:port\n";
    for (uint32_t p = 0; p < layout.count(); ++p) {
      write_port(plugins, layout, p);
      // A comma joins the port to the next one; after the last port the full stop ends the whole
      // statement about this plugin.
      plugins << (p + 1 < layout.count() ? " ,\n" : " .\n\n");
    }
  }
  // Closing flushes the buffered text, so a full disk may show only now. A failed open or an
  // earlier failed write has also left its mark on the stream, so this one test after closing
  // covers them all.
  manifest.close();
  plugins.close();
  if (!manifest || !plugins) {
    std::fprintf(stderr, "write_ttl: cannot write to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

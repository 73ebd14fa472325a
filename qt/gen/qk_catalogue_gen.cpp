// Writes the QML objects over the options and the configuration from the two catalogues: a
// class header (one Q_PROPERTY line per property, its signal and member declarations, in the
// order of the catalogues' user-interface column) and the members' definitions. Run by the
// build; a catalogue whose positions are not 0 ... n-1 each once fails it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct option_row {
  std::string name;
  std::string type;  // BOOL, INT, REAL, TEXT, PROFILE
  int reset;
  int pos;
};

struct conf_row {
  std::string name;
  std::string kind;  // LONG, INT, DOUBLE, BOOL, STRING, STRINGS
  int pos;
};

const std::vector<option_row> option_rows = {
#define OPT(name, type, scope, def, bounds, lo, hi, G, s, R, snapshot, apply, route, ui) {#name, #type, R, ui},
#include "options/options_catalogue.inc"
#undef OPT
};

const std::vector<conf_row> conf_rows = {
#define CONF_KEY(kind, name, def, ui) {#name, #kind, ui},
#include "config/config_keys.inc"
};

// The configuration object's properties that forward no key of their own name; their members
// are written by hand (qk_config.cpp).
struct hand_property {
  int pos;
  const char* type;
  const char* name;
};
const hand_property conf_hand_properties[] = {
    {79, "bool", "conf_comizoa_fake"},
    {94, "bool", "conf_machine_lock_ensure"},
    {147, "QString", "comizoa_limit"},
    {148, "QString", "mercurius_gain"},
};

// The one property that is also a slot, so that a page can call it as a function.
const std::string conf_slot_property = "conf_addon_args";

bool failed = false;

void fail(const std::string& message) {
  std::cerr << "qk_catalogue_gen: " << message << "\n";
  failed = true;
}

// Checks that the positions are 0 ... n-1, each once; returns them in position order.
template <typename T>
std::vector<const T*> by_position(const std::vector<T>& rows, const char* what) {
  std::map<int, const T*> order;
  for (const auto& r : rows) {
    if (r.pos < 0) continue;
    if (!order.emplace(r.pos, &r).second) fail(std::string(what) + ": position " + std::to_string(r.pos) + " twice");
  }
  std::vector<const T*> out;
  for (const auto& [pos, row] : order) out.push_back(row);
  return out;
}

std::map<std::string, std::string> outputs;

void write_if_changed(const std::string& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream old;
  old << in.rdbuf();
  if (in && old.str() == text) return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + file);
}

const char* option_qt_type(const std::string& type) {
  if (type == "INT") return "qlonglong";
  if (type == "BOOL") return "bool";
  if (type == "REAL") return "double";
  return "QString";
}

const char* conf_qt_type(const std::string& kind) {
  if (kind == "LONG" || kind == "INT") return "qlonglong";
  if (kind == "DOUBLE") return "double";
  if (kind == "BOOL") return "bool";
  if (kind == "STRINGS") return "QStringList";
  return "QString";
}

const char* banner = "// Written by qk_catalogue_gen from the option and configuration catalogues; do not edit.\n";

void write_options(const std::string& dir) {
  for (const auto& r : option_rows)
    if ((r.reset == 1) != (r.pos >= 0))
      fail("option " + r.name + ": a position is given exactly to the options with a reset");
  const auto rows = by_position(option_rows, "options");
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->pos != static_cast<int>(i)) {
      fail("options: no property at position " + std::to_string(i));
      break;
    }

  std::ostringstream h;
  h << "#pragma once\n" << banner;
  h << "// The run-time options that the pages read, bind, assign and reset: one property per option\n"
       "// with a reset, each with READ, WRITE, RESET and NOTIFY. The object keeps nothing; the options\n"
       "// store holds the values.\n";
  h << "#include <QObject>\n#include <QString>\n\n";
  h << "class QkOptions : public QObject {\n  Q_OBJECT\n";
  for (const auto* r : rows)
    h << "  Q_PROPERTY(" << option_qt_type(r->type) << " " << r->name << " READ " << r->name << " WRITE set_" << r->name
      << " RESET reset_" << r->name << " NOTIFY " << r->name << "_changed)\n";
  h << "\n public:\n  explicit QkOptions(QObject* parent = nullptr);\n\n";
  for (const auto* r : rows) {
    const char* t = option_qt_type(r->type);
    h << "  " << t << " " << r->name << "() const;\n";
    h << "  void set_" << r->name << "(const " << t << "& value);\n";
    h << "  void reset_" << r->name << "();\n";
  }
  h << "\n Q_SIGNALS:\n";
  for (const auto* r : rows) h << "  void " << r->name << "_changed();\n";
  h << "};\n";

  std::ostringstream c;
  c << banner << "#include \"qk_options.h\"\n\n#include \"options/options.h\"\n#include \"qk_access.h\"\n\n";
  c << "QkOptions::QkOptions(QObject* parent) : QObject(parent) {}\n";
  for (const auto* r : rows) {
    const std::string& n = r->name;
    const char* t = option_qt_type(r->type);
    std::string get = "options_get_" + n + "()";
    std::string read, arg;
    if (r->type == "INT") {
      read = "static_cast<qlonglong>(" + get + ")";
      arg = "qk::option_int(value)";
    } else if (r->type == "TEXT") {
      read = "qk::text_from(" + get + ")";
      arg = "qk::text_to(value)";
    } else if (r->type == "PROFILE") {
      read = "qk::text_from(format_triplet(" + get + "))";
      arg = "parse_triplet(qk::text_to(value))";
    } else {
      read = get;
      arg = "value";
    }
    c << "\n" << t << " QkOptions::" << n << "() const {\n"
      << "  return qk::guarded_read<" << t << ">(\"" << n << "\", [] { return " << read << "; });\n}\n";
    c << "void QkOptions::set_" << n << "(const " << t << "& value) {\n"
      << "  if (qk::option_write([&] { options_set_" << n << "(" << arg << "); })) Q_EMIT " << n << "_changed();\n}\n";
    c << "void QkOptions::reset_" << n << "() {\n"
      << "  if (qk::option_reset(\"" << n << "\", [] { options_reset_" << n << "(); })) Q_EMIT " << n << "_changed();\n}\n";
  }
  outputs[dir + "/qk_options.h"] = h.str();
  outputs[dir + "/qk_options.cpp"] = c.str();
}

struct conf_property {
  std::string type;
  std::string name;
  std::string kind;  // empty for a hand-written one
};

void write_config(const std::string& dir) {
  std::map<int, conf_property> order;
  for (const auto& r : conf_rows) {
    if (r.pos < 0) continue;
    if (!order.emplace(r.pos, conf_property{conf_qt_type(r.kind), "conf_" + r.name, r.kind}).second)
      fail("configuration: position " + std::to_string(r.pos) + " twice");
  }
  for (const auto& p : conf_hand_properties)
    if (!order.emplace(p.pos, conf_property{p.type, p.name, ""}).second)
      fail(std::string("configuration: position ") + std::to_string(p.pos) + " of " + p.name + " taken by a key");
  int expect = 0;
  for (const auto& [pos, p] : order)
    if (pos != expect++) {
      fail("configuration: no property at position " + std::to_string(expect - 1));
      break;
    }

  std::ostringstream h;
  h << "#pragma once\n" << banner;
  h << "// The machine configuration for the pages: constant, read-only properties, each asking the\n"
       "// configuration at every read.\n";
  h << "#include <QObject>\n#include <QString>\n#include <QStringList>\n\n";
  h << "class QkConfig : public QObject {\n  Q_OBJECT\n";
  for (const auto& [pos, p] : order) h << "  Q_PROPERTY(" << p.type << " " << p.name << " READ " << p.name << " CONSTANT)\n";
  h << "\n public:\n  explicit QkConfig(QObject* parent = nullptr);\n\n";
  bool has_slot = false;
  for (const auto& [pos, p] : order) {
    if (p.name == conf_slot_property) {
      has_slot = true;
      continue;
    }
    h << "  " << p.type << " " << p.name << "() const;\n";
  }
  if (has_slot) {
    const auto& p = std::find_if(order.begin(), order.end(), [](const auto& e) { return e.second.name == conf_slot_property; })->second;
    h << "\n public Q_SLOTS:\n  " << p.type << " " << p.name << "() const;\n";
  }
  h << "};\n";

  std::ostringstream c;
  c << banner << "#include \"qk_config.h\"\n\n#include \"config/config.h\"\n#include \"qk_access.h\"\n\n";
  c << "QkConfig::QkConfig(QObject* parent) : QObject(parent) {}\n\n";
  for (const auto& [pos, p] : order) {
    if (p.kind.empty()) continue;
    std::string value = "::" + p.name + "()";
    if (p.kind == "STRING")
      value = "qk::text_from(" + value + ")";
    else if (p.kind == "STRINGS")
      value = "qk::texts_from(" + value + ")";
    c << p.type << " QkConfig::" << p.name << "() const { return " << value << "; }\n";
  }
  outputs[dir + "/qk_config.h"] = h.str();
  outputs[dir + "/qk_config_keys.cpp"] = c.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qk_catalogue_gen <output folder>\n";
    return 2;
  }
  const std::string dir = argv[1];
  write_options(dir);
  write_config(dir);
  // Nothing is written for a faulty catalogue, and what an earlier run wrote goes, so that the
  // next build runs the generator again instead of taking old files as up to date.
  for (const auto& [file, text] : outputs) {
    if (failed)
      std::remove(file.c_str());
    else
      write_if_changed(file, text);
  }
  return failed ? 1 : 0;
}

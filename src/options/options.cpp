/*
 * Generates the typed and text accessors of each run-time option from the rows of the catalogue,
 * plus the table that lets other code reach options by name. A read goes from the generated getter
 * to opt_get, which answers from a per-option cache or has the type's codec fetch the value by
 * scope: a plain settings key, a layout-wide key overridden by a label key, or the media mode's
 * label, device and site keys. A write is checked, then stored, then signalled. Text setters parse
 * and join the typed setter, so both routes meet the same checks. The settings' change count
 * outdates the caches.
 */
#include "options/options.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <json/value.h>

#include "config/settings.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "options/kio_mode.h"
#include "options/options_catalogue.h"
#include "options/options_signal.h"
#include "records/project.h"

// Carries a list of option names. opt_set sends one name per stored value, after the write, so
// that a listener reading the option back gets the new value.
options_changed_t options_changed;

namespace {

const std::string k_label_key = "machine_io_label";

// Copies the text with each c dropped. The key builders use it to keep their separator out of the
// parts, so that a separator in a finished key marks a boundary between parts.
std::string without(const std::string& text, char c) {
  if (text.find(c) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != c) out.push_back(ch);
  return out;
}

// The "*" stands where options_io_key puts the label, so "speed" has the layout-wide key "speed&*"
// beside a label key such as "speed&A".
std::string wide_key(const std::string& name) { return without(name, '&') + "&*"; }

// Goes through the label's own accessor, and every layout or media mode key depends on it. The
// label option must therefore stay out of the layout and mode scopes, or reading it would need its
// own value first and recurse without end.
std::string label_now() { return options_get_machine_io_label(); }

// Keeps the low 32 bits and reads them as signed, so a wider stored number wraps instead of being
// clamped: 4294967301 becomes 5 and 4294967295 becomes -1.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Being noreturn lets check_bounds end in this call without a return value of its own.
[[noreturn]] void refuse_bad_arguments() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate("bad arguments.")));
}

// ---- validation -----------------------------------------------------------------------

template <typename T>
T check_bounds(const option_desc& d, const T& value) {
  // An int32_t fits a double exactly, so comparing in double loses nothing for either numeric
  // type.
  const double v = static_cast<double>(value);
  bool ok = true;
  switch (d.bounds) {
    case option_bounds::none:
      return value;
    case option_bounds::at_least:
      // The limit itself is allowed, and a NaN fails here too, since any ordered comparison with
      // it is false.
      ok = v >= d.low;
      break;
    case option_bounds::range:
    case option_bounds::range_named:
      // Written so that a NaN lies outside.
      ok = d.low <= v && v <= d.high;
      break;
  }
  if (ok) return value;
  if (d.bounds == option_bounds::range_named) {
    // Only this kind of bounds reports the option's name, the value and both limits; the others
    // give the general message. The limits themselves are accepted, although the text prints them
    // around "<".
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(fmt::format("bad arguments. {} ({}) in between {} < {}", d.name, value, d.low, d.high)));
  }
  refuse_bad_arguments();
}

// On reads: the bounds alone, so a stored value outside them fails every read.
template <typename T>
const T& validated(const option_desc& d, const T& value) {
  // check_bounds reports failure by throwing, so its result can be dropped. Booleans, texts and
  // profiles pass through unchecked, whatever bounds their row lists.
  if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, double>) check_bounds(d, value);
  return value;
}

// On writes: also no value that is not finite, bounded or not. Angles, heights and speed
// factors reach the head from here, and a NaN would pass any "below or above" test later.
template <typename T>
void validate_for_set(const option_desc& d, const T& value) {
  if constexpr (std::is_same_v<T, double>) {
    if (d.bounds == option_bounds::none && !std::isfinite(value)) refuse_bad_arguments();
  } else if constexpr (std::is_same_v<T, triplet_t>) {
    // One field that is NaN or infinite refuses the whole profile, before anything is stored.
    if (!std::isfinite(value.first) || !std::isfinite(value.second) || !std::isfinite(value.third))
      refuse_bad_arguments();
  }
  validated(d, value);
}

// ---- storage by kind and scope --------------------------------------------------------

int64_t read_int(const option_desc& d, int64_t def) {
  // The layout functions work in 32 bits, so the default is narrowed on the way in. The other
  // branch may return a full 64-bit number, which the codecs narrow themselves.
  if (d.scope == option_scope::layout) return options_io_get_int(d.name, low32(def));
  return settings_get_int(d.name, def);
}
void write_int(const option_desc& d, int64_t v) {
  if (d.scope == option_scope::layout)
    options_io_put_int(d.name, low32(v));
  else
    settings_put_int(d.name, v);
}
void erase_int(const option_desc& d) {
  if (d.scope == option_scope::layout)
    options_io_erase_int(d.name);
  else
    settings_erase_int(d.name);
}

double read_real(const option_desc& d, double def) {
  if (d.scope == option_scope::layout) return options_io_get_real(d.name, def);
  return settings_get_real(d.name, def);
}
void write_real(const option_desc& d, double v) {
  if (d.scope == option_scope::layout)
    options_io_put_real(d.name, v);
  else
    settings_put_real(d.name, v);
}
void erase_real(const option_desc& d) {
  if (d.scope == option_scope::layout)
    options_io_erase_real(d.name);
  else
    settings_erase_real(d.name);
}

std::string read_text(const option_desc& d, const std::string& def) {
  if (d.scope == option_scope::layout) return options_io_get_text(d.name, def);
  return settings_get_text(d.name, def);
}
void write_text(const option_desc& d, const std::string& v) {
  if (d.scope == option_scope::layout)
    options_io_put_text(d.name, v);
  else
    settings_put_text(d.name, v);
}
void erase_text(const option_desc& d) {
  if (d.scope == option_scope::layout)
    options_io_erase_text(d.name);
  else
    settings_erase_text(d.name);
}

// ---- the media mode's keys ------------------------------------------------------------

std::string info_member(const Json::Value& info, const char* name) {
  // Tested first because indexing by member name is only valid on an object or null. A member that
  // is absent, null, an array or an object gives an empty text, while numbers and booleans are
  // turned into text.
  if (!info.isObject()) return std::string();
  const Json::Value& v = info[name];
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return std::string();
}

// The media mode's keys from general to specific. device and site are set together or not at all,
// which is why the code below tests device alone before using both.
struct mode_keys {
  std::string label;
  std::optional<std::string> device;  // both present while a project is open
  std::optional<std::string> site;
};

// The open project's device and site id, which the media mode's keys name; none without a project.
using project_site = std::optional<std::pair<std::string, std::string>>;

project_site project_site_now() {
  // Both read in one hold of the project, so device and site belong together.
  std::pair<std::string, std::string> site;
  // The callback runs only with a project open; a false result means that site was never filled.
  if (!project_current_info_with([&site](const Json::Value& info) {
        site = {info_member(info, "device"), info_member(info, "sid")};
      }))
    return std::nullopt;
  return site;
}

// For label "A", device "D" and site "7" the keys are "io.A.io", "io.A.D.io" and "io.A.D.7.io".
// Taking the project as an argument lets a read use the same device and site that opt_get files
// the value under, even if another project is opened meanwhile.
mode_keys machine_io_keys(const project_site& project) {
  mode_keys k;
  const std::string label = label_now();
  k.label = options_dot_key({"io", label, "io"});
  if (project) {
    const auto& [device, sid] = *project;
    k.device = options_dot_key({"io", label, device, "io"});
    k.site = options_dot_key({"io", label, device, sid, "io"});
  }
  return k;
}

mode_keys machine_io_keys() { return machine_io_keys(project_site_now()); }

std::string machine_io_read(const std::string& def, const project_site& project) {
  const mode_keys k = machine_io_keys(project);
  // Each lookup hands its result to the next as the default, so the most specific stored row wins:
  // site, then device, then label, then def.
  std::string t = settings_get_text(k.label, def);
  if (k.device) {
    t = settings_get_text(*k.device, t);
    t = settings_get_text(*k.site, t);
  }
  // Parsing and naming again turns whatever was stored into a valid mode name. A stored
  // "Tape-to-Foo" is read as "Tape-to-Tray".
  return kio_mode_name(kio_mode_parse(t));
}

void machine_io_write(const std::string& t) {
  // Only text that survives the round trip unchanged is accepted. "Tape-to-Foo" comes back as
  // "Tape-to-Tray" and an empty text as "Tray-to-Tray", so both are refused, before any key is
  // touched.
  const std::string n = kio_mode_name(kio_mode_parse(t));
  if (n != t) {
    BOTEX_THROW(BE_GENERIC, botex_info_json("Not a valid io string."));
  }
  const mode_keys k = machine_io_keys();
  // With a project open all three levels are written. Writing the label key alone would leave an
  // older device or site row in front of it, and the next read would still return the old mode.
  if (k.device) {
    settings_put_text(*k.device, n);
    settings_put_text(*k.site, n);
  }
  settings_put_text(k.label, n);
}

// Removes the rows for the current label and the open project only. Rows of other devices and
// sites stay and still win once such a project is open.
void machine_io_erase() {
  const mode_keys k = machine_io_keys();
  settings_erase_text(k.label);
  if (k.device) {
    settings_erase_text(*k.device);
    settings_erase_text(*k.site);
  }
}

// ---- encodings by option type ---------------------------------------------------------

template <typename T>
struct codec;

template <>
struct codec<bool> {
  // Narrowing comes before the test, so any number whose low 32 bits are not all zero reads as
  // true, and 4294967296 reads as false.
  static bool read(const option_desc& d, bool def) { return low32(read_int(d, def ? 1 : 0)) != 0; }
  static void write(const option_desc& d, bool v) { write_int(d, v ? 1 : 0); }
  static void erase(const option_desc& d) { erase_int(d); }
  static std::string text(bool v) { return v ? "1" : "0"; }
  static bool parse(const std::string& t) { return conv::stol(t) != 0; }
};

template <>
struct codec<int32_t> {
  static int32_t read(const option_desc& d, int32_t def) { return low32(read_int(d, def)); }
  static void write(const option_desc& d, int32_t v) { write_int(d, v); }
  static void erase(const option_desc& d) { erase_int(d); }
  static std::string text(int32_t v) { return std::to_string(v); }
  static int32_t parse(const std::string& t) { return conv::stol(t); }
};

template <>
struct codec<double> {
  static double read(const option_desc& d, double def) { return read_real(d, def); }
  static void write(const option_desc& d, double v) { write_real(d, v); }
  static void erase(const option_desc& d) { erase_real(d); }
  // Text carries two decimals, while the typed getter returns the stored precision. A stored 1.236
  // is given out as "1.24", and setting that text back stores 1.24.
  static std::string text(double v) { return fmt::format("{:.2f}", v); }
  static double parse(const std::string& t) { return conv::stod(t); }
};

template <>
struct codec<std::string> {
  // The media mode's keys name the project it was read under.
  static std::string read(const option_desc& d, const std::string& def, const project_site& project) {
    return d.scope == option_scope::mode ? machine_io_read(def, project) : read_text(d, def);
  }
  static void write(const option_desc& d, const std::string& v) {
    if (d.scope == option_scope::mode)
      machine_io_write(v);
    else
      write_text(d, v);
  }
  static void erase(const option_desc& d) {
    if (d.scope == option_scope::mode)
      machine_io_erase();
    else
      erase_text(d);
  }
  static std::string text(const std::string& v) { return v; }
  static std::string parse(const std::string& t) { return t; }
};

template <>
struct codec<triplet_t> {
  // keep: false for a stored text of other than three fields, whose parse is logged each time.
  static triplet_t read(const option_desc& d, const triplet_t& def, bool& keep) {
    // The default is formatted and parsed like a stored text, so both take one path and a default
    // is subject to the same rounding, if any, as a written value.
    const std::string text = read_text(d, format_triplet(def));
    keep = triplet_text_has_three_fields(text);
    return parse_triplet(text);
  }
  static void write(const option_desc& d, const triplet_t& v) { write_text(d, format_triplet(v)); }
  static void erase(const option_desc& d) { erase_text(d); }
  static std::string text(const triplet_t& v) { return format_triplet(v); }
  static triplet_t parse(const std::string& t) { return parse_triplet(t); }
};

// ---- the machinery every accessor shares ----------------------------------------------

// An option's value as last read, with what the read depended on: the settings' change count
// taken before it (every write, erase or reset of a setting moves the count, whichever route it
// came by: setters, text routes, scripts, an applied JSON object) and, for the media mode, the
// open project's device and site. A read that
// finds both unchanged answers the kept value without reading or parsing the texts again.
template <typename T>
struct read_cache {
  // Guards the three fields below and is held only to compare, copy or replace them, not while the
  // store is read. The read of a layout option goes through the label option's own cache on the
  // way.
  std::mutex mutex;
  uint64_t generation = 0;  // 0: nothing kept
  project_site project;
  T value{};
};

// keep: whether the value may be kept, its read writing nothing that a later read would write too.
template <typename T, typename MakeDefault>
T opt_read_fresh(const option_desc& d, const MakeDefault& make_default, const project_site& project, bool& keep) {
  // Only the profile codec can turn this to false; for the other types a value that passes its
  // bounds may be kept.
  keep = true;
  T value = [&] {
    if constexpr (std::is_same_v<T, std::string>)
      return codec<T>::read(d, make_default(), project);
    else if constexpr (std::is_same_v<T, triplet_t>)
      return codec<T>::read(d, make_default(), keep);
    else
      return codec<T>::read(d, make_default());
  }();
  validated(d, value);
  return value;
}

// A value that fails its bounds is never kept, so it fails every read as before; nor is a profile
// whose stored text is logged as malformed at each parse.
template <typename T, typename MakeDefault>
T opt_get(const option_desc& d, read_cache<T>& cache, const MakeDefault& make_default) {
  // Numbers and booleans are not read as text, so tracing does not bypass their cache.
  constexpr bool stored_as_text = std::is_same_v<T, std::string> || std::is_same_v<T, triplet_t>;
  // Looked up for the media mode alone. For other options both sides of the later comparison are
  // empty and therefore equal, so opening a project does not outdate their values.
  const project_site project = d.scope == option_scope::mode ? project_site_now() : std::nullopt;
  bool keep = true;
  // While text reads are traced, each read goes to the store, so that the trace shows it.
  if (stored_as_text && settings_text_reads_traced()) return opt_read_fresh<T>(d, make_default, project, keep);
  // Must be taken before the store is read. If a write lands in between, the value is filed under
  // the older count and the next read misses; a count taken afterwards could mark an old value as
  // current.
  const uint64_t generation = settings_generation();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Returns a copy made under the lock, so a concurrent refresh cannot change it under the
    // caller.
    if (cache.generation == generation && cache.project == project) return cache.value;
  }
  // Runs unlocked, so several threads may miss at once and each read the store. That costs time
  // but not correctness, as the count decides below whose value stays.
  T value = opt_read_fresh<T>(d, make_default, project, keep);
  if (!keep) return value;
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A slower read that began before a change must not replace what a later one kept.
  if (generation >= cache.generation) {
    // Say one reader starts at count 7, a write moves it to 8 and a second reader keeps its value
    // under 8. The first then finds 7 < 8 and leaves the cache alone. An equal count does replace,
    // which the media mode needs when only the project has changed.
    cache.generation = generation;
    cache.project = project;
    cache.value = value;
  }
  return value;
}

// The check comes first, so a refused value leaves the store as it was and sends no signal.
template <typename T>
void opt_set(const option_desc& d, const T& value) {
  validate_for_set(d, value);
  codec<T>::write(d, value);
  // The media mode is announced by its callers (machine reload), not here.
  if (d.scope != option_scope::mode) options_changed(std::vector<std::string>{d.name});
}

// Sends no options_changed signal, unlike opt_set. The next read finds the change count moved and
// falls back to whatever row remains, or to the default.
template <typename T>
void opt_erase(const option_desc& d) {
  codec<T>::erase(d);
}

}  // namespace

// ---- generated accessors --------------------------------------------------------------

#define OPT_P3(x) \
  triplet_t { x, x, x }
// The 0 or 1 of a catalogue column is pasted onto this name. With 0 the argument vanishes, which
// matters because the accessor it names is not declared for such a row.
#define OPT_PTR_0(...) nullptr
#define OPT_PTR_1(...) __VA_ARGS__
#define OPT_TY_BOOL option_type::boolean
#define OPT_TY_INT option_type::integer
#define OPT_TY_REAL option_type::real
#define OPT_TY_TEXT option_type::text
#define OPT_TY_PROFILE option_type::profile
#define OPT_SC_MACHINE option_scope::machine
#define OPT_SC_LAYOUT option_scope::layout
#define OPT_SC_MODE option_scope::mode
#define OPT_BD_NONE option_bounds::none
#define OPT_BD_RANGE option_bounds::range
#define OPT_BD_MIN option_bounds::at_least
#define OPT_BD_RANGE_NAMED option_bounds::range_named

// Declared ahead because the table below takes the address of each of these functions before the
// accessor block defines them.
#define OPT(name, type, sc, def, bounds, lo, hi, G, s, R, snapshot, apply, route, ui) \
  static void opt_set_value_s_##name(const std::string& text);
#include "options/options_catalogue.inc"
#undef OPT

// The rows come from the same include as the option_id values, so options_table[OPT_ID_x] is the
// row of x. Both expansions must keep listing the catalogue in full and in the same order.
const option_desc options_table[OPT_COUNT] = {
#define OPT(name, type, sc, def, bounds, lo, hi, G, s, R, snapshot, apply, route, ui)                             \
  {#name,        OPT_TY_##type,  OPT_SC_##sc,     OPT_BD_##bounds,                   lo,                      \
   hi,           G == 1,         s == 1,             R == 1,                             snapshot,                \
   apply,        route,          &options_get_##name##_s,            &opt_set_value_s_##name,                      \
   OPT_PTR_##s(&options_set_##name##_s),             OPT_PTR_##R(&options_reset_##name)},
#include "options/options_catalogue.inc"
#undef OPT
};

// The default is wrapped in a lambda so that it is evaluated only when the store is read, not on a
// cache hit. A text setter runs opt_set_value_s_, the codec's parse, the typed setter and then
// opt_set. The test for empty text sits in the public text setter alone, so callers using the
// table's set_value_s must do their own skipping.
#define OPT(name, type, sc, def, bounds, lo, hi, G, s, R, snapshot, apply, route, ui)                             \
  static OPT_CT_##type opt_read_##name() {                                                                    \
    static auto* const cache = new read_cache<OPT_CT_##type>; /* never destroyed: read at exit too */           \
    return opt_get(options_table[OPT_ID_##name], *cache, [] { return OPT_CT_##type(def); });                 \
  }                                                                                                            \
  OPT_IF_##G(OPT_CT_##type options_get_##name() { return opt_read_##name(); })                                \
  void options_set_##name(const OPT_CT_##type& value) { opt_set(options_table[OPT_ID_##name], value); }      \
  std::string options_get_##name##_s() { return codec<OPT_CT_##type>::text(opt_read_##name()); }             \
  static void opt_set_value_s_##name(const std::string& text) {                                               \
    options_set_##name(codec<OPT_CT_##type>::parse(text));                                                    \
  }                                                                                                            \
  OPT_IF_##s(void options_set_##name##_s(const std::string& text) {                                           \
    if (!text.empty() || options_table[OPT_ID_##name].scope == option_scope::mode)                          \
      opt_set_value_s_##name(text);                                                                           \
  })                                                                                                           \
  OPT_IF_##R(void options_reset_##name() { opt_erase<OPT_CT_##type>(options_table[OPT_ID_##name]); })         \
  OPT_V_##bounds(OPT_CT_##type options_check_##name(const OPT_CT_##type& value) {                             \
    return check_bounds(options_table[OPT_ID_##name], value);                                                 \
  })
#include "options/options_catalogue.inc"
#undef OPT

// ---- catalogue lookups ----------------------------------------------------------------

const option_desc* options_find(std::string_view name) {
  // Built once, on the first call. The keys are views of the names in options_table, which lives
  // as long as the program, so no text is copied.
  static const std::map<std::string_view, const option_desc*> by_name = [] {
    std::map<std::string_view, const option_desc*> m;
    for (const auto& d : options_table) m.emplace(d.name, &d);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

namespace {
// Takes the member to sort by, so one function serves all three orders. Negative positions are
// left out, and positions should be distinct, because std::sort does not keep equal ones in table
// order.
std::vector<const option_desc*> order_by(int option_desc::*position) {
  std::vector<const option_desc*> out;
  for (const auto& d : options_table)
    if (d.*position >= 0) out.push_back(&d);
  std::sort(out.begin(), out.end(), [position](auto a, auto b) { return a->*position < b->*position; });
  return out;
}
}  // namespace

// The list is built on first use and then shared, so the returned reference stays valid for the
// rest of the run.
const std::vector<const option_desc*>& options_snapshot_order() {
  static const std::vector<const option_desc*> order = order_by(&option_desc::snapshot);
  return order;
}

const std::vector<const option_desc*>& options_apply_order() {
  static const std::vector<const option_desc*> order = order_by(&option_desc::apply);
  return order;
}

const std::vector<const option_desc*>& options_route_order() {
  static const std::vector<const option_desc*> order = order_by(&option_desc::route);
  return order;
}

// ---- model-dependent defaults ---------------------------------------------------------

std::string options_default_io_model() {
  const model_row* model = model_row_of(machine_code());
  // A machine code without a model row still gets a usable name here, whereas the two defaults
  // below become empty texts.
  return model ? model->io_model : "M8";
}

std::string options_default_ng_corner_ord() {
  const model_row* model = model_row_of(machine_code());
  return model ? model->ng_corner : std::string();
}

std::string options_default_rally_point_ord() {
  const model_row* model = model_row_of(machine_code());
  return model ? model->rally_point : std::string();
}

// ---- keys -----------------------------------------------------------------------------

std::string options_io_key(const std::string& name, const std::string& label) {
  // Dropping "&" from both parts leaves exactly one in the key: name "a&b" with label "c&d" gives
  // "ab&cd". Names or labels that differ only in "&" therefore share a row.
  return without(name, '&') + "&" + without(label, '&');
}

std::string options_dot_key(const std::vector<std::string>& parts) {
  std::string out;
  // Empty parts keep their place, so {"io", "", "io"} gives "io..io" and the number of levels
  // stays readable from the key.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('.');
    out += without(parts[i], '.');
  }
  return out;
}

int32_t options_io_get_int(const std::string& name, int32_t def) {
  // The layout-wide result becomes the default of the label lookup, which is how the label row
  // wins without a separate test for its presence. The real and text versions work the same way.
  const int32_t wide = low32(settings_get_int(wide_key(name), def));
  return low32(settings_get_int(options_io_key(name, label_now()), wide));
}

double options_io_get_real(const std::string& name, double def) {
  const double wide = settings_get_real(wide_key(name), def);
  return settings_get_real(options_io_key(name, label_now()), wide);
}

std::string options_io_get_text(const std::string& name, const std::string& def) {
  const std::string wide = settings_get_text(wide_key(name), def);
  return settings_get_text(options_io_key(name, label_now()), wide);
}

void options_io_put_int(const std::string& name, int32_t value) {
  // The layout-wide row follows the latest write under any label. After 5 is set under label A and
  // 7 under B, A still reads 5 from its own row, while a label C without one reads 7.
  settings_put_int(wide_key(name), value);
  settings_put_int(options_io_key(name, label_now()), value);
}

void options_io_put_real(const std::string& name, double value) {
  settings_put_real(wide_key(name), value);
  settings_put_real(options_io_key(name, label_now()), value);
}

void options_io_put_text(const std::string& name, const std::string& value) {
  settings_put_text(wide_key(name), value);
  settings_put_text(options_io_key(name, label_now()), value);
}

void options_io_erase_int(const std::string& name) {
  // Labels without a row of their own lose the shared value too and go back to the default.
  settings_erase_int(wide_key(name));
  settings_erase_int(options_io_key(name, label_now()));
}

void options_io_erase_real(const std::string& name) {
  settings_erase_real(wide_key(name));
  settings_erase_real(options_io_key(name, label_now()));
}

void options_io_erase_text(const std::string& name) {
  settings_erase_text(wide_key(name));
  settings_erase_text(options_io_key(name, label_now()));
}

// ---- vision scenarios -----------------------------------------------------------------

int32_t options_vision_scenario_et(const std::string& scenario) {
  // Holds the typed getters rather than values, so each call gets the current setting with its
  // usual checks. A new scenario needs its entry here as well as its option in the catalogue.
  static const std::map<std::string, int32_t (*)()> by_scenario = {
      {"socket_cell", &options_get_vision_scenario_socket_cell_et},
      {"input_cell", &options_get_vision_scenario_input_cell_et},
      {"output_cell", &options_get_vision_scenario_output_cell_et},
      {"identity", &options_get_vision_scenario_identity_et},
      {"footprint", &options_get_vision_scenario_footprint_et},
      {"ref_point", &options_get_vision_scenario_ref_point_et},
      {"bare_nozzle", &options_get_vision_scenario_bare_nozzle_et},
      {"ng_corner", &options_get_vision_scenario_ng_corner_et},
      {"rally_point", &options_get_vision_scenario_rally_point_et},
      {"cpk_mark", &options_get_vision_scenario_cpk_mark_et},
  };
  auto it = by_scenario.find(scenario);
  if (it == by_scenario.end()) {
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("No such scenario.")));
  }
  return it->second();
}

// Writes the world of a model for the launcher's stand-ins:
//
//   kestrane-world --model tq05a --out <run folder>/world
//   kestrane-world --show <run folder>/world
//
// The places are the model's taught places as a new settings database gets them (its
// programmer sites' sockets in its default layout, and the media's key cells), each moved by
// its seeded error: KESTRANE_WORLD_SEED (default a fixed number, so two starts see the same
// world) and KESTRANE_WORLD_ERROR (the largest X and Y error in mm, default 0.1; Z up to half of
// it; 0: the taught places exactly). KESTRANE_WORLD_TURN (degrees, default 1; 0: every chip lies
// square) is the largest turn of a chip as it lies in its input cell, drawn from the same seed, and
// KESTRANE_WORLD_PLAY (mm, default 0.1, at most 1; 0: centred) the largest X and Y offset of a
// chip from its input cell's centre, which the nozzle then takes off its axis;
// KESTRANE_WORLD_NOISE (grey levels, default 2; 0: none) the standard deviation of both cameras'
// noise. The head's axis scales, the nozzles' offsets and rotation axes, the fixed camera's
// place (the head's reference point), the carried camera's serial and the cameras' scale are
// the model's defaults. It prints one line: what it wrote.
//
// --show prints a world as it stands: a first line with its seed, turn, play and noise, then a
// line per place: its name, where it was taught and where it truly is (X Y Z mm), and the last
// chip set down on it, if any: how far off the place's truth it lay (mm) and its turn (degrees,
// counter-clockwise seen from above), whether it is still there, how many chips were set down
// there, and whether the last one had contact.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <array>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/settings_seed.h"
#include "core/machine_models.h"
#include "world.h"

namespace {

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "kestrane-world: %s\nusage: kestrane-world --model DESIGNATOR --out FILE\n"
               "       kestrane-world --show FILE\n",
               why);
  std::exit(2);
}

int show(const std::string& path) {
  try {
    const simworld::world w(path);
    std::printf("world %s: seed %llu, turn %g degrees, play %g mm, noise %g grey levels\n", path.c_str(),
                static_cast<unsigned long long>(w.seed()), w.turn_deg(), w.play_mm(), w.noise());
    for (const auto& p : w.places()) {
      std::printf("%s taught %.4f %.4f %.4f truth %.4f %.4f %.4f", p.name.c_str(), p.taught[0], p.taught[1],
                  p.taught[2], p.truth[0], p.truth[1], p.truth[2]);
      if (const auto last = w.last_seated(p.name))
        std::printf(" chip %.4f %.4f %.3f %s, %d set, %s", last->chip.dx, last->chip.dy, last->chip.turn,
                    w.seated(p.name) ? "there" : "taken", last->count,
                    simworld::world::contact(last->chip) ? "contact" : "no contact");
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrane-world: %s\n", e.what());
    return 1;
  }
  return 0;
}

const model_row* row_of(const std::string& designator) {
  for (const model_row& row : model_rows())
    if (designator == row.designator) return &row;
  return nullptr;
}

// The whole text must be a number.
bool number(const char* text, double& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return *end == '\0' && errno == 0 && std::isfinite(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string designator, out;
  if (argc == 3 && std::string(argv[1]) == "--show") return show(argv[2]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--model" || a == "--out") && i + 1 < argc)
      (a == "--model" ? designator : out) = argv[++i];
    else
      usage(("unknown argument " + a).c_str());
  }
  if (designator.empty() || out.empty()) usage("--model and --out are needed");
  const model_row* row = row_of(designator);
  if (!row) usage(("no model " + designator).c_str());

  simworld::setup s;
  if (const char* seed = std::getenv("KESTRANE_WORLD_SEED"); seed && *seed) {
    char* end = nullptr;
    errno = 0;
    s.seed = std::strtoull(seed, &end, 10);
    if (*end != '\0' || errno != 0) usage("KESTRANE_WORLD_SEED must be a whole number of at least 0");
  }
  if (const char* error = std::getenv("KESTRANE_WORLD_ERROR"); error && *error) {
    if (!number(error, s.error_mm) || s.error_mm < 0 || s.error_mm > 5)
      usage("KESTRANE_WORLD_ERROR must be a number of millimetres from 0 to 5");
  }
  if (const char* turn = std::getenv("KESTRANE_WORLD_TURN"); turn && *turn) {
    if (!number(turn, s.turn_deg) || s.turn_deg < 0 || s.turn_deg > simworld::max_turn_deg)
      usage("KESTRANE_WORLD_TURN must be a number of degrees from 0 to 45");
  }
  if (const char* play = std::getenv("KESTRANE_WORLD_PLAY"); play && *play) {
    if (!number(play, s.play_mm) || s.play_mm < 0 || s.play_mm > simworld::max_play_mm)
      usage("KESTRANE_WORLD_PLAY must be a number of millimetres from 0 to 1");
  }
  if (const char* noise = std::getenv("KESTRANE_WORLD_NOISE"); noise && *noise) {
    if (!number(noise, s.noise) || s.noise < 0 || s.noise > simworld::max_noise)
      usage("KESTRANE_WORLD_NOISE must be a number of grey levels from 0 to 64");
  }

  const machine_conf_t conf = conf_set_defaults().at(row->code);
  s.mm_per_unit = {static_cast<double>(conf.head_axis_x_pitch) / conf.head_axis_x_ppt,
                   static_cast<double>(conf.head_axis_y_pitch) / conf.head_axis_y_ppt,
                   static_cast<double>(conf.head_axis_z_pitch) / conf.head_axis_z_ppt};
  // The nozzles' rotation axes turn as the program's do: its pulses per turn.
  if (conf.head_axis_r_ppt > 0) s.deg_per_unit = 360.0 / conf.head_axis_r_ppt;
  for (int n = 0; n < row->nozzles && n < static_cast<int>(row->nozzle_axes.size()); ++n)
    s.nozzle_axes.push_back(row->nozzle_axes[static_cast<std::size_t>(n)]);
  std::sscanf(row->template_scale, "%lf %lf", &s.mm_per_pixel[0], &s.mm_per_pixel[1]);
  std::smatch m;
  const std::string defaults = conf_default_file_text(row->code);
  if (std::regex_search(defaults, m, std::regex("\ncamera_carried_sn : \"([^\"]*)\""))) s.carried_sn = m[1];

  // The sites in their order, the first as many as the model has devices.
  static const char* const sites[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
  std::vector<std::string> site_prefixes;
  for (int i = 0; i < row->programmer_devices && i < 8; ++i)
    site_prefixes.push_back(std::string(sites[i]) + "_" + row->io_model + "_");

  const std::string sql = settings_seed_sql(row->code);
  const std::regex value("'([A-Za-z0-9_]+)\\.ord(&\\*)?', '(-?[0-9.]+) (-?[0-9.]+) (-?[0-9.]+)'");
  // Built once: it costs more to build than a match over the whole text.
  const std::regex nozzle_offset("Nozzle([1-8])_offset");
  std::vector<simworld::place> places;
  s.nozzle_offsets.assign(static_cast<std::size_t>(row->nozzles), {0.0, 0.0});
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), value); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    const double x = std::stod((*it)[3]), y = std::stod((*it)[4]), z = std::stod((*it)[5]);
    std::smatch n;
    if (std::regex_match(name, n, nozzle_offset)) {
      const std::size_t k = static_cast<std::size_t>(std::stoi(n[1])) - 1;
      if (k < s.nozzle_offsets.size()) s.nozzle_offsets[k] = {x, y};
      continue;
    }
    // The head's reference point is where the fixed camera looks up from.
    if (name == "Ref") s.fixed_camera = std::array<double, 2>{x, y};
    if ((*it)[2].length() == 0) continue;  // the head's own places, no medium's
    if (simworld::is_socket(name)) {
      bool ours = false;
      for (const auto& prefix : site_prefixes) ours = ours || name.rfind(prefix, 0) == 0;
      if (!ours) continue;
    }
    places.push_back({name, {x, y, z}, {}});
  }
  try {
    simworld::create(out, s, places);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrane-world: %s\n", e.what());
    return 1;
  }
  std::printf("world %s: %zu places, seed %llu, error %g mm, turn %g degrees, play %g mm, noise %g grey levels\n",
              out.c_str(), places.size(), static_cast<unsigned long long>(s.seed), s.error_mm, s.turn_deg, s.play_mm,
              s.noise);
  return 0;
}

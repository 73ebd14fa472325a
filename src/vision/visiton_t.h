#pragma once
// The template image and the scale of one vision scenario: what the remote matching
// compares each capture with, and the millimetres per pixel that turn a measured offset
// into a machine offset. Both live in the settings (the image as base64 JPEG text per
// layout, the scale as "x y"). A registry owns one visiton_t per scenario name from machine
// initialisation to uninitialisation; the vision object, the machine cameras (training),
// calibration and the production run reach them through its accessors.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core/mat.hpp>

// Millimetres (or pixels) along the image's columns and rows.
using visiton_pair = std::pair<double, double>;

class visiton_t {
 public:
  explicit visiton_t(std::string name);
  visiton_t(const visiton_t&) = delete;
  visiton_t& operator=(const visiton_t&) = delete;

  const std::string& name() const { return name_; }
  // The per-layout option name "visiton.<name>", dots inside the name removed.
  std::string key() const;

  // Reads the template from the settings (the default template when none is stored), and the
  // scale when it is absent. Bad base64 throws and keeps the template; bytes that are no
  // image give an empty one.
  void load();
  // Reads "<name>.scale"; a text without two numbers throws and keeps the scale.
  void load_scale();
  // Both read again, whatever is present.
  void reload();

  // The template, loaded on first use. Its pixels are shared and never written in place:
  // set_templ installs a new image.
  cv::Mat templ();
  // Stores a copy of the image as the template, in memory and in the settings; an image the
  // encoder refuses throws and changes nothing.
  void set_templ(const cv::Mat& image);

  visiton_pair scale();
  // Keeps the pair at full precision; the setting gets three decimals.
  void set_scale(double x, double y);
  // Pixels to millimetres.
  visiton_pair to_mm(const visiton_pair& pixels);

 private:
  void load_locked();
  void load_scale_locked();

  const std::string name_;
  // The production run, an HTTP action and a calculation may use one template at once.
  std::mutex mutex_;
  std::optional<cv::Mat> templ_;
  std::optional<visiton_pair> scale_;
};

// The template every scenario has before training: a white 180 x 180 three-channel image
// with a dark 128 x 128 square.
cv::Mat visiton_default_image();

// ---- The registry, one entry per scenario name ----
// Ten fresh entries: socket_cell, input_cell, output_cell, identity, footprint, ng_corner,
// rally_point, ref_point, bare_nozzle, cpk_mark. Nothing is loaded yet.
void bnw_visiton_init();
// reload() of every entry, in the order of the names.
void bnw_visiton_reload();
// Empties the registry; a visiton_t held elsewhere lives on.
void visiton_release();
// The entry of one name; a missing name gets an empty entry, which is returned.
std::shared_ptr<visiton_t> visiton_socket_cell();
std::shared_ptr<visiton_t> visiton_input_cell();
std::shared_ptr<visiton_t> visiton_output_cell();
std::shared_ptr<visiton_t> visiton_identity();
std::shared_ptr<visiton_t> visiton_footprint();
std::shared_ptr<visiton_t> visiton_ng_corner();
std::shared_ptr<visiton_t> visiton_rally_point();
std::shared_ptr<visiton_t> visiton_ref_point();
std::shared_ptr<visiton_t> visiton_bare_nozzle();
std::shared_ptr<visiton_t> visiton_cpk_mark();

#pragma once
// The remote matching service of the peers' stand-in on 127.0.0.1, with the machine's cv_uri
// pointing at it, and the images a job carries.
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "config/config.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "vision/adv_cam.h"
#include "vision/jpeg/image_jpeg.h"
#include "vision/visiton_t.h"

namespace vision_test {

// A white grey picture with one dark square, as the fake camera draws it.
inline cv::Mat square_picture(int cols, int rows, float cx, float cy, float side, float angle) {
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255));
  draw_dark_square(img, cx, cy, side, side, angle);
  cv::Mat grey;
  cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

inline cv::Mat default_template_grey() {
  cv::Mat grey;
  cv::cvtColor(visiton_default_image(), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

inline std::vector<unsigned char> jpeg(const cv::Mat& image) { return jpeg_encode(image); }

inline peersim::answer reply(int status, const std::string& body = "",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  peersim::answer a;
  a.status = status;
  a.body = body;
  a.headers = std::move(headers);
  return a;
}

struct vision_service {
  peersim::server peers;
  uint16_t port = 0;
  vision_service() {
    port = peers.add_peer("cv", "vision");
    machine_conf.cv_uri = base();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Every answer given to `route` from now on.
  void answer_always(const std::string& route, peersim::answer a) { peers.set_default("cv", route, a); }
  void answer_once(const std::string& route, peersim::answer a) { peers.enqueue("cv", route, {std::move(a)}); }
  std::vector<peersim::log_entry> log() const { return peers.log(); }
};

}  // namespace vision_test

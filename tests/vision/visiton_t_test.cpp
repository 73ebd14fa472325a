// Template images and scales in the settings, per layout, and the registry of scenarios.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <opencv2/imgproc.hpp>

#include "config/settings.h"
#include "options/options.h"
#include "options/options_test_util.h"
#include "vision/base64.h"
#include "vision/jpeg/image_jpeg.h"
#include "vision/visiton_t.h"

namespace {

// Checks how a template image and its scale travel between a visiton_t and the settings, and how
// the registry hands out one shared object per scenario name. Setting a value changes memory and
// settings together; load, load_scale and reload bring the stored text back. An image is stored as
// base64 of a JPEG, so a reloaded one is compared with a tolerance and the one in memory exactly.
// The scale loses digits in the same way, as its text has three decimals. Template rows also
// depend on the machine io label in force when they are written or read.
const char* const kCastError = "bad lexical cast: source type value could not be interpreted as target";

// A grey picture with structure, so a wrong image or a wrong crop shows.
cv::Mat gradient(int cols, int rows, int seed) {
  // Grey values run from 20 to 219. Row 1, column 2 with seed 1 gives 3 + 4 + 1 = 8, plus 20 makes
  // 28; another seed shifts the whole pattern.
  cv::Mat img(rows, cols, CV_8UC1);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) img.at<uchar>(r, c) = static_cast<uchar>((r * 3 + c * 2 + seed) % 200 + 20);
  return img;
}

// Largest difference of two images of one size and type; 256 when they differ in those.
double max_diff(const cv::Mat& a, const cv::Mat& b) {
  // Tested first because cv::norm refuses images that do not match. 8-bit values differ by 255 at
  // most, so 256 fails any tolerance used here.
  if (a.size() != b.size() || a.type() != b.type()) return 256;
  return cv::norm(a, b, cv::NORM_INF);
}

// Undoes the two storing steps in reverse order: base64 first, then JPEG.
cv::Mat decode_stored(const std::string& text) {
  return jpeg_decode(base64_decode(text));
}

class Visiton : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the environment is set up anew each time. The
  // model matters: it gives the default scale of 0.025 that the registry test expects.
  options_test::env env{"tq05a"};
};

TEST_F(Visiton, NeverTrainedGivesTheDefaultTemplate) {
  visiton_t v("footprint");
  const cv::Mat t = v.templ();
  ASSERT_EQ(t.rows, 180);
  ASSERT_EQ(t.cols, 180);
  ASSERT_EQ(t.type(), CV_8UC3);
  int dark_off = 0, light_off = 0;
  for (int r = 0; r < 180; ++r)
    for (int c = 0; c < 180; ++c) {
      const cv::Vec3b p = t.at<cv::Vec3b>(r, c);
      // The dark square covers rows and columns 16 to 144. The pixels from 16 to 19 and from 140
      // to 144 are left out, since JPEG blurs the edge there.
      const bool inside = r >= 20 && r < 140 && c >= 20 && c < 140;
      const bool outside = r < 16 || r > 144 || c < 16 || c > 144;
      for (int k = 0; k < 3; ++k) {
        // Each side may stray a little from the drawing: dark is drawn as 10 and may reach 40,
        // white as 255 and may fall to 215.
        if (inside && p[k] > 40) ++dark_off;
        if (outside && p[k] < 215) ++light_off;
      }
    }
  EXPECT_EQ(dark_off, 0);
  EXPECT_EQ(light_off, 0);
  // The drawing itself is exact before JPEG.
  const cv::Mat drawn = visiton_default_image();
  // Both corners belong to the square, which makes its side 129 pixels; one step further, at row
  // 145 or column 15, it is white.
  EXPECT_EQ(drawn.at<cv::Vec3b>(16, 16), cv::Vec3b(10, 10, 10));
  EXPECT_EQ(drawn.at<cv::Vec3b>(144, 144), cv::Vec3b(10, 10, 10));
  EXPECT_EQ(drawn.at<cv::Vec3b>(145, 80), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(drawn.at<cv::Vec3b>(80, 15), cv::Vec3b(255, 255, 255));
}

TEST_F(Visiton, KeyDropsDotsOfTheName) {
  EXPECT_EQ(visiton_t("footprint").key(), "visiton.footprint");
  // Only the name loses its dots, the one after the prefix stays. Two names that differ in dots
  // alone therefore share one stored template, though name() still tells them apart.
  EXPECT_EQ(visiton_t("foot.print").key(), "visiton.footprint");
  EXPECT_EQ(visiton_t("foot.print").name(), "foot.print");
}

TEST_F(Visiton, TrainedTemplateIsStoredForAllLayoutsAndOneLayoutWins) {
  const cv::Mat trained = gradient(60, 40, 1);
  // The label names the row that training writes next to the layout-wide one, so it is set before
  // set_templ.
  options_set_machine_io_label("S1");
  visiton_t v("footprint");
  v.set_templ(trained);
  EXPECT_EQ(max_diff(v.templ(), trained), 0) << "memory keeps the image itself";

  const std::string wide = settings_get_text("visiton.footprint&*", "<none>");
  EXPECT_EQ(settings_get_text("visiton.footprint&S1", "<none>"), wide);
  // JPEG is lossy; up to 8 grey levels of difference are accepted.
  EXPECT_LE(max_diff(decode_stored(wide), trained), 8);
  EXPECT_EQ(env.rows_like("visiton.footprint&%"),
            (std::vector<std::string>{"visiton.footprint&*", "visiton.footprint&S1"}));

  // Another layout without a text of its own reads the layout-wide one.
  options_set_machine_io_label("S2");
  visiton_t s2("footprint");
  EXPECT_LE(max_diff(s2.templ(), trained), 8);
  // Its own text wins.
  const cv::Mat other = gradient(30, 30, 99);
  // Written past the object, which keeps its old image until load is called.
  settings_put_text("visiton.footprint&S2", base64_encode(jpeg_encode(other)));
  s2.load();
  EXPECT_LE(max_diff(s2.templ(), other), 8);
  // Training under S2 leaves S1's row alone but replaces the layout-wide one.
  s2.set_templ(other);
  // S1 still holds the first training, so S1 and a layout without its own row now read different
  // images.
  EXPECT_EQ(settings_get_text("visiton.footprint&S1", "<none>"), wide);
  EXPECT_NE(settings_get_text("visiton.footprint&*", "<none>"), wide);
}

TEST_F(Visiton, ImageTheEncoderRefusesChangesNothing) {
  visiton_t v("identity");
  const cv::Mat trained = gradient(20, 20, 3);
  v.set_templ(trained);
  const std::string stored = settings_get_text("visiton.identity&*", "<none>");
  // An empty image fails in the encoder, and the exception comes before memory or either row is
  // touched, as the three checks below confirm.
  EXPECT_THROW(v.set_templ(cv::Mat()), cv::Exception);
  EXPECT_EQ(max_diff(v.templ(), trained), 0);
  EXPECT_EQ(settings_get_text("visiton.identity&*", "<none>"), stored);
  EXPECT_EQ(settings_get_text("visiton.identity&S1", "<none>"), stored);
}

TEST_F(Visiton, TrainingCropIsCopied) {
  cv::Mat frame = gradient(100, 100, 5);
  const cv::Mat crop = frame(cv::Rect(10, 10, 30, 30));
  // The crop is a view into the frame's pixels and will be blackened with it, so the expected
  // picture has to be cloned beforehand.
  const cv::Mat expected = crop.clone();
  visiton_t v("ref_point");
  v.set_templ(crop);
  frame.setTo(cv::Scalar(0));
  EXPECT_EQ(max_diff(v.templ(), expected), 0);
}

TEST_F(Visiton, BadStoredTemplates) {
  visiton_t v("socket_cell");
  // Reading the template now loads it, which gives the failing load something to preserve.
  const cv::Mat before = v.templ();
  ASSERT_FALSE(before.empty());

  // Not base64: the error goes to the caller and the template stays.
  options_io_put_text(v.key(), "not base64!");
  // Written out as a try block because the message is checked too, not just the type.
  try {
    v.load();
    ADD_FAILURE() << "bad base64 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set");
  }
  EXPECT_EQ(max_diff(v.templ(), before), 0);
  EXPECT_THROW(v.reload(), std::runtime_error);

  // Bytes that are no image, and no bytes at all: an empty template, no error.
  for (const std::string& text : {base64_encode({1, 2, 3, 4, 5, 6}), std::string(), std::string("AAAA")}) {
    // Unlike broken base64, these texts decode without an error, so the load goes through and
    // replaces the template with an empty one. "AAAA" stands for three zero bytes.
    options_io_put_text(v.key(), text);
    EXPECT_NO_THROW(v.load()) << text;
    EXPECT_TRUE(v.templ().empty()) << text;
  }
}

TEST_F(Visiton, ScaleKeepsFullPrecisionAndStoresThreeDecimals) {
  visiton_t v("footprint");
  v.set_scale(0.12345, 0.2);
  EXPECT_EQ(v.scale(), visiton_pair(0.12345, 0.2));
  EXPECT_EQ(settings_get_text("footprint.scale", "<none>"), "0.123 0.200");
  // Waits for the queued writes, since the next check reads the database itself and not the cached
  // settings.
  settings_jobs_finish([] {});
  EXPECT_EQ(env.column("SELECT value FROM settings WHERE name = 'footprint.scale';"),
            std::vector<std::string>{"0.123 0.200"});
  // Replaces the exact value in memory with the rounded text, so 0.12345 becomes 0.123.
  v.reload();
  EXPECT_EQ(v.scale(), visiton_pair(0.123, 0.2));

  v.set_scale(0.5, 0.25);
  // 10 times 0.5 is 5 and -8 times 0.25 is -2; each axis has its own factor.
  EXPECT_EQ(v.to_mm({10, -8}), visiton_pair(5, -2));
  // A fresh one loads the scale on first use.
  settings_put_text("identity.scale", "0.1 0.2");
  visiton_t fresh("identity");
  const visiton_pair mm = fresh.to_mm({10, 10});
  EXPECT_DOUBLE_EQ(mm.first, 1.0);
  EXPECT_DOUBLE_EQ(mm.second, 2.0);
}

TEST_F(Visiton, ScaleTexts) {
  struct row {
    std::string text;
    bool good;
  };
  // Any run of spaces and tabs separates the numbers and a third field is ignored. A leading space
  // fails, and a comma is no separator.
  const std::vector<row> rows = {
      {"0.06  0.06", true}, {"0.06\t0.06", true}, {"0.06 0.06 9", true}, {"0.06 \t 0.06", true},
      {" 0.06 0.06", false}, {"", false},          {"0.06", false},       {"abc 1", false},
      {"1 abc", false},      {"0.06,0.06", false},
  };
  for (const auto& r : rows) {
    visiton_t v("rally_point");
    // A value that none of the texts contains. After a failure both halves must still be there: "1
    // abc" has a good first number, which must not be taken alone.
    v.set_scale(1.5, 2.5);
    settings_put_text("rally_point.scale", r.text);
    if (r.good) {
      EXPECT_NO_THROW(v.load_scale()) << r.text;
      EXPECT_EQ(v.scale(), visiton_pair(0.06, 0.06)) << r.text;
    } else {
      try {
        v.load_scale();
        ADD_FAILURE() << "accepted: " << r.text;
      } catch (const boost::bad_lexical_cast& e) {
        EXPECT_STREQ(e.what(), kCastError) << r.text;
      }
      EXPECT_EQ(v.scale(), visiton_pair(1.5, 2.5)) << r.text;
    }
  }
}

TEST_F(Visiton, SharedByThreads) {
  auto v = std::make_shared<visiton_t>("cpk_mark");
  const cv::Mat a = gradient(40, 40, 1), b = gradient(50, 30, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread trainer([&] {
    // The last round is i = 59, an odd number, so the image left at the end is a.
    for (int i = 0; i < 60; ++i) v->set_templ(i % 2 ? a : b);
  });
  std::thread scaler([&] {
    // Both halves are always equal, so a reader that sees two different numbers has caught a
    // half-written scale.
    for (int i = 0; i < 200; ++i) v->set_scale(i, i);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      while (!stop) {
        const cv::Mat seen = v->templ();
        // 180 by 180 is the default template, which a reader may still get before the first
        // training.
        if (seen.size() != a.size() && seen.size() != b.size() && seen.size() != cv::Size(180, 180)) ++odd;
        const visiton_pair s = v->scale();
        if (s.first != s.second) ++odd;
        if (t == 0 && v->to_mm({1, 1}).first < 0) ++odd;
      }
    });
  // The writers finish before stop is set, so the readers keep reading through all of the writing.
  trainer.join();
  scaler.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(max_diff(v->templ(), a), 0) << "the last one set";
  EXPECT_EQ(v->scale(), visiton_pair(199, 199));
}

// The default scale comes from the model; each model runs in a process of its own because
// the settings cache keeps what was read.
class DefaultScale : public testing::TestWithParam<std::pair<std::string, double>> {};

TEST_P(DefaultScale, ComesFromTheModel) {
  // Set up before the visiton_t, because the default scale depends on the model in force when it
  // is first read.
  options_test::env env(GetParam().first);
  visiton_t v("footprint");
  EXPECT_EQ(v.scale(), visiton_pair(GetParam().second, GetParam().second));
}

using model_scale = std::pair<std::string, double>;
// The last argument names each case after its model, so a failure shows which model it was.
INSTANTIATE_TEST_SUITE_P(Models, DefaultScale,
                         testing::Values(model_scale("tq03", 0.06), model_scale("tq02", 0.06),
                                         model_scale("tq05ex", 0.06), model_scale("tq05x", 0.06),
                                         model_scale("tq05", 0.025), model_scale("tq05e", 0.025),
                                         model_scale("tq05a", 0.025), model_scale("tq07", 0.025)),
                         [](const auto& info) { return info.param.first; });

// ---- registry ----

const std::vector<std::pair<std::string, std::shared_ptr<visiton_t> (*)()>> kAccessors = {
    {"socket_cell", visiton_socket_cell}, {"input_cell", visiton_input_cell}, {"output_cell", visiton_output_cell},
    {"identity", visiton_identity},       {"footprint", visiton_footprint},   {"ng_corner", visiton_ng_corner},
    {"rally_point", visiton_rally_point}, {"ref_point", visiton_ref_point},   {"bare_nozzle", visiton_bare_nozzle},
    {"cpk_mark", visiton_cpk_mark},
};

TEST_F(Visiton, RegistryFillsReloadsAndReleases) {
  // Before init an accessor adds an empty entry, which init replaces.
  EXPECT_EQ(visiton_footprint(), nullptr);
  // Every accessor must now return an object, including the footprint one that has just left an
  // empty entry behind.
  bnw_visiton_init();
  for (const auto& [name, get] : kAccessors) {
    ASSERT_NE(get(), nullptr) << name;
    EXPECT_EQ(get()->name(), name);
    EXPECT_EQ(get(), get()) << "one entry per name";
  }
  // init again makes new entries.
  const auto first = visiton_identity();
  bnw_visiton_init();
  // The old pointer is still held, so its memory cannot be given to the new object and the
  // comparison is sound.
  EXPECT_NE(visiton_identity(), first);

  // reload reads every entry's template and scale.
  settings_put_text("identity.scale", "0.5 0.75");
  bnw_visiton_reload();
  EXPECT_EQ(visiton_identity()->scale(), visiton_pair(0.5, 0.75));
  EXPECT_EQ(visiton_bare_nozzle()->templ().rows, 180);

  // A failing entry fails the reload.
  settings_put_text("ng_corner.scale", "broken");
  // The exception of a single entry reaches the caller and is not swallowed by the loop over the
  // registry.
  EXPECT_THROW(bnw_visiton_reload(), boost::bad_lexical_cast);

  // Release empties the map; a holder keeps its object.
  const auto held = visiton_footprint();
  visiton_release();
  // This lookup also puts an empty entry back into the map, which the reload at the end then
  // meets.
  EXPECT_EQ(visiton_footprint(), nullptr);
  EXPECT_EQ(held->name(), "footprint");
  EXPECT_EQ(held->scale(), visiton_pair(0.025, 0.025));
  // Empty entries are skipped by a reload.
  EXPECT_NO_THROW(bnw_visiton_reload());
}

TEST_F(Visiton, RegistryUsedFromSeveralThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      // A reader may get null between a release and the next init, and that is accepted. What must
      // not happen is an object under another entry's name.
      while (!stop)
        for (const auto& [name, get] : kAccessors)
          if (auto v = get(); v && v->name() != name) ++wrong;
    });
  // Rebuilds the registry 200 times and empties it after every third round, starting with the
  // first, while the readers go on; a reader's shared pointer keeps its object alive through both.
  for (int i = 0; i < 200; ++i) {
    bnw_visiton_init();
    if (i % 3 == 0) visiton_release();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

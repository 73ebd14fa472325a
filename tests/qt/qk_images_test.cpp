// The matrix-to-image conversion, the measuring overlay, and the two image providers without a
// vision object: the assets' photo or the grey picture, at every kind of requested size.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <QImage>
#include <QPixmap>

#include "core/paths.h"
#include "qk_fixture.h"
#include "qk_vision.h"
#include "support/test_env.h"
#include "vision/jpeg/image_jpeg.h"

// A picture too large to allocate fails as it does without a sanitizer (null from the allocator,
// an exception from the image library) instead of ending the test program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(CvmatToQimage, EachMatrixTypeConvertsAsItsFormatSays) {
  qk_test::application();
  // Grey: indexed with the grey table, each byte kept.
  cv::Mat grey(3, 5, CV_8UC1);
  for (int i = 0; i < 15; ++i) grey.data[i] = static_cast<uchar>(i * 17);
  QImage g = cvmat_to_qimage(grey);
  ASSERT_EQ(g.format(), QImage::Format_Indexed8);
  ASSERT_EQ(g.size(), QSize(5, 3));
  ASSERT_EQ(g.colorTable().size(), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(g.colorTable()[i], qRgb(i, i, i));
  EXPECT_EQ(g.pixelIndex(4, 2), 14 * 17);

  // Colour: blue, green, red in the matrix; red, green, blue in the image.
  cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(10, 20, 30));
  QImage c = cvmat_to_qimage(colour);
  EXPECT_EQ(c.size(), QSize(2, 2));
  EXPECT_EQ(c.pixel(1, 1), qRgb(30, 20, 10));

  // Four channels: a deep copy, unchanged when the matrix changes afterwards.
  cv::Mat argb(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  QImage a = cvmat_to_qimage(argb);
  EXPECT_EQ(a.format(), QImage::Format_ARGB32);
  argb.setTo(cv::Scalar(200, 200, 200, 200));
  EXPECT_EQ(a.pixel(2, 1), qRgba(3, 2, 1, 255));

  // A region of a larger matrix: rows are read with the larger matrix's step.
  cv::Mat big(10, 10, CV_8UC1);
  for (int r = 0; r < 10; ++r)
    for (int col = 0; col < 10; ++col) big.at<uchar>(r, col) = static_cast<uchar>(r * 10 + col);
  QImage roi = cvmat_to_qimage(big(cv::Rect(2, 3, 4, 5)));
  EXPECT_EQ(roi.size(), QSize(4, 5));
  EXPECT_EQ(roi.pixelIndex(0, 0), 32);
  EXPECT_EQ(roi.pixelIndex(3, 4), 75);
  cv::Mat big3(6, 6, CV_8UC3, cv::Scalar(0, 0, 0));
  big3.at<cv::Vec3b>(4, 3) = cv::Vec3b(1, 2, 3);
  EXPECT_EQ(cvmat_to_qimage(big3(cv::Rect(1, 2, 3, 3))).pixel(2, 2), qRgb(3, 2, 1));

  // Unsupported and empty matrices give no crash.
  qk_test::message_capture messages;
  EXPECT_TRUE(cvmat_to_qimage(cv::Mat(4, 4, CV_16UC1, cv::Scalar(7))).isNull());
  bool said = false;
  for (const auto& m : messages.messages()) said |= m.text == "ERROR: Mat could not be converted to QImage.";
  EXPECT_TRUE(said);
  EXPECT_TRUE(cvmat_to_qimage(cv::Mat()).isNull());
  EXPECT_EQ(cvmat_to_qimage(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3))).pixel(0, 0), qRgb(3, 2, 1));
}

// The pixels of the first channel that are 255 while the others are 0.
std::vector<cv::Point> marked(const cv::Mat& picture) {
  std::vector<cv::Point> out;
  for (int r = 0; r < picture.rows; ++r)
    for (int c = 0; c < picture.cols; ++c) {
      const uchar* p = picture.ptr(r) + c * picture.channels();
      bool hit = p[0] == 255;
      for (int k = 1; k < picture.channels(); ++k) hit &= p[k] == 0;
      if (hit) out.push_back({c, r});
    }
  return out;
}

TEST(CaptureOverlay, DrawsTheCentredOutlinesAndTheFourLinesInTheFirstChannel) {
  struct overlay_case {
    const char* label;
    int type;
    int square;  // the reference square's side; 0 when there is no template record
  };
  for (const overlay_case& c : {overlay_case{"grey, square", CV_8UC1, 10}, overlay_case{"colour, square", CV_8UC3, 10},
                                overlay_case{"grey, no square", CV_8UC1, 0}}) {
    SCOPED_TRACE(c.label);
    cv::Mat picture(200, 300, c.type, cv::Scalar::all(40));
    capture_overlay(picture, 64, 48, c.square, c.square);
    const auto points = marked(picture);
    auto at = [&](int x, int y) {
      for (const auto& p : points)
        if (p.x == x && p.y == y) return true;
      return false;
    };
    // The template's 64 × 48 outline, centred: corners at (118, 76) and (181, 123).
    for (auto [x, y] : {std::pair{118, 76}, {181, 76}, {118, 123}, {181, 123}, {150, 76}, {118, 100}})
      EXPECT_TRUE(at(x, y)) << x << "," << y;
    EXPECT_FALSE(at(117, 80));
    EXPECT_FALSE(at(182, 80));
    // The lines from the edges' middles stop at the square (or meet in the centre).
    EXPECT_TRUE(at(0, 100));
    EXPECT_TRUE(at(150, 0));
    EXPECT_TRUE(at(150, 199));
    EXPECT_TRUE(at(299, 100));
    if (c.square) {
      EXPECT_TRUE(at(145, 95));   // the square's corner
      EXPECT_TRUE(at(154, 104));
      EXPECT_FALSE(at(150, 100));  // the centre is left open
    } else {
      EXPECT_FALSE(at(145, 95));
      EXPECT_TRUE(at(150, 100));
    }
    // Nothing else changed.
    cv::Mat first;
    cv::extractChannel(picture, first, 0);
    EXPECT_EQ(points.size(), static_cast<std::size_t>(cv::countNonZero(first != 40)));
  }
  // Extreme sizes from the page are drawn (clipped) without overflow.
  cv::Mat picture(20, 20, CV_8UC1, cv::Scalar(0));
  capture_overlay(picture, -2147483648LL, 2147483647LL, 0, 0);
  capture_overlay(picture, 2147483647LL, -2147483648LL, 0, 0);
}

struct provider_env {
  QGuiApplication& app = qk_test::application();
  test_home home;
  provider_env() { paths_setup(); }
  boost::filesystem::path photo() const { return path_system() / "assets" / "programmer.jpeg"; }
  void write_photo(int cols, int rows) const {
    boost::filesystem::create_directories(photo().parent_path());
    const std::vector<uint8_t> bytes = jpeg_encode(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(0, 0, 200)));
    std::ofstream(photo().string(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
  }
};

TEST(ImageProviders, WithoutAVisionObjectBothAnswerThePhotoOrTheGreyPictureAtTheAskedSize) {
  provider_env env;
  Capture capture;
  Templ templ;
  EXPECT_EQ(capture.imageType(), QQmlImageProviderBase::Pixmap);
  EXPECT_EQ(templ.imageType(), QQmlImageProviderBase::Pixmap);
  EXPECT_EQ(capture.flags(), QQmlImageProviderBase::Flags());
  struct size_case {
    const char* label;
    QSize requested;
    bool photo;
    QSize expected;
  };
  const std::vector<size_case> cases{
      {"grey, own size", QSize(0, 0), false, QSize(512, 512)},
      {"grey, invalid", QSize(), false, QSize(512, 512)},
      {"grey, 300 x 300", QSize(300, 300), false, QSize(300, 300)},
      {"photo, own size", QSize(0, 0), true, QSize(1280, 1024)},
      {"photo, invalid", QSize(-1, -1), true, QSize(1280, 1024)},
      {"photo, one dimension", QSize(300, 0), true, QSize(1280, 1024)},
      {"photo, 300 x 300", QSize(300, 300), true, QSize(300, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.photo) env.write_photo(1280, 1024);
    for (QQuickImageProvider* provider : {static_cast<QQuickImageProvider*>(&capture), static_cast<QQuickImageProvider*>(&templ)}) {
      QSize size;
      const QImage image = provider->requestPixmap("3", &size, c.requested).toImage();
      EXPECT_EQ(size, c.expected);
      EXPECT_EQ(image.size(), c.expected);
      const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
      if (c.photo) {
        EXPECT_GT(qRed(centre), 150);
        EXPECT_LT(qBlue(centre), 50);
      } else {
        EXPECT_EQ(centre, qRgb(85, 85, 85));
      }
      // The id plays no part.
      EXPECT_EQ(provider->requestPixmap("4", nullptr, c.requested).toImage(), image);
    }
  }
}

TEST(ImageProviders, AFailureOfTheImageWorkAnswersTheGreyPicture) {
  provider_env env;
  // A file that is no picture counts as missing.
  boost::filesystem::create_directories(env.photo().parent_path());
  { std::ofstream(env.photo().string()) << "not a picture"; }
  qk_test::message_capture messages;
  QSize size;
  Capture capture;
  EXPECT_EQ(capture.requestPixmap("0", &size, QSize(0, 0)).size(), QSize(512, 512));
  // A size whose picture cannot be allocated.
  const QPixmap huge = capture.requestPixmap("0", &size, QSize(1 << 30, 1 << 30));
  EXPECT_EQ(huge.size(), QSize(512, 512));
  EXPECT_EQ(size, QSize(512, 512));
  EXPECT_FALSE(messages.criticals().empty());
}

}  // namespace

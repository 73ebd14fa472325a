// JPEG files of images: what is written comes back, in the form the peers and the stored
// templates expect, and bytes that are no JPEG file give an empty image or an error, never a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vision/jpeg/image_jpeg.h"

namespace {

// Smooth enough that JPEG keeps it within a few levels, with structure so that a flip, a shift or
// swapped channels shows.
cv::Mat jpeg_test_picture(int channels, int depth = CV_8U) {
  cv::Mat img(48, 64, CV_MAKETYPE(CV_8U, channels));
  for (int r = 0; r < img.rows; ++r)
    for (int c = 0; c < img.cols; ++c)
      for (int k = 0; k < channels; ++k)
        img.ptr<uchar>(r)[c * channels + k] = static_cast<uchar>(20 + r + c + k * 40);
  if (depth != CV_8U) img.convertTo(img, depth);
  return img;
}

double jpeg_max_diff(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 256;
  return cv::norm(a, b, cv::NORM_INF);
}

// The payload of the first marker `code` (after its length), empty when there is none.
std::vector<uint8_t> jpeg_segment(const std::vector<uint8_t>& file, uint8_t code) {
  for (std::size_t at = 2; at + 4 <= file.size();) {
    if (file[at] != 0xFF) return {};
    const std::size_t length = (file[at + 2] << 8) | file[at + 3];
    if (file[at + 1] == code) return {file.begin() + at + 4, file.begin() + at + 2 + length};
    at += 2 + length;
  }
  return {};
}

// Where marker `code` begins in file; 0 when it is not there.
std::size_t jpeg_marker_at(const std::vector<uint8_t>& file, uint8_t code) {
  for (std::size_t i = 2; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == code) return i;
  return 0;
}

TEST(ImageJpeg, WhatIsWrittenComesBackWithItsChannels) {
  struct row {
    int channels;
    int depth;
    int read_type;
  };
  // Four channels lose the fourth; another depth is written as 8 bits.
  for (const row& r : {row{1, CV_8U, CV_8UC1}, row{3, CV_8U, CV_8UC3}, row{4, CV_8U, CV_8UC3}, row{3, CV_16U, CV_8UC3}}) {
    SCOPED_TRACE(testing::Message() << r.channels << " channels, depth " << r.depth);
    const cv::Mat picture = jpeg_test_picture(r.channels, r.depth);
    const std::vector<uint8_t> file = jpeg_encode(picture);
    ASSERT_GE(file.size(), 4u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    EXPECT_EQ(file[file.size() - 2], 0xFF);
    EXPECT_EQ(file[file.size() - 1], 0xD9);
    const cv::Mat back = jpeg_decode(file);
    ASSERT_EQ(back.type(), r.read_type);
    cv::Mat expected = jpeg_test_picture(r.channels);
    if (r.channels == 4) cv::cvtColor(expected, expected, cv::COLOR_BGRA2BGR);
    EXPECT_LE(jpeg_max_diff(back, expected), 6);
  }
}

TEST(ImageJpeg, AFileIsReadAsGreyOrColourOnRequest) {
  const cv::Mat colour = jpeg_test_picture(3);
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);

  const cv::Mat colour_as_grey = jpeg_decode(jpeg_encode(colour), jpeg_channels::grey);
  EXPECT_LE(jpeg_max_diff(colour_as_grey, grey), 6);

  const cv::Mat grey_as_colour = jpeg_decode(jpeg_encode(grey), jpeg_channels::bgr);
  ASSERT_EQ(grey_as_colour.type(), CV_8UC3);
  std::vector<cv::Mat> planes;
  cv::split(grey_as_colour, planes);
  for (const cv::Mat& plane : planes) EXPECT_LE(jpeg_max_diff(plane, grey), 6);
}

// The peers and the stored templates get what the image library's encoder writes by default:
// baseline, quality 95 (its luminance table starts at 2, not libjpeg's own 75's 8), colour as
// YCbCr with the chroma halved both ways.
TEST(ImageJpeg, FilesAreBaselineQuality95WithHalvedChroma) {
  const std::vector<uint8_t> colour = jpeg_encode(jpeg_test_picture(3));
  const std::vector<uint8_t> tables = jpeg_segment(colour, 0xDB);
  ASSERT_GE(tables.size(), 2u);
  EXPECT_EQ(tables[0], 0);  // 8-bit table number 0
  EXPECT_EQ(tables[1], 2);
  const std::vector<uint8_t> frame = jpeg_segment(colour, 0xC0);
  ASSERT_EQ(frame.size(), 6u + 3 * 3);
  EXPECT_EQ(frame[5], 3);     // components
  EXPECT_EQ(frame[7], 0x22);  // Y sampled 2×2
  EXPECT_EQ(frame[10], 0x11);
  EXPECT_EQ(frame[13], 0x11);

  const std::vector<uint8_t> grey_frame = jpeg_segment(jpeg_encode(jpeg_test_picture(1)), 0xC0);
  ASSERT_GE(grey_frame.size(), 6u);
  EXPECT_EQ(grey_frame[5], 1);
}

TEST(ImageJpeg, BytesThatAreNoJpegFileGiveAnEmptyImage) {
  const std::vector<uint8_t> file = jpeg_encode(jpeg_test_picture(3));
  const std::vector<uint8_t> png_start{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  const std::vector<uint8_t> header_only(file.begin(), file.begin() + 20);
  std::vector<uint8_t> bad_frame = file;
  const std::size_t sof = jpeg_marker_at(file, 0xC0);
  ASSERT_NE(sof, 0u);
  bad_frame[sof + 9] = 7;  // seven components, of which the header lists three
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF, 0xD8}, png_start, header_only, bad_frame}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_TRUE(jpeg_decode(bytes).empty());
  }
  EXPECT_TRUE(jpeg_decode(nullptr, 10).empty());

  // A file cut short in its data keeps its size; the missing rows are filled in.
  const std::size_t scan = jpeg_marker_at(file, 0xDA);
  ASSERT_NE(scan, 0u);
  const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>((scan + file.size()) / 2));
  EXPECT_EQ(jpeg_decode(cut).size(), cv::Size(64, 48));
}

TEST(ImageJpeg, ImagesWithoutAJpegFormAreRefused) {
  EXPECT_THROW(jpeg_encode(cv::Mat()), cv::Exception);
  EXPECT_THROW(jpeg_encode(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2))), cv::Exception);
}

}  // namespace

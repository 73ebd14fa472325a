#pragma once
// JPEG files of 8-bit images, written and read straight through libjpeg. The image library's own
// codecs would do the same, but linking them loads over a hundred shared libraries (GDAL, TIFF,
// OpenEXR, …) at every start of every program that links the vision, and each test starts its
// own process. The files are those of the image library's ".jpg" encoder with its defaults:
// quality 95, baseline, 4:2:0 chroma, a grey image as one channel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// The JPEG file of image: one channel is written grey, three as BGR, four as BGR with the fourth
// dropped; another depth is first converted to 8 bits. Throws cv::Exception for an empty image or
// another number of channels.
std::vector<uint8_t> jpeg_encode(const cv::Mat& image);

// How a file is read: with the channels it has (one for a grey file, three BGR otherwise), as one
// grey channel, or as three BGR channels.
enum class jpeg_channels { as_stored, grey, bgr };

// The image in a JPEG file; an empty image when the bytes are no JPEG file this can read.
cv::Mat jpeg_decode(const uint8_t* data, std::size_t size, jpeg_channels channels = jpeg_channels::as_stored);
inline cv::Mat jpeg_decode(const std::vector<uint8_t>& bytes, jpeg_channels channels = jpeg_channels::as_stored) {
  return jpeg_decode(bytes.data(), bytes.size(), channels);
}

#include "image_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back into the
// function that began the work, which releases the codec's state. Between that function's setjmp
// and the jump only libjpeg's C frames and these callbacks run, so no C++ destructor is skipped.
struct jpeg_failure {
  jpeg_error_mgr mgr;  // first, so that the codec's err pointer is also this object's
  std::jmp_buf back;
};

[[noreturn]] void jpeg_jump_back(j_common_ptr codec) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(codec->err)->back, 1);
}

// Warnings (a file cut short, for one) are not printed: what was read is kept.
void jpeg_say_nothing(j_common_ptr) {}

jpeg_error_mgr* jpeg_failure_manager(jpeg_failure& failure) {
  jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_jump_back;
  failure.mgr.output_message = jpeg_say_nothing;
  return &failure.mgr;
}

// The encoder's output, grown with realloc; the caller frees `data` whatever the outcome.
struct jpeg_sink {
  jpeg_destination_mgr mgr;  // first, as above
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

void jpeg_sink_start(j_compress_ptr codec) {
  auto* sink = reinterpret_cast<jpeg_sink*>(codec->dest);
  sink->capacity = 64 * 1024;
  sink->data = static_cast<unsigned char*>(std::malloc(sink->capacity));
  if (sink->data == nullptr) {
    codec->err->msg_code = JERR_OUT_OF_MEMORY;
    codec->err->error_exit(reinterpret_cast<j_common_ptr>(codec));
  }
  sink->mgr.next_output_byte = sink->data;
  sink->mgr.free_in_buffer = sink->capacity;
}

// Called with the whole buffer full.
boolean jpeg_sink_grow(j_compress_ptr codec) {
  auto* sink = reinterpret_cast<jpeg_sink*>(codec->dest);
  auto* grown = static_cast<unsigned char*>(std::realloc(sink->data, sink->capacity * 2));
  if (grown == nullptr) {
    codec->err->msg_code = JERR_OUT_OF_MEMORY;
    codec->err->error_exit(reinterpret_cast<j_common_ptr>(codec));
  }
  sink->data = grown;
  sink->mgr.next_output_byte = grown + sink->capacity;
  sink->mgr.free_in_buffer = sink->capacity;
  sink->capacity *= 2;
  return TRUE;
}

void jpeg_sink_end(j_compress_ptr codec) {
  auto* sink = reinterpret_cast<jpeg_sink*>(codec->dest);
  sink->size = sink->capacity - sink->mgr.free_in_buffer;
}

// Compresses rows of 8-bit pixels into sink; false when libjpeg failed.
bool jpeg_compress_rows(const cv::Mat& pixels, J_COLOR_SPACE space, jpeg_sink& sink) {
  jpeg_compress_struct codec;
  jpeg_failure failure;
  codec.err = jpeg_failure_manager(failure);
  if (setjmp(failure.back)) {
    jpeg_destroy_compress(&codec);
    return false;
  }
  jpeg_create_compress(&codec);
  sink.mgr.init_destination = jpeg_sink_start;
  sink.mgr.empty_output_buffer = jpeg_sink_grow;
  sink.mgr.term_destination = jpeg_sink_end;
  codec.dest = &sink.mgr;
  codec.image_width = static_cast<JDIMENSION>(pixels.cols);
  codec.image_height = static_cast<JDIMENSION>(pixels.rows);
  codec.input_components = pixels.channels();
  codec.in_color_space = space;
  jpeg_set_defaults(&codec);
  jpeg_set_quality(&codec, 95, TRUE);
  jpeg_start_compress(&codec, TRUE);
  while (codec.next_scanline < codec.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr<unsigned char>(static_cast<int>(codec.next_scanline)));
    jpeg_write_scanlines(&codec, &row, 1);
  }
  jpeg_finish_compress(&codec);
  jpeg_destroy_compress(&codec);
  return true;
}

// Decompresses a file into image, allocated here to the file's size; false when libjpeg failed or
// the file's colours (CMYK) cannot be read as asked.
bool jpeg_decompress_rows(const uint8_t* data, std::size_t size, jpeg_channels channels, cv::Mat& image) {
  jpeg_decompress_struct codec;
  jpeg_failure failure;
  codec.err = jpeg_failure_manager(failure);
  if (setjmp(failure.back)) {
    jpeg_destroy_decompress(&codec);
    return false;
  }
  jpeg_create_decompress(&codec);
  jpeg_mem_src(&codec, data, static_cast<unsigned long>(size));
  jpeg_read_header(&codec, TRUE);
  const bool stored_grey = codec.jpeg_color_space == JCS_GRAYSCALE;
  if (!stored_grey && codec.jpeg_color_space != JCS_YCbCr && codec.jpeg_color_space != JCS_RGB) {
    jpeg_destroy_decompress(&codec);
    return false;
  }
  const bool grey = channels == jpeg_channels::grey || (channels == jpeg_channels::as_stored && stored_grey);
  codec.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&codec);
  try {
    image.create(static_cast<int>(codec.output_height), static_cast<int>(codec.output_width), grey ? CV_8UC1 : CV_8UC3);
  } catch (...) {
    jpeg_destroy_decompress(&codec);
    throw;
  }
  while (codec.output_scanline < codec.output_height) {
    JSAMPROW row = image.ptr<unsigned char>(static_cast<int>(codec.output_scanline));
    jpeg_read_scanlines(&codec, &row, 1);
  }
  jpeg_finish_decompress(&codec);
  jpeg_destroy_decompress(&codec);
  return true;
}

}  // namespace

std::vector<uint8_t> jpeg_encode(const cv::Mat& image) {
  if (image.empty()) CV_Error(cv::Error::StsBadArg, "an empty image has no JPEG file");
  cv::Mat pixels = image;
  if (pixels.depth() != CV_8U) pixels.convertTo(pixels, CV_8U);
  J_COLOR_SPACE space = JCS_UNKNOWN;
  switch (pixels.channels()) {
    case 1: space = JCS_GRAYSCALE; break;
    case 3: space = JCS_EXT_BGR; break;
    case 4: space = JCS_EXT_BGRX; break;  // four bytes a pixel read, three channels kept
    default: CV_Error(cv::Error::StsBadArg, "a JPEG file holds one or three channels");
  }
  jpeg_sink sink;
  const bool done = jpeg_compress_rows(pixels, space, sink);
  std::vector<uint8_t> bytes;
  if (done) bytes.assign(sink.data, sink.data + sink.size);
  std::free(sink.data);
  if (!done) CV_Error(cv::Error::StsError, "the image could not be encoded as JPEG");
  return bytes;
}

cv::Mat jpeg_decode(const uint8_t* data, std::size_t size, jpeg_channels channels) {
  if (data == nullptr || size == 0) return cv::Mat();
  cv::Mat image;
  if (!jpeg_decompress_rows(data, size, channels, image)) return cv::Mat();
  return image;
}

#pragma once
// The types the machine passes to the two camera libraries it loads at run time (the HV library
// and the GX library), as the camera back ends and drivers call them. Written for this program:
// only what the calls need, with no claim to match any vendor's binary layout beyond the sizes
// the callers rely on. Shared by the bindings (api_hv1351, api_mercurius) and the stand-in
// libraries, so plain types only.
#include <cstdint>

// ---- HV library ------------------------------------------------------------------------------
using hv_status = int32_t;  // 0 is success ("STATUS_OK")
using hv_handle = void*;    // an open device, opaque to the caller
using hv_param = uint8_t;   // the one-byte parameter code of the ADC, AGC and AEC controls

constexpr hv_status hv_status_ok = 0;
constexpr int32_t hv_info_serial_number = 3;  // HVGetDeviceInfo's information kind

// ---- GX library ------------------------------------------------------------------------------
using gx_status = int32_t;  // 0 is success
using gx_handle = void*;    // an open device, opaque to the caller
using gx_feature = int32_t;

constexpr gx_status gx_status_ok = 0;

// The features the machine reads, writes or sends.
enum : gx_feature {
  GX_INT_SENSOR_WIDTH = 0x100003E8,
  GX_INT_SENSOR_HEIGHT = 0x100003E9,
  GX_INT_OFFSET_X = 0x100003EC,
  GX_INT_OFFSET_Y = 0x100003ED,
  GX_INT_WIDTH = 0x100003EE,
  GX_INT_HEIGHT = 0x100003EF,
  GX_INT_PAYLOAD_SIZE = 0x100007D0,
  GX_ENUM_ACQUISITION_MODE = 0x30000BB8,
  GX_ENUM_TRIGGER_MODE = 0x30000BBD,
  GX_ENUM_TRIGGER_SOURCE = 0x30000BC5,
  GX_ENUM_GAIN_SELECTOR = 0x30001389,
  GX_FLOAT_GAIN = 0x20001393,
  GX_FLOAT_EXPOSURE_TIME = 0x20000BC1,
  GX_COMMAND_ACQUISITION_START = 0x70000BB9,
  GX_COMMAND_ACQUISITION_STOP = 0x70000BBA,
  GX_COMMAND_TRIGGER_SOFTWARE = 0x70000BBE,
};

// GXOpenDevice's parameters: which device (here the decimal index text), how the content is
// read and how the device is shared.
enum : int32_t { GX_OPEN_INDEX = 3 };
enum : int32_t { GX_ACCESS_EXCLUSIVE = 4 };
struct gx_open_param {
  const char* content;
  int32_t open_mode;
  int32_t access_mode;
};

// The range of a floating feature.
struct gx_float_range {
  double min;
  double max;
};

// One delivered frame, as the capture callback receives it: 8-bit grey, width × height bytes,
// rows without padding. A status other than 0 marks an incomplete frame.
struct gx_frame_callback_param {
  void* user_param;  // the argument given at registration
  int32_t status;
  const void* image_buf;
  int32_t width;
  int32_t height;
};

using gx_capture_callback = void (*)(gx_frame_callback_param*);

// One record of GXGetAllDeviceBaseInfo; the probe sizes its array as count × 672 bytes.
struct gx_device_base_info {
  char szVendorName[64];
  char szModelName[64];
  char szSN[64];
  char szDisplayName[64];
  char szDeviceID[64];
  char szUserID[64];
  int32_t accessStatus;
  int32_t deviceClass;
  char reserved[280];
};
static_assert(sizeof(gx_device_base_info) == 672, "the probe relies on records of 672 bytes");

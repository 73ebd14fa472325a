/*
 * Turns one macro list into compile-time ordinals: GX_ENTRIES hands each row to whatever macro its
 * user supplies, and the enum below is one such expansion, which keeps the name and drops the
 * types. A row's position becomes its enumerator's value, so a table indexed by gx_entry_id has to
 * be filled from this same list in this same order. Adding a function takes a new row and a
 * matching change to the count asserted at the end.
 */
#pragma once
// The GX camera library's functions that the machine binds: one list, in binding order (the
// library's export names exactly), with the parameter types of each. The binding
// (api_mercurius) and the stand-in library's exports are both generated from it. Plain header,
// so the stand-in can share it.
//
// GX_ENTRIES(X) calls X(name, (parameter types)) for each function; every one returns a
// gx_status. The names the machine binds but never calls carry the placeholder type "no
// parameters": they are bound only so that a library without them is refused.
#include "core/entry_params.h"
#include "vision/camera_types.h"

// The parentheses around each type list make it a single macro argument; without them the comma in
// (uint32_t*, uint32_t) would hand X three arguments instead of two. Each row but the last ends in
// a backslash, so a line comment after a row's text would swallow the rows below it. Names stay
// spelled as they are, GXSetAcqusitionBufferNumber included, because they have to equal the
// library's exports. Order is not regular either: GXSetFloat stands before GXGetFloat, unlike the
// int and enum pairs.
#define GX_ENTRIES(X)                                                         \
  X(GXInitLib, ())                                                            \
  X(GXCloseLib, ())                                                           \
  X(GXGetLastError, ())                                                       \
  X(GXUpdateDeviceList, (uint32_t*, uint32_t))                                \
  X(GXUpdateAllDeviceList, ())                                                \
  X(GXGetAllDeviceBaseInfo, (gx_device_base_info*, uint64_t*))                \
  X(GXGetDeviceIPInfo, ())                                                    \
  X(GXOpenDeviceByIndex, ())                                                  \
  X(GXOpenDevice, (gx_open_param*, gx_handle*))                               \
  X(GXCloseDevice, (gx_handle))                                               \
  X(GXGetDevicePersistentIpAddress, ())                                       \
  X(GXSetDevicePersistentIpAddress, ())                                       \
  X(GXGetFeatureName, ())                                                     \
  X(GXIsImplemented, ())                                                      \
  X(GXIsReadable, ())                                                         \
  X(GXIsWritable, ())                                                         \
  X(GXGetIntRange, ())                                                        \
  X(GXGetInt, (gx_handle, gx_feature, int64_t*))                              \
  X(GXSetInt, (gx_handle, gx_feature, int64_t))                               \
  X(GXGetFloatRange, (gx_handle, gx_feature, gx_float_range*))                \
  X(GXSetFloat, (gx_handle, gx_feature, double))                              \
  X(GXGetFloat, (gx_handle, gx_feature, double*))                             \
  X(GXGetEnumEntryNums, ())                                                   \
  X(GXGetEnumDescription, ())                                                 \
  X(GXGetEnum, (gx_handle, gx_feature, int64_t*))                             \
  X(GXSetEnum, (gx_handle, gx_feature, int64_t))                              \
  X(GXGetBool, ())                                                            \
  X(GXSetBool, ())                                                            \
  X(GXGetStringLength, ())                                                    \
  X(GXGetStringMaxLength, ())                                                 \
  X(GXGetString, ())                                                          \
  X(GXSetString, ())                                                          \
  X(GXGetBufferLength, ())                                                    \
  X(GXGetBuffer, ())                                                          \
  X(GXSetBuffer, ())                                                          \
  X(GXSendCommand, (gx_handle, gx_feature))                                   \
  X(GXRegisterCaptureCallback, (gx_handle, void*, gx_capture_callback))       \
  X(GXUnregisterCaptureCallback, (gx_handle))                                 \
  X(GXGetImage, ())                                                           \
  X(GXFlushQueue, ())                                                         \
  X(GXRegisterDeviceOfflineCallback, ())                                      \
  X(GXUnregisterDeviceOfflineCallback, ())                                    \
  X(GXFlushEvent, ())                                                         \
  X(GXGetEventNumInQueue, ())                                                 \
  X(GXRegisterFeatureCallback, ())                                            \
  X(GXUnregisterFeatureCallback, ())                                          \
  X(GXExportConfigFile, ())                                                   \
  X(GXExportConfigFileW, ())                                                  \
  X(GXImportConfigFile, ())                                                   \
  X(GXImportConfigFileW, ())                                                  \
  X(GXReadRemoteDevicePort, ())                                               \
  X(GXWriteRemoteDevicePort, ())                                              \
  X(GXGigEIpConfiguration, ())                                                \
  X(GXGigEForceIp, ())                                                        \
  X(GXSetAcqusitionBufferNumber, ())                                          \
  X(GXGigEResetDevice, ())                                                    \
  X(GXGetOptimalPacketSize, ())

// Ordinal of each function in the list.
enum gx_entry_id : int {
// Pasting the GX_ID_ prefix keeps the enumerators, which land in the enclosing scope, apart from
// functions of the same name. The comma belongs to the macro, so the rows join into one enumerator
// list that GX_ENTRY_COUNT can follow directly.
#define GX_ENTRY_ID(name, params) GX_ID_##name,
  // Values count up from zero: GXInitLib gives GX_ID_GXInitLib = 0, GXOpenDevice in the ninth row
  // gives 8, and the last row, GXGetOptimalPacketSize, gives 56, which leaves 57 for
  // GX_ENTRY_COUNT. Inserting a row shifts every ordinal after it.
  GX_ENTRIES(GX_ENTRY_ID)
#undef GX_ENTRY_ID
  GX_ENTRY_COUNT
};
// Stops the build when a row is dropped or added without changing this number. Two swapped rows or
// a misspelt name leave the count at 57 and pass unnoticed here.
static_assert(GX_ENTRY_COUNT == 57);

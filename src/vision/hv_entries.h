#pragma once
// The HV camera library's functions that the machine binds: one list, in binding order, with the
// parameter types of each. The binding (api_hv1351) and the stand-in library's exports are both
// generated from it. Plain header, so the stand-in can share it.
//
// HV_ENTRIES(X) calls X(name, (parameter types)) for each function; every one returns an
// hv_status. The names the machine binds but never calls carry the placeholder type "no
// parameters": they are bound only so that a library without them is refused.
#include "core/entry_params.h"
#include "vision/camera_types.h"

#define HV_ENTRIES(X)                                                    \
  X(BeginHVDevice, (int32_t, hv_handle*))                                \
  X(EndHVDevice, (hv_handle))                                            \
  X(HVSetResolution, (hv_handle, int32_t))                               \
  X(HVSetOutputWindow, (hv_handle, int32_t, int32_t, int32_t, int32_t))  \
  X(HVSetBlanking, (hv_handle, int32_t, int32_t))                        \
  X(HVSetSnapMode, ())                                                   \
  X(HVSetTriggerPolarity, ())                                            \
  X(HVSetStrobePolarity, ())                                             \
  X(HVSetSnapSpeed, (hv_handle, int32_t))                                \
  X(HVEnableVideoMirror, ())                                             \
  X(HVADCControl, (hv_handle, hv_param, int32_t))                        \
  X(HVAGCControl, (hv_handle, hv_param, int32_t))                        \
  X(HVAECControl, (hv_handle, hv_param, int32_t))                        \
  X(HVSnapShot, (hv_handle, uint8_t**, int32_t))                         \
  X(HVOpenSnap, ())                                                      \
  X(HVCloseSnap, ())                                                     \
  X(HVStartSnap, ())                                                     \
  X(HVStopSnap, ())                                                      \
  X(HVTriggerShot, ())                                                   \
  X(HVWaitSync, ())                                                      \
  X(HVGetDeviceTotal, (int32_t*))                                        \
  X(HVGetDeviceInfo, (hv_handle, int32_t, void*, int32_t*))              \
  X(HVCheckDevice, ())                                                   \
  X(HVDeviceMemRead, ())                                                 \
  X(HVDeviceMemWrite, ())                                                \
  X(HVCommand, ())                                                       \
  X(HVGetErrorString, ())

// Ordinal of each function in the list.
enum hv_entry_id : int {
#define HV_ENTRY_ID(name, params) HV_ID_##name,
  HV_ENTRIES(HV_ENTRY_ID)
#undef HV_ENTRY_ID
  HV_ENTRY_COUNT
};
static_assert(HV_ENTRY_COUNT == 27);

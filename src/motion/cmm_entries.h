/*
 * Turns one table of calls into whatever per-entry code its user asks for: the user passes a
 * macro, and the preprocessor applies it to row after row. api_comizoa expands the table to
 * declare, define, bind and empty its function objects, and the enum below expands it to number
 * them. As those expansions walk the same rows, a given position means the same entry in the ids,
 * in entry_names and in entry_bound. The aliases keep the rows short and make a type such as the
 * handler pointer a single word, which can stand directly before a parameter name.
 */
#pragma once
// The motion card's entry points: one list, in binding order, with the parameter types of each.
// Everything that touches the card by name is generated from it: the function objects and their
// binding (api_comizoa), the built-in simulator, the exports of the card library stand-in and
// the Lua bindings. Plain header (<cstdint> and preprocessor helpers only), so the stand-in
// library can share it.
//
// CMM_ENTRIES(X, XC) calls X(name, (parameter types)) for each entry point; the two error
// reporters that the foundation holds (core/cmm_error_fns.h) come through XC instead.
// Every entry point returns a 32-bit status code, 0 meaning success.
#include <cstdint>

#include "core/entry_params.h"

using cmm_i = int32_t;           // axis, channel, mode, flag, count, code
using cmm_d = double;            // distance, position, speed, acceleration, ratio
using cmm_s = const char*;       // text read by the card
using cmm_pi = int32_t*;         // integer result
using cmm_pd = double*;          // real result
using cmm_pc = char*;            // text result buffer
using cmm_pv = void*;            // opaque result buffer or handle
using cmm_ci = const int32_t*;   // integer array read by the card (axis lists, directions)
using cmm_cd = const double*;    // real array read by the card (distances, targets)
using cmm_cv = const void*;      // opaque buffer read by the card
using cmm_hwnd = void*;          // window handle (none here: always null)
using cmm_handler = void (*)();  // interrupt handler routine

// The types travel inside parentheses so that their commas do not split the macro arguments, and
// the bracketed list then serves as the tail of a function type: int32_t params becomes int32_t
// (int32_t, int32_t*) for cmmDiGetOne. Rows have no separator, so X and XC must supply their own
// comma or semicolon. The loader asks for an export by the name written here, so it must match
// letter for letter. Each row but the last ends in a backslash, and the group headings are block
// comments because a // comment would swallow the rows joined after it.
#define CMM_ENTRIES(X, XC)                                                                \
  /* General */                                                                           \
  X(cmmGnDeviceLoad, (cmm_i, cmm_pi))                                                     \
  X(cmmGnDeviceUnload, ())                                                                \
  X(cmmGnDeviceIsLoaded, (cmm_pi))                                                        \
  X(cmmGnDeviceReset, ())                                                                 \
  X(cmmGnInitFromFile, (cmm_s))                                                           \
  X(cmmGnInitFromFile_MapOnly, (cmm_s, cmm_i))                                            \
  X(cmmGnSetServoOn, (cmm_i, cmm_i))                                                      \
  X(cmmGnGetServoOn, (cmm_i, cmm_pi))                                                     \
  X(cmmGnSetAlarmRes, (cmm_i, cmm_i))                                                     \
  X(cmmGnGetAlarmRes, (cmm_i, cmm_pi))                                                    \
  X(cmmGnPulseAlarmRes, (cmm_i, cmm_i, cmm_i, cmm_i))                                     \
  X(cmmGnSetSimulMode, (cmm_i, cmm_i))                                                    \
  X(cmmGnGetSimulMode, (cmm_i, cmm_pi))                                                   \
  X(cmmGnPutInternalSTA, (cmm_i))                                                         \
  X(cmmGnSetEmergency, (cmm_i, cmm_i))                                                    \
  X(cmmGnGetEmergency, (cmm_pi))                                                          \
  X(cmmGnBitShift, (cmm_i, cmm_i, cmm_pi))                                                \
  /* Configuration */                                                                     \
  X(cmmCfgSetMioProperty, (cmm_i, cmm_i, cmm_i))                                          \
  X(cmmCfgGetMioProperty, (cmm_i, cmm_i, cmm_pi))                                         \
  X(cmmCfgSetFilter, (cmm_i, cmm_i, cmm_i))                                               \
  X(cmmCfgGetFilter, (cmm_i, cmm_i, cmm_pi))                                              \
  X(cmmCfgSetFilterAB, (cmm_i, cmm_i, cmm_i))                                             \
  X(cmmCfgGetFilterAB, (cmm_i, cmm_i, cmm_pi))                                            \
  X(cmmCfgSetInMode, (cmm_i, cmm_i, cmm_i))                                               \
  X(cmmCfgGetInMode, (cmm_i, cmm_pi, cmm_pi))                                             \
  X(cmmCfgSetOutMode, (cmm_i, cmm_i))                                                     \
  X(cmmCfgGetOutMode, (cmm_i, cmm_pi))                                                    \
  X(cmmCfgSetCtrlMode, (cmm_i, cmm_i))                                                    \
  X(cmmCfgGetCtrlMode, (cmm_i, cmm_pi))                                                   \
  X(cmmCfgSetInOutRatio, (cmm_i, cmm_d))                                                  \
  X(cmmCfgGetInOutRatio, (cmm_i, cmm_pd))                                                 \
  X(cmmCfgSetUnitDist, (cmm_i, cmm_d))                                                    \
  X(cmmCfgGetUnitDist, (cmm_i, cmm_pd))                                                   \
  X(cmmCfgSetUnitSpeed, (cmm_i, cmm_d))                                                   \
  X(cmmCfgGetUnitSpeed, (cmm_i, cmm_pd))                                                  \
  X(cmmCfgSetSpeedRange, (cmm_i, cmm_d))                                                  \
  X(cmmCfgGetSpeedRange, (cmm_i, cmm_pd, cmm_pd))                                         \
  X(cmmCfgSetSpeedPattern, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                           \
  X(cmmCfgGetSpeedPattern, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pd))                       \
  X(cmmCfgSetSpeedPattern_T, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                         \
  X(cmmCfgGetSpeedPattern_T, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pd))                     \
  X(cmmCfgSetVelCorrRatio, (cmm_i, cmm_d))                                                \
  X(cmmCfgGetVelCorrRatio, (cmm_i, cmm_pd))                                               \
  X(cmmCfgSetMinCorrVel, (cmm_i, cmm_d))                                                  \
  X(cmmCfgGetMinCorrVel, (cmm_i, cmm_pd))                                                 \
  X(cmmCfgSetMinAccTime, (cmm_i, cmm_d))                                                  \
  X(cmmCfgGetMinAccTime, (cmm_i, cmm_pd))                                                 \
  X(cmmCfgSetActSpdCheck, (cmm_i, cmm_i, cmm_i))                                          \
  X(cmmCfgGetActSpdCheck, (cmm_i, cmm_pi, cmm_pi))                                        \
  X(cmmCfgSetSoftLimit, (cmm_i, cmm_i, cmm_d, cmm_d))                                     \
  X(cmmCfgGetSoftLimit, (cmm_i, cmm_pi, cmm_pd, cmm_pd))                                  \
  X(cmmCfgSetRingCntr, (cmm_i, cmm_i, cmm_i, cmm_d))                                      \
  X(cmmCfgGetRingCntr, (cmm_i, cmm_i, cmm_pi, cmm_pd))                                    \
  X(cmmCfgSetSeqMode, (cmm_i))                                                            \
  X(cmmCfgGetSeqMode, (cmm_pi))                                                           \
  X(cmmCfgSetManExtLimit, (cmm_i, cmm_i, cmm_i, cmm_i))                                   \
  X(cmmCfgGetManExtLimit, (cmm_i, cmm_pi, cmm_pi, cmm_pi))                                \
  /* Homing */                                                                            \
  X(cmmHomeSetConfig, (cmm_i, cmm_i, cmm_i, cmm_d, cmm_d))                                \
  X(cmmHomeGetConfig, (cmm_i, cmm_pi, cmm_pi, cmm_pd, cmm_pd))                            \
  X(cmmHomeSetPosClrMode, (cmm_i, cmm_i))                                                 \
  X(cmmHomeGetPosClrMode, (cmm_i, cmm_pi))                                                \
  X(cmmHomeSetSpeedPattern, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_d, cmm_d))                   \
  X(cmmHomeGetSpeedPattern, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pd, cmm_pd))              \
  X(cmmHomeSetSpeedPattern_T, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_d, cmm_d))                 \
  X(cmmHomeGetSpeedPattern_T, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pd, cmm_pd))            \
  X(cmmHomeMoveStart, (cmm_i, cmm_i))                                                     \
  X(cmmHomeMove, (cmm_i, cmm_i, cmm_i))                                                   \
  X(cmmHomeMoveAll, (cmm_i, cmm_ci, cmm_ci, cmm_i))                                       \
  X(cmmHomeMoveAllStart, (cmm_i, cmm_ci, cmm_ci))                                         \
  X(cmmHomeGetSuccess, (cmm_i, cmm_pi))                                                   \
  X(cmmHomeSetSuccess, (cmm_i, cmm_i))                                                    \
  X(cmmHomeIsBusy, (cmm_i, cmm_pi))                                                       \
  X(cmmHomeWaitDone, (cmm_i, cmm_i))                                                      \
  /* Single-axis motion */                                                                \
  X(cmmSxSetSpeedRatio, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                              \
  X(cmmSxGetSpeedRatio, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pd))                          \
  X(cmmSxMoveStart, (cmm_i, cmm_d))                                                       \
  X(cmmSxMove, (cmm_i, cmm_d, cmm_i))                                                     \
  X(cmmSxMoveToStart, (cmm_i, cmm_d))                                                     \
  X(cmmSxMoveTo, (cmm_i, cmm_d, cmm_i))                                                   \
  X(cmmSxVMoveStart, (cmm_i, cmm_i))                                                      \
  X(cmmSxStop, (cmm_i, cmm_i, cmm_i))                                                     \
  X(cmmSxStopEmg, (cmm_i))                                                                \
  X(cmmSxIsDone, (cmm_i, cmm_pi))                                                         \
  X(cmmSxWaitDone, (cmm_i, cmm_i))                                                        \
  X(cmmSxGetTargetPos, (cmm_i, cmm_pd))                                                   \
  X(cmmSxOptSetIniSpeed, (cmm_i, cmm_d))                                                  \
  X(cmmSxOptGetIniSpeed, (cmm_i, cmm_pd))                                                 \
  X(cmmSxSetCorrection, (cmm_i, cmm_i, cmm_d, cmm_d, cmm_i))                              \
  X(cmmSxGetCorrection, (cmm_i, cmm_pi, cmm_pd, cmm_pd, cmm_pi))                          \
  X(cmmSxOptSetSyncMode, (cmm_i, cmm_i, cmm_i, cmm_i))                                    \
  X(cmmSxOptGetSyncMode, (cmm_i, cmm_pi, cmm_pi, cmm_pi))                                 \
  X(cmmSxOptSetSyncOut, (cmm_i, cmm_i, cmm_i, cmm_i))                                     \
  X(cmmSxOptGetSyncOut, (cmm_i, cmm_pi, cmm_pi, cmm_pi))                                  \
  X(cmmSxOptSetRdpOffset, (cmm_i, cmm_d))                                                 \
  X(cmmSxOptGetRdpOffset, (cmm_i, cmm_pd))                                                \
  /* Multi-axis motion */                                                                 \
  X(cmmMxMove, (cmm_i, cmm_ci, cmm_cd, cmm_i))                                            \
  X(cmmMxVMoveStart, (cmm_i, cmm_ci, cmm_ci))                                             \
  X(cmmMxMoveStart, (cmm_i, cmm_ci, cmm_cd))                                              \
  X(cmmMxMoveTo, (cmm_i, cmm_ci, cmm_cd, cmm_i))                                          \
  X(cmmMxMoveToStart, (cmm_i, cmm_ci, cmm_cd))                                            \
  X(cmmMxStop, (cmm_i, cmm_ci, cmm_i, cmm_i))                                             \
  X(cmmMxStopEmg, (cmm_i, cmm_ci))                                                        \
  X(cmmMxIsDone, (cmm_i, cmm_ci, cmm_pi))                                                 \
  X(cmmMxWaitDone, (cmm_i, cmm_ci, cmm_i))                                                \
  /* Interpolation */                                                                     \
  X(cmmIxMapAxes, (cmm_i, cmm_i, cmm_i))                                                  \
  X(cmmIxSetSpeedPattern, (cmm_i, cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                     \
  X(cmmIxGetSpeedPattern, (cmm_i, cmm_pi, cmm_pi, cmm_pd, cmm_pd, cmm_pd))                \
  X(cmmIxSetSpeedPattern_T, (cmm_i, cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                   \
  X(cmmIxGetSpeedPattern_T, (cmm_i, cmm_pi, cmm_pi, cmm_pd, cmm_pd, cmm_pd))              \
  X(cmmIxLine, (cmm_i, cmm_cd, cmm_i))                                                    \
  X(cmmIxLineStart, (cmm_i, cmm_cd))                                                      \
  X(cmmIxLineTo, (cmm_i, cmm_cd, cmm_i))                                                  \
  X(cmmIxLineToStart, (cmm_i, cmm_cd))                                                    \
  X(cmmIxArcA, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_i))                                       \
  X(cmmIxArcAStart, (cmm_i, cmm_d, cmm_d, cmm_d))                                         \
  X(cmmIxArcATo, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_i))                                     \
  X(cmmIxArcAToStart, (cmm_i, cmm_d, cmm_d, cmm_d))                                       \
  X(cmmIxArcP, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i, cmm_i))                         \
  X(cmmIxArcPStart, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i))                           \
  X(cmmIxArcPTo, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i, cmm_i))                       \
  X(cmmIxArcPToStart, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i))                         \
  X(cmmIxArc3PStart, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_d))                          \
  X(cmmIxArc3P, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i))                        \
  X(cmmIxArc3PToStart, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_d))                        \
  X(cmmIxArc3PTo, (cmm_i, cmm_d, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i))                      \
  X(cmmIxIsDone, (cmm_i, cmm_pi))                                                         \
  X(cmmIxWaitDone, (cmm_i, cmm_i))                                                        \
  X(cmmIxStop, (cmm_i))                                                                   \
  X(cmmIxStopEmg, (cmm_i))                                                                \
  X(cmmIxxHelOnceSetSpeed, (cmm_i, cmm_i, cmm_i, cmm_d, cmm_d, cmm_d))                    \
  X(cmmIxxHelOnceGetSpeed, (cmm_i, cmm_pi, cmm_pi, cmm_pd, cmm_pd, cmm_pd))               \
  X(cmmIxxHelOnce, (cmm_i, cmm_i, cmm_ci, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i, cmm_cd, cmm_i)) \
  X(cmmIxxHelOnceStart, (cmm_i, cmm_i, cmm_ci, cmm_d, cmm_d, cmm_d, cmm_d, cmm_i, cmm_cd)) \
  X(cmmIxxSplineBuild, (cmm_i, cmm_cd, cmm_cd, cmm_i, cmm_pd, cmm_pd))                    \
  /* External and pulsar motion, master and slave, override */                            \
  X(cmmExVMoveStart, (cmm_i, cmm_i))                                                      \
  X(cmmExMoveStart, (cmm_i, cmm_d))                                                       \
  X(cmmExMoveToStart, (cmm_i, cmm_d))                                                     \
  X(cmmPlsrSetInMode, (cmm_i, cmm_i, cmm_i))                                              \
  X(cmmPlsrGetInMode, (cmm_i, cmm_pi, cmm_pi))                                            \
  X(cmmPlsrSetGain, (cmm_i, cmm_i, cmm_i))                                                \
  X(cmmPlsrGetGain, (cmm_i, cmm_pi, cmm_pi))                                              \
  X(cmmPlsrHomeMoveStart, (cmm_i, cmm_i))                                                 \
  X(cmmPlsrMoveStart, (cmm_i, cmm_d))                                                     \
  X(cmmPlsrMove, (cmm_i, cmm_d, cmm_i))                                                   \
  X(cmmPlsrMoveToStart, (cmm_i, cmm_d))                                                   \
  X(cmmPlsrMoveTo, (cmm_i, cmm_d, cmm_i))                                                 \
  X(cmmPlsrVMoveStart, (cmm_i, cmm_i))                                                    \
  X(cmmPlsrIsActive, (cmm_i, cmm_pi))                                                     \
  X(cmmMsRegisterSlave, (cmm_i, cmm_d, cmm_i))                                            \
  X(cmmMsUnregisterSlave, (cmm_i))                                                        \
  X(cmmMsCheckSlaveState, (cmm_i, cmm_pi))                                                \
  X(cmmMsGetMasterAxis, (cmm_i, cmm_pi))                                                  \
  X(cmmOverrideSpeedSet, (cmm_i))                                                         \
  X(cmmOverrideSpeedSetAll, (cmm_i, cmm_ci))                                              \
  X(cmmOverrideMove, (cmm_i, cmm_d, cmm_pi))                                              \
  X(cmmOverrideMoveTo, (cmm_i, cmm_d, cmm_pi))                                            \
  /* List motion */                                                                       \
  X(cmmLmMapAxes, (cmm_i, cmm_i, cmm_i))                                                  \
  X(cmmLmBeginList, (cmm_i))                                                              \
  X(cmmLmEndList, (cmm_i))                                                                \
  X(cmmLmStartMotion, (cmm_i))                                                            \
  X(cmmLmAbortMotion, (cmm_i))                                                            \
  X(cmmLmAbortMotionEx, (cmm_i, cmm_d))                                                   \
  X(cmmLmIsDone, (cmm_i, cmm_pi))                                                         \
  X(cmmLmWaitDone, (cmm_i, cmm_i))                                                        \
  X(cmmLmCurSequence, (cmm_i, cmm_pi))                                                    \
  X(cmmLmImmediacySet, (cmm_i))                                                           \
  X(cmmLmDoPutOne, (cmm_i, cmm_i, cmm_i))                                                 \
  X(cmmLmDoPutMulti, (cmm_i, cmm_i, cmm_i, cmm_i))                                        \
  X(cmmLmDoPulseOne, (cmm_i, cmm_i, cmm_i, cmm_i))                                        \
  X(cmmLmDoPulseMulti, (cmm_i, cmm_i, cmm_i, cmm_i, cmm_i))                               \
  /* Status */                                                                            \
  X(cmmStSetCount, (cmm_i, cmm_i, cmm_i))                                                 \
  X(cmmStGetCount, (cmm_i, cmm_i, cmm_pi))                                                \
  X(cmmStSetPosition, (cmm_i, cmm_i, cmm_d))                                              \
  X(cmmStGetPosition, (cmm_i, cmm_i, cmm_pd))                                             \
  X(cmmStGetSpeed, (cmm_i, cmm_i, cmm_pd))                                                \
  X(cmmStReadMotionState, (cmm_i, cmm_pi))                                                \
  X(cmmStReadMioStatuses, (cmm_i, cmm_pi))                                                \
  X(cmmStGetMstString, (cmm_i, cmm_pc, cmm_i))                                            \
  X(cmmMstAll_SetCfg, (cmm_i, cmm_i))                                                     \
  X(cmmMstAll_GetCfg, (cmm_pi, cmm_pi))                                                   \
  X(cmmMstAll_ManScan, (cmm_pv))                                                          \
  X(cmmMstAll_AutoStart, (cmm_i, cmm_i))                                                  \
  X(cmmMstAll_AutoStop, ())                                                               \
  X(cmmMstAll_AutoGetBuf, (cmm_pv, cmm_i, cmm_pi))                                        \
  X(cmmMstAll_AutoGetData, (cmm_i, cmm_pv))                                               \
  X(cmmMstAll_AutoGetInfo, (cmm_pi, cmm_pi))                                              \
  X(cmmMstAll_AutoGetInfo2, (cmm_pi, cmm_pi, cmm_pi))                                     \
  /* Interrupts and latches */                                                            \
  X(cmmIntSetMask, (cmm_i, cmm_i))                                                        \
  X(cmmIntGetMask, (cmm_i, cmm_pi))                                                       \
  X(cmmIntHandlerSetup, (cmm_i, cmm_handler, cmm_i, cmm_pv))                              \
  X(cmmIntHandlerEnable, (cmm_i))                                                         \
  X(cmmIntReadFlag, (cmm_pi, cmm_pi))                                                     \
  X(cmmIntReadErrorStatus, (cmm_i, cmm_pi))                                               \
  X(cmmIntReadEventStatus, (cmm_i, cmm_pi))                                               \
  X(cmmLtcIsLatched, (cmm_i, cmm_pi))                                                     \
  X(cmmLtcReadLatch, (cmm_i, cmm_i, cmm_pd))                                              \
  X(cmmLtcQue_SetCfg, (cmm_i, cmm_i, cmm_i))                                              \
  X(cmmLtcQue_GetCfg, (cmm_i, cmm_pi, cmm_pi))                                            \
  X(cmmLtcQue_SetEnable, (cmm_i, cmm_i))                                                  \
  X(cmmLtcQue_GetEnable, (cmm_i, cmm_pi))                                                 \
  X(cmmLtcQue_GetItemCount, (cmm_i, cmm_pi))                                              \
  X(cmmLtcQue_ResetItemCount, (cmm_i))                                                    \
  X(cmmLtcQue_Deque, (cmm_i, cmm_pd))                                                     \
  X(cmmLtcQue_PeekAt, (cmm_i, cmm_i, cmm_pd))                                             \
  /* Compare outputs */                                                                   \
  X(cmmCmpErrSetConfig, (cmm_i, cmm_i, cmm_d))                                            \
  X(cmmCmpErrGetConfig, (cmm_i, cmm_pi, cmm_pd))                                          \
  X(cmmCmpGenSetConfig, (cmm_i, cmm_i, cmm_i, cmm_i, cmm_i, cmm_d))                       \
  X(cmmCmpGenGetConfig, (cmm_i, cmm_i, cmm_pi, cmm_pi, cmm_pi, cmm_pd))                   \
  X(cmmCmpTrgSetConfig, (cmm_i, cmm_i, cmm_i))                                            \
  X(cmmCmpTrgGetConfig, (cmm_i, cmm_pi, cmm_pi))                                          \
  X(cmmCmpTrgSetOneData, (cmm_i, cmm_d))                                                  \
  X(cmmCmpTrgGetCurData, (cmm_i, cmm_pd))                                                 \
  X(cmmCmpTrgContRegTable, (cmm_i, cmm_cd, cmm_i))                                        \
  X(cmmCmpTrgContBuildTable, (cmm_i, cmm_d, cmm_d, cmm_i))                                \
  X(cmmCmpTrgContStart, (cmm_i))                                                          \
  X(cmmCmpTrgContStop, (cmm_i))                                                           \
  X(cmmCmpTrgContIsActive, (cmm_i, cmm_pi))                                               \
  X(cmmCmpTrgHigh_WriteData, (cmm_i, cmm_i, cmm_cd))                                      \
  X(cmmCmpTrgHigh_ReadData, (cmm_i, cmm_i, cmm_pd))                                       \
  X(cmmCmpTrgHigh_Start, (cmm_i))                                                         \
  X(cmmCmpTrgHigh_Stop, (cmm_i))                                                          \
  X(cmmCmpTrgHigh_Check, (cmm_i, cmm_pi, cmm_pi))                                         \
  X(cmmCmpQue_SetEnable, (cmm_i, cmm_i))                                                  \
  X(cmmCmpQue_GetEnable, (cmm_i, cmm_pi))                                                 \
  X(cmmCmpQue_SetQueSize, (cmm_i, cmm_i))                                                 \
  X(cmmCmpQue_GetQueSize, (cmm_i, cmm_pi))                                                \
  X(cmmCmpQue_Enque, (cmm_i, cmm_d, cmm_i))                                               \
  X(cmmCmpQue_GetEnqueCnt, (cmm_i, cmm_pi))                                               \
  X(cmmCmpQue_GetOutCnt, (cmm_i, cmm_pi))                                                 \
  X(cmmCmpQue_SetOutCnt, (cmm_i, cmm_i))                                                  \
  X(cmmCmpQue_SetLtcLinkMode, (cmm_i, cmm_i, cmm_i, cmm_d))                               \
  X(cmmCmpQue_GetLtcLinkMode, (cmm_i, cmm_pi, cmm_pi, cmm_pd))                            \
  /* Digital I/O */                                                                       \
  X(cmmDiSetInputLogic, (cmm_i, cmm_i))                                                   \
  X(cmmDiGetInputLogic, (cmm_i, cmm_pi))                                                  \
  X(cmmDiGetOne, (cmm_i, cmm_pi))                                                         \
  X(cmmDiGetMulti, (cmm_i, cmm_i, cmm_pi))                                                \
  X(cmmDiGetOneF, (cmm_i, cmm_i, cmm_pi))                                                 \
  X(cmmDiGetMultiF, (cmm_i, cmm_i, cmm_i, cmm_pi))                                        \
  X(cmmDoSetOutputLogic, (cmm_i, cmm_i))                                                  \
  X(cmmDoGetOutputLogic, (cmm_i, cmm_pi))                                                 \
  X(cmmDoPutOne, (cmm_i, cmm_i))                                                          \
  X(cmmDoGetOne, (cmm_i, cmm_pi))                                                         \
  X(cmmDoPulseOne, (cmm_i, cmm_i, cmm_i, cmm_i))                                          \
  X(cmmDoPutMulti, (cmm_i, cmm_i, cmm_i))                                                 \
  X(cmmDoGetMulti, (cmm_i, cmm_i, cmm_pi))                                                \
  X(cmmDoPulseMulti, (cmm_i, cmm_i, cmm_i, cmm_i, cmm_i))                                 \
  /* Advanced */                                                                          \
  X(cmmAdvGetNumAvailAxes, (cmm_pi))                                                      \
  X(cmmAdvGetNumDefinedAxes, (cmm_pi))                                                    \
  X(cmmAdvGetNumAvailDioChan, (cmm_i, cmm_pi))                                            \
  X(cmmAdvGetNumDefinedDioChan, (cmm_i, cmm_pi))                                          \
  X(cmmAdvGetMotDeviceId, (cmm_i, cmm_pi))                                                \
  X(cmmAdvGetMotDevInstance, (cmm_i, cmm_pi))                                             \
  X(cmmAdvGetDioDeviceId, (cmm_i, cmm_pi))                                                \
  X(cmmAdvGetDioDevInstance, (cmm_i, cmm_pi))                                             \
  X(cmmAdvGetDeviceHandle, (cmm_i, cmm_i, cmm_pv))                                        \
  X(cmmAdvWriteMainSpace, (cmm_i, cmm_i, cmm_i))                                          \
  X(cmmAdvReadMainSpace, (cmm_i, cmm_i, cmm_pi))                                          \
  X(cmmAdvWriteRegister, (cmm_i, cmm_i, cmm_i, cmm_i))                                    \
  X(cmmAdvReadRegister, (cmm_i, cmm_i, cmm_i, cmm_pi))                                    \
  X(cmmAdvGetMioCfg1Dword, (cmm_i, cmm_pi))                                               \
  X(cmmAdvSetMioCfg1Dword, (cmm_i, cmm_i))                                                \
  X(cmmAdvSetToolboxMode, (cmm_i))                                                        \
  X(cmmAdvGetString, (cmm_i, cmm_pc, cmm_i))                                              \
  X(cmmAdvErcOut, (cmm_i))                                                                \
  X(cmmAdvErcReset, (cmm_i))                                                              \
  X(cmmAdvSetExtOptions, (cmm_i, cmm_i, cmm_i, cmm_d, cmm_d))                             \
  X(cmmAdvEnumMotDevices, (cmm_pi, cmm_pv))                                               \
  X(cmmAdvGetMotDevMap, (cmm_pv))                                                         \
  X(cmmAdvEnumDioDevices, (cmm_pi, cmm_pv))                                               \
  X(cmmAdvGetDioDevMap, (cmm_pv))                                                         \
  X(cmmAdvInitFromCmeBuffer, (cmm_cv))                                                    \
  X(cmmAdvInitFromCmeBuffer_MapOnly, (cmm_cv, cmm_i))                                     \
  X(cmmAdvGetLatestCmeFile, (cmm_pc, cmm_i))                                              \
  X(cmmAdvGetAxisCapability, (cmm_i, cmm_i, cmm_pi))                                      \
  /* Logging, errors, utilities */                                                        \
  X(cmmDlogSetup, (cmm_i, cmm_s))                                                         \
  X(cmmDlogAddComment, (cmm_s))                                                           \
  X(cmmDlogGetCurLevel, (cmm_pi))                                                         \
  X(cmmDlogGetCurFilePath, (cmm_pc, cmm_i))                                               \
  X(cmmDlogEnterManMode, (cmm_i))                                                         \
  X(cmmDlogExitManMode, ())                                                               \
  XC(cmmErrGetLastCode, (cmm_pi))                                                         \
  X(cmmErrClearLastCode, ())                                                              \
  X(cmmErrParseAxis, (cmm_i, cmm_pi))                                                     \
  X(cmmErrParseReason, (cmm_i, cmm_pi))                                                   \
  XC(cmmErrGetString, (cmm_i, cmm_pc, cmm_i))                                             \
  X(cmmErrShowLast, (cmm_hwnd))                                                           \
  X(cmmErrSetSkipShowMessage, (cmm_i))                                                    \
  X(cmmErrGetSkipShowMessage, (cmm_pi))                                                   \
  X(cmmErrSetEnableAutoMessage, (cmm_i))                                                  \
  X(cmmErrGetEnableAutoMessage, (cmm_pi))                                                 \
  X(cmmUtlProcessWndMsgS, (cmm_i, cmm_i, cmm_pi))                                         \
  X(cmmUtlProcessWndMsgM, (cmm_i, cmm_ci, cmm_i, cmm_pi))                                 \
  X(cmmUtlReadUserTable, (cmm_i, cmm_i, cmm_pv))                                          \
  X(cmmUtlWriteUserTable, (cmm_i, cmm_i, cmm_cv))                                         \
  X(cmmUtlDelayMicroSec, (cmm_i))                                                         \
  /* List motion, extended */                                                             \
  X(cmmLmxStart, (cmm_i, cmm_i, cmm_i))                                                   \
  X(cmmLmxPause, (cmm_i))                                                                 \
  X(cmmLmxResume, (cmm_i))                                                                \
  X(cmmLmxEnd, (cmm_i))                                                                   \
  X(cmmLmxSetSeqMode, (cmm_i, cmm_i))                                                     \
  X(cmmLmxGetSeqMode, (cmm_i, cmm_pi))                                                    \
  X(cmmLmxSetNextItemId, (cmm_i, cmm_i))                                                  \
  X(cmmLmxGetNextItemId, (cmm_i, cmm_pi))                                                 \
  X(cmmLmxSetNextItemParam, (cmm_i, cmm_i, cmm_d))                                        \
  X(cmmLmxGetNextItemParam, (cmm_i, cmm_i, cmm_pd))                                       \
  X(cmmLmxGetRunItemParam, (cmm_i, cmm_i, cmm_pd))                                        \
  X(cmmLmxGetRunItemStaPos, (cmm_i, cmm_i, cmm_pd))                                       \
  X(cmmLmxGetRunItemTargPos, (cmm_i, cmm_i, cmm_pd))                                      \
  X(cmmLmxGetSts, (cmm_i, cmm_pi))

// Ordinal of each entry point in the list.
enum cmm_entry_id : int {
// Keeps the name and drops the types, as an ordinal needs no signature. The pasted prefix keeps an
// enumerator such as CMM_ID_cmmDoPutOne from clashing with a function called plain cmmDoPutOne,
// which code that defines the entry points itself would declare. The trailing comma is the
// separator that the rows lack; after the last row it parts that enumerator from CMM_ENTRY_COUNT.
#define CMM_ENTRY_ID(name, params) CMM_ID_##name,
  // The same macro goes in for both parameters, so cmmErrGetLastCode and cmmErrGetString keep
  // their places in the numbering instead of dropping out. Counting starts at 0 and rises by one
  // per row: cmmGnDeviceLoad is 0, cmmGnDeviceUnload 1, cmmGnDeviceIsLoaded 2. CMM_ENTRY_COUNT
  // follows the last row and so equals the number of rows; api_comizoa.cpp checks its name table
  // against it and turns away ids outside 0 to CMM_ENTRY_COUNT - 1. Inserting or moving a row
  // shifts the ids around it, so a number kept from before such a change may name another entry.
  CMM_ENTRIES(CMM_ENTRY_ID, CMM_ENTRY_ID)
#undef CMM_ENTRY_ID
  CMM_ENTRY_COUNT
};

// Named parameters for code that defines the entry points themselves (the stand-in library):
// CMM_PARAMS((int32_t, double)) gives "int32_t a1, double a2", CMM_ARGS((int32_t, double)) "a1, a2".
#define CMM_PARAMS(params) ENTRY_PARAMS(params)
// Pairs with CMM_PARAMS: a function whose header names its parameters a1, a2 and so on can pass
// them on in the same order through this list. For cmmHomeMove, (cmm_i, cmm_i, cmm_i) yields a1,
// a2, a3, and the types are discarded. The argument arrives in its own parentheses, as a row
// supplies it, so it counts as one macro argument however many types it holds. To serve the whole
// list, the helpers behind both macros have to cope with the empty parentheses of cmmGnDeviceReset
// and the ten types of cmmIxxHelOnce, the longest row; check core/entry_params.h before adding a
// longer one.
#define CMM_ARGS(params) ENTRY_ARGS(params)

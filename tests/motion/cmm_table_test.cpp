// The entry-point table and the built-in simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "motion/api_comizoa.h"
#include "support/test_env.h"

namespace {

// The card's entry points in the order the library is bound (and a missing export stops it).
const char* const kBindingOrder =
    "cmmGnDeviceLoad cmmGnDeviceUnload cmmGnDeviceIsLoaded cmmGnDeviceReset cmmGnInitFromFile "
    "cmmGnInitFromFile_MapOnly cmmGnSetServoOn cmmGnGetServoOn cmmGnSetAlarmRes cmmGnGetAlarmRes "
    "cmmGnPulseAlarmRes cmmGnSetSimulMode cmmGnGetSimulMode cmmGnPutInternalSTA cmmGnSetEmergency "
    "cmmGnGetEmergency cmmGnBitShift "
    "cmmCfgSetMioProperty cmmCfgGetMioProperty cmmCfgSetFilter cmmCfgGetFilter cmmCfgSetFilterAB "
    "cmmCfgGetFilterAB cmmCfgSetInMode cmmCfgGetInMode cmmCfgSetOutMode cmmCfgGetOutMode "
    "cmmCfgSetCtrlMode cmmCfgGetCtrlMode cmmCfgSetInOutRatio cmmCfgGetInOutRatio cmmCfgSetUnitDist "
    "cmmCfgGetUnitDist cmmCfgSetUnitSpeed cmmCfgGetUnitSpeed cmmCfgSetSpeedRange cmmCfgGetSpeedRange "
    "cmmCfgSetSpeedPattern cmmCfgGetSpeedPattern cmmCfgSetSpeedPattern_T cmmCfgGetSpeedPattern_T "
    "cmmCfgSetVelCorrRatio cmmCfgGetVelCorrRatio cmmCfgSetMinCorrVel cmmCfgGetMinCorrVel "
    "cmmCfgSetMinAccTime cmmCfgGetMinAccTime cmmCfgSetActSpdCheck cmmCfgGetActSpdCheck "
    "cmmCfgSetSoftLimit cmmCfgGetSoftLimit cmmCfgSetRingCntr cmmCfgGetRingCntr cmmCfgSetSeqMode "
    "cmmCfgGetSeqMode cmmCfgSetManExtLimit cmmCfgGetManExtLimit "
    "cmmHomeSetConfig cmmHomeGetConfig cmmHomeSetPosClrMode cmmHomeGetPosClrMode "
    "cmmHomeSetSpeedPattern cmmHomeGetSpeedPattern cmmHomeSetSpeedPattern_T cmmHomeGetSpeedPattern_T "
    "cmmHomeMoveStart cmmHomeMove cmmHomeMoveAll cmmHomeMoveAllStart cmmHomeGetSuccess "
    "cmmHomeSetSuccess cmmHomeIsBusy cmmHomeWaitDone "
    "cmmSxSetSpeedRatio cmmSxGetSpeedRatio cmmSxMoveStart cmmSxMove cmmSxMoveToStart cmmSxMoveTo "
    "cmmSxVMoveStart cmmSxStop cmmSxStopEmg cmmSxIsDone cmmSxWaitDone cmmSxGetTargetPos "
    "cmmSxOptSetIniSpeed cmmSxOptGetIniSpeed cmmSxSetCorrection cmmSxGetCorrection "
    "cmmSxOptSetSyncMode cmmSxOptGetSyncMode cmmSxOptSetSyncOut cmmSxOptGetSyncOut "
    "cmmSxOptSetRdpOffset cmmSxOptGetRdpOffset "
    "cmmMxMove cmmMxVMoveStart cmmMxMoveStart cmmMxMoveTo cmmMxMoveToStart cmmMxStop cmmMxStopEmg "
    "cmmMxIsDone cmmMxWaitDone "
    "cmmIxMapAxes cmmIxSetSpeedPattern cmmIxGetSpeedPattern cmmIxSetSpeedPattern_T "
    "cmmIxGetSpeedPattern_T cmmIxLine cmmIxLineStart cmmIxLineTo cmmIxLineToStart cmmIxArcA "
    "cmmIxArcAStart cmmIxArcATo cmmIxArcAToStart cmmIxArcP cmmIxArcPStart cmmIxArcPTo "
    "cmmIxArcPToStart cmmIxArc3PStart cmmIxArc3P cmmIxArc3PToStart cmmIxArc3PTo cmmIxIsDone "
    "cmmIxWaitDone cmmIxStop cmmIxStopEmg cmmIxxHelOnceSetSpeed cmmIxxHelOnceGetSpeed cmmIxxHelOnce "
    "cmmIxxHelOnceStart cmmIxxSplineBuild "
    "cmmExVMoveStart cmmExMoveStart cmmExMoveToStart cmmPlsrSetInMode cmmPlsrGetInMode cmmPlsrSetGain "
    "cmmPlsrGetGain cmmPlsrHomeMoveStart cmmPlsrMoveStart cmmPlsrMove cmmPlsrMoveToStart "
    "cmmPlsrMoveTo cmmPlsrVMoveStart cmmPlsrIsActive cmmMsRegisterSlave cmmMsUnregisterSlave "
    "cmmMsCheckSlaveState cmmMsGetMasterAxis cmmOverrideSpeedSet cmmOverrideSpeedSetAll "
    "cmmOverrideMove cmmOverrideMoveTo "
    "cmmLmMapAxes cmmLmBeginList cmmLmEndList cmmLmStartMotion cmmLmAbortMotion cmmLmAbortMotionEx "
    "cmmLmIsDone cmmLmWaitDone cmmLmCurSequence cmmLmImmediacySet cmmLmDoPutOne cmmLmDoPutMulti "
    "cmmLmDoPulseOne cmmLmDoPulseMulti "
    "cmmStSetCount cmmStGetCount cmmStSetPosition cmmStGetPosition cmmStGetSpeed cmmStReadMotionState "
    "cmmStReadMioStatuses cmmStGetMstString cmmMstAll_SetCfg cmmMstAll_GetCfg cmmMstAll_ManScan "
    "cmmMstAll_AutoStart cmmMstAll_AutoStop cmmMstAll_AutoGetBuf cmmMstAll_AutoGetData "
    "cmmMstAll_AutoGetInfo cmmMstAll_AutoGetInfo2 "
    "cmmIntSetMask cmmIntGetMask cmmIntHandlerSetup cmmIntHandlerEnable cmmIntReadFlag "
    "cmmIntReadErrorStatus cmmIntReadEventStatus cmmLtcIsLatched cmmLtcReadLatch cmmLtcQue_SetCfg "
    "cmmLtcQue_GetCfg cmmLtcQue_SetEnable cmmLtcQue_GetEnable cmmLtcQue_GetItemCount "
    "cmmLtcQue_ResetItemCount cmmLtcQue_Deque cmmLtcQue_PeekAt "
    "cmmCmpErrSetConfig cmmCmpErrGetConfig cmmCmpGenSetConfig cmmCmpGenGetConfig cmmCmpTrgSetConfig "
    "cmmCmpTrgGetConfig cmmCmpTrgSetOneData cmmCmpTrgGetCurData cmmCmpTrgContRegTable "
    "cmmCmpTrgContBuildTable cmmCmpTrgContStart cmmCmpTrgContStop cmmCmpTrgContIsActive "
    "cmmCmpTrgHigh_WriteData cmmCmpTrgHigh_ReadData cmmCmpTrgHigh_Start cmmCmpTrgHigh_Stop "
    "cmmCmpTrgHigh_Check cmmCmpQue_SetEnable cmmCmpQue_GetEnable cmmCmpQue_SetQueSize "
    "cmmCmpQue_GetQueSize cmmCmpQue_Enque cmmCmpQue_GetEnqueCnt cmmCmpQue_GetOutCnt "
    "cmmCmpQue_SetOutCnt cmmCmpQue_SetLtcLinkMode cmmCmpQue_GetLtcLinkMode "
    "cmmDiSetInputLogic cmmDiGetInputLogic cmmDiGetOne cmmDiGetMulti cmmDiGetOneF cmmDiGetMultiF "
    "cmmDoSetOutputLogic cmmDoGetOutputLogic cmmDoPutOne cmmDoGetOne cmmDoPulseOne cmmDoPutMulti "
    "cmmDoGetMulti cmmDoPulseMulti "
    "cmmAdvGetNumAvailAxes cmmAdvGetNumDefinedAxes cmmAdvGetNumAvailDioChan "
    "cmmAdvGetNumDefinedDioChan cmmAdvGetMotDeviceId cmmAdvGetMotDevInstance cmmAdvGetDioDeviceId "
    "cmmAdvGetDioDevInstance cmmAdvGetDeviceHandle cmmAdvWriteMainSpace cmmAdvReadMainSpace "
    "cmmAdvWriteRegister cmmAdvReadRegister cmmAdvGetMioCfg1Dword cmmAdvSetMioCfg1Dword "
    "cmmAdvSetToolboxMode cmmAdvGetString cmmAdvErcOut cmmAdvErcReset cmmAdvSetExtOptions "
    "cmmAdvEnumMotDevices cmmAdvGetMotDevMap cmmAdvEnumDioDevices cmmAdvGetDioDevMap "
    "cmmAdvInitFromCmeBuffer cmmAdvInitFromCmeBuffer_MapOnly cmmAdvGetLatestCmeFile "
    "cmmAdvGetAxisCapability "
    "cmmDlogSetup cmmDlogAddComment cmmDlogGetCurLevel cmmDlogGetCurFilePath cmmDlogEnterManMode "
    "cmmDlogExitManMode cmmErrGetLastCode cmmErrClearLastCode cmmErrParseAxis cmmErrParseReason "
    "cmmErrGetString cmmErrShowLast cmmErrSetSkipShowMessage cmmErrGetSkipShowMessage "
    "cmmErrSetEnableAutoMessage cmmErrGetEnableAutoMessage cmmUtlProcessWndMsgS cmmUtlProcessWndMsgM "
    "cmmUtlReadUserTable cmmUtlWriteUserTable cmmUtlDelayMicroSec "
    "cmmLmxStart cmmLmxPause cmmLmxResume cmmLmxEnd cmmLmxSetSeqMode cmmLmxGetSeqMode "
    "cmmLmxSetNextItemId cmmLmxGetNextItemId cmmLmxSetNextItemParam cmmLmxGetNextItemParam "
    "cmmLmxGetRunItemParam cmmLmxGetRunItemStaPos cmmLmxGetRunItemTargPos cmmLmxGetSts ";

// Splits the list on whitespace. Adjacent string literals join with nothing between them, so each
// fragment of the list has to end in a space. Without it, the last name of one fragment and the
// first of the next would merge into one, and the count of 309 would drop to 308.
std::vector<std::string> expected_names() {
  std::istringstream in(kBindingOrder);
  std::vector<std::string> out;
  for (std::string name; in >> name;) out.push_back(name);
  return out;
}

// The parameter types are deduced from the function object's own signature, and each argument is
// value-initialised: numbers become 0 and pointers null. One helper therefore fits entry points of
// different arity, and it also shows that they accept null result pointers.
template <class... A>
int32_t call_with_zeros(const shared_function<int32_t(A...)>& f) {
  return f(A{}...);
}

// The variable starts at -7, which is neither 0 nor 1, so a returned -7 means the call wrote
// nothing. The tests use this to tell a channel out of range from one that is off.
int32_t input(int channel) {
  int32_t v = -7;
  _cmmDiGetOne(channel, &v);
  return v;
}

// Same marker as in input(): -7 comes back when the entry point leaves the variable untouched.
int32_t output(int channel) {
  int32_t v = -7;
  _cmmDoGetOne(channel, &v);
  return v;
}

// Reads with 0 as the second argument and gives back -7 for an axis that the simulator does not
// answer for.
double position(int axis) {
  double v = -7;
  _cmmStGetPosition(axis, 0, &v);
  return v;
}

}  // namespace

// The sizes are asserted, not just expected, because the loop indexes the expected list by entry
// number and must not run past its end. Moving, adding or dropping an entry shifts the names after
// it, so the first index reported is the place to look.
TEST(cmm_table, names_in_binding_order) {
  const auto expected = expected_names();
  ASSERT_EQ(expected.size(), 309u);
  ASSERT_EQ(CMM_ENTRY_COUNT, 309);
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_EQ(cmm_entry_name(i), expected[i]) << "at " << i;
  // 309 is one past the last index, 308, and -1 is just below the first. Both must give null
  // instead of reading outside the table.
  EXPECT_EQ(cmm_entry_name(CMM_ENTRY_COUNT), nullptr);
  EXPECT_EQ(cmm_entry_name(-1), nullptr);
}

// Holds only while nothing in the process has loaded the simulator. comizoa_uninit leaves the
// table bound, so this test cannot restore the empty state itself and has to run ahead of the
// loading tests or in a process of its own.
TEST(cmm_table, unbound_objects_are_empty_and_throw) {
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_FALSE(cmm_entry_bound(i)) << cmm_entry_name(i);
  EXPECT_THROW(_cmmSxMove(0, 1.0, 1), std::bad_function_call);
  EXPECT_THROW(_cmmGnDeviceLoad(1, nullptr), std::bad_function_call);
  // The error reporters are the foundation's objects, so its error reader fails the same way.
  EXPECT_THROW(cmm_last_error_json(), std::bad_function_call);
}

TEST(fake_card, every_entry_point_is_bound_and_answers_zero) {
  comizoa_fake_load();
  for (int i = 0; i < CMM_ENTRY_COUNT; ++i) EXPECT_TRUE(cmm_entry_bound(i)) << cmm_entry_name(i);
  // Homing sleeps; it has its own test.
#define CALL_WITH_ZEROS(name, params)                                                  \
  if (std::string(#name) != "cmmHomeMove" && std::string(#name) != "cmmHomeMoveStart") { \
    EXPECT_EQ(call_with_zeros(_##name), 0) << #name;                                     \
  }
  // The table macro takes two macros, and passing the same one twice gives entries of either sort
  // the same check. The name serves both as text for the message and, with an underscore in front,
  // as the object called; the parameter list is ignored because call_with_zeros deduces it.
  CMM_ENTRIES(CALL_WITH_ZEROS, CALL_WITH_ZEROS)
#undef CALL_WITH_ZEROS

  // Getters without a behaviour leave the caller's variable as it was: a card without axes.
  int32_t count = 0, available = 0, defined = 0;
  EXPECT_EQ(_cmmStGetCount(0, 0, &count), 0);
  EXPECT_EQ(_cmmAdvGetNumAvailAxes(&available), 0);
  EXPECT_EQ(_cmmAdvGetNumDefinedAxes(&defined), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(available, 0);
  EXPECT_EQ(defined, 0);
  // Starts at 5 because a 0 could not tell a getter that writes zero from one that writes nothing.
  int32_t status = 5;
  _cmmStReadMioStatuses(0, &status);
  EXPECT_EQ(status, 5);
  // The reader that threw on the unbound table now answers, since the error reporters it relies on
  // are bound along with the rest.
  EXPECT_EQ(json_compact(cmm_last_error_json()), R"({"info":" [0];"})");

  comizoa_uninit();  // nothing to free: the table stays bound
  EXPECT_TRUE(cmm_entry_bound(CMM_ID_cmmSxMove));
}

// The expected values count from a card whose bits are all off right after the load.
TEST(fake_card, outputs_inputs_and_their_shared_bits) {
  comizoa_fake_load();
  EXPECT_EQ(output(5), 0);
  _cmmDoPutOne(5, 1);
  EXPECT_EQ(output(5), 1);
  _cmmDoPutOne(5, 2);  // only 1 switches on
  EXPECT_EQ(output(5), 0);
  // Switched on again first, so that the 0 read afterwards proves that -1 switches the output off
  // and is not merely ignored.
  _cmmDoPutOne(5, 1);
  _cmmDoPutOne(5, -1);
  EXPECT_EQ(output(5), 0);

  // Outputs 32-63 are inputs 0-31; input -1 (unwired) is output 31.
  EXPECT_EQ(input(4), 0);
  // Input n reads bit n + 32, so input 4 and output 36 are one bit and both must show the change.
  _cmmDoPutOne(4 + 32, 1);
  EXPECT_EQ(input(4), 1);
  EXPECT_EQ(output(36), 1);
  _cmmDoPutOne(31, 1);
  EXPECT_EQ(input(-1), 1);
  // The upper end of the range: 95 + 32 = 127, the last of the 128 bits.
  _cmmDoPutOne(127, 1);
  EXPECT_EQ(output(127), 1);
  EXPECT_EQ(input(95), 1);

  // Outside the 128 bits nothing is read or written; null results are left alone.
  _cmmDoPutOne(128, 1);
  _cmmDoPutOne(-1, 1);
  EXPECT_EQ(output(128), -7);
  EXPECT_EQ(output(-1), -7);
  // The limits apply after the shift: 96 + 32 = 128 and -33 + 32 = -1 both fall just outside bits
  // 0 to 127, so the -7 stays.
  EXPECT_EQ(input(96), -7);
  EXPECT_EQ(input(-33), -7);
  EXPECT_EQ(_cmmDiGetOne(0, nullptr), 0);
  EXPECT_EQ(_cmmDoGetOne(0, nullptr), 0);
  EXPECT_EQ(_cmmSxIsDone(0, nullptr), 0);
  EXPECT_EQ(_cmmHomeIsBusy(0, nullptr), 0);
}

TEST(fake_card, moves_set_positions_in_memory) {
  comizoa_fake_load();
  _cmmSxMove(2, 100.5, 1);
  // Move and MoveStart add to the position: 0 + 100.5 - 0.5 = 100.0. These values are exact in
  // binary, so comparing doubles for equality is sound here.
  _cmmSxMoveStart(2, -0.5);
  EXPECT_EQ(position(2), 100.0);
  _cmmSxMoveTo(3, 7.0, 1);
  EXPECT_EQ(position(3), 7.0);
  // The To variants replace the position: -8.0 after 7.0 gives -8.0, where adding would give -1.0.
  _cmmSxMoveToStart(3, -8.0);
  EXPECT_EQ(position(3), -8.0);
  // Written with counter number 1 but read by position() with 0, so getting 42 back shows that
  // both reach the same value of the axis.
  _cmmStSetCount(4, 1, 42);  // any counter number
  EXPECT_EQ(position(4), 42.0);

  const double line[] = {10.0, 20.0};
  // Map 5 was never given any axes, yet the two values land on axes 0 and 1: array index is axis
  // number.
  _cmmIxLineTo(5, line, 1);  // whatever the map
  EXPECT_EQ(position(0), 10.0);
  EXPECT_EQ(position(1), 20.0);
  // The relative line adds to what the absolute one left: 10 + 10 = 20 on axis 0 and 20 + 20 = 40
  // on axis 1.
  _cmmIxLine(0, line, 1);
  EXPECT_EQ(position(0), 20.0);
  EXPECT_EQ(position(1), 40.0);
  EXPECT_EQ(_cmmIxLine(0, nullptr, 1), 0);

  // Axis 4 holds 42 by now, but the count getter has no behaviour, so -3 survives. Code that needs
  // the value has to read the position.
  int32_t count = -3;
  _cmmStGetCount(4, 0, &count);
  EXPECT_EQ(count, -3);
  // Starts at 0 so that the 1 must come from the call. Moves take effect at once, so an axis
  // reports done straight after them.
  int32_t done = 0;
  _cmmSxIsDone(2, &done);
  EXPECT_EQ(done, 1);

  // Axes outside 0-7 are not modelled.
  _cmmSxMoveTo(8, 5.0, 1);
  _cmmSxMove(-1, 5.0, 1);
  EXPECT_EQ(position(8), -7.0);
  // Axis 7 is the last one modelled; its 0 shows that the move to axis 8 did not spill into its
  // neighbour.
  EXPECT_EQ(position(7), 0.0);
}

// The start call itself blocks for the second, so homing is already over when it returns. Only a
// lower bound is checked, since a loaded machine may take longer.
TEST(fake_card, homing_takes_a_second_and_keeps_the_position) {
  comizoa_fake_load();
  _cmmSxMoveTo(1, 12.0, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_cmmHomeMoveStart(1, 0), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(position(1), 12.0);
  // Starts at 1, so the 0 has to be written by the call.
  int32_t busy = 1;
  _cmmHomeIsBusy(1, &busy);
  EXPECT_EQ(busy, 0);
}

TEST(fake_card, state_is_shared_safely_between_threads) {
  comizoa_fake_load();
  // Each thread owns the bits of one word position; lost updates would clear bits of others.
  std::vector<std::thread> threads;
  // Threads 0 to 3 use outputs t and t + 4, which together are bits 0 to 7, and each bit and each
  // axis has a single writer. The final values are therefore certain, whatever the interleaving.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        _cmmDoPutOne(t, 1);
        // The last round has i = 1999, which is odd, so the output ends at 1. The constant
        // toggling keeps rewriting the shared bits while the other threads write theirs.
        _cmmDoPutOne(t + 4, i % 2);
        _cmmSxMove(t, 1.0, 1);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(output(t), 1);
    EXPECT_EQ(output(t + 4), 1);
    EXPECT_EQ(position(t), 2000.0);
  }
}

namespace {

// One machine model and the exact set of inputs that must be on after comizoa_init. The model also
// becomes the suffix of the test's name, so it may hold only letters, digits and underscores and
// must differ between cases.
struct preset_case {
  const char* model;
  std::set<int> inputs_on;
};

// Distinct channels per sensor key, so that each preset shows on its own input.
enum : int {
  // The values run from 0 to 12 and serve as input channels, so they occupy bits 32 to 44 and
  // leave outputs 0 to 31 untouched.
  AIR = 0, DOOR, CYL1, CYL2, CYL3, CYL4, NAIR1, NAIR2, NAIR3, NAIR4, CLAMP1, TRAY_READY, TAPEOUT_READY, LAST
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// preset_case. Failures then show the model instead of raw bytes.
void PrintTo(const preset_case& c, std::ostream* os) { *os << c.model; }

class fake_presets : public testing::TestWithParam<preset_case> {};

}  // namespace

// The channels are set before comizoa_init because the preset is applied there, to the channels
// configured at that moment. Every sensor gets a channel, even those the model leaves off, so a
// sensor switched on by mistake shows up as an extra entry in the set.
TEST_P(fake_presets, switch_on_the_sensors_of_the_model) {
  test_home home(GetParam().model);
  machine_conf.comizoa_mounted = "fake";
  machine_conf.air_sensor_i = AIR;
  machine_conf.door_sensor_i = DOOR;
  machine_conf.nozzle1_cylinder_sensor_i = CYL1;
  machine_conf.nozzle2_cylinder_sensor_i = CYL2;
  machine_conf.nozzle3_cylinder_sensor_i = CYL3;
  machine_conf.nozzle4_cylinder_sensor_i = CYL4;
  machine_conf.nozzle1_air_sensor_i = NAIR1;
  machine_conf.nozzle2_air_sensor_i = NAIR2;
  machine_conf.nozzle3_air_sensor_i = NAIR3;
  machine_conf.nozzle4_air_sensor_i = NAIR4;
  machine_conf.nozzle1_clamp_sensor_i = CLAMP1;
  machine_conf.automatictray_ready_i = TRAY_READY;
  machine_conf.tapeout_io_ready_i = TAPEOUT_READY;
  comizoa_init();
  std::set<int> on;
  // Covers inputs 0 to 95, which are bits 32 to 127. An unanswered channel would return -7, which
  // counts as on and fails the comparison too.
  for (int ch = 0; ch < 96; ++ch)
    if (input(ch)) on.insert(ch);
  EXPECT_EQ(on, GetParam().inputs_on);
  // These are the bits below the inputs scanned above, so together the two loops check all 128.
  for (int ch = 0; ch < 32; ++ch) EXPECT_EQ(output(ch), 0) << ch;
  for (int axis = 0; axis < 8; ++axis) EXPECT_EQ(position(axis), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    models, fake_presets,
    testing::Values(preset_case{"tq02", {AIR, DOOR, NAIR1, CLAMP1, TRAY_READY, TAPEOUT_READY}},
                    preset_case{"tq05ex", {AIR, DOOR, CYL1, CYL2, NAIR1, NAIR2, TRAY_READY, TAPEOUT_READY}},
                    preset_case{"tq03", {AIR, DOOR, CYL1, CYL2, CYL3, CYL4, NAIR1, NAIR2, NAIR3, NAIR4, TRAY_READY,
                                         TAPEOUT_READY}},
                    preset_case{"tq07", {AIR, DOOR, CYL1, CYL2, CYL3, CYL4, NAIR1, NAIR2, NAIR3, NAIR4, TRAY_READY,
                                         TAPEOUT_READY}}),
    [](const testing::TestParamInfo<preset_case>& info) { return std::string(info.param.model); });

TEST(fake_presets, an_unwired_sensor_shows_on_input_minus_one) {
  test_home home("tq02");
  machine_conf.comizoa_mounted = "fake";
  // -1 + 32 = 31, so the preset switches on a bit in the range that the parametrised test expects
  // to be off; that is why this case stands apart.
  machine_conf.air_sensor_i = -1;
  comizoa_init();
  EXPECT_EQ(input(-1), 1);
  EXPECT_EQ(output(31), 1);  // the same bit
}

// Every command the engine sends, at the point of an upgrade where it
// matters, meets every fault a device can show on it. Each cell ends either
// with the step's code and log line, or with a success whose data is on the
// flash exactly as the package has it: never a hang, never a success over
// wrong data. The faults stay for the whole point (but the busy spell), so
// retries meet them too. Pauses move the emulated clock, never real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "checkers/device_checkers.h"
#include "flash_rig.h"

namespace tessel::testing {
namespace {

constexpr const char* kEmmcLoader = R"("profile": "emmc", "state": "flash", "idBlock": {})";
constexpr const char* kNandLoader = R"("profile": "nand", "state": "flash", "idBlock": {})";

// The fault kinds, each with the scene keys that shape it and the result a
// command gets from the transport when the fault stays on both attempts:
// a bad status wrapper -5; a status, data or IN pipe that fails -4; a command
// wrapper that cannot go out -3. A status byte has no result of its own: the
// command's table maps it (0 here; a point names its result where it fails).
struct Kind {
  const char* name;
  const char* keys;
  int transport;
};

const Kind kKinds[] = {
    {"bad-status-signature", R"("kind": "bad-status-signature", "count": 0)", -5},
    {"bad-status-tag", R"("kind": "bad-status-tag", "count": 0)", -5},
    {"status-1", R"("kind": "status", "count": 0)", 0},
    {"status-100", R"("kind": "status", "value": 100, "count": 0)", 0},
    {"short-data", R"("kind": "short-data", "count": 0)", -4},
    {"long-data", R"("kind": "long-data", "count": 0)", -4},
    {"no-status", R"("kind": "no-status", "count": 0)", -4},
    {"out-stall", R"("kind": "out-stall", "count": 0)", -3},
    {"gone-before-command", R"("kind": "gone-before-command", "count": 0)", -3},
    {"gone-during-data", R"("kind": "gone-during-data", "count": 0)", -4},
    // Busy for four polls, then ready: the readiness test waits it out.
    {"busy", R"("kind": "busy", "total": 8, "current": 1, "value": 2, "count": 4)", 0},
    {"slow-response", R"("kind": "slow-response", "value": 100, "count": 0)", 0},
};

// How an upgrade ends: passed (phase unused), or failed in `phase` with the
// step's `code`, and the device's log holding "<LAYER 1-1> ERROR:" + `line`
// (%d: the command's result) at the start of a line.
struct End {
  bool ok = true;
  FlashPhase phase = FlashPhase::kLoader;
  int code = 0;
  const char* line = "";
};
constexpr End kPass{};
constexpr End Fails(FlashPhase phase, int code, const char* line) { return {false, phase, code, line}; }

struct Special {
  const char* kind;
  End end;
  int result = 0;  // the command's result in `line`; 0: the kind's transport result
  // A resetting device leaves soon after its status goes out, and may be gone
  // before the host reads it: then the reset counts as done (-4) and the
  // upgrade passes, with its data checked.
  bool mayLeaveFirst = false;
};

// A command at one point of the plan, how the upgrade ends when that point
// keeps failing, and the kinds after which it ends otherwise.
struct Point {
  const char* name;
  const char* device;
  const char* target;  // fault-rule keys that aim at the point: opcode, range
  End fails;
  std::vector<Special> specials;
};

constexpr FlashPhase kTest = FlashPhase::kTestDevice, kInfo = FlashPhase::kFlashInfo, kChip = FlashPhase::kCheckChip,
                     kPrepare = FlashPhase::kPrepareIdb, kIdb = FlashPhase::kIdBlock,
                     kImage = FlashPhase::kDownloadImage, kFinal = FlashPhase::kFinalReset;

// Why a kind leaves a point passing, for the entries below:
//  - no data phase on this command (short, long or gone-during data), or no
//    busy answer outside the readiness test: the fault never shows;
//  - the status byte of 0x1A, 0x1B and 0xAA is ignored ("any"); a status the
//    command's table does not map (100) is taken as passed, and the data the
//    device then holds is checked like every pass;
//  - 0x03's status 1 carries the bad-block map (all good here), not a failure;
//  - a late answer is waited for: the transport sets no time-out of its own;
//  - the final reset: a device that leaves before its status (-4) reset.
const std::vector<Point> kPoints = {
    {"TestReady", kEmmcLoader, R"("opcode": 0)",
     Fails(kTest, -1, "TestDevice-->RKU_TestDeviceReady failed,RetCode(%d),path="),
     // Status 1 is busy with a total of 0: a secure loader, and the package has no signature.
     {{"status-1", Fails(kTest, -1, "TestDevice-->RKU_TestDeviceReady failed,Total is zero")},
      {"status-100", kPass},
      {"short-data", kPass},
      {"long-data", kPass},
      {"gone-during-data", kPass},
      {"busy", kPass},
      {"slow-response", kPass}}},
    {"FlashInfo", kEmmcLoader, R"("opcode": "0x1A")",
     Fails(kInfo, -1, "GetFlashInfo-->RKU_ReadFlashInfo failed,RetCode(%d)"),
     {{"status-1", kPass}, {"status-100", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    {"ChipInfo", kEmmcLoader, R"("opcode": "0x1B")",
     Fails(kChip, -1, "CheckChip-->RKU_ReadChipInfo failed,RetCode(%d)"),
     {{"status-1", kPass}, {"status-100", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    // The capability step's result is ignored: without the bits the eMMC is
    // searched as raw NAND and its ID block is not found there. A device that
    // vanished instead fails at the next command.
    {"Capability", kEmmcLoader, R"("opcode": "0xAA")",
     Fails(kPrepare, -12, "PrepareIDB-->Loader-->No Found IDB"),
     {{"status-1", kPass},
      {"status-100", kPass},
      {"gone-before-command", Fails(kChip, -1, "CheckChip-->RKU_ReadChipInfo failed,RetCode(%d)"), -1},
      {"gone-during-data", Fails(kChip, -1, "CheckChip-->RKU_ReadChipInfo failed,RetCode(%d)"), -1},
      {"busy", kPass},
      {"slow-response", kPass}}},
    {"IdBlockWrite", kEmmcLoader, R"("opcode": "0x15", "first": 64, "last": 64)",
     Fails(kIdb, -2, "DownloadIDBlock-->WriteIDBWithDirect failed"),
     {{"status-100", kPass}, {"short-data", kPass}, {"long-data", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    {"PartitionWrite", kEmmcLoader, R"("opcode": "0x15", "first": 32800, "last": 32800)",
     Fails(kImage, -5, "DownloadImage-->RKA_File_Download failed(boot)"),
     {{"status-100", kPass}, {"short-data", kPass}, {"long-data", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    {"PartitionRead", kEmmcLoader, R"("opcode": "0x14", "first": 32800, "last": 32800)",
     Fails(kImage, -7, "DownloadImage-->RKA_File_Check failed(boot)"),
     {{"status-100", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    // The final reset takes 0, -2 and -4 (the device reset at once) as done;
    // a reset that never went out (-3), came back garbled (-5) or refused
    // (-8) fails the upgrade, whose data is on the flash all the same.
    {"FinalReset", kEmmcLoader, R"("opcode": "0xFF")",
     Fails(kFinal, -1, "ResetDevice-->RKU_ResetDevice failed,RetCode(%d)"),
     {{"bad-status-signature", Fails(kFinal, -1, "ResetDevice-->RKU_ResetDevice failed,RetCode(%d)"), 0, true},
      {"bad-status-tag", Fails(kFinal, -1, "ResetDevice-->RKU_ResetDevice failed,RetCode(%d)"), 0, true},
      {"status-1", Fails(kFinal, -1, "ResetDevice-->RKU_ResetDevice failed,RetCode(%d)"), -8, true},
      {"status-100", kPass},
      {"short-data", kPass},
      {"long-data", kPass},
      {"no-status", kPass},
      {"gone-during-data", kPass},
      {"busy", kPass},
      {"slow-response", kPass}}},
    {"BadBlockTest", kNandLoader, R"("opcode": 3)",
     Fails(kPrepare, -5, "PrepareIDB-->BuildBlockStateMap failed"),
     {{"status-1", kPass}, {"status-100", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    // Status 1 on a sector write is a program failure: the copy moves on until
    // the attempts are used up. A device gone for good also fails the
    // clean-up erase after the failed write.
    {"IdBlockSectorWrite", kNandLoader, R"("opcode": 5, "first": 0, "last": 12799)",
     Fails(kIdb, -5, "WriteIDBlock-->RKU_WriteSector failed,RetCode(%d)"),
     {{"status-1", Fails(kIdb, -5, "WriteIDBlock-->RKU_WriteSector failed,RetCode(%d)"), -8},
      {"status-100", kPass},
      {"short-data", kPass},
      {"long-data", kPass},
      {"gone-before-command", Fails(kIdb, -4, "WriteIDBlock-->RKU_WriteSector-->RKU_EraseBlock failed,RetCode(%d)"), -1},
      {"gone-during-data", Fails(kIdb, -4, "WriteIDBlock-->RKU_WriteSector-->RKU_EraseBlock failed,RetCode(%d)"), -1},
      {"busy", kPass},
      {"slow-response", kPass}}},
    // The ID-block search reads the sectors before anything is written.
    {"IdBlockSectorRead", kNandLoader, R"("opcode": 4, "first": 0, "last": 12799)",
     Fails(kPrepare, -20, "PrepareIDB-->FindAllIDB failed"),
     {{"status-100", kPass}, {"busy", kPass}, {"slow-response", kPass}}},
    {"IdBlockErase", kNandLoader, R"("opcode": 6)",
     Fails(kIdb, -5, "WriteIDBlock-->RKU_EraseBlock failed,RetCode(%d)"),
     {{"status-1", Fails(kIdb, -5, "WriteIDBlock-->RKU_EraseBlock failed,RetCode(%d)"), -7},
      {"status-100", kPass},
      {"short-data", kPass},
      {"long-data", kPass},
      {"gone-before-command", Fails(kIdb, -5, "WriteIDBlock-->RKU_EraseBlock failed,RetCode(%d)"), -1},
      {"gone-during-data", kPass},
      {"busy", kPass},
      {"slow-response", kPass}}},
};

struct Cell {
  const Point* point;
  const Kind* kind;
  End end;
  std::string line;  // the expected log line, its result filled in
  bool mayLeaveFirst = false;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.point->name << " x " << c.kind->name; }

std::vector<Cell> Cells() {
  std::vector<Cell> out;
  for (const auto& p : kPoints)
    for (const auto& k : kKinds) {
      Cell c{&p, &k, p.fails, {}};
      int result = k.transport;
      for (const auto& s : p.specials)
        if (std::string(s.kind) == k.name)
          c.end = s.end, result = s.result ? s.result : result, c.mayLeaveFirst = s.mayLeaveFirst;
      char line[160];
      std::snprintf(line, sizeof line, c.end.line, result);
      c.line = line;
      out.push_back(c);
    }
  return out;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, EndsWithItsCodeOrWithTheRightData) {
  const Cell& c = GetParam();
  const std::string rule = std::string("{") + c.kind->keys + ", " + c.point->target + "}";
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", )") + c.point->device + R"(, "faults": [)" + rule + "]}"),
               "", 1);
  rig.wireAllowed = {""};  // the recovery from the fault leaves its traces on the wire
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult result = rig.Flash();

  const bool leftFirst = c.mayLeaveFirst && result.ok;
  if (leftFirst) {
    EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:ResetDevice-->RKU_ResetDevice failed,RetCode(-4)")) << rig.LogText();
  }
  if (!c.end.ok && !leftFirst) {
    EXPECT_FALSE(result.ok) << "passed:\n" << rig.LogText();
    EXPECT_EQ(FlashPhaseName(result.failedPhase), std::string(FlashPhaseName(c.end.phase))) << result.error;
    EXPECT_EQ(result.code, c.end.code) << result.error;
    const std::string want = "<LAYER 1-1> ERROR:" + c.line;
    const auto lines = rig.LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
        << "no line starting " << want << " in\n"
        << rig.LogText();
    EXPECT_FALSE(result.error.empty());
    return;
  }
  ASSERT_TRUE(result.ok) << FlashPhaseName(result.failedPhase) << " " << result.code << " " << result.error;
  // eMMC has the First4Access capability: partitions move up by 8192 sectors.
  const bool emmc = std::string(c.point->device) == kEmmcLoader;
  ExpectFilesOnDisk(rig, pkg, emmc ? 8192 : 0);
  emu::check::IdBlockExpect expect;
  expect.loaderFile = pkg.loaderFile;
  const auto idb = emu::check::CheckIdBlock(rig.Device(), expect);
  EXPECT_TRUE(idb.Ok()) << idb.Text();
}

INSTANTIATE_TEST_SUITE_P(Flash, FaultMatrix, ::testing::ValuesIn(Cells()), [](const auto& info) {
  std::string n = std::string(info.param.point->name) + "_" + info.param.kind->name;
  for (auto& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// The capability failure behind "No Found IDB" is named in the log before it.
TEST(FaultMatrixCause, ACapabilityFailureIsLoggedBeforeTheIdBlockSearchFails) {
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", )") + kEmmcLoader +
                         R"(, "faults": [{"kind": "out-stall", "opcode": "0xAA", "count": 0}]})"),
               "", 1);
  rig.wireAllowed = {""};
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  EXPECT_FALSE(rig.Flash().ok);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:ReadCapability-->RKU_ReadCapability failed,err(-3)")) << rig.LogText();
}

}  // namespace
}  // namespace tessel::testing

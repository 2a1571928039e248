#pragma once
// The recovery command block in the "misc" partition (4 sectors at sector 32,
// the layout of the Android bootloader message: the command at byte 0, the
// recovery arguments at byte 64, lines joined by "\n"), rewritten after the
// firmware so that recovery does a chosen thing on the next boot: keep the
// user data after a demo image, factory mode for a board test, or resize a
// data partition.
#include <array>
#include <cstdint>
#include <string>

#include "flashing/progress.h"

namespace tessel {

class CRKComm;
class CRKDevice;
class LogFile;
class UpdateImage;

// What the production extras need of an upgrade thread: its device object
// (link name, Gpt flag, First4Access capability), the transport, the device
// log, the layer name (log lines and dump names) and a progress sink.
struct ExtrasTarget {
  CRKDevice& device;
  CRKComm& comm;
  LogFile* log = nullptr;         // may be null
  std::string layer;
  ProgressCallback progress;      // may be empty
  bool readBackCheckOff = false;  // RB_CHECK_OFF
};

// The target for the device an upgrade works on: its transport and layer name.
ExtrasTarget ExtrasTargetFor(CRKDevice& device, LogFile* log, ProgressCallback progress, bool readBackCheckOff);

struct MiscBlockLayout {
  static constexpr uint32_t kSectorInPartition = 32;
  static constexpr uint16_t kSectors = 4;
  static constexpr size_t kSize = 2048;
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kCommandAt = 0;
  static constexpr size_t kCommandField = 32;    // text and its terminating zero
  static constexpr size_t kRecoveryAt = 64;
  static constexpr size_t kRecoveryField = 768;  // text and its terminating zero
};
using MiscBlock = std::array<uint8_t, MiscBlockLayout::kSize>;

// The rewrites on a block in memory. `out` is the new block (only the two
// texts set, every other byte 0). Each gives false when the new texts do not
// fit their fields; `changed` tells whether anything is to be written.
//
// A "boot-recovery" block: every "--wipe_all" line becomes `replacement`
// (changed only then). Another command: nothing changes.
bool RewriteWipeAll(const MiscBlock& old, const std::string& replacement, MiscBlock& out, bool& changed);
// The resize request for `partition` ("--resize_partition=" + name), kept
// together with the old options; for a "userdata…" partition the wipe options
// are dropped. Always changed.
bool RewriteForResize(const MiscBlock& old, const std::string& partition, MiscBlock& out);

// A partition name that can stand in a recovery option: printable, without
// blanks and without the characters of the partition list's syntax.
bool IsPlainPartitionName(const std::string& name);

// The block on the device: the "misc" partition of the firmware's parameter
// file, read, rewritten, written and read back. True when nothing had to be
// written or the written block reads back equal; false with its line.
bool HandleDemoMiscUser(const ExtrasTarget& target, const UpdateImage& image);  // "--wipe_data"
bool HandlePcbaMisc(const ExtrasTarget& target, const UpdateImage& image);      // "--factory_mode=whole"
bool HandleDemoMiscExt4(const ExtrasTarget& target, const UpdateImage& image, const std::string& partition);

// A partition's first sector on the device: + 8192 when the device has the
// First4Access capability and no GUID partition table. False when that
// passes the end of the 32-bit sector range.
bool DeviceLba(const CRKDevice& device, uint32_t firstSector, uint32_t& lba);
// Writes one line to the target's device log (nothing without a log).
void ExtrasLine(const ExtrasTarget& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Saves what was written and what was read back beside the device log as
// "<layer>_HH-MM-SSfile.bin" and "...flash.bin" (nothing without a log).
void SaveMismatchDumps(const ExtrasTarget& target, const uint8_t* written, const uint8_t* read, size_t length);

}  // namespace tessel

/*
 * Rewrites the recovery command block of a device's misc partition after flashing. HandleMisc is
 * the shared path: it finds the partition's first sector in the image's parameter file, moves it
 * with DeviceLba and kSectorInPartition, reads the block, and lets a rewrite lambda build a new
 * block. It writes and reads back only when the block changed. The three Handle functions supply
 * lambdas around RewriteWipeAll or RewriteForResize, which build a zeroed block holding only the
 * new command and recovery texts. Errors go to the device log through ExtrasLine, and a read-back
 * mismatch also saves both blocks through SaveMismatchDumps.
 */
#include "app/misc_command.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "flashing/rk_device.h"
#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "rockusb/rk_comm.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

using M = MiscBlockLayout;
constexpr char kBootRecovery[] = "boot-recovery";
constexpr char kRecovery[] = "recovery";
// DeviceLba adds this to the first sector only on devices with First4Access and no GUID partition
// table.
constexpr uint32_t kFirst4Shift = 8192;

// The span runs up to the recovery field, past the 32-byte command field.
std::string CommandText(const MiscBlock& b) { return le::GetText(&b[M::kCommandAt], M::kRecoveryAt - M::kCommandAt); }
// Up to the end of the block, so that an overlong old text is refused by the
// field check instead of being cut.
std::string RecoveryText(const MiscBlock& b, size_t from = M::kRecoveryAt) {
  return le::GetText(&b[from], M::kSize - from);
}

// Splits on '\n' and drops empty lines, so "a\n\nb\n" gives {"a","b"} and "" gives none; the <=
// lets a last line without a newline through.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The rewrite loops append "\n" after every line, including the last; this removes that final one.
void DropTrailingNewline(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

// The new block with only the two texts; false when either does not fit.
bool Compose(const std::string& command, const std::string& recovery, MiscBlock& out) {
  // Each field must also hold the text's terminating zero, so a command may have at most 31 bytes
  // and recovery text at most 767.
  if (command.size() >= M::kCommandField || recovery.size() >= M::kRecoveryField) return false;
  out.fill(0);
  std::memcpy(&out[M::kCommandAt], command.data(), command.size());
  std::memcpy(&out[M::kRecoveryAt], recovery.data(), recovery.size());
  return true;
}

// The first 8 characters, compared with case.
bool IsUserdata(const std::string& name) { return name.compare(0, 8, "userdata") == 0; }

// Reads, rewrites, writes and reads back the block; `rewrite` gives the new
// block and whether it changed.
template <typename Rewrite>
bool HandleMisc(const ExtrasTarget& t, const UpdateImage& image, const char* op, Rewrite rewrite) {
  const char* layer = t.layer.c_str();
  uint32_t first = 0, count = 0, lba = 0;
  if (!GetPartitionInfo(image, "misc", first, count, t.log)) {
    ExtrasLine(t, "Layer<%s> ERROR:%s-->GetPartitionInfo misc failed", layer, op);
    return false;
  }
  // The overflow check comes before adding the 32-sector offset, so the addition cannot wrap.
  if (!DeviceLba(t.device, first, lba) || lba > UINT32_MAX - M::kSectorInPartition) {
    ExtrasLine(t, "Layer<%s> ERROR:%s-->misc sector 0x%x is out of range", layer, op, first);
    return false;
  }
  lba += M::kSectorInPartition;
  const std::string link = t.device.GetLinkName();
  std::vector<uint8_t> read(M::kBufferSize, 0);
  auto readBlock = [&]() {
    // The read-back reuses this buffer, so it is zeroed first; otherwise bytes from the first read
    // could survive a short read and pass the comparison.
    std::fill(read.begin(), read.end(), 0);
    const int rc = t.comm.RKU_ReadLBA(link, lba, M::kSectors, read, 0);
    if (rc != kRkSuccess) ExtrasLine(t, "Layer<%s> ERROR:%s-->RKU_ReadLBA failed,RetCode(%d)", layer, op, rc);
    return rc == kRkSuccess;
  };
  if (!readBlock()) return false;
  MiscBlock old{}, fresh{};
  std::memcpy(old.data(), read.data(), M::kSize);
  bool changed = false;
  if (!rewrite(old, fresh, changed)) {
    ExtrasLine(t, "Layer<%s> ERROR:%s-->the recovery command does not fit the misc block", layer, op);
    return false;
  }
  // An unchanged block is neither written nor read back.
  if (!changed) return true;
  std::vector<uint8_t> block(M::kBufferSize, 0);
  std::memcpy(block.data(), fresh.data(), M::kSize);
  const int rc = t.comm.RKU_WriteLBA(link, lba, M::kSectors, block, 0);
  if (rc != kRkSuccess) {
    ExtrasLine(t, "Layer<%s> ERROR:%s-->RKU_WriteLBA failed,RetCode(%d)", layer, op, rc);
    return false;
  }
  if (!readBlock()) return false;
  // Only the block's kSize bytes are compared; the zero padding up to kBufferSize is not.
  if (std::memcmp(read.data(), block.data(), M::kSize) != 0) {
    SaveMismatchDumps(t, block.data(), read.data(), M::kSize);
    ExtrasLine(t, "Layer<%s> ERROR:%s-->memcmp failed!", layer, op);
    return false;
  }
  return true;
}

}  // namespace

ExtrasTarget ExtrasTargetFor(CRKDevice& device, LogFile* log, ProgressCallback progress, bool readBackCheckOff) {
  return ExtrasTarget{device, *device.GetComm(), log, device.GetLayerName(), std::move(progress), readBackCheckOff};
}

// Rejects control bytes, blanks, DEL, every byte of 0x80 and above, ',', '(' and ')': "userdata"
// passes, "user data" fails.
bool IsPlainPartitionName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ',' || c == '(' || c == ')') return false;
  return true;
}

// Example with replacement "--wipe_data": "recovery\n--wipe_all" becomes "recovery\n--wipe_data".
// The match ignores case, and empty lines are lost. Without a match, out is left untouched.
bool RewriteWipeAll(const MiscBlock& old, const std::string& replacement, MiscBlock& out, bool& changed) {
  changed = false;
  if (!EqualsNoCase(CommandText(old), kBootRecovery)) return true;
  std::string recovery;
  bool wipeAll = false;
  for (const std::string& line : Lines(RecoveryText(old))) {
    const bool match = EqualsNoCase(line, "--wipe_all");
    wipeAll = wipeAll || match;
    recovery += (match ? replacement : line) + "\n";
  }
  DropTrailingNewline(recovery);
  if (!wipeAll) return true;
  if (!Compose(kBootRecovery, recovery, out)) return false;
  changed = true;
  return true;
}

// Given "recovery\n--wipe_data\n--locale=x" and partition "userdata", the result is
// "recovery\n--resize_partition=userdata\n--locale=x". A command other than boot-recovery becomes
// boot-recovery, and the old options are discarded. Recovery text that does not start with
// "recovery" (case-sensitive) also drops its old options but keeps the command as written.
bool RewriteForResize(const MiscBlock& old, const std::string& partition, MiscBlock& out) {
  // The name goes into the recovery options: one with a line break or a
  // blank in it would smuggle in options of its own.
  if (!IsPlainPartitionName(partition)) return false;
  const std::string resize = "--resize_partition=" + partition;
  const std::string command = CommandText(old);
  if (!EqualsNoCase(command, kBootRecovery)) return Compose(kBootRecovery, std::string(kRecovery) + "\n" + resize, out);
  const std::string oldRecovery = RecoveryText(old);
  if (oldRecovery.compare(0, 8, kRecovery) != 0) return Compose(command, std::string(kRecovery) + "\n" + resize, out);
  const bool data = IsUserdata(partition);
  std::string recovery = std::string(kRecovery) + "\n" + resize + "\n";
  for (const std::string& line : Lines(RecoveryText(old, M::kRecoveryAt + 8))) {
    if (data && (EqualsNoCase(line, "--wipe_all") || EqualsNoCase(line, "--wipe_data"))) continue;
    recovery += line + "\n";
  }
  DropTrailingNewline(recovery);
  return Compose(command, recovery, out);
}

bool HandleDemoMiscUser(const ExtrasTarget& target, const UpdateImage& image) {
  return HandleMisc(target, image, "HandleDemoMiscUser", [](const MiscBlock& old, MiscBlock& out, bool& changed) {
    return RewriteWipeAll(old, "--wipe_data", out, changed);
  });
}

bool HandlePcbaMisc(const ExtrasTarget& target, const UpdateImage& image) {
  return HandleMisc(target, image, "HandlePcbaMisc", [](const MiscBlock& old, MiscBlock& out, bool& changed) {
    return RewriteWipeAll(old, "--factory_mode=whole", out, changed);
  });
}

// Checked here, before the device is read, so a bad name logs its own line instead of the "does
// not fit" error.
bool HandleDemoMiscExt4(const ExtrasTarget& target, const UpdateImage& image, const std::string& partition) {
  if (!IsPlainPartitionName(partition)) {
    ExtrasLine(target, "Layer<%s> ERROR:HandleDemoMiscExt4-->bad partition name", target.layer.c_str());
    return false;
  }
  return HandleMisc(target, image, "HandleDemoMiscExt4", [&](const MiscBlock& old, MiscBlock& out, bool& changed) {
    // Always set, so the block is written even when the rewrite yields identical bytes.
    changed = true;
    return RewriteForResize(old, partition, out);
  });
}

bool DeviceLba(const CRKDevice& device, uint32_t firstSector, uint32_t& lba) {
  // The sum is taken in 64 bits so that overflow can be seen: 0xFFFFF000 + 8192 exceeds UINT32_MAX
  // and gives false.
  const uint64_t shifted =
      uint64_t{firstSector} + (!device.IsGpt() && device.GetCapability().first4Access ? kFirst4Shift : 0);
  if (shifted > UINT32_MAX) return false;
  lba = static_cast<uint32_t>(shifted);
  return true;
}

void ExtrasLine(const ExtrasTarget& target, const char* format, ...) {
  if (!target.log) return;
  va_list args;
  va_start(args, format);
  const std::string text = StringVPrintf(format, args);
  va_end(args);
  // The formatted text is passed as an argument to "%s", so any '%' it contains is not read as a
  // format code again.
  target.log->Record("%s", text.c_str());
}

void SaveMismatchDumps(const ExtrasTarget& target, const uint8_t* written, const uint8_t* read, size_t length) {
  if (!target.log) return;
  // The layer keeps the dumps of two devices that fail in the same second apart.
  std::string layer;
  // Characters other than letters, digits and '-' become '_', so "1-2:3" yields "1-2_3".
  for (char c : target.layer) layer += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  const time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const std::string prefix =
      target.log->GetFolder() + layer + "_" + StringPrintf("%02d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec);
  target.log->SaveBuffer(prefix + "file.bin", written, length);
  target.log->SaveBuffer(prefix + "flash.bin", read, length);
}

}  // namespace tessel

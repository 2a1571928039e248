#pragma once
// Loading a firmware file (an update image or a bare loader) into the one
// current firmware of the application, with the checks that follow: partition
// sizes, a signature when the efuse options are on, and the hash of the
// signing key for the efuse check. The loaded firmware is shared: every
// upgrade thread keeps its own reference, so replacing or dropping the current
// one never pulls an image from under a running device.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image/checksums.h"

namespace tessel {

struct AppSettings;
class EventQueue;
class LogFile;
class MultiLanguage;
class UpdateImage;

struct FirmwareLoadOptions {
  bool checkMd5 = true;         // not FW_NOT_CHECK
  bool checkEfuse = false;      // FW_CHCEK_EFUSE
  bool burnEfuse = false;       // FW_BURN_EFUSE
  bool versionDecimal = false;  // FW_VERSION_MOD is "DEC"
  Rc4Key idbRc4Key = kDefaultIdbRc4Key;  // descrambles the loader's key records
};
// The options config.ini's System section gives.
FirmwareLoadOptions FirmwareLoadOptionsOf(const AppSettings& settings);

// One successfully loaded and checked firmware. Immutable once published.
struct LoadedFirmware {
  std::shared_ptr<const UpdateImage> image;
  std::string path;

  // The signing key's hash, present when an efuse option asked for it.
  bool hasKeyHash = false;
  uint16_t keyBits = 0;                 // 1024 or 2048
  std::array<uint8_t, 32> keyHash{};    // SHA-256, or SHA-1 in the first 20 bytes
  size_t keyHashLength = 0;             // 32 or 20
  std::array<uint8_t, 256> efuse{};     // one byte per hash bit
  // The efuse bytes that carry the hash: 256 for a 2048-bit key, else 160.
  size_t EfuseLength() const { return keyBits == 2048 ? 256 : 160; }

  // Information texts without captions.
  std::string chipName;         // "RK3288", "RK29", ...
  std::string firmwareVersion;  // "1.2.03"; empty for a bare loader
  std::string loaderVersion;    // "2.45"

  uint32_t Chip() const;
  uint32_t OsType() const;
  bool IsBareLoader() const;
};

// The three information texts: caption + value (the firmware caption alone for
// a bare loader), or the captions alone without firmware.
struct FirmwareInfoTexts {
  std::string chip, firmware, loader;
};
FirmwareInfoTexts MakeFirmwareInfoTexts(const LoadedFirmware* firmware, const std::string& chipCaption,
                                        const std::string& firmwareCaption, const std::string& loaderCaption);

// How a load ended.
enum class FirmwareLoadResult : int {
  kOk = 0,
  kBusy = 1,               // another load was running; nothing was done
  kOpenFailed = 2,         // the file did not open as an image or a loader
  kPartitionTooLarge = 3,  // a file of the image is larger than its partition
  kKeyHashFailed = 4,      // signed, but the key hash could not be made
  kUnsigned = 5,           // an efuse option is on and the firmware is not signed
};

struct FirmwareLoadOutcome {
  FirmwareLoadResult result = FirmwareLoadResult::kOk;
  std::string path;
  // For a failure: the text of the error box and its caption ("ERROR", or the
  // application's name for the partition check).
  std::string message;
  std::string caption;
  std::shared_ptr<const LoadedFirmware> firmware;  // the new firmware on success
  bool Ok() const { return result == FirmwareLoadResult::kOk; }
};

// Opens and checks one firmware file; the work of a load, without the swap.
// appLog gets the open failure, deviceLog the partition check's line and the
// key files; texts (may be null) gives the messages, else fixed English ones.
FirmwareLoadOutcome LoadFirmwareFile(const std::string& path, const FirmwareLoadOptions& options,
                                     const MultiLanguage* texts, LogFile* appLog, LogFile* deviceLog);

// The application's current firmware and its loads, one at a time, each on a
// worker thread. StartLoad, Wait and the destructor belong to one thread (the
// front end's); Current, Drop and PreFirmware may be called from any.
class FirmwareLoader {
 public:
  // All borrowed and may be null: texts for messages, the logs as for
  // LoadFirmwareFile, events for the completion event.
  FirmwareLoader(const MultiLanguage* texts, LogFile* appLog, LogFile* deviceLog, EventQueue* events);
  ~FirmwareLoader();  // waits for a running load
  FirmwareLoader(const FirmwareLoader&) = delete;
  FirmwareLoader& operator=(const FirmwareLoader&) = delete;

  using Completion = std::function<void(const FirmwareLoadOutcome&)>;
  // Starts loading `path` on a worker. False (nothing started) while another
  // load runs, or when no thread can be started. When the load ends, the
  // current firmware is replaced (only on success; a failed load keeps the
  // one before), PreFirmware is set (only on success), `done` runs on the
  // worker with the outcome, and the event kFirmwareLoaded (wParam 1 success
  // / 0 failure, lParam the result code, text the path) is posted.
  bool StartLoad(const std::string& path, const FirmwareLoadOptions& options, Completion done = {});
  bool IsLoading() const;
  // Waits until no load runs (close, tests).
  void Wait();
  // The same load on the calling thread (the command line); kBusy while a
  // worker load runs.
  FirmwareLoadOutcome LoadNow(const std::string& path, const FirmwareLoadOptions& options);

  // The current firmware, or null. Each caller holds its own reference.
  std::shared_ptr<const LoadedFirmware> Current() const;
  // Drops the application's reference ("delete the image": a failed upgrade,
  // a new download); threads that hold one keep theirs.
  void Drop();
  // The path of the last successful load (Project.ini PREFIRMWARE); empty
  // until one succeeded, or the value given here.
  std::string PreFirmware() const;
  void SetPreFirmware(const std::string& path);

 private:
  FirmwareLoadOutcome Finish(FirmwareLoadOutcome outcome);

  const MultiLanguage* texts_;
  LogFile* appLog_;
  LogFile* deviceLog_;
  EventQueue* events_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LoadedFirmware> current_;
  std::string preFirmware_;
  bool loading_ = false;
  std::thread worker_;
};

}  // namespace tessel

/*
 * Opens a firmware file, checks it, and returns either a shared LoadedFirmware or a localized
 * error message with its caption. The checks are partition sizes, the signature and the signing
 * key's hash. LoadFirmwareFile does the work and keeps no state. FirmwareLoader wraps it and uses
 * one mutex to guard the loading_ flag, the current firmware and the last good path. Every load
 * first claims loading_ under the lock, then runs LoadFirmwareFile outside it, and Finish then
 * publishes the result and clears the flag, so only one load runs at a time, whether StartLoad put
 * it on a worker or LoadNow runs it inline.
 */
#include "app/firmware_loader.h"

#include <system_error>

#include "app/app_config.h"
#include "app/event_queue.h"
#include "app/multi_language.h"
#include "image/firmware_info.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

// All five option fields are copied from the settings here, so a field added to the options keeps
// its default unless a line is added.
FirmwareLoadOptions FirmwareLoadOptionsOf(const AppSettings& settings) {
  FirmwareLoadOptions load;
  load.checkMd5 = settings.checkFirmware;
  load.checkEfuse = settings.checkEfuse;
  load.burnEfuse = settings.burnEfuse;
  load.versionDecimal = settings.versionDecimal;
  load.idbRc4Key = settings.idbRc4Key;
  return load;
}

namespace {

constexpr char kErrorCaption[] = "ERROR";
// Only the partition-size failure uses the application's name as its caption; every other failure
// gets kErrorCaption.
constexpr char kAppCaption[] = "TesselUpgrade";

// The language's text for key, or `fallback` when there is none.
std::string Text(const MultiLanguage* texts, const char* key, const char* fallback) {
  // A null texts and a key with empty text both fall back, so a language file that lacks a key
  // still yields a readable message.
  std::string text = texts ? texts->GetPromptText(key) : std::string();
  return text.empty() ? fallback : text;
}

// The outcome's firmware stays null, which is what callers test besides result.
FirmwareLoadOutcome Failure(const std::string& path, FirmwareLoadResult result, std::string message,
                            const char* caption = kErrorCaption) {
  FirmwareLoadOutcome o;
  o.result = result;
  o.path = path;
  o.message = std::move(message);
  o.caption = caption;
  return o;
}

}  // namespace

// With no image these answer 0 or false, so a default-built LoadedFirmware can still be asked.
uint32_t LoadedFirmware::Chip() const { return image ? image->Chip() : 0; }
uint32_t LoadedFirmware::OsType() const { return image ? image->OsType() : 0; }
bool LoadedFirmware::IsBareLoader() const { return image && image->IsBareLoader(); }

FirmwareInfoTexts MakeFirmwareInfoTexts(const LoadedFirmware* firmware, const std::string& chipCaption,
                                        const std::string& firmwareCaption, const std::string& loaderCaption) {
  // Captions are copied first and values appended with no separator, so a caption carries its own
  // spacing; a bare loader's empty firmwareVersion leaves that line as the caption alone.
  FirmwareInfoTexts t{chipCaption, firmwareCaption, loaderCaption};
  if (firmware) {
    t.chip += firmware->chipName;
    t.firmware += firmware->firmwareVersion;
    t.loader += firmware->loaderVersion;
  }
  return t;
}

FirmwareLoadOutcome LoadFirmwareFile(const std::string& path, const FirmwareLoadOptions& options,
                                     const MultiLanguage* texts, LogFile* appLog, LogFile* deviceLog) {
  // The open failure and an unreadable file table share this so both report kOpenFailed with the
  // same message.
  const auto openFailed = [&] {
    return Failure(path, FirmwareLoadResult::kOpenFailed,
                   Text(texts, "IDS_LOADFWFAIL", "Error:Loading firmware failed!"));
  };
  auto image = std::make_shared<UpdateImage>(appLog);
  if (image->Open(path, options.checkMd5) < 0) {
    if (appLog) appLog->Record("Error:LoadFwProc-->create image objetc failed!");
    return openFailed();
  }
  // Only images with the Android OS type that are not bare loaders get the partition check; all
  // others go straight to the signature check.
  if (!image->IsBareLoader() && image->OsType() == kOsTypeAndroid) {
    std::string name;
    if (!CheckPartitionSize(*image, deviceLog, &name)) {
      // A file table that cannot be read has no entry to name: that is a
      // failed load, and the user is told so instead of seeing nothing.
      if (name.empty()) return openFailed();
      const std::string format = Text(texts, "IDS_CHECKFWPARTITIONSIZEFAIL", "Error:%s is larger than its partition!");
      // FormatLanguageText puts the oversized entry's name into the format's placeholder.
      return Failure(path, FirmwareLoadResult::kPartitionTooLarge, FormatLanguageText(format, {name}), kAppCaption);
    }
  }
  auto firmware = std::make_shared<LoadedFirmware>();
  // With both efuse options off, the signature is not inspected, no key hash is made, and
  // hasKeyHash stays false.
  const bool efuse = options.burnEfuse || options.checkEfuse;
  // An image is signed when SignaturePresent says so; a bare loader also counts as signed when its
  // boot part is signed.
  const bool isSigned = image->SignaturePresent() || (image->IsBareLoader() && image->Boot().IsSigned());
  // Three cases: signed with an efuse option gives a key hash, unsigned with one fails with
  // kUnsigned, and neither option loads as is.
  if (isSigned && efuse) {
    KeyHash hash;
    if (!ComputeKeyHash(image->Boot(), hash, options.idbRc4Key, deviceLog))
      return Failure(path, FirmwareLoadResult::kKeyHashFailed,
                     Text(texts, "IDS_ERRGETKEYHASH", "Error:Creating publickey hash failed!"));
    firmware->hasKeyHash = true;
    firmware->keyBits = hash.keyBits;
    firmware->keyHash = hash.hash;
    firmware->keyHashLength = hash.hashLength;
    firmware->efuse = hash.efuse;
  } else if (efuse) {
    return Failure(path, FirmwareLoadResult::kUnsigned, Text(texts, "IDS_FWUNSIGNED", "Error:Firmware is unsigned!"));
  }
  firmware->path = path;
  firmware->chipName = ChipFamilyName(image->Chip());
  if (!image->IsBareLoader()) firmware->firmwareVersion = FirmwareVersionText(image->Version(), options.versionDecimal);
  firmware->loaderVersion = LoaderVersionText(image->Boot().Version());
  // The image is moved last because the lines above still read through it.
  firmware->image = std::move(image);

  FirmwareLoadOutcome ok;
  ok.path = path;
  ok.firmware = std::move(firmware);
  return ok;
}

FirmwareLoader::FirmwareLoader(const MultiLanguage* texts, LogFile* appLog, LogFile* deviceLog, EventQueue* events)
    : texts_(texts), appLog_(appLog), deviceLog_(deviceLog), events_(events) {}

// Joining here keeps the worker, which captures this, from outliving the loader.
FirmwareLoader::~FirmwareLoader() { Wait(); }

// worker_ is moved out under the lock and joined outside it. An earlier worker may still be
// running done or Post after Finish cleared loading_. Assigning over a joinable std::thread would
// terminate the program.
bool FirmwareLoader::StartLoad(const std::string& path, const FirmwareLoadOptions& options, Completion done) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The flag is claimed under the lock, so a concurrent LoadNow sees it and returns kBusy.
    if (loading_) return false;
    loading_ = true;
    finished = std::move(worker_);
  }
  if (finished.joinable()) finished.join();
  try {
    // path, options and done are captured by value because the caller's copies may be gone while
    // the worker runs.
    worker_ = std::thread([this, path, options, done = std::move(done)] {
      // Finish publishes before the callback and the event, so a handler that calls Current
      // already sees the new firmware.
      const FirmwareLoadOutcome outcome = Finish(LoadFirmwareFile(path, options, texts_, appLog_, deviceLog_));
      if (done) done(outcome);
      if (events_)
        events_->Post(AppEventKind::kFirmwareLoaded, outcome.Ok() ? 1 : 0, static_cast<int64_t>(outcome.result), path);
    });
  } catch (const std::system_error&) {
    // No thread: no load runs, and the next one may start.
    std::lock_guard<std::mutex> hold(mutex_);
    loading_ = false;
    if (appLog_) appLog_->Record("Error:LoadFw-->cannot start the loading thread");
    return false;
  }
  return true;
}

FirmwareLoadOutcome FirmwareLoader::LoadNow(const std::string& path, const FirmwareLoadOptions& options) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // kBusy carries no message, so nothing is shown for it.
    if (loading_) return Failure(path, FirmwareLoadResult::kBusy, {});
    loading_ = true;
  }
  // LoadNow never touches worker_; it only takes the flag, so a worker started afterwards is
  // refused until Finish clears it.
  return Finish(LoadFirmwareFile(path, options, texts_, appLog_, deviceLog_));
}

// A failed load leaves current_ and preFirmware_ as they were; loading_ is cleared in both cases.
FirmwareLoadOutcome FirmwareLoader::Finish(FirmwareLoadOutcome outcome) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (outcome.Ok()) {
    current_ = outcome.firmware;
    preFirmware_ = outcome.path;
  }
  loading_ = false;
  return outcome;
}

bool FirmwareLoader::IsLoading() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return loading_;
}

void FirmwareLoader::Wait() {
  // No lock is taken here; worker_ is only touched by StartLoad, Wait and the destructor.
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const LoadedFirmware> FirmwareLoader::Current() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // A copy of the pointer is returned, so the caller's reference keeps the firmware alive through
  // Drop or a later load.
  return current_;
}

void FirmwareLoader::Drop() {
  std::lock_guard<std::mutex> hold(mutex_);
  // preFirmware_ is kept, so the last good path survives a drop.
  current_.reset();
}

std::string FirmwareLoader::PreFirmware() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return preFirmware_;
}

void FirmwareLoader::SetPreFirmware(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  preFirmware_ = path;
}

}  // namespace tessel

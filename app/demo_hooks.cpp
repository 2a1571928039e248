#include "app/demo_hooks.h"

#include "flashing/flash_job.h"
#include "flashing/plan_builders.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace {

constexpr int kMiscWipeData = 2;

}  // namespace

const char* PrepareDemoData(const std::string& path, std::shared_ptr<const DemoConfig> config,
                            const UpdateImage& image, LogFile* log, ExtrasTargetOf target, FlashJobOptions& options) {
  if (IsDemoImage(path)) {
    uint32_t first = 0, count = 0;
    if (!CheckDemoImageDownload(path, image, first, count, log)) return "IDS_ERRCHECKDEMOIMAGE";
    options.hooks.demoImage = [&image, path, first, target](CRKDevice& d) {
      return DownloadDemoImage(target(d), image, path, first);
    };
    return nullptr;
  }
  if (EqualsNoCase(PathExtension(path), "dcf")) {
    if (!config || config->entries.empty()) return "IDS_ERRCHECKDEMOCONFIGFILE";
    options.hooks.demoConfig = [&image, config, target](CRKDevice& d) {
      return DownloadDCF(target(d), image, *config);
    };
    return nullptr;
  }
  options.diskFlags = kDiskFormatUser | kDiskCopyUser;
  options.userDiskSource = path;
  options.miscModifyMode = kMiscWipeData;
  return nullptr;
}

}  // namespace tessel

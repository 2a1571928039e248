#pragma once
// The demo data of a run, written after the firmware: a demo image into the
// partition its header names, the files of a demo configuration (.dcf), or
// anything else copied to the user disk over mass storage (the misc block
// then keeps the user data). Set up as the flash job's hooks.
#include <functional>
#include <memory>
#include <string>

#include "app/demo_data.h"
#include "app/misc_command.h"

namespace tessel {

class CRKDevice;
class LogFile;
class UpdateImage;
struct FlashJobOptions;

// How a hook reaches the device the job hands it: transport, log, layer,
// progress sink.
using ExtrasTargetOf = std::function<ExtrasTarget(CRKDevice&)>;

// Sets options up for the demo data at `path` (config: the loaded entries of
// a .dcf path, may be null). Null on success; else the PROMPT key of why the
// run cannot take them (the image does not fit its partition, the
// configuration lists no file), after its line in log. image and config must
// outlive the job.
const char* PrepareDemoData(const std::string& path, std::shared_ptr<const DemoConfig> config,
                            const UpdateImage& image, LogFile* log, ExtrasTargetOf target, FlashJobOptions& options);

}  // namespace tessel

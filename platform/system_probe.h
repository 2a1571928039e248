#pragma once
// What the machine says about device access, for `tessel doctor`: udev, the
// seat, USB power control and free space. Every path is read below `root`
// ("" or "/" for the running system; a folder for tests and for checking a
// system image).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace tessel::platform {

// Folders udev reads rules from, highest precedence first; a rule in an
// earlier one hides one of the same name in a later one.
const std::vector<std::string>& UdevRuleFolders();
// The rule file udev uses for `name` below root; empty when none.
std::string FindUdevRule(const std::string& root, const std::string& name);
// udev's control socket exists: the daemon runs.
bool UdevRunning(const std::string& root);
// The user logind names as active at seat0; -1 when there is none or no logind.
long ActiveSeatUser(const std::string& root);
// The process's user id, and whether it (or one of its groups) is in `group`.
uint32_t CurrentUser();
bool InGroup(const std::string& group);
// The device's power/control ("on", "auto"); empty when sysfs does not have it.
std::string UsbPowerControl(const std::string& root, const UsbLocation& device);
// Bytes free to this user on the file system of `path` (or of its nearest
// existing parent); false when none can be found.
bool FreeBytes(const std::string& path, uint64_t& bytes);

}  // namespace tessel::platform

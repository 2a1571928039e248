// A scene from the fuzzer's bytes, loaded and its bus walked as a scanner
// would. Scenes that would write files (storage files, disk files) are skipped.
#include <cstdint>
#include <string>

#include "emulator/scene.h"
#include "fuzz/json_screen.h"

namespace {

void Walk(tessel::platform::UsbHost& host, const tessel::platform::UsbLocation& hub, int depth) {
  const int ports = host.HubPortCount(hub);
  for (int p = 1; p <= ports && p <= 255 && depth < 8; ++p) {
    tessel::platform::UsbPortInfo info;
    if (host.QueryPort(hub, static_cast<uint8_t>(p), info) != tessel::platform::UsbStatus::kOk || !info.connected)
      continue;
    const auto at = hub.Child(static_cast<uint8_t>(p));
    if (info.device.IsHub()) {
      Walk(host, at, depth + 1);
      continue;
    }
    std::string text;
    host.ReadString(at, info.device.iSerialNumber, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const std::string json(reinterpret_cast<const char*>(data), size);
  if (!fuzz::JsonStaysHere(json, {"storageFile", "file"})) return -1;
  std::string error;
  auto bus = emu::LoadSceneText(json, error);
  if (!bus) return 0;
  for (const auto& c : bus->Controllers()) Walk(*bus, platform::UsbLocation{c.bus, {}}, 0);
  return 0;
}

#pragma once
// The one way worker threads (device monitor, upgrade threads, download and
// load workers) reach the front end: they post events, and the front end
// (window or command line) drains them on its own thread. Nothing posted here
// ever waits for the front end.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessel {

enum class AppEventKind : int {
  // The window messages, numbers kept: wParam/lParam as the message had them.
  kLoadDefaultFirmware = 1135,  // load DEFAULT_FIRMWARE
  kRefreshLists = 1136,         // lParam 0: success list changed; 1: failure list changed
  kDownloadProgress = 1144,     // (percent, 0); (0, 100) done; (0, -1) transfer failed; (0, -2) file not created
  kUpgradeProgress = 1145,      // (percent, 0); (0, 100) success; (0, -1) failure
  // Core events.
  kErrorBox = 2000,             // text: the message, error icon; wParam 0: caption "ERROR", 1: the program's name
  kSetUiState,                  // wParam: the wizard state
  kLayerRow,                    // a production row changed; text: the layer name
  kFirmwareLoaded,              // wParam 1 success, 0 failure; text: the path
  kQueryDone,                   // the service query ended; wParam: its result code
  kSerialRead,                  // a Loader device's serial number was read: wParam 0 or the error; text: the serial number; layer
  kDeviceRemoved,               // a device left: wParam its USB type; layer
};

struct AppEvent {
  AppEventKind kind;
  int64_t wParam = 0;
  int64_t lParam = 0;
  std::string text;
  std::string layer;  // the device's layer, where the kind says so
};

class EventQueue {
 public:
  // Called (from the posting thread) after an event was added to an empty
  // queue; the front end uses it to schedule a drain on its own thread.
  void SetWakeup(std::function<void()> wakeup);

  void Post(AppEvent event);
  void Post(AppEventKind kind, int64_t wParam = 0, int64_t lParam = 0, std::string text = {});

  // Everything posted so far, oldest first.
  std::vector<AppEvent> Drain();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<AppEvent> events_;
  std::function<void()> wakeup_;
};

}  // namespace tessel

// One package download as the window does it, for timing against `curl -o`:
// the firmware service client fetches URL into FOLDER/VERSION.img.part, hashing
// while it writes, and the digest check puts the package in place.
//
//   fw_download URL MD5 FOLDER [CAFILE]
//
// Anything at the target beforehand is removed, so every run fetches the whole
// package. Exit 0 when the digest matched.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/event_queue.h"
#include "app/fw_service_client.h"

int main(int argc, char** argv) {
  using namespace tessel;
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: fw_download URL MD5 FOLDER [CAFILE]\n");
    return 2;
  }
  const std::string folder = std::string(argv[3]) + "/";
  ServiceReply reply{0, "bench", argv[1], argv[2], ""};
  const std::string path = folder + reply.version + ".img";
  ::unlink(path.c_str());
  ::unlink(PartialPath(path).c_str());

  FwServiceClient client({argv[1], argc == 5 ? argv[4] : ""}, nullptr);
  EventQueue events;
  if (!client.StartDownload(reply, path, events)) return 1;
  for (;;) {
    for (const AppEvent& e : events.Drain()) {
      if (e.kind != AppEventKind::kDownloadProgress || e.lParam == 0) continue;
      if (e.lParam != 100) {
        std::fprintf(stderr, "fw_download: failed (%lld): %s\n", static_cast<long long>(e.lParam), e.text.c_str());
        return 1;
      }
      const DigestCheck check = client.CheckDownload(reply, path, e.text);
      if (!check.ok) std::fprintf(stderr, "fw_download: %s\n", check.box.c_str());
      return check.ok ? 0 : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The firmware service's answer to a version query, from the fuzzer's bytes:
// a service on the loopback serves them (the first byte picks the HTTP status)
// to the real client, which reads the reply as the dialog does. An answer the
// client takes must give a version usable as a file name.
#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/fw_service_client.h"

namespace {

// One service for the whole run, answering every query with the current reply.
struct ReplyService {
  httplib::Server server;
  std::mutex lock;
  int status = 200;
  std::string body;
  int port = -1;

  ReplyService() {
    server.Post("/query", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(lock);
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    std::thread([this] { server.listen_after_bind(); }).detach();
  }
};

ReplyService& Service() {
  static ReplyService* service = new ReplyService;  // lives as long as the process
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  if (size == 0) return 0;
  ReplyService& service = Service();
  {
    std::lock_guard guard(service.lock);
    static const int kStatus[] = {200, 200, 200, 201, 404, 500, 302, 200};
    service.status = kStatus[data[0] % 8];
    service.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  FwServiceSettings settings;
  settings.url = "http://127.0.0.1:" + std::to_string(service.port) + "/query";
  settings.connectTimeoutSeconds = 5;
  settings.queryTimeoutSeconds = 10;
  FwServiceClient client(settings, nullptr);
  std::string url, version, md5, detail;
  if (client.GetFwDLUrlBySN("TSL2026000001", url, version, md5, &detail) == 0 && !IsUsableVersion(version))
    std::abort();
  return 0;
}

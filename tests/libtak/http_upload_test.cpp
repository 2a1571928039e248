// The upload object against a loopback HTTP server that the test runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libtak_helpers.h"
#include "tak.h"

namespace tessel::tak_test {
namespace {

using namespace std::chrono_literals;

// What the callback received; the test waits for it with a bounded wait.
struct Outcome {
  // The callback may run on a thread other than the test's, so every field it writes is changed
  // under this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  bool called = false;
  int calls = 0;
  int result = -1;
  std::optional<std::wstring> text;
  bool deleteInCallback = false;

  // Deletes the handle before taking the lock when asked to; text stays empty unless the library
  // passes a non-null string.
  static void Callback(void* handle, int result, const wchar_t* text, void* self) {
    auto* outcome = static_cast<Outcome*>(self);
    if (outcome->deleteInCallback) TAK_Http_Delete(handle);
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->called = true;
    ++outcome->calls;
    outcome->result = result;
    if (text != nullptr) outcome->text = text;
    outcome->changed.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false after 30 s without a call; the predicate also guards against spurious
    // wake-ups.
    return changed.wait_for(lock, 30s, [&] { return called; });
  }
};

// A loopback port that was free a moment ago and that nobody listens on.
int FreeLoopbackPort() {
  // Binding to port 0 lets the kernel choose a free port; closing the socket leaves that port with
  // no listener, and any failure returns -1.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

struct Received {
  std::string target;
  std::string field, fileName, contentType, content;
  // Both start true, so a false value shows the server saw the request without that header.
  bool expectHeader = true, acceptHeader = true;
  int posts = 0;
};

class TakUploadLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback server must be reached directly, whatever the environment says.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    // The leading .* also accepts a request line that carries the whole URL, as the proxied upload
    // sends.
    server_.Post(R"(.*/upload)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++received_.posts;
      received_.target = req.target;
      received_.expectHeader = req.has_header("Expect");
      received_.acceptHeader = req.has_header("Accept");
      // Only a form with exactly one file part is recorded; otherwise the fields stay empty and
      // the comparisons fail.
      if (req.files.size() == 1) {
        const auto& part = req.files.begin()->second;
        received_.field = part.name;
        received_.fileName = part.filename;
        received_.contentType = part.content_type;
        received_.content = part.content;
      }
      res.set_content("stored", "text/plain");
    });
    server_.Post("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such upload target", "text/plain");
    });
    // Answers only when the test lets it (or after a bounded wait).
    server_.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waits up to 10 s or until release_ is set, which TearDown does.
      released_.wait_for(lock, 10s, [&] { return release_; });
      res.set_content("late", "text/plain");
    });
    // The server picks a free loopback port itself; a value of 0 or less means binding failed.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen yet.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server_.is_running());
    WriteBytes(dir_ / "firmware.bin", content_);
  }
  // A /slow handler is released first so it can return, then the server stops, and only then is
  // the thread joined.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Widens each char on its own, which is enough for the ASCII URLs used here.
  std::wstring Url(const std::string& path) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return std::wstring(url.begin(), url.end());
  }
  std::wstring LocalFile(const std::string& name) const {
    const std::string path = dir_ / name;
    return std::wstring(path.begin(), path.end());
  }
  void* Start(const std::wstring& url, Outcome& outcome, const wchar_t* proxy = nullptr,
              const std::string& file = "firmware.bin") {
    // The form field is "upfile" and the remote name holds a non-ASCII letter; outcome is passed
    // as the callback's last argument.
    return TAK_Http_Create(LocalFile(file).c_str(), url.c_str(), proxy, L"upfile",
                           L"fw \u00E4.bin", Outcome::Callback, &outcome);
  }

  TempFolder dir_;
  // 200000 bytes, written to firmware.bin in SetUp.
  const std::string content_ = SampleBytes(200000, 3);
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  Received received_;
};

TEST_F(TakUploadLoopback, PostsTheFileAsAMultipartForm) {
  Outcome outcome;
  void* upload = Start(Url("/upload"), outcome);
  ASSERT_NE(upload, nullptr);
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(TAK_Http_Delete(upload), TAK_OK);
  EXPECT_EQ(outcome.result, TAK_OK);
  EXPECT_EQ(outcome.text, L"stored");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(received_.posts, 1);
  EXPECT_EQ(received_.field, "upfile");
  // The wide name arrives encoded as UTF-8, where U+00E4 becomes the two bytes C3 A4.
  EXPECT_EQ(received_.fileName, "fw \xC3\xA4.bin");
  EXPECT_EQ(received_.contentType, "multipart/form-data");
  // Compared with == rather than EXPECT_EQ, so a mismatch prints only the size, not 200000 bytes.
  EXPECT_TRUE(received_.content == content_) << received_.content.size() << " bytes arrived";
  EXPECT_FALSE(received_.expectHeader);
  EXPECT_FALSE(received_.acceptHeader);
}

TEST_F(TakUploadLoopback, GoesThroughTheProxyWhenOneIsGiven) {
  Outcome outcome;
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  // The .invalid domain never resolves, so the upload can only succeed by going through the proxy,
  // here the loopback server itself.
  void* upload = Start(L"http://tessel.invalid/upload", outcome, std::wstring(proxy.begin(), proxy.end()).c_str());
  ASSERT_TRUE(outcome.Wait());
  TAK_Http_Delete(upload);
  EXPECT_EQ(outcome.result, TAK_OK);
  std::lock_guard<std::mutex> lock(mutex_);
  // Through a proxy the request line carries the whole URL.
  EXPECT_EQ(received_.target, "http://tessel.invalid/upload");
  EXPECT_TRUE(received_.content == content_);
}

TEST_F(TakUploadLoopback, OtherStatusIsTheResultWithTheBodyAsText) {
  Outcome outcome;
  void* upload = Start(Url("/missing"), outcome);
  ASSERT_TRUE(outcome.Wait());
  TAK_Http_Delete(upload);
  // A status other than success becomes the result, and the body becomes the text.
  EXPECT_EQ(outcome.result, 404);
  EXPECT_EQ(outcome.text, L"no such upload target");
}

TEST_F(TakUploadLoopback, LocalFileThatCannotBeLoaded) {
  std::filesystem::create_directory(dir_ / "folder");
  // A missing file and a directory must both fail before any request is sent.
  for (const std::string file : {"absent.bin", "folder"}) {
    SCOPED_TRACE(file);
    Outcome outcome;
    void* upload = Start(Url("/upload"), outcome, nullptr, file);
    ASSERT_TRUE(outcome.Wait());
    TAK_Http_Delete(upload);
    EXPECT_EQ(outcome.result, TAK_ERR_LOAD_FILE);
    EXPECT_FALSE(outcome.text.has_value());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Neither case may have reached the server.
  EXPECT_EQ(received_.posts, 0);
}

TEST_F(TakUploadLoopback, DeleteRightAfterCreateAbortsTheTransfer) {
  Outcome outcome;
  void* upload = Start(Url("/slow"), outcome);
  ASSERT_NE(upload, nullptr);
  // Deletes while the /slow handler still holds the request.
  EXPECT_EQ(TAK_Http_Delete(upload), TAK_OK);
  // The callback has run by the time the delete returns.
  std::lock_guard<std::mutex> lock(outcome.mutex);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result, TAK_ERR_TRANSFER);
  ASSERT_TRUE(outcome.text.has_value());
  EXPECT_FALSE(outcome.text->empty());
}

TEST_F(TakUploadLoopback, ServerThatIsNotThereGivesTheTransferError) {
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  Outcome outcome;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload";
  void* upload = Start(std::wstring(url.begin(), url.end()), outcome);
  ASSERT_TRUE(outcome.Wait());
  TAK_Http_Delete(upload);
  EXPECT_EQ(outcome.result, TAK_ERR_TRANSFER);
  ASSERT_TRUE(outcome.text.has_value());
  EXPECT_FALSE(outcome.text->empty());
}

// The server takes the whole upload and then says nothing: the transfer gives up by itself
// (here after one silent second) instead of waiting for an answer that may never come.
TEST_F(TakUploadLoopback, SilentServerEndsTheTransfer) {
  // Set before Start and removed only after the wait, so later tests do not inherit a one-second
  // limit.
  setenv("TAK_HTTP_LOW_SPEED_TIME", "1", 1);
  Outcome outcome;
  void* upload = Start(Url("/slow"), outcome);
  ASSERT_NE(upload, nullptr);
  const bool ended = outcome.Wait();
  unsetenv("TAK_HTTP_LOW_SPEED_TIME");
  ASSERT_TRUE(ended);
  TAK_Http_Delete(upload);
  EXPECT_EQ(outcome.result, TAK_ERR_TRANSFER);
  ASSERT_TRUE(outcome.text.has_value());
  // The transfer error's text must contain "slow".
  EXPECT_NE(outcome.text->find(L"slow"), std::wstring::npos) << std::string(outcome.text->begin(), outcome.text->end());
}

TEST_F(TakUploadLoopback, DeleteFromInsideTheCallback) {
  Outcome outcome;
  // The callback deletes the handle itself, so the test never calls TAK_Http_Delete here.
  outcome.deleteInCallback = true;
  ASSERT_NE(Start(Url("/upload"), outcome), nullptr);
  ASSERT_TRUE(outcome.Wait());
  EXPECT_EQ(outcome.result, TAK_OK);
}

TEST(TakHttpUpload, MissingArgumentsGiveNoHandle) {
  Outcome outcome;
  const wchar_t* file = L"/tmp/x";
  const wchar_t* url = L"http://127.0.0.1:9/";
  // A null file, URL, field name, remote name or callback gives no handle; only the proxy may be
  // null.
  EXPECT_EQ(TAK_Http_Create(nullptr, url, nullptr, L"f", L"n", Outcome::Callback, &outcome), nullptr);
  EXPECT_EQ(TAK_Http_Create(file, nullptr, nullptr, L"f", L"n", Outcome::Callback, &outcome), nullptr);
  EXPECT_EQ(TAK_Http_Create(file, url, nullptr, nullptr, L"n", Outcome::Callback, &outcome), nullptr);
  EXPECT_EQ(TAK_Http_Create(file, url, nullptr, L"f", nullptr, Outcome::Callback, &outcome), nullptr);
  EXPECT_EQ(TAK_Http_Create(file, url, nullptr, L"f", L"n", nullptr, &outcome), nullptr);
  EXPECT_EQ(TAK_Http_Delete(nullptr), TAK_ERR_INVALID_HANDLE);
  // No rejected call may run the callback.
  EXPECT_FALSE(outcome.called);
}

}  // namespace
}  // namespace tessel::tak_test

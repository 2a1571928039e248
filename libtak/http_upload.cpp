#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "boundary.h"
#include "charset.h"
#include "tak.h"

namespace {
using namespace tessel::tak;

using File = std::unique_ptr<FILE, FreeWith<std::fclose>>;

// A server that takes the connection and then goes silent would hold the upload (and a
// TAK_Http_Delete waiting for it) forever: a transfer slower than one byte a second for
// this long is given up. TAK_HTTP_LOW_SPEED_TIME (seconds, 1 to 3600) overrides it.
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 60;

long LowSpeedSeconds() {
  const char* text = std::getenv("TAK_HTTP_LOW_SPEED_TIME");
  if (text == nullptr) return kLowSpeedSeconds;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && seconds >= 1 && seconds <= 3600 ? seconds : kLowSpeedSeconds;
}

// One upload; the handle given to the caller is its address.
class HttpUpload {
 public:
  HttpUpload(const wchar_t* localFile, const wchar_t* url, const wchar_t* proxy,
             const wchar_t* fieldName, const wchar_t* fileName, TAK_HttpCallback callback,
             void* userData)
      : localFile_(localFile), url_(url), proxy_(proxy ? std::optional<std::wstring>(proxy) : std::nullopt),
        fieldName_(fieldName), fileName_(fileName), callback_(callback), userData_(userData) {}

  // A quick upload can reach its callback, and so a delete, before the thread object is
  // stored: the lock keeps the delete from reading it half-written.
  void Start() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    worker_ = std::thread([this] { Run(); });
  }

  // Stops a running transfer and waits for the worker; false when called on the worker
  // itself (from the callback), in which case the worker frees the object when done.
  bool StopAndJoin() {
    cancel_.store(1);
    std::unique_lock<std::mutex> lock(workerMutex_);
    if (!worker_.joinable()) return true;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
      deleteWhenDone_ = true;
      return false;
    }
    std::thread worker = std::move(worker_);
    lock.unlock();
    worker.join();
    return true;
  }

 private:
  void Run() {
    result_ = NoThrow<int>(TAK_ERR_OUT_OF_MEMORY, [this] { return Transfer(); });
    callback_(this, result_, response_ ? response_->c_str() : nullptr, userData_);
    response_.reset();
    if (deleteWhenDone_) delete this;
  }

  int Transfer();

  static size_t ReadFile(char* buffer, size_t size, size_t count, void* file) {
    const size_t got = std::fread(buffer, size, count, static_cast<FILE*>(file));
    return got == 0 && std::ferror(static_cast<FILE*>(file)) ? CURL_READFUNC_ABORT : got;
  }

  static int SeekFile(void* file, curl_off_t offset, int origin) {
    return fseeko(static_cast<FILE*>(file), offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  // The response text is the last body chunk; a chunk is counted as consumed whatever it holds.
  static size_t KeepChunk(char* data, size_t size, size_t count, void* self) {
    const size_t total = size * count;
    return NoThrow<size_t>(0, [&] {
      static_cast<HttpUpload*>(self)->response_ = Utf8ToWide({data, total});
      return total;
    });
  }

  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpUpload*>(self)->cancel_.load();
  }

  const std::wstring localFile_;
  const std::wstring url_;
  const std::optional<std::wstring> proxy_;
  const std::wstring fieldName_;
  const std::wstring fileName_;
  const TAK_HttpCallback callback_;
  void* const userData_;
  int result_ = TAK_OK;
  std::optional<std::wstring> response_;
  std::atomic<int> cancel_{0};
  std::mutex workerMutex_;
  std::thread worker_;
  bool deleteWhenDone_ = false;  // touched only on the worker thread
};

int HttpUpload::Transfer() {
  const auto url = WideToUtf8(url_);
  const auto fieldName = WideToUtf8(fieldName_);
  const auto fileName = WideToUtf8(fileName_);
  const auto proxy = proxy_ ? WideToUtf8(*proxy_) : std::optional<std::string>("");
  if (!url || !fieldName || !fileName || !proxy) return TAK_ERR_UNICODE_TO_UTF8;

  const auto path = WideToLocale(localFile_);
  File file(path ? std::fopen(path->c_str(), "rb") : nullptr);
  if (!file) return TAK_ERR_LOAD_FILE;
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0) return TAK_ERR_FILE_SIZE;
  // A folder opens on this platform but is no file to send.
  if (!S_ISREG(info.st_mode)) return TAK_ERR_LOAD_FILE;

  // Declared so that the session goes first, before the error buffer, form and header
  // list it uses; it is created first since the form allocates its parts through it.
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>> headers;
  std::unique_ptr<curl_mime, FreeWith<curl_mime_free>> form;
  std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>> easy(curl_easy_init());
  if (!easy) return TAK_ERR_EASY_INIT;
  form.reset(curl_mime_init(easy.get()));
  curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
  if (part == nullptr || curl_mime_name(part, fieldName->c_str()) != CURLE_OK ||
      curl_mime_filename(part, fileName->c_str()) != CURLE_OK ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(info.st_size), ReadFile, SeekFile, nullptr,
                        file.get()) != CURLE_OK ||
      curl_mime_type(part, "multipart/form-data") != CURLE_OK)
    return TAK_ERR_FORMPOST;

  for (const char* header : {"Expect:", "Accept:"}) {
    curl_slist* longer = curl_slist_append(headers.get(), header);
    if (longer == nullptr) return TAK_ERR_OUT_OF_MEMORY;
    headers.release();
    headers.reset(longer);
  }

  CURL* h = easy.get();
  bool set = curl_easy_setopt(h, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 3L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, LowSpeedSeconds()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_URL, url->c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepChunk) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_XFERINFODATA, this) == CURLE_OK;
  if (set && proxy_)
    set = curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK;
  if (!set) return TAK_ERR_EASY_INIT;

  const CURLcode performed = curl_easy_perform(h);
  if (performed != CURLE_OK) {
    // Not every failure fills the error buffer; the code's own text stands in then.
    response_ = LocaleToWide(errorText[0] != '\0' ? errorText : curl_easy_strerror(performed));
    return TAK_ERR_TRANSFER;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? TAK_OK : static_cast<int>(status);
}

std::once_flag curlStarted;
}  // namespace

extern "C" {

TAK_API void* TAK_Http_Create(const wchar_t* localFile, const wchar_t* url, const wchar_t* proxy,
                              const wchar_t* fieldName, const wchar_t* fileName,
                              TAK_HttpCallback callback, void* userData) {
  if (localFile == nullptr || url == nullptr || fieldName == nullptr || fileName == nullptr ||
      callback == nullptr)
    return nullptr;
  return NoThrow<void*>(nullptr, [&]() -> void* {
    std::call_once(curlStarted, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto upload = std::make_unique<HttpUpload>(localFile, url, proxy, fieldName, fileName, callback, userData);
    upload->Start();  // throws when no thread can be started: the object goes, null returns
    return upload.release();
  });
}

TAK_API int TAK_Http_Delete(void* handle) {
  if (handle == nullptr) return TAK_ERR_INVALID_HANDLE;
  auto* upload = static_cast<HttpUpload*>(handle);
  if (upload->StopAndJoin()) delete upload;
  return TAK_OK;
}

}  // extern "C"

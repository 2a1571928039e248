/*
 * Talks to the firmware service through libcurl. GetFwDLUrlBySN posts the URL-encoded serial
 * number, reads a size-capped JSON reply, and returns a code together with the version, package
 * URL and MD5. StartDownload runs RunDownload on one worker thread. That thread writes into a
 * partial file beside the target path, hashes bytes as they are written, continues an earlier
 * partial file with a range request, and posts progress and end events. CheckDownload compares the
 * event's digest with the service's and only then renames the partial file into place. cancel_ is
 * shared between the callers and the worker, and every curl callback polls it.
 */
#include "app/fw_service_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/app_paths.h"
#include "app/event_queue.h"
#include "platform/json_limits.h"
#include "platform/folders.h"
#include "support/log_file.h"
#include "support/md5_checksum.h"
#include "support/md5_pipeline.h"
#include "support/path_util.h"
#include "support/text_util.h"
#include "support/utf.h"
#include "tak.h"

namespace tessel {

namespace {

constexpr char kQueryFunction[] = "CBrennixDlg::GetFwDLUrlBySN";
constexpr char kCheckFunction[] = "CBrennixDlg::OnHandleDownloadFwPackMsg";
// The whole "sn=" form body and its terminating NUL must fit in this.
constexpr size_t kRequestBufferSize = 1024;
// Caps the query reply held in memory at 1 MiB.
constexpr size_t kMaxReply = 1 << 20;
// The version becomes a file name, so its length is capped.
constexpr size_t kMaxVersion = 200;
constexpr long kMaxRedirects = 10;
// Passed as CURLOPT_BUFFERSIZE, which bounds how much one write callback receives.
constexpr long kReceiveBuffer = 512 * 1024;

constexpr char kBoxOpenFailed[] = "FW Package File Open Failed,Please Retry Download!";
constexpr char kBoxMd5Invalid[] = "MD5 Code of The Downloaded FW is Invalid,Please Retry Download!";

template <typename... Args>
void Log(LogFile* log, const char* format, Args... args) {
  if (log) log->Record(format, args...);
}

// LibTAK's wide text (UTF-32 on this platform) back to UTF-8 for the log.
std::string WideToUtf8(const wchar_t* text) {
  std::u32string wide;
  // Each wchar_t is taken as one code point; a null pointer gives an empty string.
  for (; text != nullptr && *text != 0; ++text) wide.push_back(static_cast<char32_t>(*text));
  return Utf32ToUtf8(wide);
}

// UTF-8 through LibTAK's conversion, as the log lines of the query show it.
std::string LogText(const char* utf8) {
  wchar_t* wide = TAK_UTF8_To_UNICODE(utf8);
  std::string text = WideToUtf8(wide);
  // The wide copy comes from LibTAK and is handed back to it.
  TAK_Free(wide);
  return text;
}

// One deleter type with an overload for each handle kind, so both unique_ptr aliases share it.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

struct TakDeleter {
  void operator()(void* p) const { TAK_Free(p); }
};

// The package is fetched over https only; over http too when the service
// itself is a plain-http test service.
const char* AllowedProtocols(const std::string& endpoint) {
  return EqualsNoCase(endpoint.substr(0, 7), "http://") ? "http,https" : "https";
}

void CommonOptions(CURL* curl, const FwServiceSettings& s, char* errorBuffer) {
  // NOSIGNAL stops libcurl from using signals for its time-outs, which this needs because
  // transfers run on worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl writes into this buffer during perform, so both callers keep it on their stack for the
  // whole transfer.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A CA file replaces the default bundle only when one is set.
  if (!s.caInfo.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.caInfo.c_str());
}

std::string CurlErrorText(CURLcode code, const char* errorBuffer) {
  // libcurl's specific message when it wrote one, else the generic text for the code.
  return errorBuffer && *errorBuffer ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

bool IsMd5Text(const std::string& text) {
  // Exactly 32 hexadecimal digits of either case; 31 characters, or a 'g' anywhere, fail.
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// What the reply collector gathers: the reply text, at most kMaxReply bytes.
struct ReplyCollector {
  std::string text;
  bool tooLarge = false;
  bool noMemory = false;

  // Returning fewer bytes than were given makes libcurl abort the transfer, so an oversized or
  // unallocatable reply ends perform with an error code. The flags tell the caller which case it
  // was. The limit is on the running total, so a reply of exactly kMaxReply bytes passes.
  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<ReplyCollector*>(self);
    const size_t n = size * count;
    if (c->text.size() + n > kMaxReply) {
      c->tooLarge = true;
      return 0;
    }
    try {
      c->text.append(data, n);
    } catch (const std::bad_alloc&) {
      c->noMemory = true;
      return 0;
    }
    return n;
  }
};

// The JSON text of a member, for a log line that carries a refused code.
std::string JsonText(const rapidjson::Value& value) {
  // Writing the value back as JSON keeps a string "1000" in quotes in the log, which tells it
  // apart from the number.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  value.Accept(w);
  return buffer.GetString();
}

}  // namespace

bool IsUsableVersion(const std::string& version) {
  // Rejects what cannot be one file name: empty, "." or "..", over 200 bytes, control characters,
  // DEL, '/', '\\' or ':'. "1.2.03" passes; "../x" fails on '/'.
  if (version.empty() || version == "." || version == ".." || version.size() > kMaxVersion) return false;
  for (unsigned char c : version)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

int GetFwPackageDownloadPath(std::string& folder, LogFile* appLog, const std::string& wanted) {
  // Cleared first, so any failure returns with an empty folder.
  folder.clear();
  // An empty setting means the application's default folder; a set one gets a trailing slash.
  const std::string path = wanted.empty() ? ResolveAppPaths().downloadFolder : PathWithSlash(wanted);
  // Both "no folder" and a relative path give -1.
  if (path.empty() || path[0] != '/') return -1;
  int error = 0;
  // An existing folder is used as it is; otherwise MakeFolders creates it, and on failure its
  // error code is logged and 1 returned.
  if (PathKind(path) != kPathFolder && !platform::MakeFolders(path, &error)) {
    Log(appLog, "ERROR:CreateDirectory For FwDownload Failed! FileName = %s,GLE = %d", path.c_str(), error);
    return 1;
  }
  folder = path;
  return 0;
}

FwServiceClient::FwServiceClient(FwServiceSettings settings, LogFile* appLog)
    : settings_(std::move(settings)), log_(appLog) {
  // Paired with curl_global_cleanup in the destructor, which cancels the download first so no
  // transfer runs during cleanup.
  curl_global_init(CURL_GLOBAL_ALL);
}

FwServiceClient::~FwServiceClient() {
  CancelDownload();
  curl_global_cleanup();
}

int FwServiceClient::GetFwDLUrlBySN(const std::string& serial, std::string& packageUrl, std::string& version,
                                    std::string& md5, std::string* detail) {
  std::string why;
  // A lambda so every early return sets `why` and a single exit below fills detail.
  const int code = [&]() -> int {
    // A missing URL reports code 2, the same as an unreachable service.
    if (settings_.url.empty()) {
      Log(log_, "ERROR:GetFwDLUrlBySN-->FW_SERVICE_URL is not set in config.ini [System]: no firmware service to ask");
      why = "no firmware service is set up (FW_SERVICE_URL in config.ini)";
      return 2;
    }
    CurlPtr curl(curl_easy_init());
    if (!curl) {
      Log(log_, "ERROR:curl initial failed");
      why = "the HTTP library could not be started";
      return 4;
    }
    // The header list is held for the lambda's scope because libcurl uses it during perform.
    HeaderList headers(curl_slist_append(nullptr, "Content-Type:application/x-www-form-urlencoded"));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_URL, settings_.url.c_str());

    // libcurl does not copy CURLOPT_POSTFIELDS, so this buffer must live until perform returns.
    std::unique_ptr<char, TakDeleter> buffer(static_cast<char*>(TAK_Alloc(kRequestBufferSize)));
    if (!buffer) {
      Log(log_, "ERROR:pBuffer Allocation Failed");
      why = "no memory for the request";
      return 3;
    }
    std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(curl.get(), serial.data(), static_cast<int>(serial.size())), &curl_free);
    const int length = encoded ? std::snprintf(buffer.get(), kRequestBufferSize, "sn=%s", encoded.get()) : -1;
    // snprintf returns the length it wanted, so a value of 1024 or more means the body was cut; a
    // 1021-character encoded serial gives 1024 and is refused.
    if (length < 0 || static_cast<size_t>(length) >= kRequestBufferSize) {
      // A cut request would ask for another serial number.
      Log(log_, "ERROR:pBuffer Allocation Failed: the encoded serial number does not fit in %zu bytes",
          kRequestBufferSize);
      why = "the serial number is too long for the request";
      return 3;
    }
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, buffer.get());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
    const std::string field = settings_.url + ":" + buffer.get();
    Log(log_, "[%s--%d]INFO:Post URL And Field:%s", kQueryFunction, 7015, LogText(field.c_str()).c_str());

    ReplyCollector reply;
    char errorBuffer[CURL_ERROR_SIZE] = "";
    CommonOptions(curl.get(), settings_, errorBuffer);
    // The query allows plain http as well as https; the download's protocols are decided by
    // AllowedProtocols.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, settings_.queryTimeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &ReplyCollector::Write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (reply.noMemory) Log(log_, "not enough memory");
    if (reply.tooLarge)
      Log(log_, "ERROR:GetFwDLUrlBySN-->the reply is larger than %zu bytes, not read further", kMaxReply);
    // A reply stopped by the collector arrives here as a write error, so tooLarge picks the
    // message.
    if (rc != CURLE_OK) {
      Log(log_, "ERROR:curl_easy_perform Failed, retCode = %d", static_cast<int>(rc));
      why = reply.tooLarge ? "the firmware service's answer is larger than 1 MiB"
                           : "cannot reach the firmware service at " + settings_.url + ": " +
                                 CurlErrorText(rc, errorBuffer);
      return 2;
    }
    long status = 0;
    const CURLcode info = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Only 200 and 201 are accepted; a failed getinfo leaves status 0 and is reported as status 0.
    if (info != CURLE_OK || (status != 200 && status != 201)) {
      Log(log_, "ERROR:curl_easy_getinfo Failed, retCode = %d, HttpCode = %d", static_cast<int>(info),
          static_cast<int>(status));
      why = "the firmware service answered with HTTP status " + std::to_string(status);
      return 1;
    }

    // The converted text is for log lines only; the raw text is what gets parsed.
    const std::string packet = LogText(reply.text.c_str());
    rapidjson::Document doc;
    // A text ParseJsonLimited rejects and a parse error both count as not JSON (-1).
    if (!ParseJsonLimited(doc, reply.text) || doc.HasParseError()) {
      Log(log_, "ERROR:Json Parse Failed, JsonPacket = %s", packet.c_str());
      why = "the firmware service's answer is not JSON";
      return -1;
    }
    Log(log_, "[%s--%d]INFO:Json Parse OK, JsonPacket = %s", kQueryFunction, 7053, packet.c_str());

    // A root that is not an object finds no members, so an array reply is treated as having no
    // code.
    const auto member = [&doc](const char* name) -> const rapidjson::Value* {
      if (!doc.IsObject()) return nullptr;
      const auto it = doc.FindMember(name);
      return it == doc.MemberEnd() ? nullptr : &it->value;
    };
    const rapidjson::Value* serviceCode = member("code");
    // Only an integer code of 1000 is success; a missing code, a string "1000" or any other number
    // is a refusal (-3).
    if (serviceCode == nullptr || !serviceCode->IsInt() || serviceCode->GetInt() != 1000) {
      const std::string received = serviceCode ? JsonText(*serviceCode) : std::string("none");
      Log(log_, "ERROR:GetFwDLUrlBySN-->the service refused the query, code = %s, response = %s", received.c_str(),
          packet.c_str());
      const rapidjson::Value* message = member("msg");
      why = "the firmware service refused: " +
            (message && message->IsString() ? LogText(message->GetString()) : std::string("no reason given")) +
            " (code " + received + ")";
      return -3;
    }
    const rapidjson::Value* body = member("body");
    if (body == nullptr || !body->IsObject()) {
      Log(log_, "ERROR:Get body Failed\xEF\xBC\x8Cresponse = %s", packet.c_str());
      why = "the firmware service's answer has no body";
      return -2;
    }
    // Copying by GetStringLength keeps the whole string, including any embedded NUL.
    const auto text = [body](const char* name, std::string& out) {
      const auto it = body->FindMember(name);
      if (it == body->MemberEnd() || !it->value.IsString()) return false;
      out.assign(it->value.GetString(), it->value.GetStringLength());
      return true;
    };
    // All three fields are checked even after one fails, so each missing one gets its own log
    // line. On -2, packageUrl and md5 may already hold values, while version is written only when
    // it is usable.
    bool complete = true;
    std::string versionText;
    if (!text("version", versionText) || !IsUsableVersion(versionText)) {
      Log(log_, "ERROR:Get version From body Failed\xEF\xBC\x8Cresponse = %s", packet.c_str());
      complete = false;
    } else {
      version = versionText;
    }
    if (!text("packageUrl", packageUrl)) {
      Log(log_, "ERROR:Get packageUrl From body Failed\xEF\xBC\x8Cresponse = %s", packet.c_str());
      complete = false;
    }
    if (!text("md5", md5)) {
      Log(log_, "ERROR:Get md5 From body Failed\xEF\xBC\x8Cresponse = %s", packet.c_str());
      complete = false;
    }
    if (!complete) why = "the firmware service's answer lacks a usable version, package URL or MD5";
    return complete ? 0 : -2;
  }();
  // detail is empty on success and carries the reason otherwise.
  if (detail) *detail = code == 0 ? std::string() : why;
  return code;
}

ServiceReply FwServiceClient::Query(const std::string& serialNumber) {
  ServiceReply reply;
  reply.code = GetFwDLUrlBySN(serialNumber, reply.packageUrl, reply.version, reply.md5, &reply.detail);
  return reply;
}

int FwServiceClient::DownloadFolder(std::string& folder) {
  // An empty downloadFolder setting makes GetFwPackageDownloadPath use the application's default
  // folder.
  return GetFwPackageDownloadPath(folder, log_, settings_.downloadFolder);
}

void FwServiceClient::OnBytes(std::function<void(uint64_t, uint64_t)> callback) {
  // The lock pairs with RunDownload copying the callback at its start; a callback set during a
  // download applies to the next one.
  std::lock_guard<std::mutex> guard(lock_);
  onBytes_ = std::move(callback);
}

bool FwServiceClient::StartDownload(const ServiceReply& reply, const std::string& path, EventQueue& events) {
  // A running download refuses a second start; a finished worker is joined before its thread
  // object is reused.
  if (running_) return false;
  if (worker_.joinable()) worker_.join();
  // Cleared before the worker starts, so a cancel meant for an earlier download does not stop this
  // one.
  cancel_ = false;
  running_ = true;
  // reply and path are copied into the thread; events is captured by reference and must outlive
  // the download.
  worker_ = std::thread([this, reply, path, &events] {
    RunDownload(reply, path, events);
    // Cleared only after RunDownload returns, which is after its last event.
    running_ = false;
  });
  return true;
}

void FwServiceClient::CancelDownload() {
  // The flag makes the next Write or Progress callback stop the transfer and the prefix hash give
  // up. The join waits for the worker to finish, and the flag is then cleared for the next
  // download.
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  cancel_ = false;
}

// One download: the open partial file, the digest of what it holds, and what
// the current response said about itself.
struct FwServiceClient::Download {
  // The partial file; the destructor closes it if RunDownload has not.
  int fd = -1;
  const std::atomic<bool>* cancel = nullptr;
  // Hashed on its own thread as the bytes pass: the receiving thread only
  // copies them, and no second pass over the file is needed.
  Md5Pipeline md5;
  uint64_t resumeFrom = 0;  // bytes of the partial file asked to be skipped
  uint64_t base = 0;        // bytes before this response's first byte (resumeFrom when it resumes)
  uint64_t written = 0;     // bytes written by this response
  int writeError = 0;
  // The current response (the last of a chain of redirections).
  long status = 0;
  int64_t rangeStart = -1;
  bool acceptRanges = false;
  bool bodyStarted = false;
  // Progress.
  int lastPercent = -1;
  EventQueue* events = nullptr;
  std::function<void(uint64_t, uint64_t)> onBytes;

  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  // True only when a range was asked for, the answer is 206, and its Content-Range starts exactly
  // at resumeFrom. With resumeFrom 5000, "bytes 5000-9999/10000" resumes; a 206 starting at 0 does
  // not, and Write restarts the file.
  bool Resumes() const { return resumeFrom > 0 && status == 206 && rangeStart == static_cast<int64_t>(resumeFrom); }
  // Bytes the partial file holds (untouched until a body arrives).
  uint64_t FileBytes() const { return bodyStarted ? base + written : resumeFrom; }
  // Whether a later download can continue the partial file.
  bool Resumable() const {
    // An empty file has nothing to continue, and a file no body reached is untouched. Otherwise
    // the file is kept only when the server showed range support: a 206, or a 200 with
    // "Accept-Ranges: bytes".
    if (FileBytes() == 0) return false;
    return !bodyStarted || ((status == 200 || status == 206) && (acceptRanges || status == 206));
  }

  // The partial file from its start again: an answer that is not the range asked for.
  bool Restart() {
    // The digest is reset together with the truncation, so the MD5 always covers exactly the bytes
    // in the file; false when truncate or seek fails.
    md5.Reset();
    base = 0;
    return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  }

  static size_t Header(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Download*>(self);
    const size_t n = size * count;
    const std::string line(data, n);
    // Each status line resets the per-response fields, so headers of a redirection do not carry
    // into the final response; "HTTP/1.1 206 Partial Content" gives 206.
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirection, or a 100 Continue) starts over.
      const size_t space = line.find(' ');
      d->status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
      d->rangeStart = -1;
      d->acceptRanges = false;
      d->bodyStarted = false;
    } else if (line.size() > 14 && EqualsNoCase(line.substr(0, 14), "content-range:")) {
      const size_t bytes = line.find("bytes");
      if (bytes != std::string::npos) {
        const char* p = line.c_str() + bytes + 5;
        while (*p == ' ') ++p;
        char* end = nullptr;
        const unsigned long long start = std::strtoull(p, &end, 10);
        if (end != p && *end == '-') d->rangeStart = static_cast<int64_t>(start);
      }
    } else if (line.size() > 14 && EqualsNoCase(line.substr(0, 14), "accept-ranges:")) {
      d->acceptRanges = line.find("bytes") != std::string::npos;
    }
    // Returning any count but n aborts the transfer.
    return n;
  }

  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* d = static_cast<Download*>(self);
    const size_t n = size * count;
    // Returning 0 aborts with a write error; RunDownload checks cancel_ before it looks at that
    // error.
    if (*d->cancel) return 0;
    // The first body bytes decide: continue after resumeFrom, or truncate and hash from zero.
    if (!d->bodyStarted) {
      d->bodyStarted = true;
      d->written = 0;
      if (d->Resumes()) {
        // Writes continue at the file's end, where RunDownload's lseek left the offset, and pread
        // never moves it.
        d->base = d->resumeFrom;
      } else if (!d->Restart()) {
        d->writeError = errno;
        return 0;
      }
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so it loops; EINTR is retried, and a zero-byte write
    // is recorded as ENOSPC.
    while (done < n) {
      const ssize_t w = ::write(d->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        d->writeError = w < 0 ? errno : ENOSPC;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    // Hashed only after all bytes are written, so the digest never covers bytes missing from the
    // file.
    d->md5.Update(data, n);
    d->written += n;
    return n;
  }

  static int Progress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* d = static_cast<Download*>(self);
    // A non-zero return aborts the transfer.
    if (*d->cancel) return 1;
    // With the size unknown, only the byte callback runs, with total 0, and no percent event is
    // posted.
    if (total <= 0) {
      if (d->onBytes && now > 0) d->onBytes(d->base + static_cast<uint64_t>(now), 0);
      return 0;
    }
    // The skipped part of a resumed download counts as done.
    const uint64_t skip = d->Resumes() ? d->resumeFrom : 0;
    const uint64_t all = skip + static_cast<uint64_t>(total);
    const uint64_t got = skip + static_cast<uint64_t>(now);
    if (d->onBytes) d->onBytes(got, all);
    const int percent = static_cast<int>(got * 100 / all);
    // An event is posted only when the percent changes, not on each callback.
    if (percent != d->lastPercent) {
      d->lastPercent = percent;
      d->events->Post(AppEventKind::kDownloadProgress, percent, 0);
    }
    return 0;
  }
};

namespace {

// Feeds the first `length` bytes of an open file into md5; false when they
// cannot be read or the download was cancelled meanwhile.
template <typename Digest>
bool HashFilePrefix(int fd, uint64_t length, Digest& md5, const std::atomic<bool>& cancel) {
  std::vector<char> buffer(1 << 20);
  uint64_t offset = 0;
  while (offset < length) {
    if (cancel) return false;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    // pread uses explicit offsets, so the file offset stays at the end for the writes that follow
    // a resume.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A file that ends before `length` fails the hash rather than hashing short.
    if (got <= 0) return false;
    md5.Update(buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The MD5 of a whole file; empty when it cannot be read.
std::string FileMd5(const std::string& path, const std::atomic<bool>& cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  CMD5Checksum md5;
  // A non-regular file or a read error gives an empty digest, which matches no MD5.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  HashFilePrefix(fd, static_cast<uint64_t>(st.st_size), md5, cancel);
  ::close(fd);
  return ok ? CMD5Checksum::ToHex(md5.Final()) : std::string();
}

}  // namespace

void FwServiceClient::RunDownload(const ServiceReply& reply, const std::string& path, EventQueue& events) {
  // A package already here with the right digest is not fetched again.
  if (IsMd5Text(reply.md5) && PathKind(path) == kPathFile) {
    const std::string have = FileMd5(path, cancel_);
    // A cancel during hashing ends the worker with nothing posted.
    if (cancel_) return;
    if (EqualsNoCase(have, reply.md5)) {
      // A partial file beside it is left from another download; the digest check
      // would take it for this one and put it in the package's place.
      ::unlink(PartialPath(path).c_str());
      Log(log_, "Info:DownloadThreadProc-->%s is already downloaded (MD5 %s)", path.c_str(), have.c_str());
      // No partial file is left, so CheckDownload accepts the package already at path.
      events.Post(AppEventKind::kDownloadProgress, 0, 100, have);
      return;
    }
  }

  const std::string part = PartialPath(path);
  Download d;
  d.cancel = &cancel_;
  d.events = &events;
  {
    std::lock_guard<std::mutex> guard(lock_);
    d.onBytes = onBytes_;
  }
  // No O_TRUNC: the bytes of an interrupted download stay for resuming.
  d.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (d.fd < 0) {
    const int error = errno;
    Log(log_, "ERROR:file open failed! file = %s,GLE = %d", part.c_str(), error);
    events.Post(AppEventKind::kDownloadProgress, 0, -2, "cannot create " + part + ": " + std::strerror(error));
    return;
  }
  // What an interrupted download left is kept and continued.
  const off_t existing = ::lseek(d.fd, 0, SEEK_END);
  // The existing bytes are hashed into d.md5 before any new byte arrives, so the final digest
  // covers the whole file; an unreadable or empty file starts over from zero.
  if (existing > 0 && HashFilePrefix(d.fd, static_cast<uint64_t>(existing), d.md5, cancel_)) {
    d.resumeFrom = static_cast<uint64_t>(existing);
    Log(log_, "Info:DownloadThreadProc-->resuming %s after %lld bytes", part.c_str(), static_cast<long long>(existing));
  } else {
    // A cancel during the prefix hash returns with nothing posted and the partial file kept.
    if (cancel_) return;
    d.Restart();
  }

  CURLcode rc = CURLE_OK;
  char errorBuffer[CURL_ERROR_SIZE] = "";
  // A second attempt runs only after a 416 to a range request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CurlPtr curl(curl_easy_init());
    if (!curl) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // Cleared so a message from the first attempt is not reported for the second.
    errorBuffer[0] = '\0';
    CommonOptions(curl.get(), settings_, errorBuffer);
    const char* protocols = AllowedProtocols(settings_.url);
    curl_easy_setopt(curl.get(), CURLOPT_URL, reply.packageUrl.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    // Redirections get the same protocols, so a redirection cannot lead an https-only download to
    // http.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimit);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, settings_.lowSpeedSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_HEADER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Download::Header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &d);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Download::Write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Download::Progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &d);
    const std::string range = std::to_string(d.resumeFrom) + "-";
    // "N-" asks for everything from byte N on; resumeFrom 0 sends no range.
    if (d.resumeFrom > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    rc = curl_easy_perform(curl.get());
    // A range the service cannot serve (the part is complete, or longer than
    // the package now is): fetch the whole package once more.
    if (rc != CURLE_OK || d.status != 416 || d.resumeFrom == 0 || cancel_) break;
    d.resumeFrom = 0;
    d.bodyStarted = false;
    if (!d.Restart()) break;
  }

  if (cancel_) {
    Log(log_, "Info:DownloadThreadProc-->download of %s cancelled", reply.packageUrl.c_str());
  } else if (rc != CURLE_OK) {
    Log(log_, "ERROR:curl_easy_perform for Download FW failed! CURLcode = %d", static_cast<int>(rc));
  }
  // A finished transfer always keeps the partial file for CheckDownload to rename; a failed one
  // keeps it only when Resumable.
  const bool keep = rc == CURLE_OK || d.Resumable();
  ::close(d.fd);
  d.fd = -1;
  if (!keep) ::unlink(part.c_str());
  // A cancelled download posts nothing.
  if (cancel_) return;
  if (rc != CURLE_OK) {
    // A local write error explains an aborted write better than curl's text does.
    std::string why = d.writeError != 0 ? "cannot write " + part + ": " + std::strerror(d.writeError)
                                        : CurlErrorText(rc, errorBuffer);
    events.Post(AppEventKind::kDownloadProgress, 0, -1, why);
    return;
  }
  // Posted only now that the file is closed: whoever reads it sees it whole.
  events.Post(AppEventKind::kDownloadProgress, 0, 100, CMD5Checksum::ToHex(d.md5.Final()));
}

DigestCheck FwServiceClient::CheckDownload(const ServiceReply& reply, const std::string& path,
                                           const std::string& computedMd5) {
  DigestCheck check;
  const std::string part = PartialPath(path);
  // An empty or malformed digest matches nothing.
  if (!IsMd5Text(computedMd5) || !EqualsNoCase(computedMd5, reply.md5)) {
    ::unlink(part.c_str());
    Log(log_, "[%s--%d]ERROR:MD5 Value Of The Download FW File Invalid, fileName = %s", kCheckFunction, 5271,
        path.c_str());
    check.box = kBoxMd5Invalid;
    return check;
  }
  // No partial file: the package was already here with this digest.
  const bool placed = PathKind(part) == kPathFile ? ::rename(part.c_str(), path.c_str()) == 0
                                                  : PathKind(path) == kPathFile;
  if (!placed) {
    Log(log_, "[%s--%d]ERROR:File Open For Get MD5 Failed, fileName = %s", kCheckFunction, 5253, path.c_str());
    check.box = kBoxOpenFailed;
    return check;
  }
  check.ok = true;
  return check;
}

}  // namespace tessel

#pragma once
// Files read and written at explicit offsets (pread/pwrite): no shared file
// position, so any number of threads may read one open file at the same time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // False with a readable reason (path and system error) in *error.
  bool Open(const std::string& path, std::string* error = nullptr);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }

  // True only when exactly `length` bytes were read from `offset`. Never reads
  // past the size the file had when it was opened.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const;
  // Hint that the file will be read from start to end.
  void AdviseSequential() const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates the file.
  bool Create(const std::string& path, std::string* error = nullptr);
  bool WriteAt(uint64_t offset, const void* data, size_t length);
  // Appends at the end of what was written so far.
  bool Append(const void* data, size_t length);
  // Sets the length; bytes never written read as zero and take no disk space.
  bool SetSize(uint64_t length);
  // Flushes and closes; false when any earlier write or the close failed.
  bool Close();
  uint64_t End() const { return end_; }
  const std::string& LastError() const { return error_; }
  int Fd() const { return fd_; }

 private:
  bool Fail(const char* what);
  int fd_ = -1;
  uint64_t end_ = 0;
  bool failed_ = false;
  std::string path_;
  std::string error_;
};

}  // namespace tessel

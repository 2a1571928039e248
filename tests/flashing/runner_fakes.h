/*
 * FakeDevice owns a StepComm built on a pointer to its own commWorks flag, so flipping that flag
 * makes every base query pass or fail at once. Meanwhile results, outFlags and onCall script the
 * flashing steps, and calls records their order. FakeStorage hands out Opened disks and Volumes
 * that point back to it. Disk commands land in its commands list and return its commandError, and
 * each volume is a fresh descriptor on volumeFile. Its disks, commandError and volumeFile are read
 * at each call, so a test may change them between steps.
 */
#pragma once
// Stand-ins for the upgrade runner's single steps: a device whose operations
// give scripted results and note their calls, a transport that either answers
// every base query soundly or fails them all, and disks of a mass-storage
// device that take or refuse vendor commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_comm.h"
#include "flashing/upgrade_runner.h"
#include "platform/block_storage.h"

namespace tessel::testing {

// Copied into the first four bytes of each chip-info reply in host byte order, so a test can
// compare the device's chip against this same value.
inline constexpr uint32_t kFakeChip = 0x33353638;

// Answers the readiness test, chip and flash information (eMMC), capability
// (direct LBA) and resets when `works`, else fails them.
class StepComm : public FakeComm {
 public:
  // Holds a pointer, not a copy, so changing the flag after construction changes the very next
  // answer; the flag must outlive this object.
  explicit StepComm(bool* works) : works_(works) {
    // The readiness test and reset are callables set on FakeComm rather than overrides, and they
    // ignore their arguments.
    testReady = [this](uint32_t*, uint32_t*, uint8_t) { return *works_ ? kRkSuccess : kRkCommandFailed; };
    reset = [this](uint8_t) { return *works_ ? kRkSuccess : kRkCommandFailed; };
  }
  int RKU_ReadChipInfo(const std::string&, std::span<uint8_t> info) override {
    if (!*works_) return kRkCommandFailed;
    const uint32_t chip = kFakeChip;
    std::memcpy(info.data(), &chip, 4);
    return kRkSuccess;
  }
  int RKU_ReadFlashInfo(const std::string&, std::span<uint8_t> reply, uint32_t* length) override {
    if (!*works_) return kRkCommandFailed;
    // 0x100000 is 1,048,576 sectors, copied in host byte order as the first four reply bytes.
    const uint32_t sectors = 0x100000;
    std::memcpy(reply.data(), &sectors, 4);
    reply[4] = 0x00, reply[5] = 0x01;  // 256 sectors per block
    reply[6] = 4;                      // 4 sectors per page
    *length = 11;
    return kRkSuccess;
  }
  int RKU_ReadFlashID(const std::string&, uint8_t, std::span<uint8_t> id) override {
    if (!*works_) return kRkCommandFailed;
    std::memcpy(id.data(), "EMMC", 4);
    return kRkSuccess;
  }
  int RKU_ReadCapability(const std::string&, std::span<uint8_t> cap) override {
    if (!*works_) return kRkCommandFailed;
    cap[0] = 0x01;  // direct LBA
    return kRkSuccess;
  }

 private:
  bool* works_;
};

// A device whose flashing operations return scripted results (0 unless set;
// BufferWriteBack 1) and note their calls; out flags as scripted. The base
// operations go to a StepComm.
class FakeDevice : public CRKDevice {
 public:
  // commWorks gets its default initializer before this body runs, so the StepComm receives a valid
  // pointer; SetObject takes ownership of the comm.
  explicit FakeDevice(const DeviceDescriptor& d) : CRKDevice(d) {
    auto comm = std::make_unique<StepComm>(&commWorks);
    SetObject(nullptr, std::move(comm), nullptr);
    DeviceTiming timing;
    // Sleeps return at once, so retries and waits in the base class cost no real time.
    timing.sleep = [](unsigned) {};
    SetTiming(timing);
    results["BufferWriteBack"] = 1;
  }

  bool commWorks = true;
  // Result of each operation by name; a missing name returns 0, and a negative value also logs an
  // error.
  std::map<std::string, int> results;
  // Value written to the int& argument of DownloadIDBlock and PrepareIDB; a missing name writes 0,
  // overwriting whatever the caller held.
  std::map<std::string, int> outFlags;
  std::function<void(const std::string&)> onCall;  // before each operation
  // Operation names in call order, appended under mutex_.
  std::vector<std::string> calls;

  // Sets the capability bit directly, without a query through StepComm.
  void SetDirectLba(bool on) { m_cap.directLba = on; }

  int DownloadBoot() override { return Op("DownloadBoot"); }
  int DownloadIDBlock(int& f) override { return Op("DownloadIDBlock", &f); }
  int DownloadImage() override { return Op("DownloadImage"); }
  int PrepareIDB(int& f) override { return Op("PrepareIDB", &f); }
  int BufferWriteBack() override { return Op("BufferWriteBack"); }
  // Goes through the base class, so the answer comes from StepComm's capability reply and fails
  // when commWorks is false.
  bool ReadCapability() override { return CRKDevice::ReadCapability(); }
  int EraseIDB() override { return Op("EraseIDB"); }
  int EraseAllBlocks() override { return Op("EraseAllBlocks"); }
  int ReadSN() override { return Op("ReadSN"); }
  int WriteSN() override { return Op("WriteSN"); }
  int ReadMac() override { return Op("ReadMac"); }
  int WriteMac() override { return Op("WriteMac"); }
  int ReadWifi() override { return Op("ReadWifi"); }
  int WriteWifi() override { return Op("WriteWifi"); }
  int ReadImei() override { return Op("ReadImei"); }
  int WriteImei() override { return Op("WriteImei"); }
  int ReadBTAddr() override { return Op("ReadBTAddr"); }
  int WriteBTAddr() override { return Op("WriteBTAddr"); }
  int GetOldDiskSize() override { return Op("GetOldDiskSize"); }
  int GetBlocksState() override { return Op("GetBlocksState"); }
  int ReadUID() override { return Op("ReadUID"); }
  int ReadCustomData() override { return Op("ReadCustomData"); }
  int WriteCustomData() override { return Op("WriteCustomData"); }
  int ReadAllInfo() override { return Op("ReadAllInfo"); }
  int WriteAllInfo() override { return Op("WriteAllInfo"); }
  int ClearAllInfo() override { return Op("ClearAllInfo"); }
  // The ID-block search, layout and write helpers below return fixed values, touch no buffers and
  // are not recorded in calls.
  bool FindBackupSector3() override { return true; }
  bool FindBackupBuffer() override { return true; }
  bool FindAllIDB() override { return true; }
  int FindIDBlock(int, int&) override { return 0; }
  bool ReserveIDBlock(int, int) override { return true; }
  bool RelocateIDBlock(int) override { return true; }
  int MakeSector0(uint8_t*) override { return 0; }
  void MakeSector1(uint8_t*) override {}
  bool MakeSector2(uint8_t*) override { return true; }
  bool MakeSector3(uint8_t*) override { return true; }
  int MakeIDBlockData(std::span<uint8_t>) override { return 0; }
  int MakeSpareData(const uint8_t*, uint32_t, uint8_t*) override { return 1; }
  int WriteIDBlock(const uint8_t*, const uint8_t*, uint32_t, bool) override { return 0; }

 private:
  // onCall runs before the lookup, so a callback can change results, outFlags or commWorks for
  // this very call. For example, results["EraseIDB"] = -3 makes EraseIDB log "EraseIDB-->scripted
  // failure" and return -3.
  int Op(const std::string& name, int* outFlag = nullptr) {
    if (onCall) onCall(name);
    {
      std::lock_guard lock(mutex_);
      calls.push_back(name);
    }
    if (outFlag) *outFlag = outFlags.count(name) ? outFlags[name] : 0;
    const auto it = results.find(name);
    const int result = it == results.end() ? 0 : it->second;
    if (result < 0) Error("%s-->scripted failure", name.c_str());
    return result;
  }
  std::mutex mutex_;
};

// The disks of one mass-storage device: ListDisks gives `disks`; commands
// sent to a disk are noted and succeed unless commandError is set.
class FakeStorage : public platform::BlockStorage {
 public:
  // Copied whole into each ListDisks answer and searched by Open and OpenVolume, so edits show at
  // the next call.
  std::vector<platform::BlockDisk> disks;
  // Returned by every ScsiDataIn on any opened disk.
  int commandError = 0;
  std::string volumeFile;  // a real file that OpenVolume opens for every volume, for the programs
  int listCalls = 0;
  // The command block bytes of each ScsiDataIn, in order, across every opened disk.
  std::vector<std::vector<uint8_t>> commands;

  // A removable disk with a medium of `mib` MiB whose volume is `volume`.
  static platform::BlockDisk Disk(const std::string& volume, uint64_t mib, int lun = 0) {
    platform::BlockDisk d;
    // lun 0 gives sdb and /dev/sdb, lun 2 gives sdd and volumeId 0x802; 64 MiB becomes 64 << 20 =
    // 67,108,864 bytes.
    d.name = "sd" + std::string(1, static_cast<char>('b' + lun));
    d.path = "/dev/" + d.name;
    d.volumePath = volume;
    d.sizeBytes = mib << 20;
    d.removable = true;
    d.lun = lun;
    d.volumeId = 0x800 + static_cast<uint64_t>(lun);
    d.usbVid = 0x2207;
    d.usbPid = 0x0010;
    return d;
  }

  // Ignores the location and the second argument, counts the call and always succeeds.
  int ListDisks(const platform::UsbLocation&, int, std::vector<platform::BlockDisk>& out) override {
    ++listCalls;
    out = disks;
    return 0;
  }
  int Open(const std::string& path, bool, std::unique_ptr<platform::OpenedDisk>& out) override {
    uint64_t size = 0;
    // Matches either the volume path or the device path; the last match wins, and an unknown path
    // still opens with size 0.
    for (const auto& d : disks)
      if (d.volumePath == path || d.path == path) size = d.sizeBytes;
    out = std::make_unique<Opened>(this, size);
    return 0;
  }
  std::string MountPointOf(const std::string&) override { return {}; }  // never mounted
  int OpenVolume(const std::string& path, bool, std::unique_ptr<platform::OpenedVolume>& out) override {
    for (const auto& d : disks) {
      if (d.volumePath != path) continue;
      // Every matching volume opens the same volumeFile as a new descriptor owned by the returned
      // Volume; on failure errno is returned and out is left unchanged.
      const int fd = ::open(volumeFile.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return errno;
      out = std::make_unique<Volume>(fd, d.volumeId);
      return 0;
    }
    // Returned when no disk has this volume path.
    return ENOENT;
  }

 private:
  class Volume : public platform::OpenedVolume {
   public:
    Volume(int fd, uint64_t id) : fd_(fd), id_(id) {}
    // Owns fd_ and closes it on destruction, so each Volume needs a descriptor of its own.
    ~Volume() override { ::close(fd_); }
    int Fd() const override { return fd_; }
    uint64_t Id() const override { return id_; }
    int Reopen(std::unique_ptr<platform::OpenedVolume>& out) const override {
      // On Linux, opening /proc/self/fd/N opens the file anew, giving a second descriptor with its
      // own offset and lifetime that keeps the same id.
      const int fd = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return errno;
      out = std::make_unique<Volume>(fd, id_);
      return 0;
    }

   private:
    int fd_;
    uint64_t id_;
  };

  class Opened : public platform::OpenedDisk {
   public:
    Opened(FakeStorage* owner, uint64_t size) : owner_(owner), size_(size) {}
    int Size(uint64_t& bytes) override {
      bytes = size_;
      return 0;
    }
    // Records the command block and returns commandError; the data-in buffer and the result are
    // left as the caller passed them.
    int ScsiDataIn(std::span<const uint8_t> block, std::span<uint8_t>, unsigned, platform::ScsiResult&) override {
      owner_->commands.emplace_back(block.begin(), block.end());
      return owner_->commandError;
    }

   private:
    // Points back to the FakeStorage, which must outlive every Opened it hands out.
    FakeStorage* owner_;
    uint64_t size_;
  };
};

}  // namespace tessel::testing

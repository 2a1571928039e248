/*
 * Stands in for the USB transport so that a device object's requests can be recorded and answered
 * from a test. Each override appends a Call with the operation's name, plus an address and count
 * where it has them, to `calls`. It then either runs the matching std::function field a test has
 * set, or fails with kRkCommandFailed. Commands with no such field go through Note, which records
 * them and fails. A test sets its hooks before handing the object to a device, then reads `calls`
 * afterwards to check the exact order of requests.
 */
#pragma once
// A CRKComm without a device, for the device operations whose exact requests
// matter: every command fails with kRkCommandFailed unless a test gives it a
// body, and every call is noted.
#include <functional>
#include <string>
#include <vector>

#include "rockusb/rk_comm.h"

namespace tessel::testing {

class FakeComm : public CRKComm {
 public:
  // No device is given to the base, and none of the overrides below call into it.
  FakeComm() : CRKComm(nullptr) {}

  // One recorded request. The fields stay zero where the command has no address or count;
  // ResetDevice and TestDeviceReady store their sub code in `address`.
  struct Call {
    std::string op;
    uint32_t address = 0, count = 0;
  };
  // Kept in order of arrival and never cleared here, so a test sees every request of the whole
  // run.
  std::vector<Call> calls;

  // Each hook, when set, decides its command's result and may fill the buffer it gets; an unset
  // hook leaves that command failing.
  std::function<int(uint32_t sector, uint16_t count, std::span<uint8_t>)> readSector;
  std::function<int(uint8_t chipSelect, uint32_t first, uint16_t count, std::span<uint8_t>)> testBadBlock;
  std::function<int(uint32_t first, uint16_t count, uint8_t type)> eraseBlock;
  std::function<int(uint8_t sub)> reset;
  std::function<int(uint32_t lba, uint16_t count)> eraseLba;
  std::function<int(uint32_t* total, uint32_t* current, uint8_t sub)> testReady;
  std::function<bool(uint32_t code, std::span<const uint8_t>, uint32_t& sent)> vendorRequest;
  bool openFails = false;
  int lastError = 0;  // what LastError() reports

  // Only `first` and `count` are recorded; the chip select and erase type reach the hook but are
  // not noted.
  int RKU_EraseBlock(const std::string&, uint8_t, uint32_t first, uint16_t count, uint8_t type) override {
    calls.push_back({"EraseBlock", first, count});
    return eraseBlock ? eraseBlock(first, count, type) : kRkCommandFailed;
  }
  int RKU_ReadChipInfo(const std::string&, std::span<uint8_t>) override { return Note("ReadChipInfo"); }
  int RKU_ReadCapability(const std::string&, std::span<uint8_t>) override { return Note("ReadCapability"); }
  int RKU_ReadFlashID(const std::string&, uint8_t, std::span<uint8_t>) override { return Note("ReadFlashID"); }
  int RKU_ReadFlashInfo(const std::string&, std::span<uint8_t>, uint32_t*) override { return Note("ReadFlashInfo"); }
  int RKU_ReadVendorRpmb(const std::string&, uint16_t, uint8_t, std::span<uint8_t>, uint16_t) override {
    return Note("ReadVendorRpmb");
  }
  int RKU_ReadLBA(const std::string&, uint32_t lba, uint16_t count, std::span<uint8_t>, uint8_t) override {
    return Note("ReadLBA", lba, count);
  }
  int RKU_ReadComData(const std::string&, std::span<uint8_t>, uint16_t) override { return Note("ReadComData"); }
  int RKU_ReadSector(const std::string&, uint32_t sector, uint16_t count, std::span<uint8_t> buffer) override {
    calls.push_back({"ReadSector", sector, count});
    return readSector ? readSector(sector, count, buffer) : kRkCommandFailed;
  }
  int RKU_ResetDevice(const std::string&, uint8_t sub) override {
    // For example, a reset with sub 2 is noted as {"ResetDevice", 2, 0}.
    calls.push_back({"ResetDevice", sub, 0});
    return reset ? reset(sub) : kRkCommandFailed;
  }
  int RKU_Command1E(const std::string&, uint8_t) override { return Note("Command1E"); }
  int RKU_EraseSystemDisk(const std::string&) override { return Note("EraseSystemDisk"); }
  int RKU_TestBadBlock(const std::string&, uint8_t cs, uint32_t first, uint16_t count,
                       std::span<uint8_t> bitmap) override {
    calls.push_back({"TestBadBlock", first, count});
    return testBadBlock ? testBadBlock(cs, first, count, bitmap) : kRkCommandFailed;
  }
  // The pointers go to the hook as they are; without a hook, `total` and `current` are left
  // untouched.
  int RKU_TestDeviceReady(const std::string&, uint32_t* total, uint32_t* current, uint8_t sub) override {
    calls.push_back({"TestDeviceReady", sub, 0});
    return testReady ? testReady(total, current, sub) : kRkCommandFailed;
  }
  int RKU_WriteVendorRpmb(const std::string&, uint16_t, uint8_t, std::span<const uint8_t>, uint16_t) override {
    return Note("WriteVendorRpmb");
  }
  int RKU_WriteLBA(const std::string&, uint32_t lba, uint16_t count, std::span<const uint8_t>, uint8_t) override {
    return Note("WriteLBA", lba, count);
  }
  int RKU_WriteSector(const std::string&, uint32_t sector, uint16_t count, std::span<const uint8_t>) override {
    return Note("WriteSector", sector, count);
  }
  int RKU_Command20(const std::string&, std::span<uint8_t>, uint16_t) override { return Note("Command20"); }
  int RKU_Command1F(const std::string&, std::span<const uint8_t>, uint16_t) override { return Note("Command1F"); }
  int RKU_Command18(const std::string&, std::span<const uint8_t>, uint16_t) override { return Note("Command18"); }
  int RKU_Command21(const std::string&, uint32_t, uint16_t, std::span<uint8_t>) override { return Note("Command21"); }
  int RKU_Command22(const std::string&, uint32_t, uint16_t, std::span<const uint8_t>) override {
    return Note("Command22");
  }
  int RKU_ReadNewEfuse(const std::string&, uint16_t, uint16_t, std::span<uint8_t>, uint8_t) override {
    return Note("ReadNewEfuse");
  }
  int RKU_WriteNewEfuse(const std::string&, uint16_t, uint16_t, std::span<const uint8_t>, uint8_t) override {
    return Note("WriteNewEfuse");
  }
  int RKU_Command19(const std::string&) override { return Note("Command19"); }
  int RKU_EraseLBA(const std::string&, uint32_t lba, uint16_t count) override {
    calls.push_back({"EraseLBA", lba, count});
    return eraseLba ? eraseLba(lba, count) : kRkCommandFailed;
  }
  // The path and mode are ignored; a fresh empty handle comes back unless `openFails` is set, in
  // which case null is returned.
  RkHandlePtr RKU_Open(const std::string&, int) override {
    calls.push_back({"Open"});
    return openFails ? nullptr : std::make_unique<RkHandle>();
  }
  int LastError() const override { return lastError; }
  // Resetting the caller's pointer leaves it null, so a second close does nothing.
  void RKU_Close(RkHandlePtr& handle) override { handle.reset(); }
  // Raw bulk transfers always fail here, so only the RKU_ commands and VendorRequest can be
  // answered.
  bool RKU_Write(RkHandle*, std::span<const uint8_t>) override { return false; }
  bool RKU_Read(RkHandle*, std::span<uint8_t>) override { return false; }
  // Records the request code and the data size. Without a hook it succeeds and reports every byte
  // as sent: a 16-byte request gives `sent` = 16.
  bool RKU_VendorRequest(RkHandle*, uint32_t code, std::span<const uint8_t> data, uint32_t& sent) override {
    calls.push_back({"VendorRequest", code, static_cast<uint32_t>(data.size())});
    if (vendorRequest) return vendorRequest(code, data, sent);
    sent = static_cast<uint32_t>(data.size());
    return true;
  }

 private:
  // Used by the commands tests cannot answer. Only ReadLBA, WriteLBA and WriteSector pass their
  // address and count; the others are noted with zeros.
  int Note(const char* op, uint32_t address = 0, uint32_t count = 0) {
    calls.push_back({op, address, count});
    return kRkCommandFailed;
  }
};

}  // namespace tessel::testing

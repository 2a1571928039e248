// What is the nano family's own: the ID-block length, the loader framing's
// failures, the device records it keeps (and those it does not), the upgrade
// history in sector 1 and the older sector-3 backup.
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "fake_comm.h"
#include "old_gen_rig.h"

namespace tessel::testing {
namespace {

using emu::check::CheckIdBlock;
using emu::check::DeviceRecords;

TEST(NanoIdBlock, LengthIsTheNextMultipleOfFourBeyondItsContent) {
  struct Case {
    uint32_t nandBoot2Sectors, extSectors, length;
  };
  for (const Case& c : {Case{9, 0, 32},  // a NandBoot2 of 4608 bytes: 29 sectors
                        Case{4, 0, 28},  // 2048 bytes: 24 sectors, and still 4 more
                        Case{4, 1, 28}, Case{7, 1, 32}})
    EXPECT_EQ(CRKNanoDevice::IdbSectors(c.nandBoot2Sectors, c.extSectors), c.length)
        << c.nandBoot2Sectors << "+" << c.extSectors;
}

// A nano device on a fake transport, its log in a temporary folder.
struct FakeNano {
  FakeNano() : log(folder.Path(), "Log", true), device(Loader1()) {
    auto owned = std::make_unique<FakeComm>();
    comm = owned.get();
    device.SetObject(nullptr, std::move(owned), &log);
    device.SetTiming({.sleep = [](unsigned) {}});
  }
  static DeviceDescriptor Loader1() {
    DeviceDescriptor d;
    d.layer = "1-1";
    d.usbType = Maskrom;
    d.deviceType = kNanoChip;
    return d;
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : LogTexts(folder.Path(), "Log"))
      if (l == line) return true;
    return false;
  }
  TempFolder folder;
  LogFile log;
  CRKNanoDevice device;
  FakeComm* comm = nullptr;
};

// Every request must be taken whole, the empty one that ends a frame of whole
// pieces too.
TEST(NanoLoader, ARequestNotTakenWholeFailsTheEntry) {
  struct Case {
    uint32_t size;
    size_t failingRequest;
    const char* line;
  };
  const Case cases[] = {
      {4094, 1, "<LAYER 1-1> ERROR:Boot_VendorRequest-->DeviceIoControl failed,Total(4096),Sended(4096),bRet(0),err(9)"},
      {5000, 0, "<LAYER 1-1> ERROR:Boot_VendorRequest-->DeviceIoControl failed,Total(5002),Sended(4095),bRet(1),err(0)"},
  };
  for (const Case& c : cases) {
    FakeNano n;
    n.comm->lastError = 9;  // shown only for a request that failed outright
    size_t requests = 0;
    n.comm->vendorRequest = [&](uint32_t, std::span<const uint8_t> piece, uint32_t& sent) {
      const bool failing = requests++ == c.failingRequest;
      sent = static_cast<uint32_t>(failing && !piece.empty() ? piece.size() - 1 : piece.size());
      return !(failing && piece.empty());
    };
    RkHandle handle;
    const std::vector<uint8_t> data = RandomBytes(c.size, 7);
    EXPECT_FALSE(n.device.Boot_VendorRequest(&handle, kVendorRequest471Code, data.data(), c.size)) << c.size;
    EXPECT_TRUE(n.Logged(c.line)) << c.size;
  }
}

// --- On an emulated nano device --------------------------------------------------------

const std::array<uint8_t, 6> kOldMac{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::array<uint8_t, 6> kOldWifi{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const std::array<uint8_t, 6> kMac{1, 2, 3, 4, 5, 6};
const char kImei[] = "350000123456789";

// A nano device in Loader mode flashed at the factory with every record,
// upgrade counter 4, a system disk of 6 MB and a second disk of 5 MB.
struct NanoRig {
  NanoRig() : rig(OldScene(R"("profile": "nano", "state": "loader")")) {
    pkg = BuildOldPackage(rig.folder.Path(), {.nano = true});
    rig.Open(pkg.path);
    emu::IdBlockFixture fx;
    fx.nandBoot1 = RandomBytes(1000, 31);
    fx.nandBoot2 = RandomBytes(3000, 32);
    fx.upgradeCounter = 4;
    fx.loaderVersion = 0x0111;
    fx.firstDiskMb = 6;
    fx.secondDiskMb = 5;
    uint8_t* s3 = fx.sector3.data();
    s3[0] = 10;
    std::memcpy(s3 + 2, "OLD-SERIAL", 10);
    s3[444] = 6, std::memcpy(s3 + 445, kOldWifi.data(), 6);
    s3[451] = 15, std::memcpy(s3 + 452, kImei, 15);
    s3[505] = 6, std::memcpy(s3 + 506, kOldMac.data(), 6);
    std::string error;
    EXPECT_TRUE(rig.Device().WriteFactoryIdBlock(fx, &error)) << error;
  }

  // A device object that found the ID block.
  std::unique_ptr<CRKNanoDevice> Prepared() {
    auto d = MakeOldDevice<CRKNanoDevice>(rig, kNanoChip);
    EXPECT_TRUE(d->TestDevice());
    EXPECT_TRUE(d->GetFlashInfo());
    int blank = 0;
    EXPECT_EQ(d->PrepareIDB(blank), 0) << rig.LogText();
    return d;
  }

  DeviceRecords Records() {
    DeviceRecords r;
    std::string error;
    EXPECT_TRUE(emu::check::ReadDeviceRecords(rig.Device(), r, &error)) << error;
    return r;
  }

  FlashRig rig;
  OldPackage pkg;
};

TEST(NanoRecords, ReadersKeepNoWifiMacOrImei) {
  NanoRig n;
  auto d = n.Prepared();
  d->SetWifiMac(kMac.data());
  EXPECT_EQ(d->ReadAllInfo(), 0);
  EXPECT_EQ(d->GetSerialNumber(), std::vector<uint8_t>(std::begin("OLD-SERIAL"), std::end("OLD-SERIAL") - 1));
  EXPECT_EQ(d->GetMac(), std::vector<uint8_t>(kOldMac.begin(), kOldMac.end()));
  EXPECT_EQ(d->GetWifiMac(), std::vector<uint8_t>(kMac.begin(), kMac.end()));  // left as it was
  EXPECT_TRUE(d->GetImei().empty());

  d->SetMac(nullptr);
  EXPECT_EQ(d->ReadWifi(), 0);  // the MAC record stands in
  EXPECT_EQ(d->GetMac(), std::vector<uint8_t>(kOldMac.begin(), kOldMac.end()));
  EXPECT_EQ(d->ReadImei(), 0);
  EXPECT_TRUE(d->GetImei().empty());

  EXPECT_EQ(d->GetOldDiskSize(), 0);
  EXPECT_EQ(d->GetFirstDiskSize(), 6);
  EXPECT_EQ(d->GetSecondDiskSize(), 0);
}

// A serial number longer than its record is refused by every writer, never cut.
TEST(NanoRecords, AllInfoRefusesASerialNumberThatDoesNotFit) {
  NanoRig n;
  auto d = n.Prepared();
  const std::vector<uint8_t> sn(61, 'S');
  d->SetSerialNumber(sn.data(), sn.size());
  EXPECT_EQ(d->WriteAllInfo(), -3);
  EXPECT_TRUE(n.rig.Logged("<LAYER 1-1> ERROR:WriteAllInfo-->SN Size is Wrong"));
  EXPECT_EQ(n.Records().serial, "OLD-SERIAL");
}

struct WriterCase {
  const char* name;
  std::function<void(CRKDevice&)> set;
  std::function<int(CRKDevice&)> write;
  std::function<void(const DeviceRecords&)> expect;
  bool clears = false;  // the whole of sector 3, WiFi MAC and IMEI areas included
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class NanoWriters : public ::testing::TestWithParam<WriterCase> {};

// Each writer changes sector 3 of every copy, keeps the ID block sound, counts
// the upgrade, and leaves the WiFi MAC and IMEI areas alone (but the one that
// clears them all).
TEST_P(NanoWriters, ChangeTheirRecordsAndCountTheUpgrade) {
  const WriterCase& c = GetParam();
  NanoRig n;
  auto d = n.Prepared();
  c.set(*d);
  ASSERT_EQ(c.write(*d), 0) << n.rig.LogText();
  const auto idb = CheckIdBlock(n.rig.Device(), emu::check::IdBlockExpect::Of(5));
  EXPECT_TRUE(idb.Ok()) << idb.Text();
  const DeviceRecords r = n.Records();
  c.expect(r);
  if (c.clears) {
    EXPECT_FALSE(r.wifiMac);
    EXPECT_FALSE(r.imei);
    return;
  }
  EXPECT_EQ(r.wifiMac, kOldWifi);
  ASSERT_TRUE(r.imei);
  EXPECT_EQ(std::memcmp(r.imei->data(), kImei, 15), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Nano, NanoWriters,
    ::testing::Values(
        WriterCase{"SerialNumber", [](CRKDevice& d) { d.SetSerialNumber(reinterpret_cast<const uint8_t*>("NEW-1"), 5); },
                   [](CRKDevice& d) { return d.WriteSN(); },
                   [](const DeviceRecords& r) {
                     EXPECT_EQ(r.serial, "NEW-1");
                     EXPECT_EQ(r.mac, kOldMac);
                   }},
        // WiFi is the MAC on this family.
        WriterCase{"Wifi",
                   [](CRKDevice& d) {
                     d.SetMac(kMac.data());
                     d.SetWifiMac(kOldMac.data());
                   },
                   [](CRKDevice& d) { return d.WriteWifi(); }, [](const DeviceRecords& r) { EXPECT_EQ(r.mac, kMac); }},
        WriterCase{"Bluetooth", [](CRKDevice& d) { d.SetBtAddr(kMac.data()); },
                   [](CRKDevice& d) { return d.WriteBTAddr(); },
                   [](const DeviceRecords& r) { EXPECT_EQ(r.btAddress, kMac); }},
        WriterCase{"AllInfoLeavesWifiAndImei",
                   [](CRKDevice& d) {
                     d.SetSerialNumber(reinterpret_cast<const uint8_t*>("ALL"), 3);
                     d.SetMac(kMac.data());
                     d.SetWifiMac(kMac.data());
                     d.SetImei(reinterpret_cast<const uint8_t*>("999999999999999"));
                     d.SetCustomData(reinterpret_cast<const uint8_t*>("custom"), 6);
                   },
                   [](CRKDevice& d) { return d.WriteAllInfo(); },
                   [](const DeviceRecords& r) {
                     EXPECT_EQ(r.serial, "ALL");
                     EXPECT_EQ(r.mac, kMac);
                     EXPECT_EQ(std::memcmp(r.custom.data(), "custom", 6), 0);
                   }},
        // The custom data come from the start of the buffer, to their place in sector 3.
        WriterCase{"CustomDataFromTheBufferStart",
                   [](CRKDevice& d) {
                     std::vector<uint8_t> all(512, 0);
                     std::memcpy(all.data(), "placed", 6);
                     d.SetAllInfo(all.data(), 6, 100);
                   },
                   [](CRKDevice& d) { return d.WriteCustomData(); },
                   [](const DeviceRecords& r) { EXPECT_EQ(std::memcmp(&r.custom[100 - 62], "placed", 6), 0); }},
        WriterCase{"Clear", [](CRKDevice&) {}, [](CRKDevice& d) { return d.ClearAllInfo(); },
                   [](const DeviceRecords& r) {
                     EXPECT_EQ(r.serial, "");
                     EXPECT_FALSE(r.mac);
                   },
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sector 1 continues the history of the ID block found (previous loader
// version, counter + 1) unless the flash was erased since.
TEST(NanoHistory, AnErasedFlashStartsTheUpgradeCounterAgain) {
  for (const bool erase : {false, true}) {
    SCOPED_TRACE(erase ? "erased" : "kept");
    NanoRig n;
    auto d = MakeOldDevice<CRKNanoDevice>(n.rig, kNanoChip);
    const Outcome out = Upgrade(n.rig, *d, [&](CRKDevice& dev) {
      if (erase) {
        EXPECT_EQ(dev.EraseAllBlocks(), 0);
      }
    });
    ASSERT_EQ(out.step, "") << out.code << "\n" << n.rig.LogText();
    const auto idb = CheckIdBlock(n.rig.Device(), emu::check::IdBlockExpect::Of(erase ? 1 : 5, n.pkg.loaderFile));
    EXPECT_TRUE(idb.Ok()) << idb.Text();
    const uint8_t* s1 = idb.copies.front().header.sector[1].data();
    EXPECT_EQ(le::Get16(s1 + 30), erase ? 0 : 0x0111);  // previous loader version
    EXPECT_EQ(le::Get16(s1 + 22), 0x0127);               // this loader's
    EXPECT_EQ(le::Get16(s1 + 24), 2);                    // image version 2.3.0011
    EXPECT_EQ(le::Get16(s1 + 26), 3);
    EXPECT_EQ(le::Get16(s1 + 28), 0x11);
    EXPECT_EQ(d->GetFlashErased(), erase ? 1 : 0);
  }
}

// A device without ID block takes its records from the older "NANO" backup
// in block 6 even when its CRC is wrong, builds them into the new ID block,
// and saves them again in the current backup layout once the ID block is gone.
TEST(NanoBackup, OlderRecordIsConvertedAndSavedAgainInTheNewLayout) {
  FlashRig rig(OldScene(R"("profile": "nano", "state": "loader", "idBlock": false)"));
  const OldPackage pkg = BuildOldPackage(rig.folder.Path(), {.nano = true});
  ASSERT_TRUE(rig.Open(pkg.path));
  std::vector<uint8_t> backup(512, 0);
  std::memcpy(backup.data(), "NANO", 4);
  backup[4] = 7;                                     // saved 0: serial length
  std::memcpy(&backup[6], "BACKUP7", 7);             // saved 2: serial
  backup[503] = 6;                                   // saved 505: MAC length
  std::memcpy(&backup[504], kMac.data(), 6);         // saved 506
  le::Put16(&backup[510], Crc16Xmodem(backup.data(), 510) ^ 1);
  std::vector<uint8_t> unit(4 * 528, 0xFF);
  std::memcpy(unit.data(), backup.data(), 512);
  ASSERT_EQ(rig.Device().Nand().Write(6 * 256, 4, unit), emu::NandFlash::Result::kOk);

  auto d = MakeOldDevice<CRKNanoDevice>(rig, kNanoChip);
  ASSERT_TRUE(d->TestDevice());
  ASSERT_TRUE(d->GetFlashInfo());
  int blank = 0;
  ASSERT_EQ(d->PrepareIDB(blank), 0);
  EXPECT_EQ(blank, 1);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> INFO:FindBackupBuffer-->No Found Tag"));  // block 5
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:FindBackupBuffer-->Check Crc Failed")) << rig.LogText();
  int byLba = 0;
  ASSERT_EQ(d->DownloadIDBlock(byLba), 0) << rig.LogText();
  DeviceRecords r;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(rig.Device(), r));
  EXPECT_EQ(r.serial, "BACKUP7");
  EXPECT_EQ(r.mac, kMac);

  EXPECT_EQ(d->BufferWriteBack(), 1);  // an ID block is there: nothing to save
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:BufferWriteBack-->Found IDB"));
  ASSERT_EQ(d->EraseIDB(), 0);  // forced in Loader mode (0x0B), 50 blocks
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> INFO:EraseIDB-->Erase count=50."));
  size_t forced = 0;
  for (const auto& e : rig.bus->GetTrace().Events(emu::TraceKind::kCommand)) forced += e.opcode == 0x0B;
  EXPECT_EQ(forced, 4u);  // batches of 16
  EXPECT_EQ(d->BufferWriteBack(), 1);
  std::array<uint8_t, 512> saved{};
  const auto check = emu::check::CheckBackupRecord(rig.Device(), &saved);
  EXPECT_TRUE(check.Ok()) << check.Text();
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), d->GetSavedSector3().begin()));
  EXPECT_EQ(saved[0], 7);
}

}  // namespace
}  // namespace tessel::testing

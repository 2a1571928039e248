// Device records written into sector 3 of the ID block are there afterwards:
// for the device's checker, for a later PrepareIDB and reader, with the ID
// block still consistent and its upgrade counter one higher.
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "fake_comm.h"
#include "flash_rig.h"

namespace tessel::testing {
namespace {

// A device flashed at the factory in Loader mode, prepared for a record job.
struct RecordRig {
  explicit RecordRig(const char* profile)
      : rig(SceneText(std::string(R"({"layer": "1-1", "profile": ")") + profile +
                      R"(", "state": "flash", "idBlock": {"serial": "OLD-SERIAL", "upgradeCounter": 4}})")) {
    pkg = BuildTestPackage(rig.folder.Path());
    rig.Open(pkg.path);
  }

  // A fresh device object that found the ID block: what a record job starts with.
  std::unique_ptr<CRKAndroidDevice> Prepared() {
    DeviceDescriptor d;
    EXPECT_TRUE(rig.Find(d));
    d.deviceType = kEmuChip;
    auto device = std::make_unique<CRKAndroidDevice>(d);
    device->SetObject(rig.image.get(), rig.Comm(), rig.log.get());
    device->SetTiming({.sleep = rig.clock->Pause()});
    EXPECT_TRUE(device->TestDevice());
    device->ReadCapability();
    EXPECT_TRUE(device->GetFlashInfo());
    int blank = 0;
    EXPECT_EQ(device->PrepareIDB(blank), 0) << rig.LogText();
    return device;
  }

  FlashRig rig;
  TestPackage pkg;
};

struct WriterCase {
  const char* name;
  std::function<void(CRKDevice&)> set;
  std::function<int(CRKDevice&)> write;
  std::function<void(const emu::check::DeviceRecords&)> expect;
};

const std::array<uint8_t, 6> kMac{1, 2, 3, 4, 5, 6};
const std::array<uint8_t, 15> kImei{'3', '5', '0', '0', '0', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

const WriterCase kWriters[] = {
    {"SerialNumber", [](CRKDevice& d) { d.SetSerialNumber(reinterpret_cast<const uint8_t*>("TSL-NEW-42"), 10); },
     [](CRKDevice& d) { return d.WriteSN(); },
     [](const emu::check::DeviceRecords& r) { EXPECT_EQ(r.serial, "TSL-NEW-42"); }},
    {"Mac", [](CRKDevice& d) { d.SetMac(kMac.data()); }, [](CRKDevice& d) { return d.WriteMac(); },
     [](const emu::check::DeviceRecords& r) {
       ASSERT_TRUE(r.mac);
       EXPECT_EQ(*r.mac, kMac);
       EXPECT_EQ(r.serial, "OLD-SERIAL");  // the other records stay
     }},
    {"WifiMac", [](CRKDevice& d) { d.SetWifiMac(kMac.data()); }, [](CRKDevice& d) { return d.WriteWifi(); },
     [](const emu::check::DeviceRecords& r) { EXPECT_EQ(r.wifiMac, kMac); }},
    {"Bluetooth", [](CRKDevice& d) { d.SetBtAddr(kMac.data()); }, [](CRKDevice& d) { return d.WriteBTAddr(); },
     [](const emu::check::DeviceRecords& r) { EXPECT_EQ(r.btAddress, kMac); }},
    {"Imei", [](CRKDevice& d) { d.SetImei(kImei.data()); }, [](CRKDevice& d) { return d.WriteImei(); },
     [](const emu::check::DeviceRecords& r) { EXPECT_EQ(r.imei, kImei); }},
    {"AllInfo",
     [](CRKDevice& d) {
       d.SetSerialNumber(reinterpret_cast<const uint8_t*>("ALL"), 3);
       d.SetMac(kMac.data());
       d.SetCustomData(reinterpret_cast<const uint8_t*>("custom"), 6);
     },
     [](CRKDevice& d) { return d.WriteAllInfo(); },
     [](const emu::check::DeviceRecords& r) {
       EXPECT_EQ(r.serial, "ALL");
       EXPECT_EQ(r.mac, kMac);
       EXPECT_EQ(std::memcmp(r.custom.data(), "custom", 6), 0);
     }},
    {"CustomData",
     [](CRKDevice& d) {
       std::vector<uint8_t> all(512, 0);
       std::memcpy(&all[100], "placed", 6);
       d.SetAllInfo(all.data(), 6, 100);
     },
     [](CRKDevice& d) { return d.WriteCustomData(); },
     [](const emu::check::DeviceRecords& r) { EXPECT_EQ(std::memcmp(&r.custom[100 - 62], "placed", 6), 0); }},
    {"Clear", [](CRKDevice&) {}, [](CRKDevice& d) { return d.ClearAllInfo(); },
     [](const emu::check::DeviceRecords& r) {
       EXPECT_EQ(r.serial, "");
       EXPECT_FALSE(r.mac);
     }},
};

// A failing case names itself in the test output.
void PrintTo(const WriterCase& c, std::ostream* out) { *out << c.name; }

class Records : public ::testing::TestWithParam<std::tuple<std::string, WriterCase>> {};

TEST_P(Records, WrittenRecordsAreReadBackAndTheIdBlockStaysSound) {
  const auto& [profile, c] = GetParam();
  RecordRig r(profile.c_str());
  auto writer = r.Prepared();
  c.set(*writer);
  ASSERT_EQ(c.write(*writer), 0) << r.rig.LogText();

  emu::check::DeviceRecords records;
  std::string why;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(r.rig.Device(), records, &why)) << why;
  c.expect(records);
  emu::check::IdBlockExpect expect;
  expect.upgradeCounter = 5;
  const auto idb = emu::check::CheckIdBlock(r.rig.Device(), expect);
  EXPECT_TRUE(idb.Ok()) << idb.Text();

  // A later job finds the same records through its own PrepareIDB.
  auto reader = r.Prepared();
  ASSERT_EQ(reader->ReadAllInfo(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader->GetSerialNumber().data()), reader->GetSerialNumber().size()),
            records.serial);
}

INSTANTIATE_TEST_SUITE_P(Flash, Records,
                         ::testing::Combine(::testing::Values("emmc", "nand"), ::testing::ValuesIn(kWriters)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

TEST(Records, ReadersCheckTheLengthBytes) {
  RecordRig r("nand");
  auto device = r.Prepared();
  EXPECT_EQ(device->ReadSN(), 0);
  EXPECT_EQ(device->GetSerialNumber(), std::vector<uint8_t>({'O', 'L', 'D', '-', 'S', 'E', 'R', 'I', 'A', 'L'}));
  EXPECT_EQ(device->ReadMac(), -3);  // no MAC record in the factory block
  EXPECT_TRUE(r.rig.Logged("<LAYER 1-1> ERROR:ReadMac-->Mac Size is Wrong"));
  // A serial number longer than its record is refused before anything is read.
  const std::vector<uint8_t> sn(61, 'S');
  device->SetSerialNumber(sn.data(), sn.size());
  EXPECT_EQ(device->WriteSN(), -3);
  EXPECT_TRUE(r.rig.Logged("<LAYER 1-1> ERROR:WriteSN-->SN Size is Wrong"));
  // WriteAllInfo refuses it the same way instead of writing its first 60 bytes.
  EXPECT_EQ(device->WriteAllInfo(), -3);
  EXPECT_TRUE(r.rig.Logged("<LAYER 1-1> ERROR:WriteAllInfo-->SN Size is Wrong"));
  emu::check::DeviceRecords records;
  std::string why;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(r.rig.Device(), records, &why)) << why;
  EXPECT_EQ(records.serial, "OLD-SERIAL");
}

// The buffer given holds offset + length bytes: nothing past them is read or kept.
TEST(Records, AllInfoTakesOnlyTheBytesGiven) {
  CRKAndroidDevice device{DeviceDescriptor{}};
  std::vector<uint8_t> all(512, 0xEE);
  std::memcpy(&all[100], "placed", 6);
  device.SetAllInfo(all.data(), 6, 100);
  ASSERT_EQ(device.GetAllInfo().size(), 512u);
  EXPECT_EQ(std::memcmp(&device.GetAllInfo()[100], "placed", 6), 0);
  EXPECT_EQ(device.GetAllInfo()[105], 'd');
  EXPECT_EQ(device.GetAllInfo()[106], 0);
  EXPECT_EQ(device.GetAllInfo()[511], 0);
  EXPECT_EQ(device.GetAllInfoLength(), 6);
  EXPECT_EQ(device.GetAllInfoOffset(), 100);
}

TEST(Records, WithoutAnIdBlockNothingIsReadOrWritten) {
  auto device = std::make_unique<CRKAndroidDevice>(DeviceDescriptor{});
  TempFolder folder;
  LogFile log(folder.Path(), "Log", true);
  device->SetObject(nullptr, std::make_unique<FakeComm>(), &log);
  EXPECT_EQ(device->ReadSN(), -1);
  EXPECT_EQ(device->WriteMac(), -1);
  EXPECT_EQ(device->GetOldDiskSize(), -1);
}

}  // namespace
}  // namespace tessel::testing

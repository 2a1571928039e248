#pragma once
// The table of layers the production screen shows: one row per root hub
// ("RootHub20", or "RootHub" for a USB 1.1 bus when those are served) and one
// per port ("Port[%d]") under it, ports of external hubs under the hub's port;
// each port row carries its layer number, the type of the device on it and
// the last prompt or progress text with its colour. The monitor thread and
// the upgrade threads change rows; each change posts kLayerRow with the layer
// name as text. Thread-safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/device_scanner.h"

namespace tessel {

class EventQueue;
class LayerMap;

struct LayerRow {
  int depth = 0;            // 0 a root hub, 1 its ports, 2 the ports of a hub on one of them, ...
  bool isPort = false;
  std::string caption;      // "RootHub20", "RootHub", "Port[3]"
  std::string layer;        // the bus number for a root hub, else the port's layer name
  uint32_t layerNumber = 0; // ports
  std::string typeText;     // "Maskrom", "Loader", "Msc", "Adb", "UVC"; empty without device
  std::string text;         // the last prompt or progress text
  std::optional<uint32_t> colour;  // 0xRRGGBB; none: the default
  bool operator==(const LayerRow&) const = default;
};

class LayerTable {
 public:
  explicit LayerTable(EventQueue* events = nullptr);

  // The rows of the host controllers and their ports (registering every port
  // layer with the map). USB 1.1 buses only with includeUsb11Hosts.
  void Build(const std::vector<HostControllerEntry>& controllers, bool includeUsb11Hosts, LayerMap& map);
  // The port rows of a hub that appeared, under its own port's row.
  void AddHubPorts(const HubEntry& hub, LayerMap& map);
  // Removes every row below the hub's port.
  void RemoveHubPorts(const std::string& hubLayer);

  // A device appeared on the layer: its type and the layer number.
  void SetDevice(const std::string& layer, uint32_t usbType, uint32_t layerNumber);
  // The device left: type, text and colour cleared.
  void ClearRow(const std::string& layer);
  void SetText(const std::string& layer, const std::string& text);
  void SetColour(const std::string& layer, std::optional<uint32_t> colour);
  // The row's text; empty when there is no such row.
  std::string Text(const std::string& layer) const;
  std::optional<LayerRow> Row(const std::string& layer) const;

  std::vector<LayerRow> Rows() const;

 private:
  LayerRow* Find(const std::string& layer);
  void Changed(const std::string& layer);

  EventQueue* events_;
  mutable std::mutex lock_;
  std::vector<LayerRow> rows_;
};

}  // namespace tessel

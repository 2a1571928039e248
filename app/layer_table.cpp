/*
 * Keeps the table in one vector in display order: a root hub, then its ports, with a hub's ports
 * right after its own port's row. Build replaces the whole vector and posts nothing. AddHubPorts
 * and RemoveHubPorts splice port rows in and out. The setters change one port row found by its
 * layer name. Every change is made under lock_, and Changed posts its event only after the lock is
 * released.
 */
#include "app/layer_table.h"

#include <algorithm>

#include "app/event_queue.h"
#include "app/layer_map.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// The number of '-' in the name: "1-2" has depth 1 and "1-2-3" has depth 2.
int DepthOf(const std::string& layer) { return static_cast<int>(std::count(layer.begin(), layer.end(), '-')); }

// True only for names strictly below parent. "1-2-3" is below "1-2", but "1-23" is not, because
// its next character is not '-', and "1-2" is not below itself.
bool Below(const std::string& layer, const std::string& parent) {
  return layer.size() > parent.size() + 1 && layer.compare(0, parent.size(), parent) == 0 &&
         layer[parent.size()] == '-';
}

LayerRow PortRow(const std::string& parent, int port, LayerMap& map) {
  LayerRow row;
  row.isPort = true;
  row.layer = StringPrintf("%s-%d", parent.c_str(), port);
  row.depth = DepthOf(row.layer);
  row.caption = StringPrintf("Port[%d]", port);
  row.layerNumber = map.NumberOf(row.layer);
  return row;
}

// The port row of the layer, or null.
template <class Rows>
auto FindPort(Rows& rows, const std::string& layer) -> decltype(&rows[0]) {
  // Only port rows match, so a root hub's layer is never found by the setters or readers. The
  // returned pointer is const when rows is.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const LayerRow& r) { return r.isPort && r.layer == layer; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

LayerTable::LayerTable(EventQueue* events) : events_(events) {}

void LayerTable::Build(const std::vector<HostControllerEntry>& controllers, bool includeUsb11Hosts, LayerMap& map) {
  std::vector<LayerRow> rows;
  for (const HostControllerEntry& c : controllers) {
    if (!c.fastHost && !includeUsb11Hosts) continue;
    LayerRow root;
    root.caption = c.fastHost ? "RootHub20" : "RootHub";
    root.layer = c.number;
    rows.push_back(root);
    for (int p = 1; p <= c.portCount; ++p) rows.push_back(PortRow(c.number, p, map));
  }
  std::lock_guard<std::mutex> lock(lock_);
  rows_ = std::move(rows);
}

void LayerTable::AddHubPorts(const HubEntry& hub, LayerMap& map) {
  std::vector<LayerRow> ports;
  // The rows, and so their numbers from the map, are made before lock_ is taken, so the map's lock
  // is never taken while the table's is held.
  for (int p = 1; p <= hub.portCount; ++p) ports.push_back(PortRow(hub.layer, p, map));
  {
    std::lock_guard<std::mutex> lock(lock_);
    // After the hub's row and the rows below it; at the end for a hub without a row.
    auto at = std::find_if(rows_.begin(), rows_.end(), [&](const LayerRow& r) { return r.layer == hub.layer; });
    // Skips the hub's row and then every row below it, so new ports go after any rows already
    // under the hub.
    if (at != rows_.end())
      at = std::find_if(at + 1, rows_.end(), [&](const LayerRow& r) { return !Below(r.layer, hub.layer); });
    rows_.insert(at, ports.begin(), ports.end());
  }
  Changed(hub.layer);
}

void LayerTable::RemoveHubPorts(const std::string& hubLayer) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Removes rows at every depth below the hub, including the ports of hubs plugged into its
    // ports.
    std::erase_if(rows_, [&](const LayerRow& r) { return Below(r.layer, hubLayer); });
  }
  Changed(hubLayer);
}

// Takes no lock itself; every caller already holds lock_.
LayerRow* LayerTable::Find(const std::string& layer) { return FindPort(rows_, layer); }

void LayerTable::Changed(const std::string& layer) {
  if (events_) events_->Post(AppEventKind::kLayerRow, 0, 0, layer);
}

void LayerTable::SetDevice(const std::string& layer, uint32_t usbType, uint32_t layerNumber) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    LayerRow* row = Find(layer);
    if (row == nullptr) return;
    row->typeText = UsbDeviceTypeText(usbType);
    row->layerNumber = layerNumber;
  }
  Changed(layer);
}

void LayerTable::ClearRow(const std::string& layer) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    LayerRow* row = Find(layer);
    if (row == nullptr) return;
    row->typeText.clear();
    row->text.clear();
    row->colour.reset();
  }
  Changed(layer);
}

void LayerTable::SetText(const std::string& layer, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    LayerRow* row = Find(layer);
    // An unchanged text returns here and posts no event; SetColour does the same.
    if (row == nullptr || row->text == text) return;
    row->text = text;
  }
  Changed(layer);
}

void LayerTable::SetColour(const std::string& layer, std::optional<uint32_t> colour) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    LayerRow* row = Find(layer);
    if (row == nullptr || row->colour == colour) return;
    row->colour = colour;
  }
  Changed(layer);
}

std::string LayerTable::Text(const std::string& layer) const {
  std::lock_guard<std::mutex> lock(lock_);
  const LayerRow* row = FindPort(rows_, layer);
  return row ? row->text : std::string();
}

std::optional<LayerRow> LayerTable::Row(const std::string& layer) const {
  std::lock_guard<std::mutex> lock(lock_);
  const LayerRow* row = FindPort(rows_, layer);
  return row ? std::optional<LayerRow>(*row) : std::nullopt;
}

std::vector<LayerRow> LayerTable::Rows() const {
  std::lock_guard<std::mutex> lock(lock_);
  return rows_;
}

}  // namespace tessel

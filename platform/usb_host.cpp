/*
 * Turns USB status codes into text and converts device locations to and from their layer text: the
 * bus followed by '-' and each port, as in "1-2-3". Interface paths wrap a layer as
 * "usb:<layer>[:<interface>]#<class>". MakeInterfacePath writes them, and ParseInterfacePath reads
 * them back, using FromLayer for the location part.
 */
#include "platform/usb_host.h"

#include <charconv>

namespace tessel::platform {

const char* UsbStatusText(UsbStatus status) {
  switch (status) {
    case UsbStatus::kOk: return "ok";
    case UsbStatus::kNoDevice: return "no device";
    case UsbStatus::kNoPermission: return "no permission (udev rule missing)";
    case UsbStatus::kBusy: return "busy (claimed by another driver or program)";
    case UsbStatus::kTimeout: return "timed out";
    case UsbStatus::kStall: return "endpoint stalled";
    case UsbStatus::kOverflow: return "device sent more data than expected";
    case UsbStatus::kIo: return "input/output error";
    case UsbStatus::kNotFound: return "not found";
    case UsbStatus::kInvalidArgument: return "invalid argument";
    case UsbStatus::kNotSupported: return "not supported";
    case UsbStatus::kOther: return "USB error";
  }
  // This line is reached only for a value outside the named cases, such as one cast from an
  // integer.
  return "USB error";
}

std::string UsbLocation::ToLayer() const {
  std::string text = std::to_string(bus);
  for (uint8_t p : ports) {
    text += '-';
    text += std::to_string(p);
  }
  return text;
}

bool UsbLocation::FromLayer(const std::string& layer, UsbLocation& out) {
  UsbLocation result;
  const char* p = layer.data();
  const char* end = p + layer.size();
  bool first = true;
  while (true) {
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(p, end, value);
    // Each part must be a decimal number no larger than 255, and ports must also be nonzero,
    // though bus 0 is allowed. An empty text, "1--2" and "1-" all fail here.
    if (ec != std::errc() || next == p || value > 255 || (!first && value == 0)) return false;
    if (first) result.bus = static_cast<uint8_t>(value);
    else result.ports.push_back(static_cast<uint8_t>(value));
    first = false;
    p = next;
    if (p == end) break;
    if (*p != '-') return false;
    ++p;
  }
  // out is written only on success, so a failed parse leaves it as it was.
  out = std::move(result);
  return true;
}

UsbLocation UsbLocation::Child(uint8_t port) const {
  UsbLocation child = *this;
  child.ports.push_back(port);
  return child;
}

std::string MakeInterfacePath(const UsbLocation& where, const std::string& interfaceClass) {
  return "usb:" + where.ToLayer() + "#" + interfaceClass;
}

std::string MakeInterfacePath(const UsbLocation& where, int interfaceNumber,
                              const std::string& interfaceClass) {
  // A negative interface number leaves out the ":<number>" part: bus 1, port 2 and class "hid"
  // give "usb:1-2#hid".
  if (interfaceNumber < 0) return MakeInterfacePath(where, interfaceClass);
  return "usb:" + where.ToLayer() + ":" + std::to_string(interfaceNumber) + "#" + interfaceClass;
}

bool ParseInterfacePath(const std::string& path, UsbLocation& where, int& interfaceNumber,
                        std::string& interfaceClass) {
  if (path.rfind("usb:", 0) != 0) return false;
  // The class is everything after the first '#'; without a '#', the rest of the text is the layer
  // and the class comes back empty.
  const size_t hash = path.find('#', 4);
  std::string layer = path.substr(4, hash == std::string::npos ? std::string::npos : hash - 4);
  int number = -1;
  // The interface number follows the first ':' and must be in 0-255 with nothing after it:
  // "usb:1-2:3#x" gives layer "1-2", interface 3 and class "x".
  const size_t colon = layer.find(':');
  if (colon != std::string::npos) {
    unsigned value = 0;
    const char* first = layer.data() + colon + 1;
    const char* last = layer.data() + layer.size();
    const auto [next, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || next != last || first == last || value > 255) return false;
    number = static_cast<int>(value);
    layer.resize(colon);
  }
  if (!UsbLocation::FromLayer(layer, where)) return false;
  // The outputs are written only after every check passes, so a false result leaves all three
  // unchanged.
  interfaceNumber = number;
  interfaceClass = hash == std::string::npos ? std::string() : path.substr(hash + 1);
  return true;
}

bool ParseInterfacePath(const std::string& path, UsbLocation& where, std::string& interfaceClass) {
  // The interface number is parsed and validated as usual, then dropped.
  int interfaceNumber = -1;
  return ParseInterfacePath(path, where, interfaceNumber, interfaceClass);
}

}  // namespace tessel::platform

#pragma once
// Every libusb call the libusb backend makes goes through this table, so that
// tests can put a double of libusb under the backend. The production table
// holds the real functions (RealLibusbApi()).
#include <libusb-1.0/libusb.h>

#include <cstdint>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LibusbApi {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unref);
  libusb_device* (*ref_device)(libusb_device* dev);
  void (*unref_device)(libusb_device* dev);
  uint8_t (*get_bus_number)(libusb_device* dev);
  int (*get_port_numbers)(libusb_device* dev, uint8_t* ports, int len);
  int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* desc);
  int (*get_active_config_descriptor)(libusb_device* dev, libusb_config_descriptor** config);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  int (*open)(libusb_device* dev, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
  int (*kernel_driver_active)(libusb_device_handle* handle, int interface_number);
  int (*detach_kernel_driver)(libusb_device_handle* handle, int interface_number);
  int (*claim_interface)(libusb_device_handle* handle, int interface_number);
  int (*release_interface)(libusb_device_handle* handle, int interface_number);
  int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                       int length, int* transferred, unsigned int timeout);
  int (*control_transfer)(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                          uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                          unsigned int timeout);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  int (*has_capability)(uint32_t capability);
  int (*hotplug_register_callback)(libusb_context* ctx, int events, int flags, int vendor_id,
                                   int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                   void* user_data, libusb_hotplug_callback_handle* handle);
  void (*hotplug_deregister_callback)(libusb_context* ctx, libusb_hotplug_callback_handle handle);
  int (*handle_events_timeout_completed)(libusb_context* ctx, struct timeval* tv, int* completed);
  void (*interrupt_event_handler)(libusb_context* ctx);
  // Hub port count when the hub cannot be opened (usbfs nodes of hubs are
  // usually root-only): the kernel's count from sysfs; negative when unknown.
  int (*sysfs_hub_port_count)(uint8_t bus, const uint8_t* ports, int portCount);
};

const LibusbApi& RealLibusbApi();

// libusb error code to the interface's status.
UsbStatus UsbStatusFromLibusb(int libusbError);

}  // namespace tessel::platform

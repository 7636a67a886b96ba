// The device enumeration and activation calls the device manager makes, in
// their two-call shape: a listing call with a null buffer reports the size
// in bytes and the count of the records (device_record.h), a second call
// with a zeroed buffer of that size fills them.
//
// DeviceUtilities is the interface (tests put a faulty one in its place);
// SysfsDeviceUtilities is ours for Linux: ports from sysfs (serial_ports.h),
// the activation in the service's file (activation_store.h).
//
// Not thread-safe by itself; the device manager calls it from one thread at
// a time.
#pragma once

#include <cstdint>
#include <string>

namespace RynBridge {

// Listing results.
inline constexpr int kListFailed = 0;   // nothing could be read
inline constexpr int kListFilled = 1;   // *count records are in the buffer
inline constexpr int kListSizeOnly = 2; // null buffer: *size and *count tell what is needed
// Activation and look-up results.
inline constexpr int kActivated = 1;
inline constexpr int kActivationFailed = 0;
// Capacity of the name getActivatedDevice fills.
inline constexpr uint32_t kActivatedNameCapacity = 248;

class DeviceUtilities {
public:
    virtual ~DeviceUtilities() = default;
    // records null: *size = bytes needed, *count = records, kListSizeOnly
    // (kListFilled with 0 and 0 when there is none). Otherwise fills at most
    // *size / record::kSize records, sets *count to how many, kListFilled.
    virtual int getUSBDevices(void *records, uint32_t *size, uint32_t *count) = 0;
    virtual int getRS232Devices(void *records, uint32_t *size, uint32_t *count) = 0;
    // kActivated, or kActivationFailed.
    virtual int activateUSBDevice(const char *port) = 0;
    virtual int activateRS232Device(const char *port) = 0;
    // 1 when a device is activated: `name` (NUL-terminated, cut to
    // capacity - 1) and *type (its device type); else 0.
    virtual int getActivatedDevice(char *name, uint32_t capacity, int32_t *type) = 0;
};

class SysfsDeviceUtilities final : public DeviceUtilities {
public:
    explicit SysfsDeviceUtilities(std::string sysfsRoot = "/sys") : root_(std::move(sysfsRoot)) {}

    int getUSBDevices(void *records, uint32_t *size, uint32_t *count) override;
    int getRS232Devices(void *records, uint32_t *size, uint32_t *count) override;
    int activateUSBDevice(const char *port) override;
    int activateRS232Device(const char *port) override;
    int getActivatedDevice(char *name, uint32_t capacity, int32_t *type) override;

private:
    int list(bool usb, void *records, uint32_t *size, uint32_t *count);

    std::string root_;
};

}  // namespace RynBridge

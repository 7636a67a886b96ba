/*
 * Implements the two-call listing over sysfs and the activation calls over the activation file.
 * Both listing calls run list(). Each call rescans the ports and keeps those of the requested kind
 * whose path fits a record. It then either reports the size or writes records, marking the port
 * that matches the stored activation unless that activation is an IP terminal.
 */
#include "devicebridge/device_utilities.h"

#include "devicebridge/activation_store.h"
#include "devicebridge/device_record.h"
#include "devicebridge/serial_ports.h"
#include "service/activation_file.h"

#include <algorithm>
#include <cstring>

namespace RynBridge {

int SysfsDeviceUtilities::list(bool usb, void *records, uint32_t *size, uint32_t *count) {
    // A null size or count fails at once, without writing either.
    if (!size || !count) return kListFailed;
    std::optional<std::vector<SerialPort>> all = scanSerialPorts(root_);
    if (!all) {
        *size = 0;
        *count = 0;
        return kListFailed;
    }
    std::vector<SerialPort> ports;
    for (SerialPort &p : *all)
        // A path that does not fit the record's port field would name
        // another device once cut: such a port is left out.
        if ((p.kind == PortKind::Usb) == usb && p.port.size() <= record::kMaxPort) ports.push_back(std::move(p));
    // Caps the count so that fitting * 284 still fits in a uint32_t size.
    const size_t fitting = std::min<size_t>(ports.size(), UINT32_MAX / record::kSize);
    if (!records) {
        *size = static_cast<uint32_t>(fitting * record::kSize);
        *count = static_cast<uint32_t>(fitting);
        // No fitting port gives kListFilled with 0 and 0, which is why the manager skips the USB
        // fill call.
        return fitting ? kListSizeOnly : kListFilled;
    }
    // Ports may have come since the size was asked: fill what fits.
    const size_t n = std::min<size_t>(fitting, *size / record::kSize);
    // Read once per fill, not once per port.
    const std::optional<Activation> active = readActivation();
    for (size_t i = 0; i < n; ++i) {
        const bool activated = active && active->type != ryn::config::kCompanionIp && active->name == ports[i].port;
        record::write(static_cast<uint8_t *>(records) + i * record::kSize, ports[i].port, activated,
                      ports[i].description);
    }
    *count = static_cast<uint32_t>(n);
    return kListFilled;
}

int SysfsDeviceUtilities::getUSBDevices(void *records, uint32_t *size, uint32_t *count) {
    return list(true, records, size, count);
}

int SysfsDeviceUtilities::getRS232Devices(void *records, uint32_t *size, uint32_t *count) {
    return list(false, records, size, count);
}

int SysfsDeviceUtilities::activateUSBDevice(const char *port) {
    // A null port fails without touching the file, and writeActivation refuses any port
    // isActivatablePort rejects.
    return port && writeActivation(port, ryn::config::kCompanionUsb) ? kActivated : kActivationFailed;
}

int SysfsDeviceUtilities::activateRS232Device(const char *port) {
    return port && writeActivation(port, ryn::config::kCompanionCom) ? kActivated : kActivationFailed;
}

int SysfsDeviceUtilities::getActivatedDevice(char *name, uint32_t capacity, int32_t *type) {
    if (!name || capacity == 0 || !type) return 0;
    const std::optional<Activation> active = readActivation();
    if (!active) return 0;
    // capacity - 1 leaves room for the NUL; capacity was checked to be non-zero above, so this
    // cannot underflow.
    const size_t n = std::min<size_t>(active->name.size(), capacity - 1);
    memcpy(name, active->name.data(), n);
    name[n] = '\0';
    *type = active->type;
    return 1;
}

}  // namespace RynBridge

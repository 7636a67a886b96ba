package com.calvorin.rynbridge;

import java.util.ArrayList;
import java.util.List;

/**
 * The payment terminals attached to this computer: listing and activation.
 *
 * <p>A device string is five fields separated by ":": the type ("USB" or
 * "COM"), the device path, a description, "YES" when it is the activated
 * terminal else "NO", and "NO". For example
 * {@code "USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO"}.
 *
 * <p>The methods are synchronized: the native library keeps the listing and
 * its results in static buffers that allow one caller at a time.
 */
public final class Device {
    static {
        System.loadLibrary("RynBridgeJni");
    }

    /** {@link #activateRynDeviceNative}: the string has fewer than five fields. */
    public static final int ACTIVATION_TOO_FEW_FIELDS = -1;
    /** {@link #activateRynDeviceNative}: neither a USB nor a COM terminal. */
    public static final int ACTIVATION_UNSUPPORTED_TYPE = 8;

    private Device() {}

    /** Lists the terminals afresh; the first device string, or "" when there is none. */
    public static synchronized native String getRynDeviceNative();

    /** The next device string of the last listing, or "" past its end. */
    public static synchronized native String getRynNextDeviceNative();

    /**
     * Makes the terminal named by a device string the activated one; the
     * service uses it from its next start.
     *
     * @return {@link PPPchannel#SUCCESS}; {@link #ACTIVATION_TOO_FEW_FIELDS};
     *     {@link #ACTIVATION_UNSUPPORTED_TYPE}; {@link PPPchannel#ERROR_UNKNOWN}
     *     when {@code device} is null, its path is not usable or the
     *     activation could not be stored
     */
    public static synchronized native int activateRynDeviceNative(String device);

    /** "type:name:name:YES" for the activated terminal, or "" when there is none. */
    public static synchronized native String getActivatedRynDeviceNative();

    /** Every attached terminal's device string, listed afresh. */
    public static synchronized List<String> list() {
        List<String> devices = new ArrayList<>();
        for (String d = getRynDeviceNative(); !d.isEmpty(); d = getRynNextDeviceNative()) {
            devices.add(d);
        }
        return devices;
    }
}

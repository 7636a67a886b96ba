package com.calvorin.rynbridge;

/**
 * The payment-terminal service: start, stop, status, one more bridge port,
 * and the log switch. The service itself is thread-safe; the methods are
 * synchronized like those of {@link Device}.
 */
public final class PPPchannel {
    static {
        System.loadLibrary("RynBridgeJni");
    }

    public static final int SUCCESS = 0;
    public static final int ERROR_UNKNOWN = Integer.MIN_VALUE;
    public static final int ERROR_BRIDGE_INITIALIZATION_FAILED = -4;
    public static final int ERROR_SERVICE_NOT_STARTED = -5;
    public static final int STATUS_COMPANION_CONNECTED = 1;
    public static final int STATUS_COMPANION_NOT_CONNECTED = 0;
    public static final int STATUS_UNKNOWN = Integer.MIN_VALUE;

    /** Direction of a bridge: host programs reach the terminal's port. */
    public static final int HOST_TO_TERMINAL = 0;
    /** Direction of a bridge: the terminal reaches the host's port. */
    public static final int TERMINAL_TO_HOST = 1;

    private PPPchannel() {}

    /**
     * Starts the service for the activated terminal.
     *
     * @return {@link #SUCCESS}, or {@link #ERROR_SERVICE_NOT_STARTED} (already
     *     running, or it could not start; see /tmp/RYNLog.txt)
     */
    public static synchronized native int startRynNative();

    /**
     * Adds a bridge on {@code port} while the service runs with a serial
     * terminal.
     *
     * @return 0 when it runs; {@link #ERROR_BRIDGE_INITIALIZATION_FAILED} for
     *     a direction other than {@link #HOST_TO_TERMINAL} or
     *     {@link #TERMINAL_TO_HOST}; otherwise the service's code: -1 twelve
     *     bridges exist, -2 this one exists, -3 it could not start, -4 bad
     *     port or not listening yet (it keeps trying), -5 the service is not
     *     running
     */
    public static synchronized native int addRynPPPchannelNative(int port, int direction);

    /** @return {@link #SUCCESS}, or {@link #ERROR_UNKNOWN} when it was not running */
    public static synchronized native int stopRynNative();

    /**
     * @return {@link #STATUS_COMPANION_CONNECTED}, {@link
     *     #STATUS_COMPANION_NOT_CONNECTED}, or {@link #STATUS_UNKNOWN} when the
     *     service is not running
     */
    public static synchronized native int serverStatusNative();

    /** Switches the service's log (/tmp/RYNLog.txt) on for any non-zero value, else off. */
    public static synchronized native void enableRynLogNative(int enable);
}

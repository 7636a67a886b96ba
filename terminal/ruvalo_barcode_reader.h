// RuvaloBarcodeReader: the terminal's barcode reader. One instance, owned
// by the service container.
//
// Host to terminal: each method is one operation over the channel on the
// caller's thread (services/operation.h); it marks the terminal in use and
// returns true when the terminal's answer carried what the method reads
// (a status byte, or a setting's value).
//
// Terminal to host: the terminal sends each scanned code (and a reader it
// closed) as a barcode event on the services connection; treatEvent, the
// service handler of that request, runs on the services receive thread
// inside the handler gate (services/handler_gate.h) and hands it to the
// application's barcode callbacks. The container registers it with the
// other handlers when the service starts.
#pragma once

#include "services/transport.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class PDA_Manager;

class RuvaloBarcodeReader {
public:
    // Setting tags of WriteSetting / ReadSetting.
    static constexpr uint32_t kReaderMode = 0x40003100;
    static constexpr uint32_t kImagerMode = 0x40003101;
    static constexpr uint32_t kTrigger = 0x40003102;
    static constexpr uint32_t kGoodScanBeep = 0x40003103;
    static constexpr uint32_t kIlluminationLevel = 0x40003104;
    static constexpr uint32_t kLightingGoal = 0x40003105;
    static constexpr uint32_t kLightingMode = 0x40003106;
    static constexpr uint32_t kBeepDuration = 0x40003107;
    static constexpr uint32_t kBeepFrequency = 0x40003108;
    static constexpr uint32_t kEnableSymbology = 0x40003109;
    static constexpr uint32_t kDisableSymbology = 0x4000310A;
    static constexpr uint32_t kIlluminationMode = 0x4000310B;
    static constexpr uint32_t kSoftReset = 0x4000310C;
    static constexpr uint32_t kFirmwareVersion = 0x4000310D;
    static constexpr uint32_t kScan = 0x4000310E;
    static constexpr uint32_t kNonVolatileOn = 0x4000310F;
    static constexpr uint32_t kNonVolatileOff = 0x40003110;
    static constexpr uint32_t kSettingsVersion = 0x40003111;

    // The barcode event (terminal to host) and its answer.
    static constexpr uint32_t kEventReq = 0x60020006;
    static constexpr uint32_t kEventAnswer = 0x61021006;  // not the usual request tag + 0x01000000
    static constexpr uint32_t kEventCode = 0x40002B00;
    static constexpr uint32_t kEventClosed = 0x40002B01;
    static constexpr uint32_t kEventSymbology = 0x40002B02;
    static constexpr uint32_t kEventStatus = 0x40002B10;

    // Longest symbology list of one request.
    static constexpr size_t kMaxSymbologies = 256;

    RuvaloBarcodeReader() = default;
    virtual ~RuvaloBarcodeReader() = default;
    RuvaloBarcodeReader(const RuvaloBarcodeReader &) = delete;
    RuvaloBarcodeReader &operator=(const RuvaloBarcodeReader &) = delete;

    bool Open(PDA_Manager *manager, uint32_t inactivityMs, uint8_t *status);
    bool Close(PDA_Manager *manager, uint8_t *status);
    // value may be null with length 0 (settings without a value).
    bool WriteSetting(PDA_Manager *manager, uint32_t tag, const unsigned char *value, uint32_t length,
                      uint8_t *status);
    bool SetSymbology(PDA_Manager *manager, uint32_t tag, const int32_t *list, size_t count, uint8_t *status);
    // Each value travels as 2 bytes, high byte first.
    bool SetBeepFreqAndLength(PDA_Manager *manager, uint16_t frequency, uint16_t duration, uint8_t *status);
    // Copies at most capacity bytes of the setting's value; *length (may be
    // null) gets the number copied.
    bool ReadSetting(PDA_Manager *manager, uint32_t tag, unsigned char *destination, size_t capacity,
                     size_t *length = nullptr);

    // Service handler of the barcode event: loads the container's reader
    // once, before any callback, then calls the callbacks and answers 0
    // (delivered to a callback) or 1. Returns the write result, or 4 (no
    // message), 2 (protocol), 5 (size), 7 (no tree) or the parser's error
    // without answering; -1 without answering nor calling a callback when
    // the container has no reader (the service is stopped or stopping).
    static int treatEvent(ryn::services::ServiceConnection &connection, const unsigned char *message,
                          uint32_t length);

    // What an event carried, and its delivery status (tested on bytes).
    struct Event {
        bool closed = false;
        bool haveCode = false;
        bool haveSymbology = false;
        std::string code;       // the last code child, if several
        std::string symbology;
        bool unknownChild = false;
    };
    // 0 on success, else treatEvent's refusal code.
    static int decodeEvent(const unsigned char *message, uint32_t length, Event &event);
    // Calls the callbacks for a decoded event; the status to answer.
    static uint8_t deliverEvent(const Event &event);

    // Set by an open answered with status 0, cleared by such a close or by
    // the terminal's event that it closed the reader.
    std::atomic<bool> open{false};
};

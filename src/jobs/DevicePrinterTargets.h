// Printer targets that do not use the printing service: each file of the job
// goes byte for byte to a serial port, a TCP peer or a Bluetooth device.  No
// printing-service job is made, so nothing is watched.  Every Print opens
// its device, sends the file Copies times (each copy from the first byte)
// and closes it again; a device that takes only part of the bytes fails the
// file.  They run on the page's connection thread.
#pragma once

#include <string>

#include "devices/SerialPort.h"
#include "jobs/QuilletPrinterParser.h"

namespace tavrel {

// The serial settings of a request or a printer JSON ("port", "baud_rate",
// "data_bits", "flow_control", "parity", "stop_bits"; a missing key or one of
// another JSON type gives the value ApplySerialRequest refuses).
TSerialRequest ReadSerialRequest(const Json& json);

class TSerialPrinter : public TQuilletPrinterParser {
public:
    // Raises "SerialPrinter required parameters were not specified or are invalid".
    explicit TSerialPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;

    TSerialRequest Settings;
};

class TNetworkPrinter : public TQuilletPrinterParser {
public:
    // Raises "NetworkPrinter required parameters were not specified.".
    explicit TNetworkPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;

    std::string IPAddr;   // "ip", preferred
    std::string DNSName;  // "dns"
    int32_t Port = 0;     // "port"
};

class TBluetoothPrinter : public TQuilletPrinterParser {
public:
    // Raises "BluetoothPrinter required parameters were not specified.".
    explicit TBluetoothPrinter(const Json& printerJson);
    void Print(TJobFileInfo& info, TPrinter& printer) override;

    std::string Address;  // "address"
    int32_t Channel = 0;  // "channel"
};

// How long a serial printer's port is tried before the file fails.
constexpr std::chrono::seconds kSerialPrinterOpenLimit{180};

}  // namespace tavrel

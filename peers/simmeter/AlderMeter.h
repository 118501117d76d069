// The simulated Alder meter that simmeter serves: the Corvex register bank and file
// records, with the Alder's readings filled in, plus the coils, discrete inputs and
// input registers that Modbus functions 1, 2, 4, 5 and 15 reach, and the scattered
// read (100). Function 101 is not one the Alder answers (exception 1).
#pragma once

#include <string>

#include "CorvexMeter.h"

namespace simmeter
{

class AlderMeter : public CorvexMeter
{
public:
    // Registers 1000 to 1199 hold Reading(number); coils 1 to 64 are on when their
    // number is a multiple of 3, discrete inputs when it is odd; input registers 1 to
    // 200 hold 0x100 + number. Registers and coils count from 1.
    static constexpr uint32_t kFirstReading = 1000;
    static constexpr uint32_t kReadings = 200;
    static constexpr uint32_t kBits = 64;
    static constexpr uint32_t kInputRegisters = 200;
    static uint16_t Reading(uint32_t number) { return static_cast<uint16_t>(number * 7 + 3); }

    AlderMeter();

    Bytes Answer(const Bytes& request) override;

    std::map<uint32_t, bool> coils;
    std::map<uint32_t, bool> inputs;
    std::map<uint32_t, uint16_t> inputRegisters;

    // The state file: one line per holding register, coil and file record
    // ("h <number> <value>", "c <number> <0|1>", "r <file> <record> <words...>").
    // Load returns false when the file cannot be read or a line is not one of these.
    bool Load(const std::string& path);
    bool Save(const std::string& path) const;

    // True when the last answered request changed the meter.
    bool changed = false;

protected:
    // The 65536 register numbers of the Modbus address space.
    bool InRange(uint32_t first, uint32_t count) const override;

private:
    Bytes ReadBits(const Bytes& pdu, const std::map<uint32_t, bool>& bits);
    Bytes WriteCoils(const Bytes& pdu);
    Bytes ReadInputRegisters(const Bytes& pdu);
    Bytes ScatteredRead(const Bytes& pdu);
};

} // namespace simmeter

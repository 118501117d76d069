// Register address texts: a table digit (0 coils, 1 discrete inputs, 3 input
// registers, 4 holding registers) and up to five digits of the register number.
#pragma once

#include <cstdint>

struct ModbusAddress
{
    uint16_t table = 0;
    uint16_t offset = 0;
};

// False (and both fields 0) for a text that names no register.
bool ParseModbusAddress(const char* text, ModbusAddress& address);

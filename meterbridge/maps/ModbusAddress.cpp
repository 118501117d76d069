/*
 * Turns a register address text into a table and a zero-based offset: 40001 gives table 4, offset
 * 0, and 465536 gives offset 65535.
 */
#include "meterbridge/maps/ModbusAddress.h"

bool ParseModbusAddress(const char* text, ModbusAddress& address)
{
    address = ModbusAddress{};
    if (text == nullptr) {
        return false;
    }
    // An empty text gives -48 here, so the table test refuses it before text[1] is read.
    const int table = text[0] - '0';
    if (table != 0 && table != 1 && table != 3 && table != 4) {
        return false;
    }
    if (text[1] == '\0') {
        return false;
    }
    uint32_t number = 0;
    // Characters after the fifth digit are not looked at.
    for (int i = 1; i <= 5 && text[i] != '\0'; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        number = number * 10 + uint32_t(text[i] - '0');
    }
    if (number < 1 || number > 65536) {
        return false;
    }
    address.table = uint16_t(table);
    address.offset = uint16_t(number - 1);
    return true;
}

/*
 * Builds the description of a register request, with a factory for each kind, and compares two of
 * them. A factory starts from a default object and sets the fields its kind needs, so the rest
 * keep the header's defaults. Equality looks at those as well, so two specs match only if they
 * also agree in fields their kind does not use.
 */
#include "meterbridge/maps/ModbusRegisterSpec.h"

ModbusRegisterSpec ModbusRegisterSpec::Read(const QOString& address, uint32_t format, uint32_t mask, uint16_t count,
                                            bool checkNotAvailable, uint32_t notAvailableValue)
{
    ModbusRegisterSpec registers;
    registers.address = address;
    registers.format = format;
    registers.mask = mask;
    registers.count = count;
    registers.checkNotAvailable = checkNotAvailable ? 1 : 0;
    registers.notAvailableValue = notAvailableValue;
    registers.read = 1;
    return registers;
}

// Leaves notAvailableValue at 0, while TextWrite sets 0xFFFFFFFF; the difference counts in
// comparisons.
ModbusRegisterSpec ModbusRegisterSpec::NumberWrite(const QOString& address, uint32_t format, uint32_t mask,
                                                   double value, uint16_t count)
{
    ModbusRegisterSpec registers;
    registers.address = address;
    registers.format = format;
    registers.mask = mask;
    registers.value = value;
    registers.count = count;
    registers.read = 0;
    return registers;
}

ModbusRegisterSpec ModbusRegisterSpec::TextWrite(const QOString& address, uint32_t format, const QOString& text,
                                                 uint16_t count)
{
    ModbusRegisterSpec registers;
    registers.address = address;
    registers.format = format;
    registers.text = text;
    registers.count = count;
    registers.mask = 0xFFFFFFFF;
    registers.notAvailableValue = 0xFFFFFFFF;
    registers.read = 0;
    return registers;
}

// The file and record numbers locate the data, so address is left at its default.
ModbusRegisterSpec ModbusRegisterSpec::FileRecordRead(uint16_t fileNumber, uint32_t recordNumber, uint16_t count)
{
    ModbusRegisterSpec registers;
    registers.format = kArrayFormat;
    registers.mask = 0xFFFFFFFF;
    registers.read = 1;
    registers.fileRecord = 1;
    registers.count = count;
    registers.notAvailableValue = 0xFFFFFFFF;
    registers.fileNumber = fileNumber;
    registers.recordNumber = recordNumber;
    return registers;
}

// Asks for one register, but its number and value travel as doubles in their own fields; address
// is not set.
ModbusRegisterSpec ModbusRegisterSpec::Check(double checkRegister, double checkValue)
{
    ModbusRegisterSpec registers;
    registers.format = kArrayFormat;
    registers.mask = 0xFFFFFFFF;
    registers.count = 1;
    registers.read = 1;
    registers.notAvailableValue = 0xFFFFFFFF;
    registers.checkRegister = checkRegister;
    registers.checkValue = checkValue;
    return registers;
}

// Compares every field, so a new one must be added here, or specs that differ in it would count as
// equal. Doubles compare exactly, and a NaN makes a spec unequal even to itself.
bool ModbusRegisterSpec::operator==(const ModbusRegisterSpec& other) const
{
    return address == other.address && format == other.format && mask == other.mask && value == other.value &&
           text == other.text && read == other.read && fileRecord == other.fileRecord && count == other.count &&
           checkNotAvailable == other.checkNotAvailable && notAvailableValue == other.notAvailableValue &&
           fileNumber == other.fileNumber && recordNumber == other.recordNumber &&
           checkRegister == other.checkRegister && checkValue == other.checkValue;
}

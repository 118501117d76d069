/*
 * Builds the descriptions of single register operations, one factory for each kind, and compares
 * them. Each factory starts from a default spec and sets just the fields its kind uses, so the
 * rest keep their defaults and two specs built from the same arguments compare equal, barring NaN.
 * The read field separates reads from writes.
 */
#include "meterbridge/xl/ModbusRegisterSpec.h"

ModbusRegisterSpec ModbusRegisterSpec::Read(const QOString& address, uint32_t format, uint32_t mask, uint16_t count,
                                            bool checkNotAvailable, uint32_t notAvailableValue)
{
    ModbusRegisterSpec spec;
    spec.address = address;
    spec.format = format;
    spec.mask = mask;
    spec.count = count;
    spec.checkNotAvailable = checkNotAvailable ? 1 : 0;
    spec.notAvailableValue = notAvailableValue;
    spec.read = 1;
    return spec;
}

ModbusRegisterSpec ModbusRegisterSpec::NumberWrite(const QOString& address, uint32_t format, uint32_t mask,
                                                   double value, uint16_t count)
{
    ModbusRegisterSpec spec;
    spec.address = address;
    spec.format = format;
    spec.mask = mask;
    spec.value = value;
    spec.count = count;
    spec.read = 0;
    return spec;
}

// The number in value keeps its default; the text is carried as given, and its length is not
// checked against count.
ModbusRegisterSpec ModbusRegisterSpec::TextWrite(const QOString& address, uint32_t format, const QOString& text,
                                                 uint16_t count)
{
    ModbusRegisterSpec spec;
    spec.address = address;
    spec.format = format;
    spec.text = text;
    spec.count = count;
    spec.mask = 0xFFFFFFFF;
    spec.notAvailableValue = 0xFFFFFFFF;
    spec.read = 0;
    return spec;
}

// The target is given by the file and record numbers, so address stays at its default and
// fileRecord marks the difference from a register read.
ModbusRegisterSpec ModbusRegisterSpec::FileRecordRead(uint16_t fileNumber, uint32_t recordNumber, uint16_t count)
{
    ModbusRegisterSpec spec;
    spec.format = kArrayFormat;
    spec.mask = 0xFFFFFFFF;
    spec.read = 1;
    spec.fileRecord = 1;
    spec.count = count;
    spec.notAvailableValue = 0xFFFFFFFF;
    spec.fileNumber = fileNumber;
    spec.recordNumber = recordNumber;
    return spec;
}

// A one-register read that carries the register as a number in checkRegister, not in address,
// together with the value to compare.
ModbusRegisterSpec ModbusRegisterSpec::Check(double checkRegister, double checkValue)
{
    ModbusRegisterSpec spec;
    spec.format = kArrayFormat;
    spec.mask = 0xFFFFFFFF;
    spec.count = 1;
    spec.read = 1;
    spec.notAvailableValue = 0xFFFFFFFF;
    spec.checkRegister = checkRegister;
    spec.checkValue = checkValue;
    return spec;
}

// A field added to the spec has to be added here too, or specs differing only in it count as
// equal. Doubles are compared exactly, so a spec holding NaN does not equal even itself.
bool ModbusRegisterSpec::operator==(const ModbusRegisterSpec& other) const
{
    return address == other.address && format == other.format && mask == other.mask && value == other.value &&
           text == other.text && read == other.read && fileRecord == other.fileRecord && count == other.count &&
           checkNotAvailable == other.checkNotAvailable && notAvailableValue == other.notAvailableValue &&
           fileNumber == other.fileNumber && recordNumber == other.recordNumber &&
           checkRegister == other.checkRegister && checkValue == other.checkValue;
}

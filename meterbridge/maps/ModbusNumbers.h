// The numbers of the Modbus side, each named where it is defined: the register
// formats of the map files, the function codes, the register tables and the
// exception codes. One row gives
// both the constant (ModbusFormat::U16_21, ModbusFunction::Read_Holding_Registers,
// ModbusException::Illegal_Data_Address) and what traces and values print for it
// ("MBF_U16_21", "Illegal Data Address"), so the two cannot differ. Constants only,
// so that the simulated meters can share them without linking the plug-in's layers.
#pragma once

#include <cstdint>

// FORMAT(code, name): a format that traces print as "MBF_" name; UNPRINTED(code,
// name): one they print as its number.
// clang-format off
#define QEL_MODBUS_FORMAT_ROWS(FORMAT, UNPRINTED) \
    FORMAT(0, U16_21) \
    FORMAT(1, S16_21) \
    FORMAT(2, U16_12) \
    FORMAT(3, S16_12) \
    FORMAT(4, U32_4321) \
    FORMAT(5, S32_4321) \
    FORMAT(6, U32_2143) \
    FORMAT(7, S32_2143) \
    FORMAT(8, U32_M10k_4321) \
    FORMAT(9, S32_M10k_4321) \
    FORMAT(10, U32_M10k_2143) \
    FORMAT(11, S32_M10k_2143) \
    FORMAT(12, F32_4321) \
    FORMAT(13, F32_2143) \
    FORMAT(14, U64_M10k_21_87) \
    FORMAT(15, S64_M10k_21_87) \
    FORMAT(16, U64_M10k_87_21) \
    FORMAT(17, S64_M10k_87_21) \
    FORMAT(18, U48_M10k_21_65) \
    FORMAT(19, S48_M10k_21_65) \
    FORMAT(20, U48_M10k_65_21) \
    FORMAT(21, S48_M10k_65_21) \
    FORMAT(22, U64_87_21) \
    FORMAT(23, S64_87_21) \
    FORMAT(24, U64_21_87) \
    FORMAT(25, S64_21_87) \
    FORMAT(26, U48_65_21) \
    FORMAT(27, S48_65_21) \
    FORMAT(28, U48_21_65) \
    FORMAT(29, S48_21_65) \
    FORMAT(30, S16_1_15) \
    FORMAT(31, PF_Nexus) \
    FORMAT(32, BCD) \
    FORMAT(33, PackedBCD) \
    FORMAT(34, ASCII) \
    FORMAT(35, ASCII_Reverse) \
    FORMAT(36, U16_21_ARRAY) \
    FORMAT(37, U16_12_ARRAY) \
    FORMAT(38, MaskedBool) \
    FORMAT(39, InvertedMaskedBool) \
    FORMAT(40, F64_87_21) \
    FORMAT(41, F64_12_78) \
    FORMAT(42, PF32) \
    FORMAT(43, PF_ALT) \
    FORMAT(44, DateTime4_UTC) \
    FORMAT(45, DateTime4_LOCAL) \
    UNPRINTED(46, DateTime4_DST) \
    FORMAT(47, DateTime3_UTC) \
    FORMAT(48, DateTime3_LOCAL) \
    UNPRINTED(49, DateTime3_DST) \
    FORMAT(50, DateTime_YMDhms_UTC) \
    FORMAT(51, DateTime_YMDhms_LOCAL) \
    UNPRINTED(52, DateTime_YMDhms_DST) \
    FORMAT(53, DateTime_IEC870_UTC) \
    FORMAT(54, DateTime_IEC870_LOCAL) \
    UNPRINTED(55, DateTime_IEC870_DST) \
    FORMAT(56, DateTime3_IEC870_UTC) \
    FORMAT(57, DateTime3_IEC870_LOCAL) \
    UNPRINTED(58, DateTime3_IEC870_DST) \
    UNPRINTED(59, DateTime3_MDYHMS_UTC) \
    UNPRINTED(60, DateTime3_MDYHMS_LOCAL) \
    UNPRINTED(61, DateTime3_MDYHMS_DST) \
    UNPRINTED(62, DateTime4_MDYHMS_UTC) \
    UNPRINTED(63, DateTime4_MDYHMS_LOCAL) \
    UNPRINTED(64, DateTime4_MDYHMS_DST) \
    UNPRINTED(65, DateTime2_S2000_UTC) \
    UNPRINTED(66, DateTime2_S2000_LOCAL) \
    UNPRINTED(67, DateTime2_S2000_DST) \
    UNPRINTED(68, DateTime3_S2000_UTC) \
    UNPRINTED(69, DateTime3_S2000_LOCAL) \
    UNPRINTED(70, DateTime3_S2000_DST) \
    UNPRINTED(71, DateTime4_SHMMDY_UTC) \
    UNPRINTED(72, DateTime4_SHMMDY_LOCAL) \
    UNPRINTED(73, DateTime4_SHMMDY_DST) \
    UNPRINTED(74, DateTime6_SMHDMY_UTC) \
    UNPRINTED(75, DateTime6_SMHDMY_LOCAL) \
    UNPRINTED(76, DateTime6_SMHDMY_DST) \
    UNPRINTED(77, DateTime7_YMDHMS_UTC) \
    UNPRINTED(78, DateTime7_YMDHMS_LOCAL) \
    UNPRINTED(79, DateTime7_YMDHMS_DST) \
    UNPRINTED(80, DateTime8_MDYDOWHMSC_UTC) \
    UNPRINTED(81, DateTime8_MDYDOWHMSC_LOCAL) \
    UNPRINTED(82, DateTime8_MDYDOWHMSC_DST) \
    UNPRINTED(83, DateTime6_MDYHMMS_UTC) \
    UNPRINTED(84, DateTime6_MDYHMMS_LOCAL) \
    UNPRINTED(85, DateTime6_MDYHMMS_DST) \
    FORMAT(1000, Device_Specific)

// FUNCTION(code, name): the function codes the plug-in sends and the meters answer;
// 100 and 101 are the meters' own.
#define QEL_MODBUS_FUNCTION_ROWS(FUNCTION) \
    FUNCTION(1, Read_Coils) \
    FUNCTION(2, Read_Discrete_Inputs) \
    FUNCTION(3, Read_Holding_Registers) \
    FUNCTION(4, Read_Input_Registers) \
    FUNCTION(5, Write_Single_Coil) \
    FUNCTION(6, Write_Single_Register) \
    FUNCTION(8, Diagnostics) \
    FUNCTION(15, Write_Multiple_Coils) \
    FUNCTION(16, Write_Multiple_Registers) \
    FUNCTION(20, Read_File_Record) \
    FUNCTION(100, Scattered_Read) \
    FUNCTION(101, Function_101)

// TABLE(digit, name): the tables of a register address's first digit.
#define QEL_MODBUS_TABLE_ROWS(TABLE) \
    TABLE(0, Coils) \
    TABLE(1, Discrete_Inputs) \
    TABLE(3, Input_Registers) \
    TABLE(4, Holding_Registers)

// EXCEPTION(code, name, valueCode, text): an exception code, the code of the exception
// value a read gives for it and that value's text. 256 is no Modbus code: the
// translator's own status for a value the device has not.
#define QEL_MODBUS_EXCEPTION_ROWS(EXCEPTION) \
    EXCEPTION(1, Illegal_Function, 4, "Illegal Function") \
    EXCEPTION(2, Illegal_Data_Address, 4, "Illegal Data Address") \
    EXCEPTION(3, Illegal_Data_Value, 5, "Illegal Data Value") \
    EXCEPTION(4, Slave_Device_Failure, 5, "Slave Device Failure") \
    EXCEPTION(5, Acknowledge, 5, "Acknowledge Exception") \
    EXCEPTION(6, Slave_Device_Busy, 5, "Slave Device Busy") \
    EXCEPTION(7, Negative_Acknowledge, 5, "Negative Acknowledge Exception") \
    EXCEPTION(8, Memory_Parity_Error, 5, "Memory Parity Error") \
    EXCEPTION(10, Gateway_Path_Unavailable, 5, "Gateway Path Unavailable") \
    EXCEPTION(11, No_Response_From_Target_Device, 5, "No Response From Target Device") \
    EXCEPTION(256, Not_Available, 5, "Not Available")
// clang-format on

#define QEL_MODBUS_CONSTANT(number, name, ...) constexpr uint32_t name = number;

namespace ModbusFormat
{
QEL_MODBUS_FORMAT_ROWS(QEL_MODBUS_CONSTANT, QEL_MODBUS_CONSTANT)
} // namespace ModbusFormat

namespace ModbusFunction
{
QEL_MODBUS_FUNCTION_ROWS(QEL_MODBUS_CONSTANT)
// Set in the function code of an exception reply.
constexpr uint8_t kExceptionFlag = 0x80;
} // namespace ModbusFunction

namespace ModbusTable
{
QEL_MODBUS_TABLE_ROWS(QEL_MODBUS_CONSTANT)
} // namespace ModbusTable

namespace ModbusException
{
QEL_MODBUS_EXCEPTION_ROWS(QEL_MODBUS_CONSTANT)
} // namespace ModbusException

#undef QEL_MODBUS_CONSTANT

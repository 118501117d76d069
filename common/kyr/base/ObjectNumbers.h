// The class ids and method numbers of a node's objects, each named as it is printed:
// one row below gives both the constant (ClassId::Numeric_Register,
// Method::Register_read_value) and the row of the printed-name table in
// ClassTablesData.cpp, so the two cannot differ. Constants only.
#pragma once

#include <cstdint>

// CLASS(id, name): a row of the class names; the first row of an id names it, and
// every row gives a constant.
// clang-format off
#define QEL_CLASS_ROWS(CLASS) \
    CLASS(1, KYR) \
    CLASS(1, PIC) \
    CLASS(20, KYR_Register) \
    CLASS(20, PIC_Register) \
    CLASS(21, Boolean_Register) \
    CLASS(21, BooleanVariable_Register) \
    CLASS(22, Enumerated_Register) \
    CLASS(23, Numeric_Register) \
    CLASS(24, NumericBounded_Register) \
    CLASS(25, NumericVariable_Register) \
    CLASS(26, Pulse_Register) \
    CLASS(26, Delta_Register) \
    CLASS(27, Array_Register) \
    CLASS(28, BooleanArray_Register) \
    CLASS(29, NumericArray_Register) \
    CLASS(30, Log_Register) \
    CLASS(31, EventLog_Register) \
    CLASS(32, Waveform_Register) \
    CLASS(32, WaveformFormatter_Register) \
    CLASS(33, Event_Register) \
    CLASS(34, Time_Register) \
    CLASS(38, Table_Register) \
    CLASS(39, Schema_Register) \
    CLASS(40, LogView_Register) \
    CLASS(41, EventView_Register) \
    CLASS(42, LabelTable_Register) \
    CLASS(43, LogSchema_Register) \
    CLASS(44, EventSchema_Register) \
    CLASS(45, Database_Register) \
    CLASS(46, Calendar_Register) \
    CLASS(47, String_Register) \
    CLASS(48, Formula_Register) \
    CLASS(49, Address_Register) \
    CLASS(500, KYR_Module) \
    CLASS(500, PIC_Module) \
    CLASS(501, PowerMeter_Module) \
    CLASS(502, AnalogInput_Module) \
    CLASS(503, AnalogOutput_Module) \
    CLASS(504, DigitalInput_Module) \
    CLASS(505, DigitalOutput_Module) \
    CLASS(506, Pulser_Module) \
    CLASS(508, SlidingWindowDemand_Module) \
    CLASS(509, ThermalDemand_Module) \
    CLASS(510, Integrator_Module) \
    CLASS(511, Minimum_Module) \
    CLASS(512, Maximum_Module) \
    CLASS(513, Setpoint_Module) \
    CLASS(514, FFT_Module) \
    CLASS(515, HarmonicsAnalyser_Module) \
    CLASS(516, Recorder_Module) \
    CLASS(517, WaveformComb_Module) \
    CLASS(517, WaveformFormatter_Module) \
    CLASS(518, PeriodicTimer_Module) \
    CLASS(519, OneShotTimer_Module) \
    CLASS(520, Counter_Module) \
    CLASS(521, AndOr_Module) \
    CLASS(522, EventLogController_Module) \
    CLASS(523, DataAcquisition_Module) \
    CLASS(524, Communications_Module) \
    CLASS(525, Diagnostics_Module) \
    CLASS(526, RealTimeClock_Module) \
    CLASS(527, Factory_Module) \
    CLASS(528, LogSchema_Module) \
    CLASS(529, EventSchema_Module) \
    CLASS(530, ExternalControl_Module) \
    CLASS(531, SymmetricalComponents_Module) \
    CLASS(532, Label_Module) \
    CLASS(533, LogView_Module) \
    CLASS(534, EventView_Module) \
    CLASS(535, SystemLogController_Module) \
    CLASS(536, WaveformRecorder_Module) \
    CLASS(537, DataRecorder_Module) \
    CLASS(537, SnapshotRecorder_Module) \
    CLASS(538, LogAcquisition_Module) \
    CLASS(539, Scheduler_Module) \
    CLASS(540, SagSwell_Module) \
    CLASS(541, Arithmetic_Module) \
    CLASS(542, PulseMerge_Module) \
    CLASS(543, Spawning_Module) \
    CLASS(544, ExternalPulse_Module) \
    CLASS(545, ExternalBoolean_Module) \
    CLASS(546, ExternalNumeric_Module) \
    CLASS(547, DDE_Input_Module) \
    CLASS(548, Modbus_Master_Input_Module) \
    CLASS(549, Modbus_Master_Output_Module) \
    CLASS(550, Lonworks_Import_Module) \
    CLASS(551, Lonworks_Export_Module) \
    CLASS(552, High_Impedance_Fault_Module) \
    CLASS(553, Modbus_Slave_Read_Module) \
    CLASS(554, DataMonitor_Module) \
    CLASS(555, DistributedNumeric_Module) \
    CLASS(556, DistributedBoolean_Module) \
    CLASS(557, DistributedPulse_Module) \
    CLASS(558, Alert_Module) \
    CLASS(559, Convert_Module) \
    CLASS(560, LogMonitor_Module) \
    CLASS(561, DNP_Slave_Export_Module) \
    CLASS(562, DNP_Slave_Import_Module) \
    CLASS(563, DNP_Slave_Options_Module) \
    CLASS(564, Relative_Setpoint_Module) \
    CLASS(565, Transient_Module) \
    CLASS(566, Power_Harmonics_Module) \
    CLASS(567, Feedback_Module) \
    CLASS(568, Profibus_Slave_Export_Module) \
    CLASS(569, Display_Module) \
    CLASS(570, Display_Options_Module) \
    CLASS(571, Scroll_Module) \
    CLASS(572, Store_Module) \
    CLASS(573, Time_Of_Use_Module) \
    CLASS(574, Calibration_Pulser_Module) \
    CLASS(575, Flicker_Module) \
    CLASS(576, EN50160_Module) \
    CLASS(577, Bin_Module) \
    CLASS(578, Harmonics_Evaluation_Module) \
    CLASS(579, Mains_Signaling_Evaluation_Module) \
    CLASS(580, Disturbance_Analyzer_Module) \
    CLASS(581, Harmonics_Measurement_Module) \
    CLASS(582, Voltage_Selection_Module) \
    CLASS(583, Signal_Limit_Evaluation_Module) \
    CLASS(584, Log_Export_Module) \
    CLASS(585, Security_Module) \
    CLASS(586, Security_Options_Module) \
    CLASS(587, Web_Page_Module) \
    CLASS(588, XML_Import_Module) \
    CLASS(589, Difference_Summation_Module) \
    CLASS(590, ITC_Module) \
    CLASS(591, Query_Module) \
    CLASS(592, Averaging_Module) \
    CLASS(593, Modbus_Master_Map_Module) \
    CLASS(594, Modbus_Master_Device_Module) \
    CLASS(595, Modbus_Master_Options_Module) \
    CLASS(596, Universal_Module) \
    CLASS(597, PowerQualityAggregator_Module) \
    CLASS(598, DistDirectionDetection_Module) \
    CLASS(599, SnmpMapping_Module) \
    CLASS(600, TrendingForecasting_Module) \
    CLASS(601, MmxuMap_Module) \
    CLASS(602, MmtrMap_Module) \
    CLASS(603, MstaMap_Module) \
    CLASS(604, MsqiMap_Module) \
    CLASS(605, GgioCustomAnalogMap_Module) \
    CLASS(606, GgioCustomDigitalMap_Module) \
    CLASS(607, GgioOnboardMap_Module) \
    CLASS(608, GgioExpansionMap_Module) \
    CLASS(609, MhaiMap_Module) \
    CLASS(610, Comtrade_Module) \
    CLASS(611, SnmpOptions_Module) \
    CLASS(612, AlarmOptions_Module) \
    CLASS(613, MeasurementsMapping_Module) \
    CLASS(614, DlmsLogExport_Module) \
    CLASS(615, EnergyMapping_Module) \
    CLASS(616, DemandMapping_Module) \
    CLASS(617, PqMapping_Module) \
    CLASS(618, TouMapping_Module) \
    CLASS(619, StatisticsMapping_Module) \
    CLASS(620, IoMapping_Module) \
    CLASS(621, EN50160Mapping_Module) \
    CLASS(622, EN50160PrevMapping_Module) \
    CLASS(623, DatabaseImport_Module) \
    CLASS(624, Email_Module) \
    CLASS(625, ExternalString_Module) \
    CLASS(626, ChangeOfValue_Module) \
    CLASS(627, MultiStateDisplay_Module) \
    CLASS(2000, Manager_Module)
// clang-format on

// METHOD(number, name): a row of the method names and its constant; AGAIN(number,
// name): a row that repeats an earlier one, so the table keeps its rows and the
// constant is given once.
// clang-format off
#define QEL_METHOD_ROWS(METHOD, AGAIN) \
    METHOD(1, KYR_read_class) \
    METHOD(2, KYR_read_name) \
    METHOD(3, KYR_read_label) \
    METHOD(4, KYR_read_label_system_name) \
    METHOD(5, KYR_readLabelNoPrefix) \
    METHOD(128, KYR_write_label) \
    METHOD(129, KYR_read_security_level) \
    METHOD(130, KYR_read_all_security_levels) \
    METHOD(131, KYR_read_parent_handle) \
    METHOD(132, KYR_read_owners) \
    METHOD(133, KYR_isa) \
    METHOD(134, KYR_check_sanity) \
    METHOD(20, Register_read_time) \
    METHOD(300, Register_write_time) \
    METHOD(21, Register_read_value) \
    METHOD(22, Register_write_value) \
    METHOD(23, Register_read_staletime) \
    METHOD(28, BVReg_read_on_name) \
    METHOD(30, BVReg_read_on_label) \
    METHOD(500, BVReg_write_on_label) \
    METHOD(29, BVReg_read_off_name) \
    METHOD(31, BVReg_read_off_label) \
    METHOD(501, BVReg_write_off_label) \
    METHOD(32, BVReg_current_state_label) \
    METHOD(520, ENReg_read_enumerations) \
    METHOD(540, NBReg_read_bounds) \
    METHOD(541, NBReg_write_bounds) \
    METHOD(35, ArrayReg_read_depth) \
    METHOD(36, ArrayReg_write_depth) \
    METHOD(37, ArrayReg_read_rollover) \
    METHOD(40, LogReg_read_position) \
    METHOD(41, LogReg_write_position) \
    METHOD(45, EventLogReg_read_alarms) \
    METHOD(46, EventLogReg_write_alarms) \
    METHOD(560, EventLogReg_read_alarm_count_rollover) \
    METHOD(583, LogView_read_updates) \
    METHOD(584, EventView_acknowledge) \
    METHOD(585, DBReg_columns) \
    METHOD(586, DBReg_connect) \
    METHOD(587, DBReg_disconnect) \
    METHOD(588, DBReg_fetch) \
    METHOD(589, DBReg_free) \
    METHOD(590, DBReg_invoke) \
    METHOD(591, DBReg_results) \
    METHOD(592, DBReg_tables) \
    METHOD(593, DBReg_query) \
    METHOD(594, DBReg_transact) \
    METHOD(595, DBReg_fetch_updates) \
    METHOD(601, CalReg_read_calendar_value) \
    METHOD(602, CalReg_write_calendar_value) \
    METHOD(603, CalReg_read_profile_value) \
    METHOD(604, CalReg_write_profile_value) \
    METHOD(605, CalReg_read_profile_labels) \
    METHOD(606, CalReg_write_profile_labels) \
    METHOD(607, CalReg_read_profile_names) \
    METHOD(608, CalReg_read_activity_depth) \
    METHOD(621, FormReg_read_formula_value) \
    METHOD(622, FormReg_write_formula_value) \
    METHOD(623, FormReg_read_reset_powerup_value) \
    METHOD(624, FormReg_write_reset_powerup_value) \
    METHOD(627, ADReg_read_allowed_classes) \
    METHOD(1000, Module_read_input_handles) \
    METHOD(1001, Module_write_input_handles) \
    METHOD(1002, Module_read_input_classes) \
    METHOD(1007, Module_read_input_names) \
    METHOD(1003, Module_read_output_handles) \
    METHOD(1004, Module_read_setup_handles) \
    METHOD(80, Module_read_setup_counter) \
    METHOD(1020, Module_write_setup_counter) \
    METHOD(81, Module_read_update_counter) \
    METHOD(1021, Module_write_update_counter) \
    METHOD(1005, Module_read_update_period) \
    METHOD(1022, Module_write_update_period) \
    METHOD(1006, Module_read_module_security) \
    METHOD(1030, Module_read_state) \
    METHOD(1031, Module_write_state) \
    METHOD(1032, RecorderModule_write_rearm) \
    METHOD(1033, Module_read_dmm_blocks_used) \
    METHOD(1034, Module_read_non_dmm_mem_used) \
    METHOD(100, Manager_read_aggregate_setup_counter) \
    METHOD(1503, Manager_write_aggregate_setup_counter) \
    METHOD(101, Manager_read_aggregate_update_counter) \
    METHOD(1504, Manager_write_aggregate_update_counter) \
    METHOD(1505, Manager_read_collective_state) \
    METHOD(1500, Manager_create_module) \
    METHOD(1501, Manager_destroy_module) \
    METHOD(1502, Manager_read_managed_class) \
    AGAIN(1505, Manager_read_collective_state) \
    METHOD(1506, Manager_read_capacity) \
    METHOD(1507, Manager_read_managed_name)
// clang-format on

#define QEL_NUMBER_CONSTANT(number, name) constexpr uint32_t name = number;
// Expands to nothing, so a row passed through it yields no constant. The method list needs this
// for its AGAIN row: Manager_read_collective_state is listed twice with 1505, and a second
// constexpr definition of that name in the same namespace would not compile. Both helper macros
// exist just for the two expansions below and are undefined after them, while the row lists stay
// defined and can be expanded again with other macros.
#define QEL_NUMBER_NONE(number, name)

namespace ClassId
{
// Each row becomes one definition, for example CLASS(23, Numeric_Register) gives constexpr
// uint32_t Numeric_Register = 23; the semicolon comes from the helper macro, so none follows here.
// Names must be unique, but ids may repeat: KYR_Register and PIC_Register are both 20 and compare
// equal, so a switch cannot have a case for each. Ids also have gaps, such as 35 to 37 and 507, so
// they cannot serve as row indexes. In the list, each row but the last needs its trailing
// backslash, and a // comment inside it would swallow the rows that follow.
QEL_CLASS_ROWS(QEL_NUMBER_CONSTANT)
} // namespace ClassId

namespace Method
{
// METHOD rows become constants and the AGAIN row vanishes, so 1505 is defined once, from its
// earlier row. Rows are not in numeric order: 128 to 134 come before 20, and 1007 sits between
// 1002 and 1003, so a search over them cannot assume sorted numbers. The separate namespace
// matters because the ranges overlap: Method::BVReg_write_on_label and ClassId::KYR_Module are
// both 500. Both are plain uint32_t, so the compiler does not notice one passed in place of the
// other. Constexpr at namespace scope has internal linkage, which lets several source files
// include these definitions without clashing at link time.
QEL_METHOD_ROWS(QEL_NUMBER_CONSTANT, QEL_NUMBER_NONE)
} // namespace Method

#undef QEL_NUMBER_CONSTANT
#undef QEL_NUMBER_NONE

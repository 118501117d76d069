// The constant class, module and method tables.
#include "kyr/objects/base/ClassTables.h"

// Holds the fixed data that ties numeric class and method ids to names, parent classes and label
// lists; no function here runs. The class id is the key four of the tables share: the class name,
// parent and long name rows store it, while the module class table implies it by row position.
// Method ids are a separate number space, so 20 is KYR_Register as a class but Register_read_time
// as a method. constinit makes the compiler reject a table that would need initialising at run
// time, so start-up code elsewhere can read the tables whatever the initialisation order. The
// contents are const, so readers need no lock.
constinit const std::array<ClassNameRow, ClassNameTableSize> ClassNameTable = {{
    {1, "KYR"},
    {1, "PIC"},
    {20, "KYR_Register"},
    {20, "PIC_Register"},
    {21, "Boolean_Register"},
    {21, "BooleanVariable_Register"},
    {22, "Enumerated_Register"},
    {23, "Numeric_Register"},
    {24, "NumericBounded_Register"},
    {25, "NumericVariable_Register"},
    {26, "Pulse_Register"},
    {26, "Delta_Register"},
    {27, "Array_Register"},
    {28, "BooleanArray_Register"},
    {29, "NumericArray_Register"},
    {30, "Log_Register"},
    {31, "EventLog_Register"},
    {32, "Waveform_Register"},
    {32, "WaveformFormatter_Register"},
    {33, "Event_Register"},
    {34, "Time_Register"},
    {38, "Table_Register"},
    {39, "Schema_Register"},
    {40, "LogView_Register"},
    {41, "EventView_Register"},
    {42, "LabelTable_Register"},
    {43, "LogSchema_Register"},
    {44, "EventSchema_Register"},
    {45, "Database_Register"},
    {46, "Calendar_Register"},
    {47, "String_Register"},
    {48, "Formula_Register"},
    {49, "Address_Register"},
    {500, "KYR_Module"},
    {500, "PIC_Module"},
    {501, "PowerMeter_Module"},
    {502, "AnalogInput_Module"},
    {503, "AnalogOutput_Module"},
    {504, "DigitalInput_Module"},
    {505, "DigitalOutput_Module"},
    {506, "Pulser_Module"},
    {508, "SlidingWindowDemand_Module"},
    {509, "ThermalDemand_Module"},
    {510, "Integrator_Module"},
    {511, "Minimum_Module"},
    {512, "Maximum_Module"},
    {513, "Setpoint_Module"},
    {514, "FFT_Module"},
    {515, "HarmonicsAnalyser_Module"},
    {516, "Recorder_Module"},
    {517, "WaveformComb_Module"},
    {517, "WaveformFormatter_Module"},
    {518, "PeriodicTimer_Module"},
    {519, "OneShotTimer_Module"},
    {520, "Counter_Module"},
    {521, "AndOr_Module"},
    {522, "EventLogController_Module"},
    {523, "DataAcquisition_Module"},
    {524, "Communications_Module"},
    {525, "Diagnostics_Module"},
    {526, "RealTimeClock_Module"},
    {527, "Factory_Module"},
    {528, "LogSchema_Module"},
    {529, "EventSchema_Module"},
    {530, "ExternalControl_Module"},
    {531, "SymmetricalComponents_Module"},
    {532, "Label_Module"},
    {533, "LogView_Module"},
    {534, "EventView_Module"},
    {535, "SystemLogController_Module"},
    {536, "WaveformRecorder_Module"},
    {537, "DataRecorder_Module"},
    {537, "SnapshotRecorder_Module"},
    {538, "LogAcquisition_Module"},
    {539, "Scheduler_Module"},
    {540, "SagSwell_Module"},
    {541, "Arithmetic_Module"},
    {542, "PulseMerge_Module"},
    {543, "Spawning_Module"},
    {544, "ExternalPulse_Module"},
    {545, "ExternalBoolean_Module"},
    {546, "ExternalNumeric_Module"},
    {547, "DDE_Input_Module"},
    {548, "Modbus_Master_Input_Module"},
    {549, "Modbus_Master_Output_Module"},
    {550, "Lonworks_Import_Module"},
    {551, "Lonworks_Export_Module"},
    {552, "High_Impedance_Fault_Module"},
    {553, "Modbus_Slave_Read_Module"},
    {554, "DataMonitor_Module"},
    {555, "DistributedNumeric_Module"},
    {556, "DistributedBoolean_Module"},
    {557, "DistributedPulse_Module"},
    {558, "Alert_Module"},
    {559, "Convert_Module"},
    {560, "LogMonitor_Module"},
    {561, "DNP_Slave_Export_Module"},
    {562, "DNP_Slave_Import_Module"},
    {563, "DNP_Slave_Options_Module"},
    {564, "Relative_Setpoint_Module"},
    {565, "Transient_Module"},
    {566, "Power_Harmonics_Module"},
    {567, "Feedback_Module"},
    {568, "Profibus_Slave_Export_Module"},
    {569, "Display_Module"},
    {570, "Display_Options_Module"},
    {571, "Scroll_Module"},
    {572, "Store_Module"},
    {573, "Time_Of_Use_Module"},
    {574, "Calibration_Pulser_Module"},
    {575, "Flicker_Module"},
    {576, "EN50160_Module"},
    {577, "Bin_Module"},
    {578, "Harmonics_Evaluation_Module"},
    {579, "Mains_Signaling_Evaluation_Module"},
    {580, "Disturbance_Analyzer_Module"},
    {581, "Harmonics_Measurement_Module"},
    {582, "Voltage_Selection_Module"},
    {583, "Signal_Limit_Evaluation_Module"},
    {584, "Log_Export_Module"},
    {585, "Security_Module"},
    {586, "Security_Options_Module"},
    {587, "Web_Page_Module"},
    {588, "XML_Import_Module"},
    {589, "Difference_Summation_Module"},
    {590, "ITC_Module"},
    {591, "Query_Module"},
    {592, "Averaging_Module"},
    {593, "Modbus_Master_Map_Module"},
    {594, "Modbus_Master_Device_Module"},
    {595, "Modbus_Master_Options_Module"},
    {596, "Universal_Module"},
    {597, "PowerQualityAggregator_Module"},
    {598, "DistDirectionDetection_Module"},
    {599, "SnmpMapping_Module"},
    {600, "TrendingForecasting_Module"},
    {601, "MmxuMap_Module"},
    {602, "MmtrMap_Module"},
    {603, "MstaMap_Module"},
    {604, "MsqiMap_Module"},
    {605, "GgioCustomAnalogMap_Module"},
    {606, "GgioCustomDigitalMap_Module"},
    {607, "GgioOnboardMap_Module"},
    {608, "GgioExpansionMap_Module"},
    {609, "MhaiMap_Module"},
    {610, "Comtrade_Module"},
    {611, "SnmpOptions_Module"},
    {612, "AlarmOptions_Module"},
    {613, "MeasurementsMapping_Module"},
    {614, "DlmsLogExport_Module"},
    {615, "EnergyMapping_Module"},
    {616, "DemandMapping_Module"},
    {617, "PqMapping_Module"},
    {618, "TouMapping_Module"},
    {619, "StatisticsMapping_Module"},
    {620, "IoMapping_Module"},
    {621, "EN50160Mapping_Module"},
    {622, "EN50160PrevMapping_Module"},
    {623, "DatabaseImport_Module"},
    {624, "Email_Module"},
    {625, "ExternalString_Module"},
    {626, "ChangeOfValue_Module"},
    {627, "MultiStateDisplay_Module"},
    {2000, "Manager_Module"},
}};

// Each row is a class id followed by the id of its direct parent, and a class has at most one row,
// so following parents gives a single chain. The chain ends at 0, which is the parent of class 1
// and has no row of its own. For EventSchema_Register the walk is 44, 43, 39, 38, 20, 1, 0; for
// DataRecorder_Module it is 537, 516, 500, 1, 0. A test for descent therefore has to climb through
// the intermediate classes: comparing 537 with its direct parent alone would miss that it is also
// a 500.
constinit const std::array<ClassParentRow, ClassParentTableSize> ClassParentTable = {{
    {1, 0},     {20, 1},     {500, 1},   {21, 20},   {23, 20},   {26, 20},   {27, 20},   {32, 20},   {33, 20},
    {34, 20},   {38, 20},    {40, 20},   {45, 20},   {46, 20},   {47, 20},   {48, 20},   {49, 20},   {22, 47},
    {24, 23},   {25, 23},    {28, 27},   {29, 27},   {30, 27},   {31, 30},   {39, 38},   {42, 38},   {41, 40},
    {43, 39},   {44, 43},    {501, 500}, {502, 500}, {503, 500}, {504, 500}, {505, 500}, {506, 500}, {508, 500},
    {509, 500}, {510, 500},  {511, 500}, {512, 500}, {513, 500}, {514, 500}, {515, 500}, {516, 500}, {517, 500},
    {518, 500}, {519, 500},  {520, 500}, {521, 500}, {522, 500}, {523, 500}, {524, 500}, {525, 500}, {526, 500},
    {527, 500}, {528, 500},  {529, 528}, {530, 500}, {531, 500}, {532, 500}, {533, 500}, {534, 533}, {535, 522},
    {536, 516}, {537, 516},  {538, 500}, {539, 500}, {540, 500}, {541, 500}, {542, 500}, {543, 500}, {544, 500},
    {545, 500}, {546, 500},  {547, 500}, {548, 500}, {549, 500}, {550, 500}, {551, 500}, {552, 500}, {553, 500},
    {554, 500}, {555, 500},  {556, 500}, {557, 500}, {559, 500}, {560, 500}, {564, 500}, {565, 500}, {566, 500},
    {558, 500}, {561, 500},  {562, 500}, {563, 500}, {567, 500}, {568, 500}, {569, 500}, {570, 500}, {571, 500},
    {572, 500}, {573, 500},  {574, 500}, {575, 500}, {576, 500}, {577, 500}, {578, 500}, {579, 500}, {580, 500},
    {581, 500}, {582, 500},  {583, 500}, {584, 500}, {585, 500}, {586, 500}, {587, 500}, {588, 500}, {589, 500},
    {590, 500}, {591, 500},  {592, 500}, {593, 500}, {594, 500}, {595, 500}, {596, 500}, {597, 500}, {598, 500},
    {599, 500}, {600, 500},  {601, 500}, {602, 500}, {603, 500}, {604, 500}, {605, 500}, {606, 500}, {607, 500},
    {608, 500}, {609, 500},  {610, 500}, {611, 500}, {612, 500}, {613, 500}, {615, 500}, {616, 500}, {617, 500},
    {618, 500}, {619, 500},  {620, 500}, {621, 500}, {622, 500}, {623, 500}, {624, 500}, {625, 500}, {626, 500},
    {627, 500}, {2000, 500},
}};

namespace
{

// Power Meter: labels 0-4 of 85
constexpr std::array<const char*, 85> Labels501 = {
    "V1", "V2", "V3", "V4", "I1",
};

// Analog Out: label 0 of 7
constexpr std::array<const char*, 7> Labels503 = {
    "Source",
};

// Minimum: labels 0-2 of 6
constexpr std::array<const char*, 6> Labels511 = {
    "Source",
    "Enable",
    "Reset",
};

// Maximum: labels 0-2 of 6
constexpr std::array<const char*, 6> Labels512 = {
    "Source",
    "Enable",
    "Reset",
};

// Setpoint: labels 0-1 of 22
constexpr std::array<const char*, 22> Labels513 = {
    "Source",
    "Enable",
};

// Periodic Tmr: labels 0-1 of 6
constexpr std::array<const char*, 6> Labels518 = {
    "Enable",
    "Sync",
};

// Counter: labels 0-2 of 10
constexpr std::array<const char*, 10> Labels520 = {
    "Source",
    "Enable",
    "Reset",
};

// AND/OR: labels 0-1 of 10
constexpr std::array<const char*, 10> Labels521 = {
    "Source",
    "Latch Reset",
};

// EventLogCtl: all labels
constexpr std::array<const char*, 8> Labels522 = {
    "Event", "Depth", "Protection", "Cutoff", "Designated Reader", "Enable Syslog", "Event Log", "Num Unread Events",
};

// Diagnostics: all labels
constexpr std::array<const char*, 41> Labels525 = {
    "Opt Mod A Type String",
    "Opt Mod B Type String",
    "Opt Mod C Type String",
    "Opt Mod D Type String",
    "Client Period",
    "Client Load",
    "Client Update",
    "Client Timeout",
    "Client CommError",
    "Server Period",
    "Server Load",
    "Server Update",
    "Module Period",
    "Module Load",
    "Module Update",
    "Saver Period",
    "Saver Load",
    "Saver Update",
    "Event",
    "Diagnostic Schema",
    "Insert Efficiency",
    "Insert Cache Size",
    "Security State",
    "MemoryUsedByUploadedFiles",
    "Total Other Memory",
    "Free Other Memory",
    "CPU Temp",
    "Internal Temp",
    "RMD Temp",
    "RMD State",
    "Offset CRC",
    "Magnitude CRC",
    "Phase CRC",
    "Opt Mod A Type",
    "Opt Mod A Status",
    "Opt Mod B Type",
    "Opt Mod B Status",
    "Opt Mod C Type",
    "Opt Mod C Status",
    "Opt Mod D Type",
    "Opt Mod D Status",
};

// Factory: labels 0-21 of 235
constexpr std::array<const char*, 235> Labels527 = {
    "DeviceType",
    "Compliance",
    "Options",
    "Feature Set",
    "Revision",
    "SerialNum",
    "RMD Revision",
    "RMD SerialNum",
    "Bootloader Revision",
    "Opt Mod A Revision",
    "Opt Mod A SerialNum",
    "Opt Mod B Revision",
    "Opt Mod B SerialNum",
    "Opt Mod C Revision",
    "Opt Mod C SerialNum",
    "Opt Mod D Revision",
    "Opt Mod D SerialNum",
    "Opt Mod ResetBusOnError",
    "KYR Version",
    "Metering FW Revision",
    "Template",
    "Default Template",
};

// System Log Ctrl: all labels
constexpr std::array<const char*, 5> Labels535 = {
    "Depth", "Protection", "Log Source", "Cutoff", "Event Log",
};

// Wform Rec: all labels
constexpr std::array<const char*, 15> Labels536 = {
    "Source",    "Enable",     "Record",  "Rearm",        "Reset",
    "Depth",     "RecordMode", "LogMode", "Format",       "Record Delay Cycles",
    "Wform Log", "Log State",  "Event",   "Records Left", "Record Complete",
};

// Data Rec: all labels
constexpr std::array<const char*, 15> Labels537 = {
    "Source",   "Enable",     "Record",       "Rearm",           "Reset",
    "Depth",    "RecordMode", "LogMode",      "EvLog Mode",      "Insert Outage Records",
    "Data Log", "Log State",  "Records Left", "Record Complete", "Event",
};

// Log Acquisition: all labels
constexpr std::array<const char*, 5> Labels538 = {
    "Log", "Enable", "Data Source", "Log Source", "Log Schema",
};

// Ext Bool: all labels
constexpr std::array<const char*, 3> Labels545 = {
    "EvPriority",
    "Switch",
    "Event",
};

// Log Monitor: all labels
constexpr std::array<const char*, 22> Labels560 = {
    "Log",
    "Source",
    "Log Source",
    "Log Types",
    "Data Sources",
    "Caught Up",
    "Falling Behind",
    "Total Logs",
    "Pending Records",
    "Outstanding Records",
    "Processed Records",
    "Rec Generation Rate",
    "Rec Retrieval Rate",
    "Avg Retrieval Time",
    "Avg Processing Time",
    "Restored Logs",
    "Enabled Logs",
    "Configured Logs",
    "Confirmed Logs",
    "Inaccessible Logs",
    "Stat Comp Time",
    "Managed Logs",
};

// Feedback: labels 0-1 of 4
constexpr std::array<const char*, 4> Labels567 = {
    "Source",
    "Enable",
};

// Averaging: labels 0-3 of 8
constexpr std::array<const char*, 8> Labels592 = {
    "Source",
    "Enable",
    "Reset",
    "Operate Now",
};

// Change Of Value: labels 0-1 of 6
constexpr std::array<const char*, 6> Labels626 = {
    "Source",
    "Enable",
};

// MultiState Display: label 0 of 39
constexpr std::array<const char*, 39> Labels627 = {
    "Bit A",
};

} // namespace

// The row's position is its key: the row for class id c is at index c - 501, so 501 is at index 0,
// 537 at index 36 and 627 at index 126. The id itself appears only in the trailing comment, which
// the compiler does not check. Inserting, removing or reordering a row in the middle silently
// moves the ones after it to the wrong class; a new id 628 belongs at the end. Check the range
// before subtracting, because 500 and 2000 are named module classes that lie outside the table,
// and an id below 501 would wrap in unsigned arithmetic.
constinit const std::array<ModuleClassRow, ModuleClassTableSize> ModuleClassTable = {{
    {"QO", "Power Meter", Labels501.data(), 85}, // 501
    {"AI", "Analog In", nullptr, 7}, // 502
    {"AO", "Analog Out", Labels503.data(), 7}, // 503
    {"DI", "Digital In", nullptr, 13}, // 504
    {"DO", "Digital Out", nullptr, 11}, // 505
    {"PU", "Pulser", nullptr, 6}, // 506
    {"", "", nullptr, 0}, // 507
    {"SD", "SWinDemand", nullptr, 13}, // 508
    {"TD", "ThrmDemand", nullptr, 7}, // 509
    {"IN", "Integrator", nullptr, 15}, // 510
    {"MN", "Minimum", Labels511.data(), 6}, // 511
    {"MX", "Maximum", Labels512.data(), 6}, // 512
    {"SP", "Setpoint", Labels513.data(), 22}, // 513
    {"FFT", "FFT", nullptr, 4}, // 514
    {"HA", "Harmonics", nullptr, 14}, // 515
    {"", "", nullptr, 0}, // 516
    {"", "", nullptr, 0}, // 517
    {"PT", "Periodic Tmr", Labels518.data(), 6}, // 518
    {"OS", "OneShot Tmr", nullptr, 6}, // 519
    {"CN", "Counter", Labels520.data(), 10}, // 520
    {"AN", "AND/OR", Labels521.data(), 10}, // 521
    {"EL", "EventLogCtl", Labels522.data(), 8}, // 522
    {"DA", "Data Acqn", nullptr, 16}, // 523
    {"CM", "Comm", nullptr, 79}, // 524
    {"DIA", "Diagnostics", Labels525.data(), 41}, // 525
    {"CL", "Clock", nullptr, 28}, // 526
    {"FAC", "Factory", Labels527.data(), 235}, // 527
    {"", "", nullptr, 0}, // 528
    {"", "", nullptr, 0}, // 529
    {"", "", nullptr, 0}, // 530
    {"SYM", "Symm Comp", nullptr, 17}, // 531
    {"", "", nullptr, 0}, // 532
    {"", "", nullptr, 0}, // 533
    {"", "", nullptr, 0}, // 534
    {"SLC", "System Log Ctrl", Labels535.data(), 5}, // 535
    {"WR", "Wform Rec", Labels536.data(), 15}, // 536
    {"RE", "Data Rec", Labels537.data(), 15}, // 537
    {"LAM", "Log Acquisition", Labels538.data(), 5}, // 538
    {"SCH", "Scheduler", nullptr, 7}, // 539
    {"SS", "Sag/Swell", nullptr, 59}, // 540
    {"ART", "Arithmetic", nullptr, 8}, // 541
    {"PG", "Pulse Merge", nullptr, 5}, // 542
    {"LA", "Launching", nullptr, 6}, // 543
    {"EP", "Ext Pulse", nullptr, 3}, // 544
    {"EB", "Ext Bool", Labels545.data(), 3}, // 545
    {"EN", "Ext Num", nullptr, 3}, // 546
    {"DD", "DDE Input", nullptr, 6}, // 547
    {"MI", "Modbus Import", nullptr, 22}, // 548
    {"ME", "Modbus Export", nullptr, 23}, // 549
    {"LI", "LON Import", nullptr, 4}, // 550
    {"LE", "LON Export", nullptr, 6}, // 551
    {"HF", "HIFI", nullptr, 0}, // 552
    {"MSR", "Modbus Slave", nullptr, 12}, // 553
    {"DM", "Data Monitor", nullptr, 8}, // 554
    {"DN", "Dist Num", nullptr, 12}, // 555
    {"DB", "Dist Bool", nullptr, 11}, // 556
    {"DP", "Dist Pulse", nullptr, 9}, // 557
    {"ALR", "Alert", nullptr, 26}, // 558
    {"CNV", "Convert", nullptr, 8}, // 559
    {"LM", "Log Monitor", Labels560.data(), 22}, // 560
    {"DSE", "DNP Slave Export", nullptr, 16}, // 561
    {"DSI", "DNP Slave Import", nullptr, 7}, // 562
    {"DSO", "DNP Slave Options", nullptr, 37}, // 563
    {"RSP", "Relative Setpoint", nullptr, 17}, // 564
    {"TR", "Transient", nullptr, 25}, // 565
    {"PWH", "Power Harmonics", nullptr, 31}, // 566
    {"FBK", "Feedback", Labels567.data(), 4}, // 567
    {"PSE", "Profibus", nullptr, 13}, // 568
    {"DIS", "Display", nullptr, 57}, // 569
    {"DOP", "Display Options", nullptr, 42}, // 570
    {"SCL", "Scroll", nullptr, 11}, // 571
    {"STO", "Store", nullptr, 7}, // 572
    {"TOU", "Time Of Use", nullptr, 58}, // 573
    {"CAP", "Calibration Pulser", nullptr, 11}, // 574
    {"FLK", "Flicker", nullptr, 25}, // 575
    {"", "", nullptr, 0}, // 576
    {"BIN", "Bin", nullptr, 12}, // 577
    {"HEV", "Harmonics Evaluation", nullptr, 16}, // 578
    {"MSE", "Mains Signaling Evaluation", nullptr, 15}, // 579
    {"ZIZ", "Disturbance Analyzer", nullptr, 24}, // 580
    {"HME", "Harmonics Measurement", nullptr, 143}, // 581
    {"VSL", "Voltage Selection", nullptr, 15}, // 582
    {"SLE", "Signal Limit Evaluation", nullptr, 16}, // 583
    {"LOX", "Log Export", nullptr, 15}, // 584
    {"SEC", "Security User", nullptr, 8}, // 585
    {"SOP", "Security Options", nullptr, 40}, // 586
    {"WEP", "Web Page", nullptr, 9}, // 587
    {"XIM", "XML Import", nullptr, 10}, // 588
    {"SUM", "Difference Summation", nullptr, 11}, // 589
    {"ITC", "Instr Xformer Correction", nullptr, 9}, // 590
    {"QM", "Query", nullptr, 2}, // 591
    {"AVG", "Averaging", Labels592.data(), 8}, // 592
    {"MMM", "Modbus Master Map", nullptr, 3}, // 593
    {"MD", "Modbus Master Device", nullptr, 16}, // 594
    {"MMO", "Modbus Master Options", nullptr, 8}, // 595
    {"UV", "Universal", nullptr, 0}, // 596
    {"PQA", "Power Quality Aggregator", nullptr, 58}, // 597
    {"DDD", "Dist Direction Detection", nullptr, 19}, // 598
    {"SMM", "SNMP Mapping", nullptr, 11}, // 599
    {"TRF", "Trending and Forecasting", nullptr, 3}, // 600
    {"MXU", "IEC 61850 MMXU", nullptr, 88}, // 601
    {"MTR", "IEC 61850 MMTR", nullptr, 15}, // 602
    {"MST", "IEC 61850 MSTA", nullptr, 28}, // 603
    {"MSQ", "IEC 61850 MSQI", nullptr, 37}, // 604
    {"GCA", "IEC 61850 GGIO Cust AI", nullptr, 49}, // 605
    {"GCD", "IEC 61850 GGIO Cust DI", nullptr, 33}, // 606
    {"GIO", "IEC 61850 GGIO Onb", nullptr, 56}, // 607
    {"GIE", "IEC 61850 GGIO Exp", nullptr, 61}, // 608
    {"MHA", "IEC 61850 MHAI", nullptr, 113}, // 609
    {"CMT", "COMTRADE", nullptr, 15}, // 610
    {"SMO", "SNMP Options", nullptr, 12}, // 611
    {"ALO", "Alarm Options", nullptr, 6}, // 612
    {"MEM", "Data Mapping Meas", nullptr, 93}, // 613
    {"DLM", "DLMS Log Export Module", nullptr, 20}, // 614
    {"ENM", "Data Mapping Egy", nullptr, 69}, // 615
    {"DEM", "Data Mapping Dmd", nullptr, 84}, // 616
    {"PQM", "Data Mapping PQ", nullptr, 83}, // 617
    {"TOM", "Data Mapping TOU", nullptr, 120}, // 618
    {"STM", "Data Mapping Stats", nullptr, 116}, // 619
    {"IOM", "Data Mapping I/O", nullptr, 41}, // 620
    {"ECM", "Data Mapping EN", nullptr, 106}, // 621
    {"EPM", "Data Mapping EN Prev", nullptr, 156}, // 622
    {"DIM", "Database Import", nullptr, 11}, // 623
    {"EML", "Email", nullptr, 27}, // 624
    {"ES", "Ext String", nullptr, 3}, // 625
    {"CV", "Change Of Value", Labels626.data(), 6}, // 626
    {"MD", "MultiState Display", Labels627.data(), 39}, // 627
}};

// This is the reverse of the long name column above: it leads from a module's long name back to
// its class id. It has 117 rows, which are the 127 rows of the module class table less its ten
// placeholders. The text is repeated here and not shared, so a renamed, added or removed module
// has to be changed in both tables, or the two directions disagree. These names are not the ones
// in the class name table and cannot be derived from them: class 543 is Launching here and
// Spawning_Module there.
constinit const std::array<ModuleLongNameRow, ModuleLongNameIndexSize> ModuleLongNameIndex = {{
    {"AND/OR", 521},
    {"Alarm Options", 612},
    {"Alert", 558},
    {"Analog In", 502},
    {"Analog Out", 503},
    {"Arithmetic", 541},
    {"Averaging", 592},
    {"Bin", 577},
    {"COMTRADE", 610},
    {"Calibration Pulser", 574},
    {"Change Of Value", 626},
    {"Clock", 526},
    {"Comm", 524},
    {"Convert", 559},
    {"Counter", 520},
    {"DDE Input", 547},
    {"DLMS Log Export Module", 614},
    {"DNP Slave Export", 561},
    {"DNP Slave Import", 562},
    {"DNP Slave Options", 563},
    {"Data Acqn", 523},
    {"Data Mapping Dmd", 616},
    {"Data Mapping EN", 621},
    {"Data Mapping EN Prev", 622},
    {"Data Mapping Egy", 615},
    {"Data Mapping I/O", 620},
    {"Data Mapping Meas", 613},
    {"Data Mapping PQ", 617},
    {"Data Mapping Stats", 619},
    {"Data Mapping TOU", 618},
    {"Data Monitor", 554},
    {"Data Rec", 537},
    {"Database Import", 623},
    {"Diagnostics", 525},
    {"Difference Summation", 589},
    {"Digital In", 504},
    {"Digital Out", 505},
    {"Display", 569},
    {"Display Options", 570},
    {"Dist Bool", 556},
    {"Dist Direction Detection", 598},
    {"Dist Num", 555},
    {"Dist Pulse", 557},
    {"Disturbance Analyzer", 580},
    {"Email", 624},
    {"EventLogCtl", 522},
    {"Ext Bool", 545},
    {"Ext Num", 546},
    {"Ext Pulse", 544},
    {"Ext String", 625},
    {"FFT", 514},
    {"Factory", 527},
    {"Feedback", 567},
    {"Flicker", 575},
    {"HIFI", 552},
    {"Harmonics", 515},
    {"Harmonics Evaluation", 578},
    {"Harmonics Measurement", 581},
    {"IEC 61850 GGIO Cust AI", 605},
    {"IEC 61850 GGIO Cust DI", 606},
    {"IEC 61850 GGIO Exp", 608},
    {"IEC 61850 GGIO Onb", 607},
    {"IEC 61850 MHAI", 609},
    {"IEC 61850 MMTR", 602},
    {"IEC 61850 MMXU", 601},
    {"IEC 61850 MSQI", 604},
    {"IEC 61850 MSTA", 603},
    {"Instr Xformer Correction", 590},
    {"Integrator", 510},
    {"LON Export", 551},
    {"LON Import", 550},
    {"Launching", 543},
    {"Log Acquisition", 538},
    {"Log Export", 584},
    {"Log Monitor", 560},
    {"Mains Signaling Evaluation", 579},
    {"Maximum", 512},
    {"Minimum", 511},
    {"Modbus Export", 549},
    {"Modbus Import", 548},
    {"Modbus Master Device", 594},
    {"Modbus Master Map", 593},
    {"Modbus Master Options", 595},
    {"Modbus Slave", 553},
    {"MultiState Display", 627},
    {"OneShot Tmr", 519},
    {"Periodic Tmr", 518},
    {"Power Harmonics", 566},
    {"Power Meter", 501},
    {"Power Quality Aggregator", 597},
    {"Profibus", 568},
    {"Pulse Merge", 542},
    {"Pulser", 506},
    {"Query", 591},
    {"Relative Setpoint", 564},
    {"SNMP Mapping", 599},
    {"SNMP Options", 611},
    {"SWinDemand", 508},
    {"Sag/Swell", 540},
    {"Scheduler", 539},
    {"Scroll", 571},
    {"Security Options", 586},
    {"Security User", 585},
    {"Setpoint", 513},
    {"Signal Limit Evaluation", 583},
    {"Store", 572},
    {"Symm Comp", 531},
    {"System Log Ctrl", 535},
    {"ThrmDemand", 509},
    {"Time Of Use", 573},
    {"Transient", 565},
    {"Trending and Forecasting", 600},
    {"Universal", 596},
    {"Voltage Selection", 582},
    {"Web Page", 587},
    {"Wform Rec", 536},
    {"XML Import", 588},
}};

// Rows are grouped by the prefix of the name, not by number: 128 to 134 follow 5 in the KYR group,
// 300 sits between 20 and 21, and 100 comes after 1034. A lookup by id therefore has to scan the
// rows or build its own index; a binary search would fail. Position carries no meaning either, so
// the id in the row is the only key.
constinit const std::array<MethodNameRow, MethodNameTableSize> MethodNameTable = {{
    {1, "KYR_read_class"},
    {2, "KYR_read_name"},
    {3, "KYR_read_label"},
    {4, "KYR_read_label_system_name"},
    {5, "KYR_readLabelNoPrefix"},
    {128, "KYR_write_label"},
    {129, "KYR_read_security_level"},
    {130, "KYR_read_all_security_levels"},
    {131, "KYR_read_parent_handle"},
    {132, "KYR_read_owners"},
    {133, "KYR_isa"},
    {134, "KYR_check_sanity"},
    {20, "Register_read_time"},
    {300, "Register_write_time"},
    {21, "Register_read_value"},
    {22, "Register_write_value"},
    {23, "Register_read_staletime"},
    {28, "BVReg_read_on_name"},
    {30, "BVReg_read_on_label"},
    {500, "BVReg_write_on_label"},
    {29, "BVReg_read_off_name"},
    {31, "BVReg_read_off_label"},
    {501, "BVReg_write_off_label"},
    {32, "BVReg_current_state_label"},
    {520, "ENReg_read_enumerations"},
    {540, "NBReg_read_bounds"},
    {541, "NBReg_write_bounds"},
    {35, "ArrayReg_read_depth"},
    {36, "ArrayReg_write_depth"},
    {37, "ArrayReg_read_rollover"},
    {40, "LogReg_read_position"},
    {41, "LogReg_write_position"},
    {45, "EventLogReg_read_alarms"},
    {46, "EventLogReg_write_alarms"},
    {560, "EventLogReg_read_alarm_count_rollover"},
    {583, "LogView_read_updates"},
    {584, "EventView_acknowledge"},
    {585, "DBReg_columns"},
    {586, "DBReg_connect"},
    {587, "DBReg_disconnect"},
    {588, "DBReg_fetch"},
    {589, "DBReg_free"},
    {590, "DBReg_invoke"},
    {591, "DBReg_results"},
    {592, "DBReg_tables"},
    {593, "DBReg_query"},
    {594, "DBReg_transact"},
    {595, "DBReg_fetch_updates"},
    {601, "CalReg_read_calendar_value"},
    {602, "CalReg_write_calendar_value"},
    {603, "CalReg_read_profile_value"},
    {604, "CalReg_write_profile_value"},
    {605, "CalReg_read_profile_labels"},
    {606, "CalReg_write_profile_labels"},
    {607, "CalReg_read_profile_names"},
    {608, "CalReg_read_activity_depth"},
    {621, "FormReg_read_formula_value"},
    {622, "FormReg_write_formula_value"},
    {623, "FormReg_read_reset_powerup_value"},
    {624, "FormReg_write_reset_powerup_value"},
    {627, "ADReg_read_allowed_classes"},
    {1000, "Module_read_input_handles"},
    {1001, "Module_write_input_handles"},
    {1002, "Module_read_input_classes"},
    {1007, "Module_read_input_names"},
    {1003, "Module_read_output_handles"},
    {1004, "Module_read_setup_handles"},
    {80, "Module_read_setup_counter"},
    {1020, "Module_write_setup_counter"},
    {81, "Module_read_update_counter"},
    {1021, "Module_write_update_counter"},
    {1005, "Module_read_update_period"},
    {1022, "Module_write_update_period"},
    {1006, "Module_read_module_security"},
    {1030, "Module_read_state"},
    {1031, "Module_write_state"},
    {1032, "RecorderModule_write_rearm"},
    {1033, "Module_read_dmm_blocks_used"},
    {1034, "Module_read_non_dmm_mem_used"},
    {100, "Manager_read_aggregate_setup_counter"},
    {1503, "Manager_write_aggregate_setup_counter"},
    {101, "Manager_read_aggregate_update_counter"},
    {1504, "Manager_write_aggregate_update_counter"},
    {1505, "Manager_read_collective_state"},
    {1500, "Manager_create_module"},
    {1501, "Manager_destroy_module"},
    {1502, "Manager_read_managed_class"},
    {1505, "Manager_read_collective_state"},
    {1506, "Manager_read_capacity"},
    {1507, "Manager_read_managed_name"},
}};

// The constant class, module and method tables.
#include "kyr/base/ClassTables.h"

// Holds the tables behind the class, module and method look-ups, all initialised at compile time
// so that they can be read during static initialisation elsewhere. The class and method names are
// expanded from macro lists that also produce the table sizes, so rows and size cannot drift
// apart. The parent, module and long-name tables are written by hand and depend on each other: a
// module class needs its parent row, its positional row and its sorted name row. In this first
// table the list order matters, since ClassNameOf takes the first row of an id, while ClassIdOf
// finds an id by any of its names.
constinit const std::array<ClassNameRow, ClassNameTableSize> ClassNameTable = {{
#define QEL_CLASS_NAME_ROW(id, name) {id, #name},
    QEL_CLASS_ROWS(QEL_CLASS_NAME_ROW)
#undef QEL_CLASS_NAME_ROW
}};

// Each pair is a class id and its direct parent. ClassIsA follows them upwards, for example 44,
// 43, 39, 38, 20, 1. It stops at id 1 before looking for a parent, so the 0 in the first row is
// not followed. The rows are not in id order (558 comes after 566), which is fine for the linear
// scan but rules out a binary search. An id without a row, such as 507, descends only from itself.
// Class 2000 hangs under 500 although it has no row in the module table. A new row needs
// ClassParentTableSize raised as well.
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

// The position is the key: class 520 is read at index 19, so a row must not be removed or moved,
// and an unused id keeps an empty one. Its names are empty strings, not null, because LongNameOf
// reads the first character. The long name alone marks a row as used; HIFI has no registers but is
// a real class. A label count may stand beside null labels, and must not exceed the size of the
// label array. Abbreviations are not unique: 594 and 627 share "MD". A long name may have at most
// 31 characters, or " Modules" no longer fits the 40-byte buffer.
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

// Must stay in plain byte order, or the binary search in ModuleClassByLongName misses names
// without any error. Capitals sort before small letters, so "AND/OR" precedes "Alarm Options", and
// a blank sorts before letters, so "Data Rec" precedes "Database Import". A name that begins
// another one comes first. The 117 rows are the 127 module ids less the ten unused ones. Changing
// the rows means changing ModuleLongNameIndexSize too: too many rows do not compile, while too few
// leave null names at the end, which the look-ups would pass to strlen. DigitBearingNameAt scans
// the whole table and considers only the nine names with digits in them.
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

// The macro list takes two row macros, one for each kind of entry it distinguishes; passing the
// same one twice puts both kinds into a single table in list order. The size in the header is
// counted from the same list in the same way, so an entry added there needs no change here. The
// name text is the identifier exactly as spelled in the list, and MethodNumberOf compares it with
// case. Where a number or a name occurs more than once, the earlier row wins in both directions.
constinit const std::array<MethodNameRow, MethodNameTableSize> MethodNameTable = {{
#define QEL_METHOD_NAME_ROW(number, name) {number, #name},
    QEL_METHOD_ROWS(QEL_METHOD_NAME_ROW, QEL_METHOD_NAME_ROW)
#undef QEL_METHOD_NAME_ROW
}};

/*
 * Tests how a register map is read from XML, from single attribute values up to whole files. Most
 * tests pass a small XML body to Read, which wraps it in a root element, parses it and hands the
 * DOM to ReadMapDocument; they then compare fields of the TranslationMap that comes back. Inputs
 * that must be refused go through Failure, which turns the exception into plain text for a
 * parameterised table. The tests on disk write a temporary file and call ReadMapFile, which wraps
 * errors in a message with the path and reason. COM must be initialised on the thread before a
 * test parses XML.
 */
#include "meterbridge/maps/MapFile.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tools/utils/QOXmsg.h"

namespace
{

// Builds a DOM from text. The checks are EXPECT rather than ASSERT because an ASSERT returns
// without a value, which does not compile in a function that returns a document.
IXMLDOMDocument2Ptr Parse(const std::string& xml)
{
    IXMLDOMDocument2Ptr document;
    EXPECT_EQ(document.CreateInstance("MSXML2.DOMDocument"), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The BSTR must outlive the loadXML call, so it is held in a named local.
    const _bstr_t text(xml);
    EXPECT_EQ(document->loadXML(text.GetBSTR(), &ok), S_OK);
    // loadXML can also report malformed text through its flag, so both the HRESULT and the flag
    // are checked. The XML is printed because most bodies are pieced together from fragments.
    EXPECT_EQ(ok, VARIANT_TRUE) << xml;
    return document;
}

// The root element is added here, so a body may hold several sibling elements or none at all; an
// empty body becomes an empty Map element. Exceptions from the reader pass through to the caller.
IRefPtr<TranslationMap> Read(const std::string& body)
{
    return ReadMapDocument(Parse("<Map>" + body + "</Map>"));
}

// The QOXmsg text, "COM" for a COM error, or "" when reading succeeds.
std::string Failure(const std::string& body)
{
    // Only the two exception types below are turned into text. Another type escapes and fails the
    // test, so it can't be mistaken for an expected failure.
    try {
        Read(body);
    } catch (const QOXmsg& e) {
        return e.Text().Data();
    } catch (const _com_error&) {
        return "COM";
    }
    return "";
}

// Looks up an entry by its handle and gives a reference, so that tests can read fields directly.
TranslationInfo& Entry(const IRefPtr<TranslationMap>& map, uint32_t handle)
{
    TranslationInfo* entry = nullptr;
    EXPECT_TRUE(map->Find(handle, entry)) << handle;
    // A missing handle is already recorded as a failure above; this stand-by entry lets the test
    // carry on without dereferencing null. It is shared by all calls, so callers should not write
    // to it.
    static TranslationInfo none;
    return entry != nullptr ? *entry : none;
}

// A ModbusInfo element of handle 1 with the given attributes and children.
std::string Register(const std::string& attributes, const std::string& children = "",
                     const std::string& format = "U16-21")
{
    // The attributes given here are enough for the element to be read. Callers must not pass one
    // of them again in the attributes argument, since a repeated attribute makes the XML
    // malformed; the format has its own parameter for that reason.
    return "<ModbusInfo KYRHandle=\"1\" Name=\"n\" ModbusAddress=\"400001\" RequestType=\"r\" Format=\"" + format +
           "\" " + attributes + ">" + children + "</ModbusInfo>";
}

// A plain char pointer: adding it to a string literal does not compile, so uses next to a literal
// wrap it in std::string first. Adding it to the result of Register works as it is.
const char* const kLocale = "<DeviceInfo DeviceTimeLocale=\"LOCAL\"/>";

// Pins the number syntax that handles, counts and flags share: a 0x prefix means hexadecimal, a
// leading 0 means octal, and reading stops at the first character that does not fit.
TEST(MapValueReaders, ParseUnsigned)
{
    // The edges follow from that: "12ab" gives 12, and "09" gives 0 because 9 is no octal digit. A
    // value above 32 bits gives 0 instead of the largest value, while "-1" wraps round to
    // 0xFFFFFFFF.
    const std::pair<const char*, uint32_t> cases[] = {
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"12ab", 12},
        {"abc", 0},
        {"", 0},
        {"4294967295", 0xFFFFFFFF},
        {"4294967296", 0},
        {"0x100000000", 0},
        {"-1", 0xFFFFFFFF},
        {" +7", 7},
        {"0x", 0},
        {"09", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseUnsigned(text), expected) << text;
    }
}

// Unlike strtod, this reader knows neither "inf" nor hexadecimal: "0x10" stops at the x and gives
// 0. An exponent without digits is dropped, so "3e" is 3.
TEST(MapValueReaders, ParseDouble)
{
    const std::pair<const char*, double> cases[] = {
        {"2.5", 2.5}, {" -1e3x", -1000.0}, {".5", 0.5}, {"3e", 3.0}, {"abc", 0.0}, {"inf", 0.0}, {"0x10", 0.0},
    };
    for (const auto& [text, expected] : cases) {
        // Exact comparison is fine here because each expected value has an exact binary form.
        EXPECT_EQ(ParseDouble(text), expected) << text;
    }
}

// One attribute can hold either a number or the handle of another register. The return value says
// whether the attribute held anything, and only the output that applies is written.
TEST(MapValueReaders, ParseNumberOrReference)
{
    struct Case
    {
        const char* text; // null: absent
        bool result;
        uint32_t handle;
        double number;
    };
    // An r prefix in either case or a hexadecimal form selects the handle, so "r100" and "0x64"
    // both give handle 100. "2.5" is a number. Absent and empty text count alike as not given,
    // while "max" is taken as given and yields handle 0.
    const Case cases[] = {
        {"r100", true, 100, -1.0}, {"R100", true, 100, -1.0}, {"0x64", true, 100, -1.0}, {"2.5", true, 7, 2.5},
        {"", false, 7, -1.0},      {nullptr, false, 7, -1.0}, {"max", true, 0, -1.0},
    };
    for (const Case& c : cases) {
        // 7 and -1 are starting values that mark an output as untouched: in the "2.5" case the
        // handle must still be 7, and in the "r100" case the number must still be -1.
        uint32_t handle = 7;
        double number = -1.0;
        const QOString text(c.text);
        EXPECT_EQ(ParseNumberOrReference(c.text ? &text : nullptr, handle, number), c.result) << c.text;
        EXPECT_EQ(handle, c.handle) << c.text;
        EXPECT_EQ(number, c.number) << c.text;
    }
}

// The words match in any case and map to 0 for local, 1 for local without daylight saving and 2
// for UTC. An unknown word throws, so it can't be confused with the -1 that a map holds when no
// locale is given.
TEST(MapValueReaders, ParseDeviceTimeLocale)
{
    EXPECT_EQ(ParseDeviceTimeLocale("utc"), 2);
    EXPECT_EQ(ParseDeviceTimeLocale("Local"), 0);
    EXPECT_EQ(ParseDeviceTimeLocale("local-nodst"), 1);
    EXPECT_THROW(ParseDeviceTimeLocale("GMT"), QOXmsg);
}

// The first part fixes the values that a map has with no DeviceInfo at all; the second shows which
// of them an element replaces.
TEST(MapDeviceInfo, DefaultsAndTheFirstElementOnly)
{
    IRefPtr<TranslationMap> map = Read("");
    // Rates are given in seconds in the XML but kept in milliseconds, so these defaults stand for
    // 30 and 10 seconds.
    EXPECT_EQ(map->LowSpeedUpdateRate, 30000u);
    EXPECT_EQ(map->HighSpeedUpdateRate, 10000u);
    EXPECT_EQ(map->TimeSyncInterval, 1u);
    EXPECT_TRUE(map->AutoCacheControlHandles);
    EXPECT_TRUE(map->transactionConfig->MultiplePresetSupported);
    EXPECT_EQ(map->DeviceTimeLocale, -1);
    EXPECT_FALSE(map->globalNotAvailableEnabled);
    EXPECT_EQ(map->Count(), 0u);

    // Flags are read as numbers, not words: "true" parses to 0 and switches
    // MultiplePresetSupported off, although its default is on, while "01" and "0x1" switch a flag
    // on.
    map = Read("<DeviceInfo Type=\"first\" LowSpeedUpdateRate=\"60\" MaxRequestRegisters=\"0x10001\" "
               "MultiplePresetSupported=\"true\" ScatteredReadSupported=\"01\" TimeSyncInterval=\"45\" "
               "AutoCacheControlHandles=\"0\" DateTimeValidation=\"0x1\"/>"
               "<DeviceInfo Type=\"second\" HighSpeedUpdateRate=\"60\"/>");
    EXPECT_EQ(map->Type, "first");
    EXPECT_EQ(map->LowSpeedUpdateRate, 60000u);
    // The rate of 60 stands in the second DeviceInfo, which is not read, so the default of 10
    // seconds remains.
    EXPECT_EQ(map->HighSpeedUpdateRate, 10000u);
    // The register limit is kept in 16 bits: 0x10001 loses its top bit and leaves 1.
    EXPECT_EQ(map->transactionConfig->MaxRequestRegisters, 1);
    EXPECT_FALSE(map->transactionConfig->MultiplePresetSupported);
    EXPECT_TRUE(map->transactionConfig->ScatteredReadSupported);
    EXPECT_EQ(map->TimeSyncInterval, 45u);
    EXPECT_FALSE(map->AutoCacheControlHandles);
    EXPECT_TRUE(map->DateTimeValidation);
}

// Both rates are held between 5 and 900 seconds. 2 is raised to 5000 ms and 1000 is lowered to
// 900000 ms.
TEST(MapDeviceInfo, RatesAreHeldWithinTheirRange)
{
    // An empty attribute is not the same as an absent one: it parses to 0 and is raised to the
    // lower bound of 5000 ms, instead of leaving the default in place.
    const std::pair<const char*, uint32_t> cases[] = {{"2", 5000}, {"60", 60000}, {"1000", 900000}, {"", 5000}};
    for (const auto& [seconds, ms] : cases) {
        IRefPtr<TranslationMap> map = Read(std::string("<DeviceInfo LowSpeedUpdateRate=\"") + seconds +
                                           "\" HighSpeedUpdateRate=\"" + seconds + "\"/>");
        EXPECT_EQ(map->LowSpeedUpdateRate, ms) << seconds;
        EXPECT_EQ(map->HighSpeedUpdateRate, ms) << seconds;
    }
}

// The attribute takes two special words or a number, and once it is present only the exact word
// "NotSpecified" leaves the check off.
TEST(MapDeviceInfo, GlobalNotAvailable)
{
    struct Case
    {
        const char* text;
        bool enabled;
        uint32_t value;
    };
    // The words are matched with case: "notspecified" is parsed as a number, which enables the
    // check with value 0, and so does empty text. Numbers are cut to 16 bits, so 0x12345 becomes
    // 0x2345, but "AllBitsSet" keeps all 32 bits.
    const Case cases[] = {{"NotSpecified", false, 0}, {"AllBitsSet", true, 0xFFFFFFFF}, {"0x8000", true, 0x8000},
                          {"0x12345", true, 0x2345},  {"notspecified", true, 0},        {"", true, 0}};
    for (const Case& c : cases) {
        IRefPtr<TranslationMap> map = Read(std::string("<DeviceInfo GlobalNotAvailable=\"") + c.text + "\"/>");
        EXPECT_EQ(map->globalNotAvailableEnabled, c.enabled) << c.text;
        EXPECT_EQ(map->globalNotAvailableValue, c.value) << c.text;
    }
}

// Daylight saving can be set in two ways: it follows from the locale word, where local time turns
// it on and UTC leaves it off, or it comes from TimeSyncWithDST. In the second case the locale
// stays at -1. Giving both attributes is refused, as the LocaleAndDst case shows.
TEST(MapDeviceInfo, DeviceTimeLocaleAndDaylightSaving)
{
    IRefPtr<TranslationMap> map = Read("<DeviceInfo DeviceTimeLocale=\"utc\"/>");
    EXPECT_EQ(map->DeviceTimeLocale, 2);
    EXPECT_FALSE(map->TimeSyncWithDST);
    map = Read("<DeviceInfo DeviceTimeLocale=\"Local\"/>");
    EXPECT_EQ(map->DeviceTimeLocale, 0);
    EXPECT_TRUE(map->TimeSyncWithDST);
    map = Read("<DeviceInfo TimeSyncWithDST=\"1\"/>");
    EXPECT_EQ(map->DeviceTimeLocale, -1);
    EXPECT_TRUE(map->TimeSyncWithDST);
}

// An option without an ordinal takes the one after its predecessor, and the first takes 0. An
// explicit 5 therefore makes the next two options 6 and 7.
TEST(MapEnumerations, OrdinalsFollowTheLastGivenOne)
{
    // Names are compared with case, so "Mode" and "mode" are two separate lists and not a
    // duplicate.
    IRefPtr<TranslationMap> map = Read(
        "<EnumInfo Name=\"Mode\" DefaultEnumValue=\"?\"><Option Value=\"a\"/><Option Value=\"b\"/>"
        "<Option Value=\"c\"/></EnumInfo>"
        "<EnumInfo Name=\"mode\"><Option Ordinal=\"5\" Value=\"x\"/><Option Value=\"y\"/><Option "
        "Value=\"z\"/></EnumInfo>"
        "<ConfigLabelInfo Name=\"L\"><ConfigLabels Value=\"l0\"/></ConfigLabelInfo>"
        "<ConfigLabelInfo Name=\"H\" KYRHandle=\"0x20\"/>");
    // The entry count has to be right before the lookups below dereference their results, hence
    // ASSERT.
    ASSERT_EQ(map->enumerations.Entries(), 2u);
    EXPECT_EQ((*map->enumerations.Find("Mode"))->Ordinals(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ((*map->enumerations.Find("Mode"))->DefaultText(), "?");
    EXPECT_EQ((*map->enumerations.Find("mode"))->Ordinals(), (std::vector<uint32_t>{5, 6, 7}));
    // A label list without a handle gets 0.
    EXPECT_EQ((*map->configLabels.Find("L"))->handle, 0u);
    EXPECT_EQ((*map->configLabels.Find("H"))->handle, 0x20u);
    // A list without labels is still stored, because it can carry a handle that registers refer
    // to.
    EXPECT_TRUE((*map->configLabels.Find("H"))->Ordinals().empty());
}

// Every reader's failure text, with the input that raises it.
struct FailureCase
{
    // Becomes the last part of the test's name, so it must be unique within the table and use only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // The content of the Map element, without the root, since Read adds that.
    std::string body;
    // Compared as a whole with the result of Failure, so "COM" stands for a _com_error, which the
    // cases for missing required attributes expect.
    std::string failure;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Carries no state of its own; it only ties the parameter type to the tests.
class MapFileFailure : public ::testing::TestWithParam<FailureCase>
{
};

// A body that reads without error gives empty text, so a check that stops working shows up here as
// a mismatch.
TEST_P(MapFileFailure, GivesTheReadersText)
{
    EXPECT_EQ(Failure(GetParam().body), GetParam().failure);
}

// A std::string, so that the cases can append a literal with +. It starts the messages for missing
// fields as well as those for duplicates.
const std::string kDupPrefix = "Invalid configuration for ";

// Some cases also fix the order of checks. LocaleAndDst has a bad word too, yet the conflict is
// reported; EnumTwice reports the repeated ordinal, so options are read before the list name is
// checked. Duplicates are found by value, not spelling: 400001 and 40001 are one register, 0x20
// and 32 one handle. Time sync cases about constant and time formats set MaxRequestRegisters to
// 10, because the default limit already refuses 3 registers and would hide the later error.
INSTANTIATE_TEST_SUITE_P(
    Readers, MapFileFailure,
    ::testing::Values(
        FailureCase{"LocaleWord", "<DeviceInfo DeviceTimeLocale=\"GMT\"/>",
                    "Unexpected DeviceTimeLocale 'GMT' in map file."},
        FailureCase{"LocaleAndDst", "<DeviceInfo DeviceTimeLocale=\"GMT\" TimeSyncWithDST=\"1\"/>",
                    "Invalid map file. DeviceTimeLocale and TimeSyncWithDST cannot both be set."},
        FailureCase{"EnumWithoutName", "<EnumInfo/>", "COM"},
        FailureCase{"OptionWithoutValue", "<EnumInfo Name=\"E\"><Option/></EnumInfo>", "COM"},
        FailureCase{"OrdinalTwice",
                    "<EnumInfo Name=\"E\"><Option Value=\"a\"/><Option Value=\"b\"/><Option Ordinal=\"1\" "
                    "Value=\"c\"/></EnumInfo>",
                    "Duplicate ordinal in enumeration list - ordinal: 1 value: c"},
        FailureCase{"EnumTwice",
                    "<EnumInfo Name=\"Mode\"/><EnumInfo Name=\"Mode\"><Option Value=\"a\"/><Option Ordinal=\"0\" "
                    "Value=\"b\"/></EnumInfo>",
                    "Duplicate ordinal in enumeration list - ordinal: 0 value: b"},
        FailureCase{"EnumNameTwice", "<EnumInfo Name=\"Mode\"/><EnumInfo Name=\"Mode\"/>",
                    "Duplicate EnumInfo entry: Mode"},
        FailureCase{"LabelOrdinalTwice",
                    "<ConfigLabelInfo Name=\"L\"><ConfigLabels Ordinal=\"3\" Value=\"a\"/><ConfigLabels Ordinal=\"3\" "
                    "Value=\"b\"/></ConfigLabelInfo>",
                    "Duplicate ordinal in ConfigLabel list - ordinal: 3 value: b"},
        FailureCase{"LabelNameTwice", "<ConfigLabelInfo Name=\"L\"/><ConfigLabelInfo Name=\"L\"/>",
                    "Duplicate ConfigLabelInfo entry: L"},
        FailureCase{"CalcWithoutHandle", "<CalcInfo/>", "COM"},
        FailureCase{"BlockWithoutAddress", "<DatasetAddressBlock NumberOfRegisters=\"2\"/>",
                    kDupPrefix + "DatasetAddressBlock: missing ModbusAddress field"},
        FailureCase{"RangeWithoutAddress", "<InvalidAddressRange/>",
                    kDupPrefix + "InvalidAddressRange: missing ModbusAddress field"},
        FailureCase{"BlockAddressClass", "<DatasetAddressBlock ModbusAddress=\"300001\" NumberOfRegisters=\"1\"/>",
                    "Invalid Modbus Register Address Class: 300001"},
        FailureCase{"BlockAddressZero", "<DatasetAddressBlock ModbusAddress=\"400000\" NumberOfRegisters=\"1\"/>",
                    "Invalid Modbus Register Address: 400000"},
        FailureCase{"BlockWithoutCount", "<DatasetAddressBlock ModbusAddress=\"400001\"/>",
                    kDupPrefix + "DatasetAddressBlock: missing NumberOfRegisters field"},
        FailureCase{"RangeWithoutCount", "<InvalidAddressRange ModbusAddress=\"400001\"/>",
                    kDupPrefix + "InvalidAddressRange: missing NumberOfRegisters field"},
        FailureCase{"BlockTwice",
                    "<DatasetAddressBlock ModbusAddress=\"400001\" NumberOfRegisters=\"10\"/>"
                    "<DatasetAddressBlock ModbusAddress=\"40001\" NumberOfRegisters=\"2\"/>",
                    kDupPrefix + "DatasetAddressBlock: duplicate entry for 40001"},
        FailureCase{"RangeTwice",
                    "<InvalidAddressRange ModbusAddress=\"400005\" NumberOfRegisters=\"1\"/>"
                    "<InvalidAddressRange ModbusAddress=\"400005\" NumberOfRegisters=\"2\"/>",
                    kDupPrefix + "InvalidAddressRange: duplicate entry for 400005"},
        FailureCase{"ExclusionWithoutAnything", "<HandleExclusionList/>",
                    kDupPrefix + "HandleExclusionList: missing Handle field"},
        FailureCase{"ExclusionWithoutConfig", "<HandleExclusionList KYRHandle=\"3\"/>",
                    kDupPrefix + "HandleExclusionList: missing ConfigHandle field"},
        FailureCase{"ExclusionTwice",
                    "<HandleExclusionList KYRHandle=\"0x20\" ConfigKYRHandle=\"1\"/>"
                    "<HandleExclusionList KYRHandle=\"32\" ConfigKYRHandle=\"2\"/>",
                    kDupPrefix + "HandleExclusionList: duplicate entry for 32"},
        FailureCase{"PluginRuleOnCalculation",
                    "<CalcInfo KYRHandle=\"0x10\"/><PluginInfo AssemblyName=\"a\"><PluginRule KYRHandle=\"16\" "
                    "Tag=\"t\"/></PluginInfo>",
                    "Invalid map configuration. PluginRule entry conflicts with CalcInfo entry. Handle 16 already in "
                    "use."},
        FailureCase{"PluginWithoutAssembly", "<PluginInfo/>", "COM"},
        FailureCase{"PluginRuleWithoutTag", "<PluginInfo AssemblyName=\"a\"><PluginRule KYRHandle=\"1\"/></PluginInfo>",
                    "COM"},
        FailureCase{"RegisterWithoutName",
                    "<ModbusInfo KYRHandle=\"1\" ModbusAddress=\"400001\" RequestType=\"R\" Format=\"U16-21\"/>",
                    "COM"},
        FailureCase{"RegisterWithoutFormat",
                    "<ModbusInfo KYRHandle=\"1\" Name=\"n\" ModbusAddress=\"400001\" "
                    "RequestType=\"R\"/>",
                    "COM"},
        FailureCase{"RegisterTwice",
                    "<ModbusInfo KYRHandle=\"28673\" Name=\"a\" ModbusAddress=\"400001\" RequestType=\"R\" "
                    "Format=\"U16-21\"/><ModbusInfo KYRHandle=\"0x7001\" Name=\"b\" ModbusAddress=\"400002\" "
                    "RequestType=\"R\" Format=\"U16-21\"/>",
                    "Invalid setup: Duplicate handle present in map file. handle=28673"},
        FailureCase{"UnknownFormat", Register("", "", "U17"), "Unknown format1: U17"},
        FailureCase{"DateTimeWithoutLocale", Register("", "", "DATETIME4"), "Unknown format1: DATETIME4"},
        FailureCase{"SuffixWithLocale", kLocale + Register("", "", "DATETIME4_UTC"),
                    "Format 'DATETIME4_UTC' is incompatible with DeviceTimeLocale"},
        FailureCase{"UnknownWithLocale", kLocale + Register("", "", "u17"), "Unknown format2: u17"},
        FailureCase{"SharedAndLocalLabels",
                    "<ConfigLabelInfo Name=\"L\"/>" +
                        Register("ConfigLabelHandle=\"5\" ConfigLabelName=\"L\"", "<ConfigLabels Value=\"x\"/>"),
                    "Invalid setup: Both shared ConfigLabelInfo and local ConfigLabels declared."},
        FailureCase{"UnknownLabelList", Register("ConfigLabelName=\"L\""), "Unknown ConfigLabelListItem item: L"},
        FailureCase{"SharedAndLocalEnumeration",
                    "<EnumInfo Name=\"E\"/>" + Register("EnumName=\"E\"", "<Enumeration Value=\"x\"/>"),
                    "Invalid setup: Both shared EnumInfo and local Enumeration declared."},
        FailureCase{"UnknownEnumeration", Register("EnumName=\"E\""), "Unknown EnumInfo item: E"},
        FailureCase{"LocalOrdinalTwice",
                    Register("", "<Enumeration Value=\"a\"/><Enumeration Ordinal=\"5\" Value=\"b\"/><Enumeration "
                                 "Value=\"c\"/><Enumeration Ordinal=\"5\" Value=\"d\"/>"),
                    "Duplicate ordinal in enumeration list - ordinal: 5 value: d"},
        FailureCase{"LabelAndDynamicLabel",
                    "<ConfigLabelInfo Name=\"L\" KYRHandle=\"9\"/>" +
                        Register("ConfigLabelName=\"L\"", "<DynamicLabel ActiveFormat=\"x\"/>"),
                    "Invalid map configuration: handle 1 has both config label and dynamic label enabled."},
        FailureCase{"DynamicLabelWithoutActiveFormat", Register("", "<DynamicLabel InactiveFormat=\"Other\"/>"),
                    "Invalid dynamic label definition for handle 1: Ordinal Handle=0; Enumeration Name=; Enumeration "
                    "Found=no; Device Label Handle=0; Device Label Trigger=; Active Format=; Inactive Format=Other"},
        FailureCase{"DynamicLabelEnumerationMissing",
                    Register("", "<DynamicLabel EnumOrdinalHandle=\"7\" EnumName=\"None\" ActiveFormat=\"F $EV\"/>"),
                    "Invalid dynamic label definition for handle 1: Ordinal Handle=7; Enumeration Name=; Enumeration "
                    "Found=no; Device Label Handle=0; Device Label Trigger=; Active Format=F $EV; Inactive Format="},
        FailureCase{"TriggerWithoutDeviceLabel",
                    Register("", "<DynamicLabel DeviceLabelTrigger=\"PH\" ActiveFormat=\"A\"/>"),
                    "Invalid dynamic label definition for handle 1: Ordinal Handle=0; Enumeration Name=; Enumeration "
                    "Found=no; Device Label Handle=0; Device Label Trigger=PH; Active Format=A; Inactive Format="},
        FailureCase{"TimeSyncWithoutLocale", "<TimeSyncInfo/>",
                    "DeviceTimeLocale attribute must be specifed in DeviceInfo to use TimeSyncInfo."},
        FailureCase{"TimeSyncWithoutInterval", std::string(kLocale) + "<TimeSyncInfo/>", "COM"},
        FailureCase{"TimeSyncPluginMissing",
                    std::string(kLocale) +
                        "<TimeSyncInfo TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"yes\"/>",
                    "TimeSyncInfo attribute UsePlugin requires PluginInfo element to be defined."},
        FailureCase{"TimeSyncPluginWithStep",
                    std::string(kLocale) +
                        "<PluginInfo AssemblyName=\"a\"/><TimeSyncInfo TimeSyncIntervalInMinutes=\"1\" "
                        "ObserveBlackouts=\"no\" UsePlugin=\"YES\"><TIMESYNCSTEP ModbusAddress=\"400001\"/>"
                        "</TimeSyncInfo>",
                    "TimeSyncStep not compatible with UsePlugin attribute."},
        FailureCase{"TimeSyncUnknownChild",
                    std::string(kLocale) +
                        "<TimeSyncInfo TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\">"
                        "<Step/></TimeSyncInfo>",
                    "Unexpected element 'Step' under 'TimeSync'."},
        FailureCase{"TimeSyncUnknownValue",
                    "<DeviceInfo DeviceTimeLocale=\"UTC\" MaxRequestRegisters=\"10\"/><TimeSyncInfo "
                    "TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\"><TimeSyncStep "
                    "ModbusAddress=\"400001\"><Value/></TimeSyncStep></TimeSyncInfo>",
                    "Unexpected element 'Value' under 'TimeSyncStep'."},
        FailureCase{"TimeSyncTooManyRegisters",
                    std::string(kLocale) +
                        "<TimeSyncInfo TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\">"
                        "<TIMESYNCSTEP ModbusAddress=\"400001\"><TIMEVALUE Format=\"DATETIME3\"/><CONSTANTVALUE "
                        "Format=\"U16-21\" WriteValue=\"1\"/></TIMESYNCSTEP></TimeSyncInfo>",
                    "Too many registers (3) required for time sync operation."},
        FailureCase{"TimeSyncWideConstant",
                    "<DeviceInfo DeviceTimeLocale=\"UTC\" MaxRequestRegisters=\"10\"/><TimeSyncInfo "
                    "TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\"><TIMESYNCSTEP "
                    "ModbusAddress=\"400001\"><CONSTANTVALUE Format=\"U32-4321\" WriteValue=\"1\"/></TIMESYNCSTEP>"
                    "</TimeSyncInfo>",
                    "Unsupported ConstantValue format 'U32-4321' in map file."},
        FailureCase{"TimeSyncUnknownConstant",
                    "<DeviceInfo DeviceTimeLocale=\"UTC\" MaxRequestRegisters=\"10\"/><TimeSyncInfo "
                    "TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\"><TIMESYNCSTEP "
                    "ModbusAddress=\"400001\"><CONSTANTVALUE Format=\"Z\" WriteValue=\"1\"/></TIMESYNCSTEP>"
                    "</TimeSyncInfo>",
                    "Unknown ConstantValue format 'Z' in map file."},
        FailureCase{"TimeSyncBadDateTime",
                    "<DeviceInfo DeviceTimeLocale=\"UTC\" MaxRequestRegisters=\"10\"/><TimeSyncInfo "
                    "TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\"><TIMESYNCSTEP "
                    "ModbusAddress=\"400001\"><TIMEVALUE Format=\"U16-21\"/></TIMESYNCSTEP></TimeSyncInfo>",
                    "Unexpected DateTime format 'U16-21' in map file."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Covers the elements that may be repeated, each with its own rule: some are collected, some
// overwrite what came before, and of some only the first counts.
TEST(MapLists, BlocksRangesExclusionsAndPlugins)
{
    // The second PluginInfo has a rule for handle 5, which CalcInfo already uses. It would be
    // refused if it were read, so the successful load also shows that only the first PluginInfo
    // counts.
    IRefPtr<TranslationMap> map = Read(
        "<CalcInfo KYRHandle=\"5\"/><CalcInfo KYRHandle=\"5\"/>"
        "<DatasetAddressBlock ModbusAddress=\"400001\" NumberOfRegisters=\"10\"/>"
        "<DatasetAddressBlock ModbusAddress=\"400002\" NumberOfRegisters=\"0\"/>"
        "<InvalidAddressRange ModbusAddress=\"400001\" NumberOfRegisters=\"0x10001\"/>"
        "<HandleExclusionList KYRHandle=\"0x20\" ConfigKYRHandle=\"7\"/>"
        "<Diagnostics EnableTracing=\"1\"/><Diagnostics/>"
        "<TransactionConfiguration DiagnosticFlags=\"3\"/>"
        "<PluginInfo AssemblyName=\"a.dll\"><PluginRule KYRHandle=\"9\" Tag=\"x\"/>"
        "<PluginRule KYRHandle=\"9\" Tag=\"y\"/></PluginInfo>"
        "<PluginInfo AssemblyName=\"b.dll\"><PluginRule KYRHandle=\"5\" Tag=\"z\"/></PluginInfo>");
    // Repeated calculation handles are kept as they come, in document order, and are not treated
    // as an error.
    EXPECT_EQ(map->calcHandles, (std::vector<uint32_t>{5, 5}));
    const auto& blocks = map->transactionConfig->datasetAddressBlocks;
    ASSERT_EQ(blocks.size(), 2u);
    // Addresses are stored from zero without the class digit: 400001 is register 0, and with a
    // count of 10 the last register is 0 + 10 - 1 = 9.
    EXPECT_EQ((std::vector<uint16_t>{blocks[0].first, blocks[0].last, blocks[0].count}),
              (std::vector<uint16_t>{0, 9, 10}));
    // A count of 0 is accepted, and the last register then lies below the first: 1 + 0 - 1 = 0.
    // This block starts inside the one before it, which is allowed because only an equal start
    // address is a duplicate.
    EXPECT_EQ((std::vector<uint16_t>{blocks[1].first, blocks[1].last, blocks[1].count}),
              (std::vector<uint16_t>{1, 0, 0}));
    const auto& ranges = map->transactionConfig->invalidAddressRanges;
    ASSERT_EQ(ranges.size(), 1u);
    // The count is kept in 16 bits, so 0x10001 becomes 1.
    EXPECT_EQ(ranges[0].count, 1);
    EXPECT_EQ(*map->exclusions.Find(32), 7u);
    // The second Diagnostics element has no EnableTracing attribute and so leaves the earlier
    // setting alone.
    EXPECT_TRUE(map->EnableTracing);
    EXPECT_EQ(map->transactionConfig->DiagnosticFlags, 3u);
    ASSERT_TRUE(map->pluginInfo);
    EXPECT_EQ(map->pluginInfo->AssemblyName, "a.dll");
    // Two rules for the same handle leave one entry, and the later tag wins.
    EXPECT_EQ(map->pluginInfo->rules.Entries(), 1u);
    EXPECT_EQ(*map->pluginInfo->rules.Find(9), "y");

    map = Read("<DatasetAddressBlock ModbusAddress=\"400001\" NumberOfRegisters=\"0\"/><Diagnostics "
               "EnableTracing=\"1\"/><Diagnostics EnableTracing=\"0\"/>");
    // With a start of 0 and a count of 0 the last register wraps round to 65535. Code that walks a
    // block has to look at the count as well as the last register.
    EXPECT_EQ(map->transactionConfig->datasetAddressBlocks[0].last, 65535);
    // A later Diagnostics element that does give the attribute overrides the earlier one.
    EXPECT_FALSE(map->EnableTracing);
    EXPECT_FALSE(map->pluginInfo);
}

// Shows how each attribute is normalised before it is stored, including texts that are not valid
// numbers.
TEST(MapRegisters, RequiredAttributesAndTheirForms)
{
    IRefPtr<TranslationMap> map = Read(
        "<ModbusInfo KYRHandle=\"0x7001\" Name=\"\" ModbusAddress=\"400001:X\" RequestType=\"rw\" "
        "Format=\"u32-4321\" Tag=\"t\" SetupReg=\"yes\" ConfigWrite=\"0\" CacheSpec=\"sd\" MatchPattern=\"0x5\" "
        "CheckRegister=\"400123\" CheckRegValue=\"2\" DefaultEnumValue=\"d\"/>"
        "<ModbusInfo KYRHandle=\"010\" Name=\"b\" ModbusAddress=\"400003\" RequestType=\"R\" Format=\"U16-21\" "
        "NumberOfRegisters=\"70000\" Mask=\"FF00\"/>"
        "<ModbusInfo KYRHandle=\"none\" Name=\"c\" ModbusAddress=\"400004\" RequestType=\"R\" "
        "Format=\"U16-21\" Mask=\"0xff00\"/>");
    // 0x7001 is 28673; entries are found by the numeric handle, however it was spelled in the XML.
    const TranslationInfo& first = Entry(map, 28673);
    // Name must be present but may be empty; leaving it out is an error.
    EXPECT_EQ(first.Name, "");
    // Addresses are put into lower case, whereas request types and cache specifications are put
    // into upper case, so code that compares them must use those forms.
    EXPECT_EQ(first.ModbusAddress, "400001:x");
    EXPECT_EQ(first.RequestType, "RW");
    EXPECT_EQ(first.Tag, "t");
    EXPECT_EQ(first.Format, 4u);
    // No count was given, so it comes from the format: a 32-bit value takes two registers.
    EXPECT_EQ(first.NumberOfRegisters, 2);
    // Like the device flags, this one is read as a number, so "yes" counts as 0.
    EXPECT_FALSE(first.SetupReg);
    EXPECT_FALSE(first.ConfigWrite);
    EXPECT_EQ(first.CacheSpec, "SD");
    EXPECT_EQ(first.MatchPattern, 5u);
    EXPECT_EQ(first.CheckRegister, 400123.0);
    EXPECT_EQ(first.CheckRegValue, 2.0);
    EXPECT_EQ(first.DefaultEnumValue, "d");
    // The map hands out the base type, but entries read from ModbusInfo elements are objects of
    // the derived type.
    EXPECT_TRUE(dynamic_cast<const ModbusInfo*>(&first) != nullptr);
    // The handle "010" is octal and so becomes 8.
    const TranslationInfo& second = Entry(map, 8);
    // The count is cut to 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(second.NumberOfRegisters, 4464);
    // A mask is read as hexadecimal with or without the 0x prefix, unlike the other numbers, where
    // "FF00" would give 0.
    EXPECT_EQ(second.Mask, 0xFF00u);
    // The handle "none" has no digits and is stored as 0.
    EXPECT_EQ(Entry(map, 0).Mask, 0xFF00u);
}

// Each scaling or limit attribute has a pair of fields, one for a plain number and one for a
// handle. The one that does not apply keeps its default.
TEST(MapRegisters, ScalingLimitsAndReferences)
{
    IRefPtr<TranslationMap> map = Read(
        "<ModbusInfo KYRHandle=\"1\" Name=\"a\" ModbusAddress=\"400001\" RequestType=\"R\" Format=\"U16-21\" "
        "Scale=\"2.5\" Multiplier=\"r0x7001\" Offset=\"0x7001\" KYRMax=\"R12\" Mask=\"zz\"/>"
        "<ModbusInfo KYRHandle=\"2\" Name=\"b\" ModbusAddress=\"400002\" RequestType=\"R\" Format=\"U16-21\" "
        "Scale=\"\" ModbusMax=\"7\"/>");
    const TranslationInfo& a = Entry(map, 1);
    EXPECT_TRUE(a.scalingGiven);
    EXPECT_EQ(a.Scale, 2.5);
    EXPECT_EQ(a.ScaleReference, 0u);
    // A multiplier given as a reference leaves the plain number at its neutral value of 1, just as
    // the offset below stays at 0.
    EXPECT_EQ(a.Multiplier, 1.0);
    EXPECT_EQ(a.MultiplierReference, 0x7001u);
    EXPECT_EQ(a.Offset, 0.0);
    EXPECT_EQ(a.OffsetReference, 0x7001u);
    EXPECT_TRUE(a.limitsGiven);
    EXPECT_EQ(a.KYRMaxReference, 12u);
    EXPECT_EQ(a.Mask, 0xFFFFu); // the format's own mask stays
    const TranslationInfo& b = Entry(map, 2);
    // Empty text counts as not given, so Scale="" does not turn scaling on.
    EXPECT_FALSE(b.scalingGiven);
    // One limit is enough to set this flag; the others keep their defaults, as KYRMax does with 0.
    EXPECT_TRUE(b.limitsGiven);
    EXPECT_EQ(b.ModbusMax, 7.0);
    EXPECT_EQ(b.KYRMax, 0.0);
}

// The same format text can lead to different formats: a date and time format is combined with the
// locale of the device, so it is known only when DeviceInfo gives one.
TEST(MapRegisters, FormatsTheLocaleAndWriteValues)
{
    IRefPtr<TranslationMap> map = Read(
        std::string(kLocale) +
        "<ModbusInfo KYRHandle=\"1\" Name=\"t\" ModbusAddress=\"400001\" RequestType=\"R\" "
        "Format=\"datetime4\" ReadTime=\"5\"/>"
        "<ModbusInfo KYRHandle=\"2\" Name=\"a\" ModbusAddress=\"400010\" RequestType=\"W\" "
        "Format=\"U16-21-ARRAY\" WriteValue=\"1,2,3\"/>"
        "<ModbusInfo KYRHandle=\"3\" Name=\"n\" ModbusAddress=\"400020\" RequestType=\"W\" Format=\"U16-21\" "
        "WriteValue=\"1,2,3\" LabeledByPlugin=\"yEs\"/>"
        "<ModbusInfo KYRHandle=\"4\" Name=\"y\" ModbusAddress=\"400021\" RequestType=\"W\" Format=\"U16-21\" "
        "LabeledByPlugin=\"Y\"/>");
    const TranslationInfo& time = Entry(map, 1);
    EXPECT_EQ(time.Format, 46u); // local time with daylight saving
    EXPECT_TRUE(time.readTimeGiven);
    EXPECT_EQ(time.ReadTimeReference, 1u);
    EXPECT_EQ(time.ReadTime, 5.0);
    EXPECT_EQ(time.NumberOfRegisters, 4);
    // An array format keeps the whole list as text as well as the first number; parsing as a
    // number stops at the first comma.
    EXPECT_EQ(Entry(map, 2).WriteValueText, "1,2,3");
    EXPECT_EQ(Entry(map, 2).WriteValue, 1.0);
    // A format that is not an array keeps only the number, so the rest of the list is dropped.
    EXPECT_EQ(Entry(map, 3).WriteValueText, "");
    EXPECT_EQ(Entry(map, 3).WriteValue, 1.0);
    EXPECT_TRUE(Entry(map, 3).LabeledByPlugin);
    // Only the full word "yes" counts, in any mixture of cases; "Y" does not.
    EXPECT_FALSE(Entry(map, 4).LabeledByPlugin);
}

// Value lists inside a register belong to that register alone, while named lists are shared. The
// shared lists stand after the registers that use them, which shows that the order in the document
// does not matter.
TEST(MapRegisters, ListsAreScopedToTheirElement)
{
    IRefPtr<TranslationMap> map = Read(
        "<ModbusInfo KYRHandle=\"1\" Name=\"a\" ModbusAddress=\"400001\" RequestType=\"R\" Format=\"U16-21\" "
        "EnumName=\"Shared\" ConfigValueHandle=\"0\"/>"
        "<ModbusInfo KYRHandle=\"2\" Name=\"b\" ModbusAddress=\"400002\" RequestType=\"R\" Format=\"U16-21\">"
        "<Enumeration Value=\"a\"/><Enumeration Ordinal=\"5\" Value=\"b\"/><Enumeration Value=\"c\"/>"
        "<ConfigValues Value=\"ignored\"/></ModbusInfo>"
        "<ModbusInfo KYRHandle=\"3\" Name=\"c\" ModbusAddress=\"400003\" RequestType=\"R\" Format=\"U16-21\" "
        "ConfigLabelHandle=\"77\" ConfigLabelName=\"Labels\"/>"
        "<ModbusInfo KYRHandle=\"4\" Name=\"d\" ModbusAddress=\"400004\" RequestType=\"R\" Format=\"U16-21\" "
        "ConfigValueHandle=\"9\"><ConfigValues Value=\"v0\"/><ConfigValues Value=\"-NA-\"/></ModbusInfo>"
        "<EnumInfo Name=\"Shared\"><Option Value=\"s\"/></EnumInfo>"
        "<ConfigLabelInfo Name=\"Labels\" KYRHandle=\"0x30\"/>");
    const TranslationInfo& shared = Entry(map, 1);
    // Compares pointers: the register refers to the list held by the map and does not get a copy
    // of it.
    EXPECT_EQ(shared.enumeration.Get(), map->enumerations.Find("Shared")->Get());
    // A handle of 0 means that there are no configuration values.
    EXPECT_FALSE(shared.configValues);
    const TranslationInfo& local = Entry(map, 2);
    ASSERT_TRUE(local.enumeration);
    // Counting goes on from an explicit ordinal in local lists too: 0, then 5, then 6.
    EXPECT_EQ(local.enumeration->Ordinals(), (std::vector<uint32_t>{0, 5, 6}));
    // ConfigValues children are read only when the element has a ConfigValueHandle, so this one is
    // ignored.
    EXPECT_FALSE(local.configValues);
    const TranslationInfo& labelled = Entry(map, 3);
    // The shared list brings its own handle, 0x30, which replaces the 77 given on the register.
    EXPECT_EQ(labelled.ConfigLabelHandle, 0x30u);
    EXPECT_EQ(labelled.configLabels.Get(), map->configLabels.Find("Labels")->Get());
    const TranslationInfo& values = Entry(map, 4);
    EXPECT_EQ(values.ConfigValueHandle, 9u);
    ASSERT_TRUE(values.configValues);
    // "-NA-" takes an ordinal like other values, so the positions of later values do not shift.
    EXPECT_EQ(values.configValues->Ordinals(), (std::vector<uint32_t>{0, 1}));
}

// A register's own value goes before the global one, and DisableNotAvailableCheck goes before
// both.
TEST(MapRegisters, NotAvailableChecks)
{
    struct Case
    {
        const char* name;
        const char* attributes;
        bool check;
        uint32_t value;
    };
    // When the check is disabled the register's own 0x10 is not taken over and the value stays
    // 0xFFFFFFFF. The attribute is read as a number, so "0" leaves the check on.
    const Case cases[] = {
        {"Global", "", true, 0x8000},
        {"Own", "NotAvailableValue=\"0x10\"", true, 0x10},
        {"Disabled", "DisableNotAvailableCheck=\"1\" NotAvailableValue=\"0x10\"", false, 0xFFFFFFFF},
        {"DisabledZero", "DisableNotAvailableCheck=\"0\"", true, 0x8000},
    };
    for (const Case& c : cases) {
        IRefPtr<TranslationMap> map = Read("<DeviceInfo GlobalNotAvailable=\"0x8000\"/>" + Register(c.attributes));
        EXPECT_EQ(Entry(map, 1).notAvailableCheck, c.check) << c.name;
        EXPECT_EQ(Entry(map, 1).NotAvailableValue, c.value) << c.name;
    }
    // Without a global value or one of its own, a register is not checked.
    IRefPtr<TranslationMap> map = Read(Register(""));
    EXPECT_FALSE(Entry(map, 1).notAvailableCheck);
}

// Several DynamicLabel children fill one label object, and a later child changes only the
// attributes it gives. The second child here must not clear the enumeration and format set by the
// first.
TEST(MapRegisters, DynamicLabelsAreFilledChildAfterChild)
{
    IRefPtr<TranslationMap> map = Read(
        "<EnumInfo Name=\"Feeders\"><Option Ordinal=\"2\" Value=\"Main\"/></EnumInfo>" +
        Register("", "<DynamicLabel EnumOrdinalHandle=\"7\" EnumName=\"Feeders\" ActiveFormat=\"Feeder $EV\"/>"
                     "<DynamicLabel DeviceLabelHandle=\"8\" DeviceLabelTrigger=\"PH|Phase\"/>"));
    XLKYR::DynamicLabel& label = *Entry(map, 1).dynamicLabel;
    EXPECT_TRUE(label.InUse());
    EXPECT_EQ(label.EnumOrdinalHandle, 7u);
    EXPECT_EQ(label.DeviceLabelHandle, 8u);
    // The trigger text is split at the bar: the part before it is searched for, the part after it
    // is the replacement.
    EXPECT_EQ(label.DeviceLabelTrigger, "PH");
    EXPECT_EQ(label.triggerReplacement, "Phase");
    QOString out;
    // Ordinal 2 selects "Main" from the Feeders list, which takes the place of $EV in the active
    // format.
    ASSERT_TRUE(label.FormatLabel(2, "PH1", out));
    EXPECT_EQ(out, "Feeder Main");
}

// Element names under TimeSyncInfo are matched in any case, but the walk over the steps stops at
// the first node that is not an element.
TEST(MapTimeSync, StepsValuesAndTheWalk)
{
    EXPECT_FALSE(Read(kLocale)->timeSyncInfo);
    IRefPtr<TranslationMap> map = Read(
        "<DeviceInfo DeviceTimeLocale=\"UTC\" MaxRequestRegisters=\"10\"/>"
        "<TimeSyncInfo TimeSyncIntervalInMinutes=\"15\" ObserveBlackouts=\"yes\" UsePlugin=\"no\">"
        "<timesyncstep ModbusAddress=\"400100\"><TIMEVALUE Format=\"DATETIME3\"/>"
        "<ConstantValue Format=\"S16-21\" WriteValue=\"0x12345\"/></timesyncstep>"
        "<TIMESYNCSTEP ModbusAddress=\"400200\"/><!-- the walk ends here -->"
        "<TIMESYNCSTEP ModbusAddress=\"400300\"/></TimeSyncInfo>"
        "<TimeSyncInfo TimeSyncIntervalInMinutes=\"1\" ObserveBlackouts=\"no\" UsePlugin=\"no\"/>");
    // Must hold before the pointer is dereferenced on the next line.
    ASSERT_TRUE(map->timeSyncInfo);
    const TimeSyncInfo& info = *map->timeSyncInfo;
    // The interval is given in minutes and stored in seconds: 15 * 60 = 900. The second
    // TimeSyncInfo, with an interval of 1, is not read.
    EXPECT_EQ(info.TimeSyncIntervalInMinutes, 900u);
    EXPECT_TRUE(info.ObserveBlackouts);
    EXPECT_FALSE(info.UsePlugin);
    // The comment node ends the walk, so the third step, 400300, is left out without an error.
    ASSERT_EQ(info.steps.size(), 2u);
    EXPECT_EQ(info.steps[0]->ModbusAddress, "400100");
    ASSERT_EQ(info.steps[0]->values.size(), 2u);
    EXPECT_EQ(info.steps[0]->values[0]->Format, 47u);
    // The element name decides the class of the value, so the type is checked as well as the
    // format.
    EXPECT_TRUE(dynamic_cast<TimeSyncTimeValue*>(info.steps[0]->values[0].Get()) != nullptr);
    auto* constant = dynamic_cast<TimeSyncConstantValue*>(info.steps[0]->values[1].Get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->Format, 1u);
    // The constant has to fit one register, so 0x12345 keeps only its low 16 bits.
    EXPECT_EQ(constant->Value, 0x2345);
    // A step without values is accepted.
    EXPECT_TRUE(info.steps[1]->values.empty());

    map = Read("<DeviceInfo DeviceTimeLocale=\"UTC\"/><PluginInfo AssemblyName=\"p\"/>"
               "<TimeSyncInfo TimeSyncIntervalInMinutes=\"0x10\" ObserveBlackouts=\"Y\" UsePlugin=\"YES\"/>");
    // The interval accepts hexadecimal too: 0x10 is 16 minutes, or 960 seconds.
    EXPECT_EQ(map->timeSyncInfo->TimeSyncIntervalInMinutes, 960u);
    // As with LabeledByPlugin, "Y" does not count as yes.
    EXPECT_FALSE(map->timeSyncInfo->ObserveBlackouts);
    EXPECT_TRUE(map->timeSyncInfo->UsePlugin);
}

// Gives each test a directory of its own. GoogleTest creates a new fixture object for each test
// and calls TearDown even after a failed assertion, so no files are left for the next one.
class MapFileOnDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test name keeps the tests of this fixture apart when they run at the same time in
        // separate processes; the seed adds a difference between shuffled runs.
        dir_ = std::filesystem::temp_directory_path() /
               ("mapfile_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& text)
    {
        // Each call writes the same file name, so a second call within one test replaces the first
        // file.
        const std::string path = (dir_ / "map.xml").string();
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the reader opens it. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(MapFileOnDisk, ParseErrorsGiveReasonSourceLineAndPosition)
{
    const std::string path = Write("<Map>\n<DeviceInfo Type=\"a\">\n</Map>\n");
    try {
        ReadMapFile(QOString(path.c_str()));
        // Fails the test if ReadMapFile returns normally. FAIL returns from the test and does not
        // throw, so the handler below does not catch it.
        FAIL() << "no failure";
    } catch (const QOXmsg& e) {
        const std::string text = e.Text().Data();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The parser's own reason is not compared, as its wording is not fixed here.
        EXPECT_EQ(text.rfind("Failed to load the modbus map file: " + path + "\nReason: ", 0), 0u) << text;
        EXPECT_NE(text.find("\nSource Text:"), std::string::npos) << text;
        EXPECT_NE(text.find("\nLine : 3\nLine position: "), std::string::npos) << text;
    }
}

// ReadMapDocument lets the _com_error through, as the "COM" cases show; ReadMapFile turns it into
// a QOXmsg that names the file.
TEST_F(MapFileOnDisk, MissingRequiredAttributesFailTheLoadWithTheComText)
{
    const std::string path = Write("<Map><EnumInfo/></Map>");
    try {
        ReadMapFile(QOString(path.c_str()));
        FAIL() << "no failure";
    } catch (const QOXmsg& e) {
        // The missing attribute fails as a type mismatch. The expected reason is built from that
        // same error code, because the system's text for it can depend on the language of the
        // machine.
        EXPECT_EQ(std::string(e.Text().Data()), "Failed to load the modbus map file: " + path + "\nReason: " +
                                                    ComErrorText(_com_error(DISP_E_TYPEMISMATCH)).Data());
    }
}

// The entity is declared and used correctly, so the text is well formed and the exception does not
// stem from a syntax error but from the document type.
TEST_F(MapFileOnDisk, DocumentTypesAreRefused)
{
    const std::string path = Write("<!DOCTYPE Map [<!ENTITY e \"x\">]><Map><DeviceInfo Type=\"&e;\"/></Map>");
    EXPECT_THROW(ReadMapFile(QOString(path.c_str())), QOXmsg);
}

} // namespace

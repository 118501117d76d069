/*
 * Exercises the loading of device trees and maps by device ID, the merging of their extension
 * files, and the building of a device cache from the result. The fixture tests write files below
 * the installation's translator folders, often with a fixed write time, load them, and load again
 * after a file, the clock or the Device table has changed. Getting the same pointer back means
 * that the loaded object was reused; a new pointer or other contents mean a reload. The file
 * manager keeps its state between calls, so the fixture resets it around each test, and a change
 * on disk is seen only once the manual clock has passed the check interval. The last tests need no
 * files: they merge handle lists and object trees or build caches in memory.
 */
#include "meterbridge/maps/FileManager.h"

#include <suite.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MapsTestSupport.h"
#include "kyr/objects/KYRReg.h"
#include "meterbridge/maps/XMLKYRTree.h"
#include "meterbridge/xl/Cache.h"
#include "network/NOM.h"
#include "testing/FixtureDatabase.h"
#include "testing/ManualClock.h"
#include "testing/NetworkFixture.h"
#include "tools/utils/QOXmsg.h"
#include "tools/utils/TimeConversion.h"

namespace
{

namespace fs = std::filesystem;

constexpr uint32_t kInterval = 30000;

using mapstest::FailureOf;

// A tree is described by what module 10 lists and what the file really holds, and the two may
// differ. {{13}, {}, {12}} writes register 13 only, while the module's outputs read 13, 12.
struct TreeLayout
{
    std::vector<uint32_t> registers; // under module 10, listed as its outputs
    std::vector<uint32_t> setups; // registers under module 10, listed as its setups
    std::vector<uint32_t> alsoListed; // outputs of module 10 that this file does not hold
};

// Manager 2 with module 10.
void WriteTree(const fs::path& path, const TreeLayout& layout)
{
    ObjList list;
    list.Insert(2, new ManagerObj(2, 1, 0, "manager"));
    auto* module = new ModuleObj(10, 2, 2, "module");
    std::vector<uint32_t> outputs = layout.registers;
    outputs.insert(outputs.end(), layout.alsoListed.begin(), layout.alsoListed.end());
    // An empty list leaves the module's pointer null instead of pointing at an empty vector.
    if (!outputs.empty()) {
        module->outputs = std::make_unique<std::vector<uint32_t>>(outputs);
    }
    if (!layout.setups.empty()) {
        module->setups = std::make_unique<std::vector<uint32_t>>(layout.setups);
    }
    list.Insert(10, module);
    // Outputs and setups both become registers with parent 10; they differ only in which of the
    // module's lists names them.
    for (const auto* handles : {&layout.registers, &layout.setups}) {
        for (uint32_t handle : *handles) {
            list.Insert(handle, new RegisterObj(handle, 22, 10, "r" + QOString(std::to_string(handle))));
        }
    }
    fs::create_directories(path.parent_path());
    IXMLDOMDocument2Ptr document = WriteXMLKYRTree(list);
    ASSERT_TRUE(document);
    // ASSERT needs a function returning void, and its failure leaves only this helper: the calling
    // test runs on with the failure recorded.
    ASSERT_EQ(document->save(_variant_t(path.string().c_str())), S_OK);
}

// Sets access and write time to a whole second, so that a test can compare the loaded file time
// with an exact number.
void SetWriteTime(const fs::path& path, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Handles come in the iterator's order, which the tests expect to be ascending and not the order
// of insertion: a tree written with register 12 before setup 11 is expected as 2, 10, 11, 12.
std::vector<uint32_t> Handles(const IRefPtr<TranslationTree>& tree)
{
    std::vector<uint32_t> out;
    for (TreeIterator it(tree); !it.AtEnd(); it.Next()) {
        out.push_back(it.Handle());
    }
    return out;
}

// Gives each test a fresh database, installation and clock. What the file manager and NOM hold is
// static and outlives a test, so it is reset on both sides; otherwise a tree loaded by one test
// could be handed to the next.
class FileManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QEL_NEED_BACKEND(testing::DatabaseBackend::SQLite);
        RegisterSuiteComponents();
        // The manual clock has to stand before the resets and the first load, because the due
        // times that the tests step over are measured on it.
        clock_ = std::make_unique<testing::ManualClock>();
        ResetTickSecondsForTesting();
        NOM::ResetForTests();
        FileManager::ResetForTesting();
        // The device rows are selected by this name; under another one, device 5 is no longer
        // found.
        SetDllName("MeterBridge.so");
        fixture_ = std::make_unique<testing::NetworkFixture>(testing::DatabaseBackend::SQLite, QEL_MAPS_FIXTURES);
        const fs::path root = fixture_->Installation().Directory();
        shared_ = root / "translators" / "shared";
        own_ = root / "translators";
        // The shared folder lies inside the other one, so this one call creates both.
        fs::create_directories(shared_);
    }
    void TearDown() override
    {
        // Runs against the order of SetUp: the static state is dropped while the installation
        // still exists, and the clock goes last.
        FileManager::ResetForTesting();
        NOM::ResetForTests();
        fixture_.reset();
        clock_.reset();
    }

    // Steps to 30001, one past the interval, so that a check is due whether the limit itself
    // counts or not.
    void Advance() { clock_->Advance(kInterval + 1); }

    std::unique_ptr<testing::ManualClock> clock_;
    std::unique_ptr<testing::NetworkFixture> fixture_;
    fs::path shared_;
    fs::path own_;
};

TEST_F(FileManagerTest, TranslatorDirectoriesComeFromTheInstallation)
{
    EXPECT_EQ(FileManager::TranslatorDirectory(true), QOString(shared_.string()));
    EXPECT_EQ(FileManager::TranslatorDirectory(false), QOString(own_.string()));
}

TEST_F(FileManagerTest, DeviceFileNamesAreRelativeAndRefuseEscapes)
{
    // An empty failure means that nothing may be thrown. A refused device also expects an empty
    // name, because the exception leaves the local string unassigned.
    struct Case
    {
        uint32_t device;
        bool tree;
        const char* name;
        const char* failure;
    };
    const Case cases[] = {
        {5, true, "P/2/t.xml", ""},
        {5, false, "P/2/m.xml", ""},
        {6, true, "flat.xml", ""},
        {6, false, "sub/flat_map.xml", ""},
        {7, true, "", ""}, // another translator's device
        {13, true, "", ""},
        {8, true, "", "Invalid TreeFile for device with ID = 8."},
        {9, true, "", "Invalid TreeFile for device with ID = 9."},
        {10, true, "", "Invalid TreeFile for device with ID = 10."},
        {14, false, "", "Invalid Package for device with ID = 14."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        QOString name;
        EXPECT_EQ(FailureOf([&] { name = FileManager::GetDeviceFileName(c.device, c.tree); }), c.failure);
        EXPECT_EQ(name, c.name);
    }
    // The prefix goes before the whole relative path, not before the file name, so the extension
    // of P/2/t.xml lies in a folder called ext_P. A device without a file name has no extension
    // name either.
    EXPECT_EQ(FileManager::GetExtensionFileName(5, true), "ext_P/2/t.xml");
    EXPECT_EQ(FileManager::GetExtensionFileName(13, true), "");
}

TEST_F(FileManagerTest, AnUnknownDeviceForcesOneQuery)
{
    EXPECT_EQ(FileManager::GetDeviceFileName(5, true), "P/2/t.xml");
    EXPECT_EQ(FileManager::QueriesForTesting(), 1u);
    // The first query brought in the whole set of devices, so device 6 is answered without another
    // one.
    EXPECT_EQ(FileManager::GetDeviceFileName(6, true), "flat.xml");
    EXPECT_EQ(FileManager::QueriesForTesting(), 1u);
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(99); }),
              "Could not find tree filename for device with ID = 99. The device might have been removed from the "
              "network configuration.");
    // Device 99 was not in the table held, so it was queried once more, inside the interval,
    // before the load gave up.
    EXPECT_EQ(FileManager::QueriesForTesting(), 2u);
    Advance();
    EXPECT_EQ(FileManager::GetDeviceFileName(5, true), "P/2/t.xml");
    // A known device also causes a query once the interval has passed: the count goes from 2 to 3.
    EXPECT_EQ(FileManager::QueriesForTesting(), 3u);
}

TEST_F(FileManagerTest, TheFileNameIsBoundAsAValue)
{
    // The quote would end the literal early if the name were pasted into the SQL text. Device 11
    // is found only when the name is passed as a bound value, and device 5 belongs to the other
    // name.
    SetDllName("o'bridge.so");
    EXPECT_EQ(FileManager::GetDeviceFileName(11, true), "q.xml");
    EXPECT_EQ(FileManager::GetDeviceFileName(5, true), "");
}

TEST_F(FileManagerTest, TheFirstDirectoryWinsAndADeletionIsNoticedAfterTheInterval)
{
    // The same relative name exists in both folders with different registers, so the handles tell
    // which file was read: 100 from the shared folder, 200 from the other.
    WriteTree(shared_ / "P/2/t.xml", {{100}, {}, {}});
    WriteTree(own_ / "P/2/t.xml", {{200}, {}, {}});
    SetWriteTime(shared_ / "P/2/t.xml", 1000000000);
    IRefPtr<TranslationTree> first = FileManager::LoadDeviceTree(5);
    EXPECT_EQ(Handles(first), (std::vector<uint32_t>{2, 10, 100}));
    EXPECT_DOUBLE_EQ(first->FileTime(), 1000000000.0);
    EXPECT_EQ(FileManager::LoadDeviceTree(5).Get(), first.Get());

    fs::remove(shared_ / "P/2/t.xml");
    // The file is gone, but its check is not due yet, so the tree already loaded is still handed
    // out.
    EXPECT_EQ(FileManager::LoadDeviceTree(5).Get(), first.Get());
    Advance();
    IRefPtr<TranslationTree> second = FileManager::LoadDeviceTree(5);
    EXPECT_NE(second.Get(), first.Get());
    EXPECT_EQ(Handles(second), (std::vector<uint32_t>{2, 10, 200}));
}

TEST_F(FileManagerTest, AnExtensionIsMergedOnceTheIntervalHasPassed)
{
    WriteTree(own_ / "P/2/t.xml", {{12}, {11}, {}});
    SetWriteTime(own_ / "P/2/t.xml", 1000000000);
    IRefPtr<TranslationTree> plain = FileManager::LoadDeviceTree(5);
    // The extension repeats module 10, adds register 13 and lists 12 without holding it. That is
    // allowed; holding 12 a second time is refused, as the next test shows.
    WriteTree(own_ / "ext_P/2/t.xml", {{13}, {}, {12}});
    SetWriteTime(own_ / "ext_P/2/t.xml", 1000000500);
    // Not yet noticed: the extension's last check lies within the interval.
    EXPECT_EQ(FileManager::LoadDeviceTree(5).Get(), plain.Get());
    Advance();
    IRefPtr<TranslationTree> merged = FileManager::LoadDeviceTree(5);
    ASSERT_NE(merged.Get(), plain.Get());
    EXPECT_EQ(Handles(merged), (std::vector<uint32_t>{2, 10, 11, 12, 13}));
    // A merged tree carries the later of the two file times, here the extension's 1000000500 and
    // not 1000000000.
    EXPECT_DOUBLE_EQ(merged->FileTime(), 1000000500.0);
    KYRObj* object = nullptr;
    ASSERT_TRUE(merged->Find(10, object));
    auto* module = dynamic_cast<ModuleObj*>(object);
    ASSERT_NE(module, nullptr);
    // The extension lists 13, 12, yet the result is 12, 13: the base file's outputs keep their
    // place, and only handles it lacks are added behind them.
    EXPECT_EQ(*module->outputs, (std::vector<uint32_t>{12, 13}));
    EXPECT_EQ(*module->setups, (std::vector<uint32_t>{11}));
}

TEST_F(FileManagerTest, ARepeatedRegisterFailsTheLoadUntilAFileChanges)
{
    WriteTree(own_ / "P/2/t.xml", {{12}, {}, {}});
    WriteTree(own_ / "ext_P/2/t.xml", {{12}, {}, {}});
    const std::string path = (own_ / "ext_P/2/t.xml").string();
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(5); }),
              "FileManager: Extension donor tree contains handle (12) already in recipient tree. Donor tree: " + path);
    // No time has passed, and the second call gives the general message instead of the cause, so a
    // caller sees the exact reason only on the first attempt.
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(5); }),
              "File 'P/2/t.xml' does not exist or does not contain a valid KYR tree.");
}

TEST_F(FileManagerTest, MissingAndRefusedFilesFailWithoutLookingElsewhere)
{
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(12); }),
              "File 'missing.xml' does not exist or does not contain a valid KYR tree.");
    // Devices 8 and 9 fail with the message for a refused name, not with the one for a missing
    // file.
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(8); }), "Invalid TreeFile for device with ID = 8.");
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceTree(9); }), "Invalid TreeFile for device with ID = 9.");
}

void WriteMap(const fs::path& path, const std::string& body, time_t seconds)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. The write time must be
    // set after that, or the closing write would replace it.
    std::ofstream(path, std::ios::binary) << "<Map>" << body << "</Map>";
    SetWriteTime(path, seconds);
}

// The handle is appended to both name and address, so different handles never share an address: 11
// gives r11 and 400011.
std::string Entry(uint32_t handle)
{
    const std::string h = std::to_string(handle);
    return "<ModbusInfo KYRHandle=\"" + h + "\" Name=\"r" + h + "\" ModbusAddress=\"4000" + h +
           "\" RequestType=\"R\" Format=\"U16-21\"/>";
}

TEST_F(FileManagerTest, AnUnchangedMapIsHandedOutAgainWithoutReading)
{
    WriteMap(own_ / "P/2/m.xml", Entry(11), 1000000000);
    IRefPtr<TranslationMap> map = FileManager::LoadDeviceMap(5);
    EXPECT_EQ(map->Count(), 1u);
    EXPECT_EQ(map->TraceName(), "METERBRIDGE.SO TranslationMap");
    EXPECT_DOUBLE_EQ(map->fileTime, 1000000000.0);
    // The count of loader threads is the proof that nothing was parsed again: it stays the same
    // for the repeated load and for the one after the interval.
    const uint32_t threads = XMLLoaderWorkaround::ThreadsStartedForTesting();
    EXPECT_EQ(FileManager::LoadDeviceMap(5).Get(), map.Get());
    Advance();
    EXPECT_EQ(FileManager::LoadDeviceMap(5).Get(), map.Get());
    EXPECT_EQ(XMLLoaderWorkaround::ThreadsStartedForTesting(), threads);
}

TEST_F(FileManagerTest, AMapThatFailedIsRetriedOnlyAfterItChanges)
{
    const fs::path path = own_ / "P/2/m.xml";
    fs::create_directories(path.parent_path());
    // DeviceInfo is never closed, so the parser stumbles over the end tag of Map on the third
    // line, which is the line number expected in the message.
    std::ofstream(path, std::ios::binary) << "<Map>\n<DeviceInfo>\n</Map>";
    SetWriteTime(path, 1000000000);
    const std::string first = FailureOf([] { FileManager::LoadDeviceMap(5); });
    // rfind with position 0 tests for a prefix. The reason after it is the parser's own wording,
    // so only its line number is checked.
    EXPECT_EQ(first.rfind("Failed to load the modbus map file: " + path.string() + "\nReason: ", 0), 0u) << first;
    EXPECT_NE(first.find("\nLine : 3\nLine position: "), std::string::npos) << first;
    const std::string retry = "Translator map file 'P/2/m.xml' not loaded due to previous error. Will retry.";
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(5); }), retry);
    Advance();
    // The interval has passed, but the write time is the same, so the file is not tried again; the
    // rewrite below changes the time as well as the text.
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(5); }), retry);
    WriteMap(path, Entry(11), 1000000100);
    Advance();
    EXPECT_EQ(FileManager::LoadDeviceMap(5)->Count(), 1u);
}

TEST_F(FileManagerTest, AnExtensionMapIsMergedAndDroppedAgain)
{
    WriteMap(own_ / "P/2/m.xml", Entry(11), 1000000000);
    EXPECT_EQ(FileManager::LoadDeviceMap(5)->Count(), 1u);
    // The extension lies in the shared folder while its base map lies in the other, so the two are
    // looked up independently of each other.
    WriteMap(shared_ / "ext_P/2/m.xml", Entry(12) + "<CalcInfo KYRHandle=\"7\"/>", 1000000500);
    Advance();
    IRefPtr<TranslationMap> merged = FileManager::LoadDeviceMap(5);
    EXPECT_EQ(merged->Count(), 2u);
    EXPECT_TRUE(merged->Contains(12));
    EXPECT_EQ(merged->calcHandles, (std::vector<uint32_t>{7}));
    EXPECT_DOUBLE_EQ(merged->fileTime, 1000000500.0);
    fs::remove(shared_ / "ext_P/2/m.xml");
    Advance();
    IRefPtr<TranslationMap> alone = FileManager::LoadDeviceMap(5);
    // Removing the extension must not leave its entries behind: a new map is built from the base
    // file alone, with one entry instead of two.
    EXPECT_NE(alone.Get(), merged.Get());
    EXPECT_EQ(alone->Count(), 1u);

    const std::string extension = (own_ / "ext_P/2/m.xml").string();
    WriteMap(extension, Entry(11), 1000000600);
    Advance();
    // A handle found in both map files fails the load; the extension can't override an entry of
    // the base map.
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(5); }), "Found duplicate handle (11) in " + extension);
}

TEST_F(FileManagerTest, MissingMapFilesAreReportedOnceThenRetried)
{
    // The cause first, then the retry line; a caller writes that at most once a minute.
    const std::string never = "Translator map file 'missing_map.xml' not loaded due to previous error. Will retry.";
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(12); }), "Cannot find translator map file 'missing_map.xml'");
    // Tells the outcomes apart: 0 for a failure to be written, 1 for a quiet one, -1 for another
    // exception and -2 for no exception at all.
    const auto quiet = [] {
        try {
            FileManager::LoadDeviceMap(12);
        } catch (const RepeatedFailure& failure) {
            return failure.Quiet() ? 1 : 0;
        } catch (...) {
            return -1;
        }
        return -2;
    };
    EXPECT_EQ(quiet(), 0);
    EXPECT_EQ(quiet(), 1);
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(12); }), never);
    Advance();
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(12); }), never);
    // The clock now stands at 90001 after the first of these calls, more than a minute, so the
    // failure is no longer quiet.
    clock_->Advance(60000);
    EXPECT_EQ(quiet(), 0);

    WriteMap(own_ / "sub/flat_map.xml", Entry(11), 1000000000);
    ASSERT_EQ(FileManager::LoadDeviceMap(6)->Count(), 1u);
    fs::remove(own_ / "sub/flat_map.xml");
    Advance();
    // After a successful load the cause is reported anew when the file disappears, and the retry
    // line follows from the second failure on.
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(6); }), "Cannot find translator map file 'sub/flat_map.xml'");
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(6); }),
              "Translator map file 'sub/flat_map.xml' not loaded due to previous error. Will retry.");
    EXPECT_EQ(FailureOf([] { FileManager::LoadDeviceMap(14); }), "Invalid Package for device with ID = 14.");
}

TEST_F(FileManagerTest, NewFileNamesAreSeenAtTheNextQueryOfTheTable)
{
    WriteTree(own_ / "P/2/t.xml", {{100}, {}, {}});
    WriteTree(own_ / "P/2/u.xml", {{200}, {}, {}});
    WriteMap(own_ / "P/2/m.xml", Entry(11), 1000000000);
    WriteMap(own_ / "P/2/n.xml", Entry(11) + Entry(12), 1000000000);
    IRefPtr<TranslationTree> tree = FileManager::LoadDeviceTree(5);
    IRefPtr<TranslationMap> map = FileManager::LoadDeviceMap(5);
    EXPECT_EQ(FileManager::LoadDeviceTree(5).Get(), tree.Get());
    EXPECT_EQ(FileManager::LoadDeviceMap(5).Get(), map.Get());

    // The columns hold bare file names. Package and version still supply the P/2 before them, so
    // the next loads look for P/2/u.xml and P/2/n.xml.
    fixture_->Execute("UPDATE Device SET TreeFile='u.xml', MapFile='n.xml' WHERE ID=5");
    EXPECT_EQ(FileManager::LoadDeviceTree(5).Get(), tree.Get()) << "the table is not due yet";
    // A device the table lacks has it queried again at once.
    EXPECT_EQ(FileManager::GetDeviceFileName(99, true), "");
    // The clock was not moved: the query forced by device 99 alone brought in the new names, for
    // tree and map together.
    EXPECT_EQ(Handles(FileManager::LoadDeviceTree(5)), (std::vector<uint32_t>{2, 10, 200}));
    EXPECT_EQ(FileManager::LoadDeviceMap(5)->Count(), 2u);
}

TEST_F(FileManagerTest, TheDemoDeviceLoadsPreparesAndCaches)
{
    // The target folder already exists, so files present there are kept and the demo files are
    // added around them.
    fs::copy(QEL_DEMO_TRANSLATORS, own_, fs::copy_options::recursive | fs::copy_options::skip_existing);
    IRefPtr<TranslationTree> tree = FileManager::LoadDeviceTree(20);
    KYRObj* object = nullptr;
    ASSERT_TRUE(tree->Find(0x100, object));
    EXPECT_EQ(*dynamic_cast<ModuleObj&>(*object).outputs,
              (std::vector<uint32_t>{0x120, 0x121, 0x122, 0x123, 0x124, 0x126, 0x125}));
    EXPECT_TRUE(tree->Contains(0x125));
    ASSERT_TRUE(tree->Find(0x111, object));
    EXPECT_EQ(dynamic_cast<EnumObj&>(*object).enumerations->size(), 3u);

    IRefPtr<TranslationMap> map = FileManager::LoadDeviceMap(20);
    EXPECT_EQ(map->Count(), 9u);
    EXPECT_EQ(map->Type, "DemoMeter");
    EXPECT_EQ(map->LowSpeedUpdateRate, 60000u);
    EXPECT_EQ(map->HighSpeedUpdateRate, 5000u);
    EXPECT_EQ(map->DeviceTimeLocale, TranslationMap::kLocaleUtc);
    EXPECT_EQ(map->transactionConfig->datasetAddressBlocks.size(), 1u);
    EXPECT_EQ(map->transactionConfig->invalidAddressRanges.size(), 1u);
    ASSERT_TRUE(map->timeSyncInfo);
    EXPECT_EQ(map->timeSyncInfo->steps.size(), 2u);
    TranslationInfo* entry = nullptr;
    ASSERT_TRUE(map->Find(0x120, entry));
    EXPECT_EQ(entry->ScaleReference, 0x110u);
    EXPECT_EQ(entry->Multiplier, 0.1);
    EXPECT_TRUE(entry->notAvailableCheck);
    EXPECT_EQ(entry->NotAvailableValue, 0x8000u);
    ASSERT_TRUE(map->Find(0x126, entry));
    EXPECT_EQ(entry->ConfigLabelHandle, 0x112u);

    // Prepare needs the tree and has to run before the dictionaries and the cache are used. It
    // also marks 0x112, which entry 0x126 names as its label handle, as a setup register.
    EXPECT_TRUE(map->Prepare(tree));
    ASSERT_TRUE(map->Find(0x112, entry));
    EXPECT_TRUE(entry->SetupReg); // the label list's register
    // The two dictionaries differ in their keys: one has a part after a colon behind the address,
    // the other the address alone. Both lead to register 0x122.
    EXPECT_EQ(*map->GetAddressDictionary(false)->Find("400103:4"), 0x122u);
    EXPECT_EQ(*map->GetAddressDictionary(true)->Find("400103"), 0x122u);
    EXPECT_EQ(map->GetAddressDictionary(true)->Entries(), 9u);

    IRefPtr<XLKYR::Cache> cache = BuildDeviceCache(tree, map);
    std::map<uint32_t, uint32_t> flags;
    // Entries are looked up and their flags copied while the lock is held; the comparison needs
    // only the copy and comes after the unlock.
    cache->Lock();
    for (uint32_t handle : cache->scanList) {
        flags[handle] = cache->Find(handle)->flags;
    }
    cache->Unlock();
    EXPECT_EQ(flags, (std::map<uint32_t, uint32_t>{{0x110, 0x151}, {0x111, 0x151}, {0x112, 0x151}, {0x122, 0x4C}}));
    EXPECT_EQ(cache->lowSpeedInterval, 60000u);
}

TEST(DeviceTranslationData, IsMadeOnceWithItsInitialValues)
{
    // The first request for an ID creates its data and later ones return the same object, so
    // callers can keep the pointer. The setup stamp starts at -1, which sets it apart from a stamp
    // of 0.
    DeviceTranslationData* data = GetDeviceTranslationData(4711);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(GetDeviceTranslationData(4711), data);
    EXPECT_NE(GetDeviceTranslationData(4712), data);
    EXPECT_FALSE(data->tree);
    EXPECT_FALSE(data->map);
    EXPECT_FALSE(data->cache);
    EXPECT_EQ(data->setupStamp, -1.0);
    EXPECT_EQ(data->lastResponseTick, 0u);
    EXPECT_EQ(data->setupChangeCount, 0u);
}

TEST(MergeHandleLists, KeepsTheFirstOrderAndAddsOnlyNewHandles)
{
    const std::vector<uint32_t> a{3, 1};
    const std::vector<uint32_t> b{1, 4, 3, 5};
    // From the second list 1 and 3 are already present, so only 4 and 5 are added, giving 3, 1, 4,
    // 5.
    EXPECT_EQ(*FileManager::MergeHandleLists(&a, &b), (std::vector<uint32_t>{3, 1, 4, 5}));
    EXPECT_EQ(*FileManager::MergeHandleLists(nullptr, &b), b);
    const std::vector<uint32_t> none;
    // When neither list has a handle the result is null, not an empty vector, so callers must test
    // the pointer before using it.
    EXPECT_EQ(FileManager::MergeHandleLists(&none, nullptr), nullptr);
}

TEST(CombineTrees, RefusesContradictingObjects)
{
    struct Case
    {
        const char* name;
        KYRObj* donor;
        const char* failure;
    };
    // Each donor object clashes with the recipient built below in one respect: a register is
    // refused even when identical, module 10 has class 3 instead of 2 or parent 5 instead of 2,
    // and object 2 agrees in class and parent but is a plain KYRObj.
    const Case cases[] = {
        {"Register", new RegisterObj(12, 22, 10, "r"), "contains handle (12) already in recipient tree"},
        {"Class", new ModuleObj(10, 3, 2, "m"), "object (10) not the same type as recipient"},
        {"Parent", new ModuleObj(10, 2, 5, "m"), "object (10) does not have the same parent as recipient"},
        {"NotModule", new KYRObj(2, 1, 0, "x"), "object (2) or recipient invalid class"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are built anew for each case, so nothing that a failed merge may have changed
        // reaches the next one.
        ObjList recipient;
        recipient.Insert(2, new ManagerObj(2, 1, 0, "manager"));
        recipient.Insert(10, new ModuleObj(10, 2, 2, "module"));
        recipient.Insert(12, new RegisterObj(12, 22, 10, "r"));
        ObjList donor;
        donor.Insert(c.donor->handle, c.donor);
        EXPECT_EQ(FailureOf([&] { FileManager::CombineTrees("d.xml", &recipient, &donor); }),
                  std::string("FileManager: Extension donor tree ") + c.failure + ". Donor tree: d.xml");
    }
    ObjList list;
    EXPECT_EQ(FailureOf([&] { FileManager::CombineTrees("d.xml", &list, nullptr); }),
              "FileManager: Invalid tree references passed to CombineTrees.");
}

// Cache building: which handles a map and tree put in a new cache, with which flags.
struct CacheCase
{
    const char* name;
    std::function<void(TranslationMap&, ObjList&)> fill;
    std::map<uint32_t, uint32_t> flags;
    std::vector<uint32_t> scanList;
};

// gtest finds this by argument-dependent lookup and prints the case's name in messages instead of
// the raw bytes of the structure.
void PrintTo(const CacheCase& c, std::ostream* os)
{
    *os << c.name;
}

class BuildDeviceCacheTest : public ::testing::TestWithParam<CacheCase>
{
};

// Returns the entry after inserting it, so a case can set further fields on it; the reference is
// good for as long as the map keeps the entry. The map must already be held by a counted pointer,
// or releasing the holder here would drop the last reference.
TranslationInfo& AddEntry(TranslationMap& map, uint32_t handle, const char* cacheSpec = "")
{
    auto* entry = new ModbusInfo;
    entry->KYRHandle = handle;
    entry->CacheSpec = cacheSpec;
    IRefPtr<TranslationMap> holder(&map);
    {
        // The inner block ends the writer before the holder lets go of the map.
        TranslationMapWriter writer(holder);
        writer.Insert(handle, entry);
    }
    holder.Reset();
    return *entry;
}

TEST_P(BuildDeviceCacheTest, CachesTheHandlesTheMapAsksFor)
{
    IRefPtr<TranslationMap> map(new TranslationMap);
    // The two rates differ, so a cache that mixed them up would fail the checks at the end.
    map->LowSpeedUpdateRate = 60000;
    map->HighSpeedUpdateRate = 7000;
    auto* list = new ObjList;
    list->Insert(2, new ManagerObj(2, 1, 0, "manager"));
    list->Insert(10, new ModuleObj(10, 2, 2, "module"));
    GetParam().fill(*map, *list);
    IRefPtr<TranslationTree> tree(new TranslationTree(list));
    IRefPtr<XLKYR::Cache> cache = BuildDeviceCache(tree, map);
    std::map<uint32_t, uint32_t> flags;
    cache->Lock();
    // Only expected handles are looked up. A missing one leaves a gap in the flags, and an
    // unexpected one shows in the entry count compared below.
    for (const auto& [handle, expected] : GetParam().flags) {
        if (XLKYR::CacheValue* value = cache->Find(handle)) {
            flags[handle] = value->flags;
        }
    }
    const size_t entries = cache->Entries();
    cache->Unlock();
    EXPECT_EQ(flags, GetParam().flags);
    EXPECT_EQ(entries, GetParam().flags.size());
    EXPECT_EQ(cache->scanList, GetParam().scanList);
    EXPECT_EQ(cache->highSpeedInterval, 7000u);
    EXPECT_EQ(cache->lowSpeedInterval, 60000u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BuildDeviceCacheTest,
    ::testing::Values(
        CacheCase{"ReferenceOnly",
                  [](TranslationMap& map, ObjList& list) {
                      list.Insert(20, new RegisterObj(20, 22, 10, "scale"));
                      // Entries 1 and 2 have no cache specification and stay out of the cache
                      // themselves; only the handles they refer to go in, and 21 does so although
                      // nothing defines it.
                      AddEntry(map, 1).ScaleReference = 20;
                      AddEntry(map, 2).ConfigLabelHandle = 21; // neither map nor tree
                  },
                  {{20, 0x50}, {21, 0x50}},
                  {20, 21}},
        CacheCase{"Setup", [](TranslationMap& map, ObjList&) { AddEntry(map, 1, "S"); }, {{1, 0x151}}, {1}},
        CacheCase{"SetupRegister",
                  [](TranslationMap& map, ObjList&) { AddEntry(map, 1).SetupReg = true; },
                  {{1, 0x151}},
                  {1}},
        CacheCase{"Device", [](TranslationMap& map, ObjList&) { AddEntry(map, 1, "D"); }, {{1, 0x4C}}, {1}},
        CacheCase{"DeviceSetup", [](TranslationMap& map, ObjList&) { AddEntry(map, 1, "SD"); }, {{1, 0x155}}, {1}},
        CacheCase{"Calculated", [](TranslationMap& map, ObjList&) { AddEntry(map, 1, "C"); }, {{1, 0x54}}, {1}},
        CacheCase{"ReferenceOfACachedEntryComesFirst",
                  [](TranslationMap& map, ObjList&) {
                      // Handle 2 ends with the flags of both roles, 0x50 as a reference and 0x4C
                      // as a D entry, together 0x5C. It also stands before 1 in the scan list,
                      // although entry 1 was inserted first.
                      AddEntry(map, 1, "C").OffsetReference = 2;
                      AddEntry(map, 2, "D");
                  },
                  // 2 is added first through entry 1's references, then again as itself.
                  {{1, 0x54}, {2, 0x5C}},
                  {2, 1}},
        CacheCase{"CalculationInputs",
                  [](TranslationMap& map, ObjList& list) {
                      auto* calculation = new ModuleObj(30, 5, 2, "calc");
                      // Of the two inputs only 40 is cached, although the tree has no such object.
                      // Register 31 is left out because its parent, module 30, is itself a
                      // calculation.
                      calculation->inputs = std::make_unique<std::vector<CompleteObjectHandle>>(
                          std::vector<CompleteObjectHandle>{CompleteObjectHandle(40), CompleteObjectHandle(31)});
                      list.Insert(30, calculation);
                      list.Insert(31, new RegisterObj(31, 22, 30, "calculated")); // parent is a calculation
                      list.Insert(32, new RegisterObj(32, 22, 30, "also calculated"));
                      map.calcHandles = {30};
                      // A reference to a calculated register is not followed into the cache
                      // either: 32 also has module 30 as its parent, so 40 remains the only entry.
                      AddEntry(map, 1).KYRMaxReference = 32;
                  },
                  {{40, 0x20}},
                  {40}}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

} // namespace

/*
 * Exercises how a cache writes its persistent values to one file per protocol and device and reads
 * them back, and how its entries own or share the blobs behind their values. Most file tests save
 * through one cache and load through a second one with the same protocol and device id, because
 * those two make up the file name. Put and Get work on the entries directly, so what a test sees
 * comes from Save and Load alone. The hooks on Cache are static and outlive a test, which is why
 * the fixture clears them. The blob tests need neither a file nor the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "DevicesTestEnvironment.h"
#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "meterbridge/devices/CacheSaveThread.h"
#include "testing/ManualClock.h"
#include "testing/Wait.h"
#include "tools/utils/MemoryBlob.h"

namespace
{

using XLKYR::Cache;
using XLKYR::CacheSaveThread;
using XLKYR::CacheValue;

constexpr uint32_t kModule = 0x0F00100;
constexpr uint32_t kSetpoint = 0x0F00101;
constexpr uint32_t kLimit = 0x0F00102;
constexpr uint32_t kPlain = 0x0F00103;
// MakeCache adds a handle for it, but MakeTree has no object for it.
constexpr uint32_t kMissing = 0x0F00104;

IRefPtr<TranslationTree> MakeTree()
{
    auto* list = new ObjList;
    list->Insert(kModule, new ModuleObj(kModule, 537, 0, "Module"));
    list->Insert(kSetpoint, new RegisterObj(kSetpoint, 9, kModule, " Setpoint", "0"));
    list->Insert(kLimit, new RegisterObj(kLimit, 9, kModule, " Limit", "0"));
    list->Insert(kPlain, new RegisterObj(kPlain, 9, kModule, " Plain", "0"));
    return IRefPtr<TranslationTree>(new TranslationTree(list));
}

// Of the four handles only the setpoint and the limit are both persistent and registers of the
// tree. No entry holds a number yet, so Get answers -1.0 until a Put or a Load stores one.
IRefPtr<Cache> MakeCache(const char* protocol, uint32_t deviceId)
{
    IRefPtr<Cache> cache(new Cache);
    cache->protocolName = protocol;
    cache->deviceId = deviceId;
    cache->tree = MakeTree();
    cache->Lock();
    cache->AddHandle(kSetpoint, Cache::kPersistent, 0);
    cache->AddHandle(kLimit, Cache::kPersistent, 0);
    cache->AddHandle(kPlain, 0x10, 0);
    cache->AddHandle(kMissing, Cache::kPersistent, 0);
    cache->Unlock();
    return cache;
}

// Sets values without the save thread seeing them: the entries are changed directly.
void Put(Cache& cache, uint32_t handle, double value)
{
    cache.Lock();
    CacheValue* entry = cache.Find(handle);
    // The value is built inside the entry's own blob, so it lives as long as that blob and is not
    // deleted separately. The handle must have been added before, since the result of Find is used
    // unchecked.
    entry->value = new (entry->blob.get()) Float64Type(entry->blob.get(), value);
    cache.Unlock();
}

// Answers -1.0 for an entry that holds no number, such as the exception a new handle starts with.
// A test therefore must not store -1.0 itself.
double Get(Cache& cache, uint32_t handle)
{
    cache.Lock();
    auto* number = dynamic_cast<NumericType*>(cache.Find(handle)->value);
    const double value = number ? number->AsDouble() : -1.0;
    cache.Unlock();
    return value;
}

// A file that cannot be opened gives an empty string, so a failed save shows up in the searches on
// the text.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CacheFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Saves run inline here; the save thread has tests of its own.
        CacheSaveThread::Stop();
    }
    void TearDown() override
    {
        Cache::writeOffer = nullptr;
        Cache::saveHook = nullptr;
        CacheSaveThread::AllowRestartForTesting();
    }
};

TEST_F(CacheFile, TheNameCarriesProtocolAndDevice)
{
    // Both caches use device 5, so only the protocol keeps their files apart.
    IRefPtr<Cache> alder = MakeCache("Alder", 5);
    IRefPtr<Cache> birch = MakeCache("Birch", 5);
    const std::string folder = devices_testing::InstallationDirectory() + "/bin/translators/cache/";
    EXPECT_EQ(std::string(alder->FileName().View()), folder + "Alder.5.cache.kyr");
    EXPECT_EQ(std::string(birch->FileName().View()), folder + "Birch.5.cache.kyr");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(CacheFile, PersistentValuesComeBackInAFreshCache)
{
    // Each test that touches file contents has a device id of its own (17 to 20), so none reads
    // what another one saved.
    IRefPtr<Cache> first = MakeCache("Alder", 17);
    std::filesystem::remove(std::string(first->FileName().View()));
    Put(*first, kSetpoint, 12.25);
    Put(*first, kLimit, 7.5);
    Put(*first, kPlain, 3.0);
    // Persistent, but no register in the tree: not written.
    first->Lock();
    first->AddHandle(kModule, Cache::kPersistent, 0);
    first->Unlock();
    Put(*first, kModule, 4.0);
    Put(*first, kMissing, 5.0);
    // Equal to its reference value: not written.
    first->Lock();
    CacheValue* limit = first->Find(kLimit);
    // The reference is a second object in the same blob, equal to the 7.5 that Put stored above.
    limit->referenceValue = new (limit->blob.get()) Float64Type(limit->blob.get(), 7.5);
    first->Unlock();
    first->Save();
    const std::string text = Slurp(std::string(first->FileName().View()));
    EXPECT_NE(text.find("Setpoint"), std::string::npos);
    EXPECT_EQ(text.find("Limit"), std::string::npos);
    EXPECT_EQ(text.find("Plain"), std::string::npos);
    size_t objects = 0;
    // The search goes on one character after each hit, so every tag counts once. The blank at the
    // end of the pattern keeps longer tag names out.
    for (size_t at = text.find("<t:KYR "); at != std::string::npos; at = text.find("<t:KYR ", at + 1)) {
        ++objects;
    }
    // Five entries hold a number and four drop out: the limit equals its reference, the plain
    // register is not persistent, the module is no register and the missing handle is not in the
    // tree.
    EXPECT_EQ(objects, 1u) << text;
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(
             std::filesystem::path(std::string(first->FileName().View())).parent_path())) {
        // Searching backwards from position 0 can only match at the start, so this adds 1 for each
        // name beginning with the prefix, whatever its ending.
        files += item.path().filename().string().rfind("Alder.17.", 0) == 0;
    }
    EXPECT_EQ(files, 1u);

    IRefPtr<Cache> second = MakeCache("Alder", 17);
    second->Load();
    EXPECT_EQ(Get(*second, kSetpoint), 12.25);
    // The limit was not in the file, so the second cache still has its initial exception.
    EXPECT_EQ(Get(*second, kLimit), -1.0);
}

TEST_F(CacheFile, EntriesThatAreNoLongerPersistentOrInTheTreeAreIgnored)
{
    IRefPtr<Cache> first = MakeCache("Alder", 18);
    first->Lock();
    // MakeCache added this handle with 0x10 only. Adding it again joins the flags, so this time
    // the plain register is saved.
    first->AddHandle(kPlain, Cache::kPersistent, 0);
    first->Unlock();
    Put(*first, kSetpoint, 1.0);
    Put(*first, kPlain, 2.0);
    first->Save();

    IRefPtr<Cache> second(new Cache);
    second->protocolName = "Alder";
    second->deviceId = 18;
    auto* list = new ObjList;
    list->Insert(kPlain, new RegisterObj(kPlain, 9, kModule, " Plain", "0"));
    second->tree = IRefPtr<TranslationTree>(new TranslationTree(list));
    // The setpoint left the tree, so its handle has no entry; the plain register is
    // no longer persistent.
    second->Lock();
    second->AddHandle(kPlain, 0x10, 0);
    second->Unlock();
    EXPECT_NO_THROW(second->Load());
    // Loading must not create an entry for a handle that only the file knows.
    EXPECT_EQ(second->Find(kSetpoint), nullptr);
    EXPECT_EQ(Get(*second, kPlain), -1.0);
}

TEST_F(CacheFile, AMissingOrBrokenFileRestoresNothing)
{
    IRefPtr<Cache> cache = MakeCache("Alder", 19);
    const std::string path(cache->FileName().View());
    // The null pointer stands for no file at all; its cast gives the list a single element type.
    // The other cases are an empty file, a tag that breaks off and bytes that are no XML. One
    // cache goes through all four, so a value restored by any of them would show.
    for (const char* content : {static_cast<const char*>(nullptr), "", "<XMLKYRTree", "\x01\x02garbage"}) {
        std::filesystem::remove(path);
        if (content != nullptr) {
            std::ofstream(path, std::ios::binary) << content;
        }
        EXPECT_NO_THROW(cache->Load());
        EXPECT_EQ(Get(*cache, kSetpoint), -1.0);
    }
}

// Cache::writeOffer takes the address of a static function, which carries no object, so the answer
// to give and the handle seen are static too.
struct Offer
{
    static inline uint32_t offered = 0;
    static inline bool answer = false;
    static PICType* Call(HYPP_ModuleBase*, uint32_t handle, uint32_t method, PICType* value, bool fromClient)
    {
        EXPECT_EQ(method, 22u);
        EXPECT_FALSE(fromClient);
        offered = handle;
        // A non-null result means the hook took the value and the cache does not store it; null
        // leaves the storing to the cache. The answer is built in the blob of the offered value,
        // so nobody has to free it.
        return answer ? new (value->Blob()) BooleanType(0, value->Blob()) : nullptr;
    }
};

TEST_F(CacheFile, AWriteHookDecidesWhetherTheRestoredValueIsStored)
{
    testing::ManualClock clock;
    IRefPtr<Cache> first = MakeCache("Alder", 20);
    Put(*first, kSetpoint, 4.0);
    first->Save();
    int owner = 0;
    Cache::writeOffer = &Offer::Call;
    for (bool answer : {true, false}) {
        Offer::answer = answer;
        Offer::offered = 0;
        IRefPtr<Cache> second = MakeCache("Alder", 20);
        second->Lock();
        // Only a non-null pointer is needed here. It is the address of a local int, so it must not
        // be used as a module, and Offer::Call ignores that argument.
        second->Find(kSetpoint)->writeHook = reinterpret_cast<HYPP_ModuleBase*>(&owner);
        second->Unlock();
        second->Load();
        EXPECT_EQ(Offer::offered, kSetpoint);
        EXPECT_EQ(Get(*second, kSetpoint), answer ? -1.0 : 4.0) << answer;
        if (!answer) {
            CacheValue* entry = second->Find(kSetpoint);
            EXPECT_EQ(entry->ticks, uint32_t(clock.Tick()));
            // The file time counts 100 ns steps from 1601, and the constant is its value at the
            // start of 1970. A file time of 116444736010000000 would thus give 1.0 second.
            EXPECT_DOUBLE_EQ(entry->time, double(clock.UtcFileTime() - 116444736000000000ull) / 1e7);
        }
    }
}

// The size is strictly above the use, as (used / 128 + 1) * 128 gives: 104 becomes 128, but a full
// 128 becomes 256.
TEST(CacheBlobs, TheNewBlobIsTheNextMultipleOf128AboveTheBytesInUse)
{
    struct Case
    {
        size_t used;
        uint32_t expected;
    };
    for (const Case c : {Case{104, 128}, Case{128, 256}, Case{200, 256}}) {
        IRefPtr<Cache> cache(new Cache);
        cache->Lock();
        auto entry = std::make_unique<CacheValue>();
        entry->blob = std::make_unique<RegisteredMemoryBlob>(512);
        entry->value = new (entry->blob.get()) UnsignedType(1, entry->blob.get());
        const size_t before = entry->blob->BytesInUse();
        ASSERT_LE(before, c.used);
        if (c.used > before) {
            // The value already takes some bytes, so only the rest is allocated. The check above
            // keeps the unsigned subtraction from wrapping.
            entry->blob->Allocate(c.used - before);
        }
        ASSERT_EQ(entry->blob->BytesInUse(), c.used);
        CacheValue* placed = cache->ReplaceEntry(9, std::move(entry));
        RegisteredMemoryBlob scratch;
        // The value must differ from the stored 1, because an equal one would leave the blob as it
        // is.
        cache->SetValue(9, placed, new (&scratch) UnsignedType(2, &scratch), 1);
        EXPECT_EQ(placed->blob->ChunkSize(), c.expected) << c.used;
        cache->Unlock();
    }
}

TEST(CacheBlobs, AnAdoptedBlobOutlivesTheEntriesThatPointIntoIt)
{
    IRefPtr<Cache> cache(new Cache);
    cache->Lock();
    auto* shared = new RegisteredMemoryBlob(256);
    cache->AdoptBlob(shared);
    cache->AdoptBlob(shared); // once only
    for (uint32_t handle : {1u, 2u}) {
        auto entry = std::make_unique<CacheValue>();
        // The entry's own blob stays empty and its value points into the shared one, which the
        // cache has to keep alive.
        entry->value = new (shared) UnsignedType(handle, shared);
        cache->ReplaceEntry(handle, std::move(entry));
    }
    EXPECT_FALSE(cache->Find(1)->OwnsBlob());
    RegisteredMemoryBlob scratch;
    EXPECT_TRUE(cache->SetValue(1, cache->Find(1), new (&scratch) UnsignedType(7, &scratch), 1));
    EXPECT_TRUE(cache->Find(1)->OwnsBlob());
    // The other entry still reads the adopted blob.
    EXPECT_EQ(static_cast<UnsignedType*>(cache->Find(2)->value)->AsUnsigned(), 2u);
    // Replacing an entry frees the blob it owned (the sanitizer sees a leak otherwise).
    cache->ReplaceEntry(1, std::make_unique<CacheValue>());
    cache->Unlock();
}

} // namespace

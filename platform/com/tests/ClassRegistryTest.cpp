/*
 * Exercises the path from a ProgID to a class id, from there to a registered factory, and on to a
 * live object held by a smart pointer. Each test registers its classes, keeps the cookies and
 * revokes them at the end, because the registry is shared by the whole process and a leftover
 * entry would change what later tests find. The number a Counter returns tells which factory made
 * it.
 */
#include <com.h>

#include <gtest/gtest.h>

namespace
{

struct ICounter : IUnknown
{
    static constexpr IID kIID = {0x5E1A0001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
    virtual int Value() = 0;
};

struct IOther : IUnknown
{
    static constexpr IID kIID = {0x5E1A0002, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
};

// Counts live objects of every Counter<N> together, so a test must bring it back to 0 before the
// next one relies on it.
int g_alive = 0;

// N marks the registration: two factories under one class id can be told apart by calling Value().
template <int N>
class Counter : public ComPlatform::Object<ICounter>
{
public:
    Counter() { ++g_alive; }
    ~Counter() override { --g_alive; }
    int Value() override { return N; }
};

constexpr CLSID kClass = {0x5E1A0100, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr CLSID kUnknownClass = {0x5E1A0101, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

TEST(ClassRegistry, FindsProgIdsWithoutCaseAndClassIdTexts)
{
    const DWORD cookie = ComPlatform::RegisterClass(kClass, "Test.Counter", ComPlatform::FactoryOf<Counter<1>>());
    // ProgIDs match as a whole and without regard to case, so "Test.Count" fails although it
    // begins a registered name. A class id in braces is only parsed, which is why kUnknownClass is
    // found without being registered.
    const struct
    {
        const char* text;
        HRESULT hr;
        CLSID clsid;
    } cases[] = {
        {"Test.Counter", S_OK, kClass},
        {"test.COUNTER", S_OK, kClass},
        {"Test.Counter.1", CO_E_CLASSSTRING, GUID_NULL},
        {"Test.Count", CO_E_CLASSSTRING, GUID_NULL},
        {"", CO_E_CLASSSTRING, GUID_NULL},
        {"{5E1A0101-1111-2222-3333-444455556666}", S_OK, kUnknownClass},
        {"{not a class id}", CO_E_CLASSSTRING, GUID_NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CLSID found = GUID_NULL;
        EXPECT_EQ(CLSIDFromProgID(c.text, &found), c.hr);
        EXPECT_EQ(found, c.clsid);
    }
    EXPECT_EQ(static_cast<uint32_t>(CO_E_CLASSSTRING), 0x800401F3u);
    EXPECT_EQ(ComPlatform::RevokeClass(cookie), S_OK);
    // The first revocation used up the cookie, so the same one is now refused.
    EXPECT_EQ(ComPlatform::RevokeClass(cookie), E_INVALIDARG);
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID("Test.Counter", &found), CO_E_CLASSSTRING);
}

TEST(ClassRegistry, CreatesInstancesAndTheNewestRegistrationWins)
{
    // A non-null start value shows that the failing call itself sets the output to null.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, ICounter::kIID, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);

    const DWORD first = ComPlatform::RegisterClass(kClass, "Test.Counter", ComPlatform::FactoryOf<Counter<1>>());
    // Registered without a ProgID: "Test.Counter" still leads to kClass through the first entry,
    // but the newer factory for that class id makes the object, hence 2.
    const DWORD second = ComPlatform::RegisterClass(kClass, "", ComPlatform::FactoryOf<Counter<2>>());
    {
        _com_ptr_t<ICounter> counter;
        EXPECT_EQ(counter.CreateInstance("Test.Counter"), S_OK);
        ASSERT_TRUE(counter);
        EXPECT_EQ(counter->Value(), 2);
        EXPECT_EQ(OleRun(counter), S_OK);
        EXPECT_EQ(g_alive, 1);

        _com_ptr_t<IOther> other(counter); // an interface the object lacks
        EXPECT_FALSE(other);
        void* q = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IOther::kIID, &q), E_NOINTERFACE);
        EXPECT_EQ(q, nullptr);
        EXPECT_EQ(g_alive, 1); // the refused object is gone again

        IUnknownPtr unknown(counter);
        _com_ptr_t<ICounter> back(unknown);
        EXPECT_EQ(back.GetInterfacePtr(), counter.GetInterfacePtr());
    }
    EXPECT_EQ(g_alive, 0);
    ComPlatform::RevokeClass(second);
    // With the second entry gone the first factory serves the class again, so Value() falls back
    // from 2 to 1.
    _com_ptr_t<ICounter> counter(kClass);
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->Value(), 1);
    ComPlatform::RevokeClass(first);
    counter = nullptr;
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(counter.CreateInstance(kClass), REGDB_E_CLASSNOTREG);
}

TEST(ComPtr, NullDereferenceRaisesEPointer)
{
    _com_ptr_t<ICounter> none;
    try {
        none->Value();
        ADD_FAILURE() << "no error";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
    }
}

} // namespace

namespace
{

constexpr CLSID kBuiltInClass = {0x5E1A0102, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
int g_builtInRuns = 0;
DWORD g_builtInCookie = 0;

void RegisterBuiltInCounter()
{
    ++g_builtInRuns;
    g_builtInCookie = ComPlatform::RegisterClass(kBuiltInClass, "Test.BuiltIn", ComPlatform::FactoryOf<Counter<7>>());
}

TEST(ClassRegistry, BuiltInClassesRegisterOnceOnFirstUse)
{
    // Adding the callback must not run it. The first lookup does, taking the run count from 0 to
    // 1, and the later CoInitializeEx and CoCreateInstance leave it at 1.
    ComPlatform::AddBuiltInClasses(&RegisterBuiltInCounter);
    EXPECT_EQ(g_builtInRuns, 0);
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID("Test.BuiltIn", &found), S_OK);
    EXPECT_TRUE(found == kBuiltInClass);
    EXPECT_EQ(g_builtInRuns, 1);
    // S_FALSE means this thread was already initialised before this call; the CoUninitialize below
    // balances this call alone.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    ICounter* counter = nullptr;
    ASSERT_EQ(CoCreateInstance(kBuiltInClass, nullptr, CLSCTX_ALL, ICounter::kIID, reinterpret_cast<void**>(&counter)),
              S_OK);
    EXPECT_EQ(counter->Value(), 7);
    // A raw pointer owns its reference, so it has to be released by hand.
    counter->Release();
    EXPECT_EQ(g_builtInRuns, 1);
    EXPECT_EQ(ComPlatform::RevokeClass(g_builtInCookie), S_OK);
}

} // namespace

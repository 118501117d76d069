/*
 * Tests the two process-wide tables that hand out objects: the running object table, keyed by
 * moniker, and the global interface table, keyed by cookie. Both keep a reference to what is
 * registered until its cookie is revoked. The tests count live Thing objects to see when those
 * references are really dropped, so they clear their own smart pointers before expecting zero.
 */
#include <com.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

struct IThing : IUnknown
{
    static constexpr IID kIID = {0x5E1A0201, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
};

// Reports its lifetime through a counter owned by the test, which must outlive every Thing that
// points to it.
class Thing : public ComPlatform::Object<IThing>
{
public:
    explicit Thing(int* alive) : alive_(alive) { ++*alive_; }
    ~Thing() override { --*alive_; }

private:
    int* alive_;
};

// Turns a display name into a moniker and checks that the whole name was consumed. It uses EXPECT
// because ASSERT can't be used in a function that returns a value.
_com_ptr_t<IMoniker> Parse(const char* name)
{
    _com_ptr_t<IBindCtx> bc;
    EXPECT_EQ(CreateBindCtx(0, &bc), S_OK);
    _com_ptr_t<IMoniker> moniker;
    ULONG eaten = 0;
    EXPECT_EQ(MkParseDisplayName(bc, name, &eaten, &moniker), S_OK);
    EXPECT_EQ(eaten, std::strlen(name));
    return moniker;
}

TEST(RunningObjectTable, RegistersLooksUpAndRevokesByCookie)
{
    int alive = 0;
    _com_ptr_t<IRunningObjectTable> rot;
    ASSERT_EQ(GetRunningObjectTable(0, &rot), S_OK);
    _com_ptr_t<IMoniker> moniker = Parse("qelitem:NODE1");
    _com_ptr_t<IThing> first(new Thing(&alive));
    _com_ptr_t<IThing> second(new Thing(&alive));

    _com_ptr_t<IThing> bound;
    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IThing::kIID, reinterpret_cast<void**>(&bound)),
              MK_E_UNAVAILABLE);
    EXPECT_EQ(rot->IsRunning(moniker), S_FALSE);

    DWORD c1 = 0;
    DWORD c2 = 0;
    EXPECT_EQ(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, first, moniker, &c1), S_OK);
    // This moniker is a separate object parsed from the same name, so the clash is found by name
    // and not by pointer. The result is still a success code, and the second entry gets a cookie
    // of its own.
    EXPECT_EQ(rot->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, second, Parse("qelitem:NODE1"), &c2),
              MK_S_MONIKERALREADYREGISTERED);
    EXPECT_EQ(static_cast<uint32_t>(MK_S_MONIKERALREADYREGISTERED), 0x000401E7u);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(rot->IsRunning(moniker), S_OK);

    LPOLESTR name = nullptr;
    ASSERT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
    EXPECT_STREQ(name, "qelitem:NODE1");
    // The caller owns the returned name and frees it with the task allocator.
    CoTaskMemFree(name);

    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IThing::kIID, reinterpret_cast<void**>(&bound)), S_OK);
    EXPECT_EQ(bound.GetInterfacePtr(), first.GetInterfacePtr()); // the earliest registration
    // Left set, bound would keep the first Thing alive and the final count could not reach 0.
    bound = nullptr;

    EXPECT_EQ(rot->Revoke(c1), S_OK);
    EXPECT_EQ(rot->Revoke(c1), E_INVALIDARG);
    IUnknownPtr found;
    EXPECT_EQ(rot->GetObject(moniker, &found), S_OK);
    // COM guarantees a stable pointer only for IUnknown, so both sides are compared through that
    // interface.
    EXPECT_EQ(IUnknownPtr(second).GetInterfacePtr(), found.GetInterfacePtr());
    found = nullptr;
    EXPECT_EQ(rot->Revoke(c2), S_OK);
    EXPECT_EQ(rot->GetObject(moniker, &found), MK_E_UNAVAILABLE);

    first = nullptr;
    second = nullptr;
    EXPECT_EQ(alive, 0); // the table held its references until revoked
}

TEST(GlobalInterfaceTable, HoldsAReferenceUntilRevoked)
{
    int alive = 0;
    _com_ptr_t<IGlobalInterfaceTable> git;
    ASSERT_EQ(git.CreateInstance(CLSID_StdGlobalInterfaceTable), S_OK);
    DWORD cookie = 0;
    {
        _com_ptr_t<IThing> thing(new Thing(&alive));
        EXPECT_EQ(git->RegisterInterfaceInGlobal(thing, IThing::kIID, &cookie), S_OK);
    }
    // The local pointer has gone out of scope, so the one live object is held by the table.
    EXPECT_EQ(alive, 1);
    // A cookie from one instance works through another, so both must reach the same table.
    _com_ptr_t<IGlobalInterfaceTable> same;
    ASSERT_EQ(same.CreateInstance(CLSID_StdGlobalInterfaceTable), S_OK);
    _com_ptr_t<IThing> back;
    EXPECT_EQ(same->GetInterfaceFromGlobal(cookie, IThing::kIID, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_TRUE(back);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IMoniker::kIID, &none), E_NOINTERFACE);
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie + 1000, IThing::kIID, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
    // Must come before the revocation, or this reference would keep the count at 1.
    back = nullptr;
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
}

} // namespace

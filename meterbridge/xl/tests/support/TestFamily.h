// A device family for tests without map or cache: holding registers 40001 and 40002
// of the device are the tree's registers 0x100 and 0x101, read one Modbus request
// (function 3, one word) per register and call; everything else is answered from the
// fixture tree. Host-boundary tests use it: its packets never depend on what earlier
// calls cached.
#pragma once

#include <cstdint>
#include <map>

#include "meterbridge/xl/KYRTranslator.h"

namespace XLKYR
{

class TestFamilyTranslator : public TreeTranslator
{
public:
    TestFamilyTranslator() = default;
    ~TestFamilyTranslator() override;

    void CreateSubTransaction(IRefPtr<XL::Transaction>& sub, const IRefPtr<XL::Transaction>& origin) override;
    void AcceptSubResponse(XL::Request* request, XL::Response* response) override;
    bool TranslateRead(uint32_t handle, uint32_t method, PICType* argument, const IRefPtr<XL::Transaction>& origin,
                       IRefPtr<XL::Transaction>& sub) override;
    PICType* TranslateInvocation(uint32_t handle, uint32_t method, PICType* argument) override;
    IRefPtr<TranslationTree> GetTree() override;

private:
    // Register number -> value read in this call.
    std::map<uint16_t, uint16_t> values_;
    std::map<uint16_t, bool> queued_;
};

} // namespace XLKYR

// The test build's family rows: "TestMODTCP" -> XLKYR::TestModbusTranslator and
// "TestTree" -> XLKYR::TestFamilyTranslator.
void RegisterTestFamily();

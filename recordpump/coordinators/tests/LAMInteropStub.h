// A log-schema component for tests: it connects and opens anything and writes nothing
// until a test overrides the operations it watches; a failure's text is error_.
#pragma once

#include <suite.h>

#include <string>

// Answers the complete log-schema interface without a database. The write and insert operations
// return E_NOTIMPL and leave their out parameters untouched, so a caller has to check the HRESULT
// before it reads a status or an array. An operation that a test did not override therefore shows
// up as a failed call instead of passing quietly.
class LAMInteropStub : public ComPlatform::Object<ILAMInterop>
{
public:
    HRESULT Open(const char*) override { return S_OK; }
    HRESULT Connect(const char*) override { return S_OK; }
    HRESULT WriteNodeInfo(const char*, const char*, uint32_t, const char*, uint32_t, uint32_t, IUnknown*, const char*,
                          const char*, const char*, const char*, const char*, const char*, const char*,
                          int32_t*) override
    {
        return E_NOTIMPL;
    }
    HRESULT WriteRecorderConfig(const char*, uint32_t, const char*, int32_t, const BSTR*, const uint32_t*, const BSTR*,
                                const BSTR*, const uint32_t*, const BSTR*, const BSTR*, int32_t*, uint32_t**, BSTR**,
                                const BSTR*) override
    {
        return E_NOTIMPL;
    }
    HRESULT WriteRecorderInputs(const char*, uint32_t, uint32_t, const char*, const char*, int32_t, const BSTR*,
                                const uint32_t*, const BSTR*, const BSTR*, const uint32_t*, const BSTR*, const BSTR*,
                                VARIANT*, VARIANT*, const BSTR*) override
    {
        return E_NOTIMPL;
    }
    HRESULT InsertRecords(const char*, uint32_t, const char*, VARIANT_BOOL, uint32_t, const uint32_t*, const double*,
                          uint32_t, uint32_t, const VARIANT*, uint32_t, double) override
    {
        return E_NOTIMPL;
    }
    HRESULT InsertEvents(const char*, uint32_t, const char*, uint32_t, const int32_t*, const double*, const int32_t*,
                         const int32_t*, const VARIANT*, const VARIANT*, const VARIANT*, const VARIANT*, const VARIANT*,
                         const VARIANT*, uint32_t) override
    {
        return E_NOTIMPL;
    }
    // Allocates the BSTR even when error_ is empty, so the caller has a string to release either
    // way. With no text the result is S_FALSE, which SUCCEEDED() still accepts; comparing with
    // S_OK tells the two apart.
    HRESULT GetErrorDescription(BSTR* description) override
    {
        *description = SysAllocString(error_.c_str());
        return error_.empty() ? S_FALSE : S_OK;
    }

protected:
    // Nothing here clears it, so a text set for one failure is also reported for later ones.
    std::string error_;
};

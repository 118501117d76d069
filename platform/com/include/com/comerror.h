// _com_error: the exception that carries a failed HRESULT, with the error
// information (description) a component attached to it, if any.
#pragma once

#include <cstddef>
#include <memory>

#include "com/bstr.h"
#include "com/hresult.h"

// Error information attached to a failure by the component that reported it.
class ComErrorInfo
{
public:
    explicit ComErrorInfo(const char* description);
    ~ComErrorInfo();
    ComErrorInfo(const ComErrorInfo&) = delete;
    ComErrorInfo& operator=(const ComErrorInfo&) = delete;

    // Never null; owned by this object.
    BSTR Description() const { return m_description; }

private:
    BSTR m_description;
};

class _com_error
{
public:
    explicit _com_error(HRESULT hr) noexcept;
    // Attaches error information holding the description; a null description attaches none.
    _com_error(HRESULT hr, const char* description);
    _com_error(HRESULT hr, std::shared_ptr<const ComErrorInfo> info) noexcept;
    _com_error(HRESULT hr, std::nullptr_t) noexcept : _com_error(hr) {}

    HRESULT Error() const noexcept { return m_hr; }
    // The attached error information, nullptr when there is none.
    const ComErrorInfo* ErrorInfo() const noexcept { return m_info.get(); }
    // The attached description; an empty text when there is no error information.
    const char* Description() const noexcept;
    // The system's message for the HRESULT, else "Unknown error 0x%08X".
    const char* ErrorMessage() const noexcept { return m_message; }

private:
    void Format() noexcept;

    HRESULT m_hr;
    // Copies share the information: the error is a value thrown and caught by copy.
    std::shared_ptr<const ComErrorInfo> m_info;
    char m_message[512];
};

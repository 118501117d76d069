// _com_error texts.
#include "com/comerror.h"

#include <cstdio>
#include <new>

#include "win32/error.h"

ComErrorInfo::ComErrorInfo(const char* description)
    : m_description(SysAllocString(description != nullptr ? description : ""))
{
    // A null description was already turned into "", so null here means the allocation failed.
    if (m_description == nullptr) {
        throw std::bad_alloc();
    }
}

ComErrorInfo::~ComErrorInfo()
{
    SysFreeString(m_description);
}

_com_error::_com_error(HRESULT hr) noexcept : m_hr(hr)
{
    Format();
}

// A null description stores no info object, while an empty one stores an empty text; Description()
// gives "" for both.
_com_error::_com_error(HRESULT hr, const char* description)
    : m_hr(hr), m_info(description != nullptr ? std::make_shared<const ComErrorInfo>(description) : nullptr)
{
    Format();
}

_com_error::_com_error(HRESULT hr, std::shared_ptr<const ComErrorInfo> info) noexcept
    : m_hr(hr), m_info(std::move(info))
{
    Format();
}

const char* _com_error::Description() const noexcept
{
    return m_info != nullptr ? m_info->Description() : "";
}

// Called by each constructor, so the message is ready in the object's own buffer. A code the
// system has no text for is shown as eight hex digits.
void _com_error::Format() noexcept
{
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(m_hr), 0, m_message, sizeof m_message, nullptr);
    if (length == 0) {
        std::snprintf(m_message, sizeof m_message, "Unknown error 0x%08X", static_cast<unsigned>(m_hr));
    }
}

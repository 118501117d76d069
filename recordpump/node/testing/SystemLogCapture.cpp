/*
 * Registers a class factory for the journal's class id, so journals created through COM are
 * recording ones. The capture, the factory and each journal share one locked store, which lives
 * until the last of them lets go.
 */
#include "SystemLogCapture.h"

#include <com.h>

#include "suite/Journal.h"

namespace
{

class RecordingJournal : public ComPlatform::Object<IJournal2>
{
public:
    explicit RecordingJournal(std::shared_ptr<SystemLogCapture::Shared> shared) : shared_(std::move(shared)) {}

    void Write(LONG priority, const _bstr_t& source, LONG eventCode, const _bstr_t& text, const _bstr_t& computer,
               const _bstr_t& target) override
    {
        // Writers may be on other threads than the test, so the store is locked for each entry.
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->entries.push_back({static_cast<int32_t>(priority), source.str(), static_cast<int32_t>(eventCode),
                                    text.str(), computer.str(), target.str()});
    }

private:
    std::shared_ptr<SystemLogCapture::Shared> shared_;
};

} // namespace

SystemLogCapture::SystemLogCapture() : shared_(std::make_shared<Shared>())
{
    std::shared_ptr<Shared> shared = shared_;
    cookie_ = ComPlatform::RegisterClass(CLSID_Journal2, kJournal2ProgId, [shared](REFIID riid, void** ppv) {
        auto* object = new RecordingJournal(shared);
        // Holds the object through the query; after the release, the caller's reference from a
        // successful query remains.
        object->AddRef();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    });
}

SystemLogCapture::~SystemLogCapture()
{
    // Journals already handed out keep their share of the store, so a late write still has
    // somewhere to go.
    ComPlatform::RevokeClass(cookie_);
}

std::vector<SystemLogEntry> SystemLogCapture::Entries() const
{
    const std::lock_guard<std::mutex> hold(shared_->lock);
    // The copy is made under the lock, so the caller's list does not change with later writes.
    return shared_->entries;
}

void SystemLogCapture::Clear()
{
    const std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->entries.clear();
}

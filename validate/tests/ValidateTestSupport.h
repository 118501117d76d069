// Shared by the worker's tests: a recording system-log server, a runtime directory
// of the test's own, so named events never meet another test's, and known trees.
#pragma once

#include <com.h>
#include <suite.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kyr/objects/KYRReg.h"
#include "kyr/objects/ObjList.h"
#include "kyr/typescpp/ValueTextParse.h"
#include "testing/ScopedEnvironment.h"
#include "tools/utils/MemoryBlob.h"

namespace validatetest
{

struct LogRow
{
    long priority;
    std::string source;
    long code;
    std::string text;
    std::string computer;
    std::string target;
};

class JournalRecorder
{
public:
    static JournalRecorder& Instance()
    {
        static JournalRecorder recorder;
        return recorder;
    }
    void Add(LogRow row)
    {
        std::lock_guard<std::mutex> guard(lock_);
        rows_.push_back(std::move(row));
    }
    std::vector<LogRow> Rows() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return rows_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        rows_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<LogRow> rows_;
};

class RecordingJournal : public ComPlatform::Object<IJournal2>
{
public:
    void Write(LONG priority, const _bstr_t& source, LONG code, const _bstr_t& text, const _bstr_t& computer,
               const _bstr_t& target) override
    {
        JournalRecorder::Instance().Add({priority, source.str(), code, text.str(), computer.str(), target.str()});
    }
};

// The system log's rows are recorded while the object lives.
class JournalCapture
{
public:
    JournalCapture()
    {
        constexpr CLSID kRecordingJournal = {
            0x7A0000F5, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x25}};
        JournalRecorder::Instance().Clear();
        cookie_ = ComPlatform::RegisterClass(kRecordingJournal, kJournal2ProgId,
                                             ComPlatform::FactoryOf<RecordingJournal>());
    }
    ~JournalCapture() { ComPlatform::RevokeClass(cookie_); }
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    std::vector<LogRow> Rows() const { return JournalRecorder::Instance().Rows(); }

private:
    DWORD cookie_;
};

// XDG_RUNTIME_DIR at a fresh directory while the object lives.
class PrivateRuntime
{
public:
    PrivateRuntime() : root_(MakeRoot()), variable_("XDG_RUNTIME_DIR", root_.c_str()) {}
    ~PrivateRuntime() { std::filesystem::remove_all(root_); }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

    const std::string& Root() const { return root_; }

private:
    static std::string MakeRoot()
    {
        char pattern[] = "/tmp/qel-validate-XXXXXX";
        const char* made = mkdtemp(pattern);
        return made != nullptr ? made : "";
    }

    std::string root_;
    testing::ScopedEnvironment variable_;
};

// The tree as the tree watch last knew it: read from the device by the node layer,
// so its register values hold the text that a read of the value leaves.
inline std::unique_ptr<ObjList> AsRead(const ObjList& tree)
{
    auto read = std::make_unique<ObjList>();
    for (const auto& [handle, object] : tree) {
        KYRObj* copy = object->Clone();
        copy->objectList = read.get();
        if (auto* reg = dynamic_cast<RegisterObj*>(copy); reg != nullptr && reg->valueText) {
            RegisteredMemoryBlob arena;
            QOString text = *reg->valueText;
            reg->SetValue(ParseValueText(&text, &arena));
        }
        read->Insert(handle, copy);
    }
    return read;
}

} // namespace validatetest

// The records of the network object model and the maps that hold them: ID (or
// qualified name) to record, and CanStrMap for names to IDs.
#pragma once

#include <com.h>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tools/utils/QOCollections.h"
#include "tools/utils/QOString.h"
#include "tools/utils/RefBase.h"

// Base of every software node's diagnostic port: 6000 until the first settings fetch.
extern std::atomic<int32_t> DiagnosticPortBase;

class NOMDataServer
{
public:
    int32_t ID = 0;
    QOString Name;
    bool Enabled = false;
};

class NOMSoftwareNode
{
public:
    NOMSoftwareNode() : DiagnosticPort(DiagnosticPortBase.load(std::memory_order_relaxed)) {}

    int32_t ID = 0;
    int32_t DiagnosticPort;
    int32_t DataServerID = 0;
    QOString Name;
    QOString Type;
    QOString MachineName;
};

class NOMDevice
{
public:
    int32_t ID = 0;
    int32_t DataServerID = 0;
    int32_t AttemptIncrement = 3;
    int32_t MaxAttemptsMultiple = 3;
    int32_t OnlineEventPriority = 0;
    int32_t OfflineEventPriority = 128;
    int32_t PortID = 0;
    int32_t ReceiveTimeout = 1800;
    int32_t OfflineAttemptNum = 1;
    int32_t OfflineTimeoutPeriod = 30000;
    int32_t SecurityModules = 0;
    int32_t UnsolicitedTickPeriod_ms = 0;
    QOString Address;
    bool Enabled = true;
    bool UsesFlashFile = false;
    bool OfflineDeviceDriverEnabled = false;
    QOString Name;
    QOString Type;
    QOString MachineName;
    QOString TranslatorName;
    QOString DisplayName;
    int32_t EntityClassID = 1;
    QOString CustomProperty1;
    QOString CustomProperty2;
    QOString CustomProperty3;
    QOString CustomProperty4;
    QOString CustomProperty5;
};

class NOMSite
{
public:
    int32_t ID = 0;
    int32_t GateID = 0;
    int32_t ICMPTimeout = 2000;
    int32_t ByteTimeout = 5;
    int32_t PadByte = 0;
    int32_t NumPadByte = 2;
    int32_t TransmitDelay = 150;
    int32_t ConnectAttempts = 10;
    int32_t DataServerID = 0;
    int32_t ByteSize = 8;
    int32_t TimesyncIntervalT6XX = -1;
    int32_t TimesyncIntervalT610 = -1;
    int32_t TimesyncIntervalKYR = -1;
    double StopBits = 1.0;
    QOString Name;
    QOString Address;
    QOString GateName;
    QOString GateAddress;
    QOString MachineName;
    QOString Baudrate = "9600";
    QOString Parity = "NONE";
    int32_t EntityClassID = 4;
    int32_t GateClassID = 7;
    bool UseAcknaks = true;
    bool Enabled = true;
    // Copies of a VARIANT raise _com_error when they fail.
    _variant_t PortLastUpdate;
    _variant_t GateLastUpdate;
};

class NOMChannel
{
public:
    int32_t ID = 0;
    int32_t DataServerID = 0;
    QOString Address;
    QOString Constraints;
    QOString ModemType;
    int32_t EntityClassID = 0;
    bool RtsCts = true;
    bool UseDTR = false;
    bool Enabled = false;
    int32_t MaxConnections = -1;
    _variant_t LastUpdate;
};

// Decrypted passwords: never logged or shown.
class NOMSecurity
{
public:
    int32_t DeviceID = 0;
    QOString ModuleNumber1;
    QOString Password1;
    QOString ModuleNumber2;
    QOString Password2;
    QOString ModuleNumber3;
    QOString Password3;
};

class NOMLogicalDevice
{
public:
    QOString Name;
    QOString SourceTypeName;
    QOString DisplayName;
    int32_t ID = 0;
    int32_t SourceTypeID = 0;
};

class NOMSource
{
public:
    int32_t SourceID = 0;
    QOString Namespace;
    QOString Name;
    QOString QualifiedName;
    QOString DisplayName;
    int32_t DeviceID = 0;
    int32_t SoftwareNodeID = 0;
    int32_t LogicalDeviceID = 0;
};

// An ID hashes to its own value.
struct NOMIdHasher
{
    static uint32_t Hash(int32_t id) noexcept { return static_cast<uint32_t>(id); }
};

// A forward iterator over a map, before its first entry until the first Advance.
// It borrows the map: the caller keeps the map's RefPtr while it iterates.
template <class Key, class Record, class Hasher>
class NOMMapIterator
{
    using Dictionary = qo_detail::HashDictionaryBase<Key, Record, Hasher>;

public:
    explicit NOMMapIterator(const Dictionary& entries) : entries_(entries), it_(entries.end()) {}

    // False once past the last entry.
    bool Advance()
    {
        if (!started_) {
            started_ = true;
            it_ = entries_.begin();
        } else if (it_ != entries_.end()) {
            ++it_;
        }
        return it_ != entries_.end();
    }
    // Only after an Advance that returned true.
    const Key& GetKey() const { return it_->key; }
    const Record* GetRecord() const { return &it_->value; }

private:
    const Dictionary& entries_;
    decltype(std::declval<const Dictionary&>().begin()) it_;
    bool started_ = false;
};

// Key to record; the map owns its records and is never changed once published.
template <class Key, class Record, class Hasher = NOMIdHasher>
class NOMMap
{
public:
    using KeyType = Key;
    using RecordType = Record;
    using Iterator = NOMMapIterator<Key, Record, Hasher>;

    explicit NOMMap(uint32_t buckets = 11) : entries_(buckets) {}
    NOMMap(const NOMMap&) = delete;
    NOMMap& operator=(const NOMMap&) = delete;

    // A later record of a present key replaces the earlier one.
    void Insert(const Key& key, Record record) { entries_.Insert(key, std::move(record)); }
    const Record* Find(const Key& key) const { return entries_.Find(key); }
    uint32_t Entries() const noexcept { return entries_.Entries(); }
    uint32_t Buckets() const noexcept { return entries_.Buckets(); }

    RefPtr<Iterator> Iterate() const { return RefPtr<Iterator>(new Iterator(entries_)); }

private:
    qo_detail::HashDictionaryBase<Key, Record, Hasher> entries_;
};

class NOMDataServerMap : public NOMMap<int32_t, NOMDataServer>
{
public:
    using NOMMap::NOMMap;
};

class NOMSoftwareNodeMap : public NOMMap<int32_t, NOMSoftwareNode>
{
public:
    using NOMMap::NOMMap;
};

class NOMDeviceMap : public NOMMap<int32_t, NOMDevice>
{
public:
    using NOMMap::NOMMap;
};

class NOMSiteMap : public NOMMap<int32_t, NOMSite>
{
public:
    using NOMMap::NOMMap;
};

class NOMChannelMap : public NOMMap<int32_t, NOMChannel>
{
public:
    using NOMMap::NOMMap;
};

class NOMLogicalDeviceMap : public NOMMap<int32_t, NOMLogicalDevice>
{
public:
    using NOMMap::NOMMap;
};

// One entry per device; RowsRead counts the Security rows of the load.
class NOMSecurityMap : public NOMMap<int32_t, NOMSecurity>
{
public:
    using NOMMap::NOMMap;

    int32_t RowsRead = 0;
};

// Keyed by the exact qualified name.
class NOMSourceMap : public NOMMap<QOString, NOMSource, qo_detail::StringHasher>
{
public:
    using NOMMap::NOMMap;
};

// Name to ID with the names upper-cased, so lookups ignore letter case. A long of
// the platform the system was written for is 32 bits: CanStrMap<long> keeps int32_t.
template <class T>
class CanStrMap
{
public:
    using Value = std::conditional_t<std::is_same_v<T, long>, int32_t, T>;

    explicit CanStrMap(uint32_t buckets = 11) : entries_(buckets) {}
    CanStrMap(const CanStrMap&) = delete;
    CanStrMap& operator=(const CanStrMap&) = delete;

    // Every byte of the counted length through C-locale toupper.
    static QOString Canonical(const QOString& name)
    {
        QOString key(name.Data(), name.Length());
        key.ToUpper();
        return key;
    }

    // A later entry of the same canonical name replaces the earlier one.
    void Insert(const QOString& name, Value value) { entries_.Insert(Canonical(name), value); }
    bool Find(const QOString& name, Value& value) const { return entries_.FindValue(Canonical(name), value); }
    uint32_t Entries() const noexcept { return entries_.Entries(); }
    uint32_t Buckets() const noexcept { return entries_.Buckets(); }

private:
    qo_detail::HashDictionaryBase<QOString, Value, qo_detail::StringHasher> entries_;
};

// Decimal text of the number, through an output string stream.
QOString NumberText(int32_t value);

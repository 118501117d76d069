// The Alder waveform logs over the simulated meter: directory scan, record batches,
// the assembly of a capture into one record per channel, and the status answers.
#include <gtest/gtest.h>

#include <string>

#include "AlderFixture.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/devices/waverec.h"
#include "meterbridge/xl/Cache.h"

namespace
{

using alder_testing::AlderFixture;
using alder_testing::DateTime4;
using alder_testing::ExceptionCode;
using alder_testing::Number;
using simmeter::PduRecord;
using XLKYR::AlderTranslator;

// The log register of the first module, 0x8500000 + 1. UploadAll() reads through this register
// alone, yet the other channels are expected to get their records too.
constexpr uint32_t kFirstChannel = 0x8500001;

// Simulated meter with three waveform logs and one finished capture. A test that changes the
// capture's length has to change Header() and Directory() with it, before the upload: a block is
// 32 records, so Capture(1, 14, ...) goes with Header(1, 448) and the entry {1, 14, 0}.
class WaveformTest : public AlderFixture
{
protected:
    void SetUp() override
    {
        for (uint32_t k = 0; k < 3; ++k) {
            AddWaveformLog(0x8500000 + 0x100 * k);
        }
        Header();
        Capture(1, 2, 3, 0x0007);
        Directory({{1, 2, 0}});
    }
    // Builds a module and its two children, the log at module + 1 and the depth register at module
    // + 2. The module names the same two handles in outputs and setups, so a changed offset has to
    // change in both places.
    void AddWaveformLog(uint32_t module)
    {
        auto* object = new ModuleObj(module, 536, 0, "Waveform Recorder");
        object->inputs = std::make_unique<std::vector<CompleteObjectHandle>>();
        object->inputs->emplace_back(0x0A000001);
        object->inputClasses = std::make_unique<InputClassesList>();
        object->inputClasses->Append({0, 1, 1, 23});
        object->setups = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 2});
        object->outputs = std::make_unique<std::vector<uint32_t>>(std::vector<uint32_t>{module + 1});
        list_->Insert(module, object);
        list_->Insert(module + 1, new RegisterObj(module + 1, 30, module, "Waveform Log"));
        auto* depth = new BoundedObj(module + 2, 24, module, " Depth");
        depth->SetValueText(new QOString("4u"));
        list_->Insert(module + 2, depth);
    }
    // Words 7 and 8 hold the first and last record and have to span the capture; the four words
    // from 16 hold a time.
    void Header(uint16_t first = 1, uint16_t last = 64)
    {
        std::vector<uint16_t> w(20, 0);
        w[2] = 640;
        w[3] = 96;
        w[4] = 1;
        w[6] = 64;
        w[7] = first;
        w[8] = last;
        w[14] = 9;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, 0, 0);
        std::copy(stamp.begin(), stamp.end(), w.begin() + 16);
        meter_.SetWords(7440, w);
    }
    // An entry takes three words: the capture's first record, its number of blocks and a third
    // word that is 0 here. One 96-word record therefore has room for 32 entries. Entries go into
    // record 32701 only; the two records after it exist but list nothing.
    void Directory(const std::vector<std::vector<uint16_t>>& entries)
    {
        std::vector<uint16_t> record(96, 0);
        for (size_t e = 0; e < entries.size(); ++e) {
            std::copy(entries[e].begin(), entries[e].end(), record.begin() + 3 * e);
        }
        meter_.SetRecord(23, 32701, record);
        meter_.SetRecord(23, 32702, std::vector<uint16_t>(96, 0));
        meter_.SetRecord(23, 32703, std::vector<uint16_t>(96, 0));
    }
    // A capture of blocks of 32 records from record first: full sample records.
    void Capture(uint16_t first, uint16_t blocks, uint16_t channels, uint16_t mask, uint16_t kind = 1,
                 uint16_t perChannel = 0)
    {
        for (uint32_t j = 0; j < blocks * 32u; ++j) {
            std::vector<uint16_t> w(96, 0);
            // The first record of each block is a header, which leaves 31 * 96 = 2976 sample words
            // per block.
            if (j % 32 == 0) {
                // Samples per channel in this block: 992 for three channels, 1488 for two, 2976
                // for one. Above 2976 channels the division gives 0, so such a capture has to pass
                // perChannel. The inner conditional avoids a division by zero channels.
                w[10] = perChannel != 0 ? perChannel : uint16_t(31 * 96 / (channels == 0 ? 1 : channels));
                // Only the first block's header describes the capture; the later ones carry just
                // their sample count.
                if (j == 0) {
                    const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 3, 0, 0);
                    std::copy(time.begin(), time.end(), w.begin());
                    w[13] = channels;
                    w[14] = mask;
                    w[15] = 1;
                    w[16] = 64;
                    w[17] = kind;
                    for (int i = 0; i < 5; ++i) {
                        w[18 + 2 * i] = 0x3F80; // 1.0f, high word first
                    }
                    w[28] = 1;
                }
            } else {
                for (uint16_t s = 0; s < 96; ++s) {
                    // The value tells where a sample came from, so tests can recompute it: 102 is
                    // word 2 of record 1, counting records from 0. The step of 100 is larger than
                    // the 96 words, so neighbouring records share no values.
                    w[s] = uint16_t(j * 100 + s);
                }
            }
            meter_.SetRecord(23, uint16_t(first + j), w);
        }
    }
    // Method-40 reads of the first channel, one translator object each, until the
    // upload has ended; the number of transactions.
    int UploadAll()
    {
        for (int transaction = 1; transaction <= 30; ++transaction) {
            Next();
            for (int pass = 0; pass < 10; ++pass) {
                if (ReadPass(kFirstChannel, 40)) {
                    break;
                }
            }
            // The step is not judged after the first transaction, so the result is at least 2. An
            // upload that has not ended after 30 transactions gives -1, which fails the tests that
            // expect a positive number.
            if (State().step == 0 && transaction > 1) {
                return transaction;
            }
        }
        return -1;
    }
    // Reached through the current translator, so fetch it again after Next() instead of keeping
    // the reference. Some tests also write through it.
    XLKYR::AlderWaveformLogState& State() { return T().State().waveforms[0]; }
    IRefPtr<XLKYR::BufRecorder> Recorder(uint32_t handle)
    {
        LogBuffer* buffer = LogBuffer::Instance();
        // The table is locked for the lookup alone. The result can be empty, so callers test it
        // before use.
        buffer->LockTable();
        IRefPtr<XLKYR::BufRecorder> recorder = buffer->FindRecorder("Alder", deviceId_, handle, tree_);
        buffer->UnlockTable();
        return recorder;
    }
    // Counts the occupied ring slots. A register without a recorder also gives 0, so an expected 0
    // does not tell the two apart.
    size_t Records(uint32_t handle)
    {
        IRefPtr<XLKYR::BufRecorder> recorder = Recorder(handle);
        size_t used = 0;
        if (recorder) {
            for (const auto& slot : recorder->ring) {
                used += slot.used != 0 ? 1 : 0;
            }
        }
        return used;
    }
    // The first record number fills the upper 32 bits and the header's stamp the lower 32. The
    // cast has to come before the shift, because a uint16_t is promoted to int, which is too
    // narrow to shift by 32.
    uint64_t Id(uint16_t first) const { return (uint64_t(first) << 32) | stamp_; }
    // The stored waveform records of a register, oldest first.
    std::vector<IRefPtr<XLKYR::WaveformRecord>> Stored(uint32_t handle)
    {
        IRefPtr<XLKYR::BufRecorder> recorder = Recorder(handle);
        std::vector<std::pair<uint32_t, IRefPtr<XLKYR::WaveformRecord>>> found;
        if (recorder) {
            for (const auto& slot : recorder->ring) {
                if (slot.used != 0) {
                    // The cast is unchecked, so call this only for registers whose payloads are
                    // waveform records.
                    found.emplace_back(slot.position, IRefPtr<XLKYR::WaveformRecord>(
                                                          static_cast<XLKYR::WaveformRecord*>(slot.payload.Get())));
                }
            }
        }
        // Slots are gathered in ring order, which need not be age order, so they are sorted by
        // position.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<IRefPtr<XLKYR::WaveformRecord>> records;
        for (auto& item : found) {
            records.push_back(item.second);
        }
        return records;
    }
    // How often the record-ID history of a register holds the ID.
    size_t IdsHeld(uint32_t handle, uint64_t id)
    {
        IRefPtr<XLKYR::BufRecorder> recorder = Recorder(handle);
        size_t held = 0;
        if (recorder) {
            for (const auto& [channel, values] : recorder->auxChannels) {
                // Channel 1 is the ID history. Its values are compared as signed 64-bit numbers,
                // hence the cast of the ID.
                if (channel == 1) {
                    held += size_t(std::count(values->values.begin(), values->values.end(), int64_t(id)));
                }
            }
        }
        return held;
    }
    // A block header of the capture starting at record 1 with this many samples per channel.
    void BlockSamples(uint32_t block, uint16_t perChannel)
    {
        // Replaces the whole header record and leaves only the sample count in it. Use it for
        // later blocks, since block 0 would lose the capture's description. Block 13 is record 1 +
        // 32 * 13 = 417.
        std::vector<uint16_t> w(96, 0);
        w[10] = perChannel;
        meter_.SetRecord(23, uint16_t(1 + 32 * block), w);
    }

    // Lower half of what Id() returns. It stays 0 until a test copies the header's stamp, which
    // has to happen after the upload and before the first Id().
    uint32_t stamp_ = 0;
};

TEST_F(WaveformTest, ACaptureIsUploadedInBatchesAndRecordedPerChannel)
{
    // Seven batches are needed, the last with four records, and the end is expected no earlier
    // than the eighth transaction.
    EXPECT_GT(UploadAll(), 7) << "64 records, 10 per transaction";
    stamp_ = State().header.stamp;
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(Records(kFirstChannel + 0x100 * k), 1u) << k;
        EXPECT_EQ(LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, kFirstChannel + 0x100 * k, tree_),
                  Id(1));
    }
    EXPECT_EQ(State().lastEnd, 64);
    // Emptied so that the loop below sees only the second upload. Directory records start at 32701
    // and may be read again; a function 20 read below 32700 would mean the capture was fetched
    // twice.
    TakeRequests();
    clock_->Advance(30001);
    UploadAll();
    for (const PduRecord& pdu : TakeRequests()) {
        EXPECT_FALSE(pdu.function == 20 && pdu.record < 32700) << "the capture is held";
    }
}

// 40000 samples per channel go in three pieces of 13333 (the last sample dropped),
// every piece a record of its own, the capture's ID held once.
TEST_F(WaveformTest, ALongCaptureIsRecordedInPiecesWithItsIdOnce)
{
    Capture(1, 14, 1, 0x0001);
    // Fourteen full blocks would hold 41664 samples. The first 13 hold 38688, so the last one is
    // cut to 1312 to reach 40000.
    BlockSamples(13, 40000 - 13 * 2976);
    Header(1, 448);
    Directory({{1, 14, 0}});
    // Raises the records per transaction to 200. At the default of 10, the 448 records would take
    // 45 batches, more than the 30 transactions UploadAll() allows; now three are enough.
    AddRegister(0x8500064, 23, "200");
    EXPECT_GT(UploadAll(), 0);
    stamp_ = State().header.stamp;
    const std::vector<IRefPtr<XLKYR::WaveformRecord>> records = Stored(kFirstChannel);
    ASSERT_EQ(records.size(), 3u);
    // Piece p starts p * 13333 samples after the first one. At 64 samples per period that is about
    // 208.33 periods, so each piece begins about 0.00643 later than the one before.
    const double period = 6.02816e-08 * 512;
    const double start = records[0]->fourth;
    for (size_t p = 0; p < 3; ++p) {
        ASSERT_EQ(records[p]->sampleCount, 13333u) << p;
        EXPECT_NEAR(records[p]->fourth - start, double(p) * 13333 / 64 * period, 1e-6) << p;
    }
    // Sample t lies in record 1 + t / 96 + 1 + t / (31 * 96) (block headers skipped).
    auto expected = [](uint32_t t) {
        const uint32_t block = t / 2976;
        // For t = 13333 the block is 4 with remainder 1429, so j = 128 + 1 + 14 = 143 and the word
        // is 85, giving 14385. For t = 39998 the word is 43062, which reads as -22474 once signed.
        const uint32_t j = 32 * block + 1 + (t % 2976) / 96;
        return int16_t(uint16_t(j * 100 + t % 96));
    };
    // The first and last sample of each piece. Sample 39999 is the one dropped, because 3 * 13333
    // = 39999 samples are kept.
    for (uint32_t t : {0u, 13332u, 13333u, 26665u, 26666u, 39998u}) {
        EXPECT_EQ(records[t / 13333]->samples[t % 13333], expected(t)) << t;
    }
    EXPECT_EQ(IdsHeld(kFirstChannel, Id(1)), 1u);
    EXPECT_TRUE(LogBuffer::Instance()->HasRecord("Alder", deviceId_, kFirstChannel, tree_, Id(1)));
}

// The digital rows share the array after the analog rows; each records bit k of the
// words while its enable register's cached value is 1, and moves its upload position
// whether or not it recorded.
TEST_F(WaveformTest, DigitalRowsRecordTheirBitWhileEnabled)
{
    struct Row
    {
        uint32_t k;
        uint32_t enable;
        const char* value; // null: no cached value
    };
    // Only a cached value of exactly 1 switches a row on; 0, 2 and no value at all leave it off.
    const Row rows[] = {{0, 0xA700702, "1"}, {1, 0xA700704, "0"}, {4, 0xA700A02, "1"},
                        {8, 0xA700F02, "1"}, {9, 0xA700F04, "2"}, {15, 0xA700F0E, nullptr}};
    IRefPtr<XLKYR::Cache> cache(new XLKYR::Cache());
    RegisteredMemoryBlob blob(1024);
    for (const Row& row : rows) {
        AddWaveformLog(0x8502700 + 0x100 * row.k);
        if (row.value != nullptr) {
            cache->AddHandle(row.enable, 0, 0);
            cache->SetValue(row.enable, cache->Find(row.enable),
                            new (&blob) UnsignedType(uint32_t(std::stoul(row.value)), &blob), 1);
        }
    }
    T().DeviceData()->cache = cache;
    // Two interleaved channels: mask bit 0 belongs to the first analog log, and the words of
    // channel 1 feed the digital rows. A block gives 1488 samples per channel, so two blocks give
    // the 2976 expected below.
    Capture(1, 2, 2, 0x8001);
    EXPECT_GT(UploadAll(), 0);
    stamp_ = State().header.stamp;
    const std::vector<IRefPtr<XLKYR::WaveformRecord>> analog = Stored(kFirstChannel);
    ASSERT_EQ(analog.size(), 1u);
    ASSERT_EQ(analog[0]->sampleCount, 2976u);
    EXPECT_EQ(analog[0]->samples[1], int16_t(102)) << "channel 0 takes the even words";
    for (const Row& row : rows) {
        const uint32_t handle = 0x8502701 + 0x100 * row.k;
        const bool on = row.value != nullptr && std::string(row.value) == "1";
        const std::vector<IRefPtr<XLKYR::WaveformRecord>> digital = Stored(handle);
        EXPECT_EQ(LogBuffer::Instance()->GetUploadPosition("Alder", deviceId_, handle, tree_), Id(1)) << row.k;
        ASSERT_EQ(digital.size(), on ? 1u : 0u) << row.k;
        if (!on) {
            continue;
        }
        ASSERT_EQ(digital[0]->sampleCount, 2976u);
        EXPECT_EQ(digital[0]->third, 1.0f);
        // Position i of channel 1 is word 2i + 1 of the records after the block headers.
        for (uint32_t i : {0u, 47u, 48u, 1488u, 2975u}) {
            // The positions sit at the seams: 47 and 48 lie on either side of a record border, and
            // 1488 opens the second block. For 1488, t is 2977, j is 33 and the word is 3301, an
            // odd number, so row 0 expects 1.
            const uint32_t t = 2 * i + 1;
            const uint32_t j = 32 * (t / 2976) + 1 + (t % 2976) / 96;
            const uint16_t word = uint16_t(j * 100 + t % 96);
            EXPECT_EQ(digital[0]->samples[i], int16_t((int16_t(word) >> row.k) & 1)) << row.k << " " << i;
        }
    }
}

TEST_F(WaveformTest, OneBatchPerTranslatorObject)
{
    Next();
    // Stops as soon as the batch is placed, not when the upload ends, so the same translator is
    // still current for the read below.
    for (int pass = 0; pass < 10 && !T().WaveformRequestsPlaced(); ++pass) {
        ReadPass(kFirstChannel, 40);
    }
    ASSERT_TRUE(T().WaveformRequestsPlaced());
    TakeRequests();
    // This translator has had its batch, so a read of another waveform register finishes at once
    // and sends nothing.
    EXPECT_TRUE(ReadPass(0x8500C01, 40));
    EXPECT_TRUE(TakeRequests().empty());
    // Integer arithmetic: 1280 / 100 is 12, plus 1 makes 13 of the 64 records.
    EXPECT_EQ(State().allowedFailed, 64 * 20 / 100 + 1);
}

TEST_F(WaveformTest, ACorruptedCaptureThrowsItsTextAndIsNotRetried)
{
    // A block has 2976 sample words, too few for even one sample of 7000 channels. The last
    // argument sets the header's sample count to 1, where the division in Capture() would give 0.
    Capture(1, 2, 7000, 0x0007, 1, 1);
    try {
        UploadAll();
        FAIL() << "no exception";
    } catch (const QOXmsg& error) {
        EXPECT_EQ(std::string(error.Text().View()), "Waveform corrupted on device.  Aborting further processing.");
    }
    // Copied first because Id() needs it. The ID has to be in done although nothing was recorded.
    stamp_ = State().header.stamp;
    EXPECT_EQ(State().step, 6u);
    ASSERT_FALSE(State().done.empty());
    EXPECT_EQ(State().done.back(), Id(1));
    EXPECT_EQ(Records(kFirstChannel), 0u);
}

TEST_F(WaveformTest, AMaskBeyondTheArraysRecordsTheRowsThatHaveOne)
{
    // The mask names three rows but the samples hold one channel, so only the first row has data
    // to record.
    Capture(1, 2, 1, 0x0007);
    UploadAll();
    EXPECT_EQ(Records(kFirstChannel), 1u);
    EXPECT_EQ(Records(kFirstChannel + 0x100), 0u);
    EXPECT_EQ(Records(kFirstChannel + 0x200), 0u);
}

TEST_F(WaveformTest, ADirectoryWithoutRecordsGivesNoCapacity)
{
    // The entry names a first record but 0 blocks. The capacity is then 0, and register 0x8500003
    // has to answer with exception code 5 instead of a number.
    Directory({{1, 0, 0}});
    AddRegister(0x8500003);
    UploadAll();
    EXPECT_EQ(State().capacity, 0);
    EXPECT_EQ(ExceptionCode(Invoke(0x8500003, 21)), 5);
    EXPECT_EQ(Number(Invoke(0x8500005, 21)), 0.0);
}

TEST_F(WaveformTest, StatusAnswers)
{
    Next();
    // The state is filled in by hand, without an upload. A plain difference of 5 - 31990 would be
    // negative, while the answer expected below is 11.
    State().header.valid = 1;
    State().header.words[7] = 5;
    State().lastEnd = 31990;
    for (uint32_t r = 1; r <= 4; ++r) {
        State().cache[r] = {};
    }
    EXPECT_EQ(Number(Invoke(0x850000D, 21)), 11.0);
    State().pending = {1, 2, 3};
    EXPECT_EQ(Number(Invoke(0x850000B, 21)), 3.0);
}

TEST_F(WaveformTest, TheRecordLimitRegister)
{
    // The limit is 10 without a register, and a value of 0 or 250 falls back to 10 as well, while
    // 25 is taken as it stands.
    EXPECT_EQ(T().WaveformRecordLimit(0), 10);
    AddRegister(0x8500064, 23, "250");
    EXPECT_EQ(T().WaveformRecordLimit(0), 10);
    AddRegister(0x8500064, 23, "0");
    EXPECT_EQ(T().WaveformRecordLimit(0), 10);
    AddRegister(0x8500064, 23, "25");
    EXPECT_EQ(T().WaveformRecordLimit(0), 25);
}

class HighSpeedTest : public WaveformTest
{
protected:
    // Does not call the base SetUp(), so the three default logs and their capture are absent. The
    // data here lies in file 40 with its header at 7780, not in file 23 with its header at 7440.
    void SetUp() override
    {
        for (uint32_t module : {0x8503700u, 0x8503800u, 0x8503900u, 0x8502400u}) {
            AddWaveformLog(module);
        }
        std::vector<uint16_t> w(20, 0);
        w[2] = 800;
        w[3] = 96;
        w[4] = 1;
        w[6] = 80;
        w[7] = 1;
        w[8] = 80;
        const std::vector<uint16_t> stamp = DateTime4(2024, 1, 1, 0, 0, 0);
        std::copy(stamp.begin(), stamp.end(), w.begin() + 16);
        meter_.SetWords(7780, w);
        std::vector<uint16_t> directory(96, 0);
        directory[0] = 1;
        directory[1] = 1;
        meter_.SetRecord(40, 32701, directory);
        meter_.SetRecord(40, 32702, std::vector<uint16_t>(96, 0));
        meter_.SetRecord(40, 32703, std::vector<uint16_t>(96, 0));
        // The whole capture of 80 records fits in one batch of 100.
        AddRegister(0x8502464, 23, "100");
    }
    void FastCapture(uint16_t mask)
    {
        for (uint16_t j = 0; j < 80; ++j) {
            std::vector<uint16_t> w(96, 0);
            if (j == 0) {
                const std::vector<uint16_t> time = DateTime4(2024, 1, 1, 4, 0, 0);
                std::copy(time.begin(), time.end(), w.begin());
                w[8] = mask;
            } else {
                for (uint16_t s = 0; s < 96; ++s) {
                    // 96 is divisible by 3, so the pattern 0, 1, 2 runs on unbroken from record to
                    // record.
                    w[s] = uint16_t(s % 3);
                }
            }
            meter_.SetRecord(40, uint16_t(1 + j), w);
        }
    }
    int UploadFast()
    {
        for (int transaction = 1; transaction <= 30; ++transaction) {
            Next();
            for (int pass = 0; pass < 10; ++pass) {
                if (ReadPass(0x8502401, 40)) {
                    break;
                }
            }
            // The fast log keeps its progress in waveforms[3]; State() would look at waveforms[0].
            if (T().State().waveforms[3].step == 0 && transaction > 1) {
                return transaction;
            }
        }
        return -1;
    }
};

TEST_F(HighSpeedTest, AFastCaptureIsOneRecordPerChannel)
{
    FastCapture(0x07);
    EXPECT_GT(UploadFast(), 0);
    EXPECT_EQ(Records(0x8503701), 1u);
    EXPECT_EQ(Records(0x8503801), 1u);
    EXPECT_EQ(Records(0x8503901), 1u);
    // The register that drives the upload gets no record itself; the three channel logs do.
    EXPECT_EQ(Records(0x8502401), 0u);
}

TEST_F(HighSpeedTest, AMaskAboveBitFiveRecordsNothing)
{
    // 0x41 sets bits 0 and 6. Bit 0 alone would select the first channel, but the bit above 5 has
    // to stop the recording while the upload still ends.
    FastCapture(0x41);
    EXPECT_GT(UploadFast(), 0);
    EXPECT_EQ(Records(0x8503701), 0u);
}

} // namespace

// A process that records into the installation's log files through the log buffer and
// ends normally, as a host process of the plug-in would. "LogWriter <tree file> first"
// records the first records; "LogWriter <tree file> more" checks that a restart
// continues them and records one more of each. Exit code 0 when every check held.
#include <com.h>
#include <suite.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "RecorderFixtures.h"
#include "kyr/typescpp/PICNumeric.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "meterbridge/devices/LogBuffer.h"
#include "meterbridge/maps/FileManager.h"
#include "tools/utils/MemoryBlob.h"
#include "tools/utils/QOXmsg.h"

namespace
{

using namespace devices_testing;

// The protocol and device number are the same in both runs, so the second run asks the buffer for
// the logs the first one filled.
constexpr uint32_t kDevice = 31;
const char* const kProtocol = "TEST";

// Decides the exit code in main: any count above zero ends the process with 1.
int g_failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports all its
// failed checks. The condition is evaluated before the call, so an Append written inside it takes
// place whatever its result.
void Check(bool held, const char* what)
{
    if (!held) {
        std::fprintf(stderr, "LogWriter: %s\n", what);
        ++g_failures;
    }
}

// Only the code differs from one event to the next. Event(b, 1) in the second run therefore
// carries the same values as in the first, which the check for a repeated event depends on. The
// objects live in the blob, so nothing here deletes them.
PICType* Event(RegisteredMemoryBlob* b, uint32_t code)
{
    return new (b)
        EventType(new (b) UnsignedType(10, b), new (b) UnsignedType(code, b), new (b) UnsignedType(0x100, b),
                  new (b) Float64Type(b, 1.5), new (b) UnsignedType(0x200, b), new (b) Float64Type(b, 2.5), b);
}

// Four samples rising by one: a first of 1.0 gives 1, 2, 3, 4 and -7.0 gives -7, -6, -5, -4. They
// are whole numbers within the 16-bit range, so WaveformLogRecorder's conversion of samples keeps
// them exactly. The storage comes from the blob and so lasts as long as the array built over it.
PICType* Capture(RegisteredMemoryBlob* b, double first)
{
    auto* samples = static_cast<double*>(b->Allocate(4 * sizeof(double)));
    for (int i = 0; i < 4; ++i) {
        samples[i] = first + i;
    }
    return new (b) WaveformType(new (b) Float64Type(b, 128.0), new (b) Float64Type(b, 0.0), new (b) Float64Type(b, 0.5),
                                new (b) Float64Type(b, 1700000000.25), new (b) Float64Array(4, samples, b), b);
}

// Any answer that is not an UnsignedType, null included, becomes 0xFFFFFFFF. That equals none of
// the expected positions, so the caller's check fails instead of a null pointer being read. The
// number is copied out before the local blob is destroyed.
uint32_t Position(LogBuffer& buffer, const IRefPtr<TranslationTree>& tree, uint32_t handle)
{
    RegisteredMemoryBlob blob;
    auto* position = dynamic_cast<UnsignedType*>(
        buffer.GetLogPosition(kProtocol, kDevice, handle, tree, new (&blob) VoidType(&blob)));
    return position != nullptr ? position->AsUnsigned() : 0xFFFFFFFFu;
}

// What is recorded here fixes the numbers More expects: three events, two data records and one
// capture, with the record numbers and upload positions given below. A change here needs the same
// change there.
void First(LogBuffer& buffer, const IRefPtr<TranslationTree>& tree, RegisteredMemoryBlob* b)
{
    Check(buffer.Append(kProtocol, kDevice, kEventLog, tree, Event(b, 1), 101, 1, 1000.5), "event 1");
    Check(buffer.Append(kProtocol, kDevice, kEventLog, tree, Event(b, 2), 102, 1, 1001.5), "event 2");
    // Zeros stand where the other events pass a record number and a channel. More therefore has no
    // number by which to ask HasRecord for this event, but it still counts in the position.
    Check(buffer.Append(kProtocol, kDevice, kEventLog, tree, Event(b, 3), 0, 0, 1002.5), "event 3");
    for (uint32_t i = 0; i < 2; ++i) {
        // The two passes give record numbers 201 and 202, times 2000.0 and 2001.0, values 1.5 and
        // 2.5, and a boolean that is false, then true.
        Check(buffer.Append(kProtocol, kDevice, kDataLog, tree, 201 + i, 1, 0, 2000.0 + i,
                            {new (b) Float64Type(b, 1.5 + i), new (b) BooleanType(i, b)}),
              "data record");
    }
    Check(buffer.Append(kProtocol, kDevice, kWaveLog, tree, Capture(b, 1.0), 301, 1, 3000.0), "capture 1");
    // Each log gets a different value, so a position stored or restored under the wrong log would
    // show up in More.
    buffer.SetUploadPosition(kProtocol, kDevice, kEventLog, tree, 0x1111);
    buffer.SetUploadPosition(kProtocol, kDevice, kDataLog, tree, 0x2222);
    buffer.SetUploadPosition(kProtocol, kDevice, kWaveLog, tree, 0x3333);
}

void More(LogBuffer& buffer, const IRefPtr<TranslationTree>& tree, RegisteredMemoryBlob* b)
{
    // The positions are read before anything is appended, because each accepted record moves its
    // log's position by one.
    Check(Position(buffer, tree, kEventLog) == 3, "event position after the restart");
    Check(Position(buffer, tree, kDataLog) == 2, "data position after the restart");
    Check(Position(buffer, tree, kWaveLog) == 1, "waveform position after the restart");
    Check(buffer.GetUploadPosition(kProtocol, kDevice, kEventLog, tree) == 0x1111, "event upload position");
    Check(buffer.GetUploadPosition(kProtocol, kDevice, kDataLog, tree) == 0x2222, "data upload position");
    Check(buffer.GetUploadPosition(kProtocol, kDevice, kWaveLog, tree) == 0x3333, "waveform upload position");
    Check(buffer.HasRecord(kProtocol, kDevice, kEventLog, tree, 102), "event channel");
    Check(buffer.HasRecord(kProtocol, kDevice, kDataLog, tree, 202), "data channel");
    Check(buffer.HasRecord(kProtocol, kDevice, kWaveLog, tree, 301), "waveform channel");
    // The restored ring and channel refuse the first event again.
    Check(!buffer.Append(kProtocol, kDevice, kEventLog, tree, Event(b, 1), 101, 1, 1000.5), "event 1 again");
    Check(buffer.Append(kProtocol, kDevice, kEventLog, tree, Event(b, 4), 104, 1, 1003.5), "event 4");
    Check(buffer.Append(kProtocol, kDevice, kDataLog, tree, 203, 1, 0, 2002.0,
                        {new (b) Float64Type(b, 3.5), new (b) BooleanType(1, b)}),
          "data record 3");
    Check(buffer.Append(kProtocol, kDevice, kWaveLog, tree, Capture(b, -7.0), 302, 1, 3001.0), "capture 2");
    // One more than after the restart in each log: 3 + 1, 2 + 1 and 1 + 1. The event log stands at
    // 4 and not 5 because the repeated event 1 must not have taken a position.
    Check(Position(buffer, tree, kEventLog) == 4 && Position(buffer, tree, kDataLog) == 3 &&
              Position(buffer, tree, kWaveLog) == 2,
          "positions after the appends");
    buffer.SetUploadPosition(kProtocol, kDevice, kEventLog, tree, 0x1112);
    Check(buffer.HasRecord(kProtocol, kDevice, kEventLog, tree, 101) &&
              buffer.HasRecord(kProtocol, kDevice, kEventLog, tree, 104),
          "the channel holds the old and the new record");
}

} // namespace

int main(int argc, char** argv)
{
    // Wrong arguments end with 2, which keeps them apart from the 1 of a failed check, and return
    // before COM is initialised.
    if (argc != 3 || (std::strcmp(argv[2], "first") != 0 && std::strcmp(argv[2], "more") != 0)) {
        std::fprintf(stderr, "usage: LogWriter <tree file> first|more\n");
        return 2;
    }
    // COM has to be ready before the components are registered and the logs are used, since the
    // recorders' metadata is saved through an XML document object.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterSuiteComponents();
    try {
        // The tree and the blob are declared inside the try block so that both are released before
        // CoUninitialize runs.
        const IRefPtr<TranslationTree> tree(new TranslationTree(FileManager::ReadTreeFile(argv[1])));
        RegisteredMemoryBlob blob;
        if (std::strcmp(argv[2], "first") == 0) {
            First(*LogBuffer::Instance(), tree, &blob);
        } else {
            More(*LogBuffer::Instance(), tree, &blob);
        }
    } catch (const QOXmsg& error) {
        // An exception counts as a failed check, so the process still closes COM and reports
        // through its exit code.
        std::fprintf(stderr, "LogWriter: %s\n", error.Text().Data());
        ++g_failures;
    }
    CoUninitialize();
    // Returning ends the save threads, which save what is queued.
    return g_failures == 0 ? 0 : 1;
}

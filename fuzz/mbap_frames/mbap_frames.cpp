// A meter's answer stream as Modbus TCP frames: arbitrary bytes through the frame
// reader in chunks the first byte chooses. The reader may never take more than it
// asked for, and every complete frame must encode back to the bytes it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Mbap.h"

namespace
{

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_mbap_frames: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t chunk = data[0] % 16 + 1;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;
    mbap::FrameReader reader;
    size_t at = 0;
    size_t start = 0;
    while (at < length && reader.state() == mbap::FrameReader::Partial) {
        const size_t wanted = reader.Wanted();
        Check(wanted > 0 && wanted <= mbap::kHeaderSize + mbap::kMaxPdu, "wanted out of bounds");
        const size_t offer = chunk < length - at ? chunk : length - at;
        const size_t taken = reader.Take(stream + at, offer);
        Check(taken <= offer, "took more than offered");
        at += taken;
        if (reader.state() == mbap::FrameReader::Complete) {
            const mbap::Bytes again = mbap::Encode(reader.frame());
            Check(again.size() == at - start, "frame size differs from the bytes read");
            for (size_t i = 0; i < again.size(); ++i) {
                Check(again[i] == stream[start + i], "frame does not encode back");
            }
            start = at;
            reader.Next();
        }
    }
    return 0;
}

#include "meterbridge/xl/ScratchBuffer.h"

struct ScratchBuffer::Kept
{
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    bool inUse = false;
};

namespace
{

// A host packet and its answer, each for a call and the one nested in it.
constexpr size_t kKept = 4;

} // namespace

ScratchBuffer::ScratchBuffer(size_t size)
{
    thread_local Kept kept[kKept];
    for (Kept& candidate : kept) {
        if (!candidate.inUse) {
            if (candidate.size < size) {
                candidate.bytes.reset(new uint8_t[size]);
                candidate.size = size;
            }
            candidate.inUse = true;
            kept_ = &candidate;
            data_ = candidate.bytes.get();
            return;
        }
    }
    own_.reset(new uint8_t[size]);
    data_ = own_.get();
}

ScratchBuffer::~ScratchBuffer()
{
    if (kept_ != nullptr) {
        kept_->inUse = false;
    }
}

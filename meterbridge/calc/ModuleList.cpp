/*
 * Keeps the modules by handle and derives an order in which each one comes after the modules whose
 * outputs it takes. AddModule marks the order as outdated; BuildSequence ranks the modules
 * recursively through RankModule, sorts them by rank and stores the result. One critical section
 * guards the module dictionary and the sequence.
 */
#include "kyr/base/ObjectNumbers.h"
#include "kyr/objects/KYRObj.h"
#include "kyr/objects/KYRReg.h"
#include "meterbridge/calc/CalculationModules.h"

namespace
{

constexpr uint32_t kFeedbackClass = ClassId::Feedback_Module;
// Both markers are negative, so a single test for below zero tells a failure from a real rank.
constexpr int32_t kUnranked = -1;
constexpr int32_t kRanking = -2;

class SectionGuard
{
public:
    explicit SectionGuard(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~SectionGuard() { LeaveCriticalSection(&section_); }
    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

private:
    CRITICAL_SECTION& section_;
};

} // namespace

HYPP_ModuleList::HYPP_ModuleList()
{
    InitializeCriticalSection(&lock_);
    sequence_.reserve(11);
}

HYPP_ModuleList::~HYPP_ModuleList()
{
    {
        // The inner scope releases the lock before the critical section is deleted.
        SectionGuard guard(lock_);
        sequence_.clear();
        modules_.Clear();
    }
    DeleteCriticalSection(&lock_);
}

void HYPP_ModuleList::AddModule(const IRefPtr<HYPP_ModuleBase>& module)
{
    sequenced_ = false;
    if (!module) {
        return;
    }
    SectionGuard guard(lock_);
    modules_.Insert(module->Handle(), module);
}

// The rank is one more than the highest rank among the sources: a module without inputs gets 1,
// one fed by it gets 2, and one fed by both gets 3. The target must already be in ranks, since the
// entry is used without a null check.
int32_t HYPP_ModuleList::RankModule(uint32_t target, const IRefPtr<TranslationTree>& tree,
                                    HandleDictionary<SequenceRanker>& ranks)
{
    SequenceRanker* own = ranks.Find(target);
    // Set before the inputs are followed, so a loop such as A from B and B from A meets this mark
    // and fails instead of recursing forever. A failed module keeps the mark, which also fails its
    // dependants.
    own->rank = kRanking;
    KYRObj* object = nullptr;
    if (!tree || !tree->Find(target, object)) {
        return kUnranked;
    }
    auto* module = dynamic_cast<ModuleObj*>(object);
    if (module == nullptr) {
        return kUnranked;
    }
    // Feedback modules get rank 0 without following their inputs, so a loop is accepted when it
    // passes through one.
    if (module->classId == kFeedbackClass) {
        own->rank = 0;
        return 0;
    }
    int32_t highest = 0;
    if (module->inputs) {
        for (const CompleteObjectHandle& input : *module->inputs) {
            if (input.handle == 0) {
                continue;
            }
            KYRObj* reg = nullptr;
            if (!tree->Find(input.handle, reg) || dynamic_cast<RegisterObj*>(reg) == nullptr) {
                return kUnranked;
            }
            int32_t taken = 0;
            // A register whose parent is not in the list adds no dependency and counts as rank 0.
            if (SequenceRanker* parent = ranks.Find(reg->parent)) {
                if (parent->rank == kRanking) {
                    return kRanking;
                }
                if (parent->rank == kUnranked) {
                    const int32_t r = RankModule(reg->parent, tree, ranks);
                    if (r < 0) {
                        return kRanking;
                    }
                }
                taken = parent->rank;
            }
            if (taken > highest) {
                highest = taken;
            }
        }
    }
    // Ranks are bounded by the module count, far below overflow.
    own->rank = highest + 1;
    return own->rank;
}

bool HYPP_ModuleList::BuildSequence(const IRefPtr<TranslationTree>& tree)
{
    if (sequenced_) {
        return true;
    }
    SectionGuard guard(lock_);
    HandleDictionary<SequenceRanker> ranks;
    modules_.ForEach([&](uint32_t h, IRefPtr<HYPP_ModuleBase>&) { ranks.Insert(h, SequenceRanker{h, kUnranked}); });
    std::vector<uint32_t> order;
    order.reserve(ranks.Entries());
    ranks.ForEach([&](uint32_t h, SequenceRanker&) { order.push_back(h); });
    uint32_t errors = 0;
    for (uint32_t h : order) {
        if (ranks.Find(h)->rank == kUnranked && RankModule(h, tree, ranks) < 0) {
            ++errors;
        }
    }
    // The old sequence stays in place and sequenced_ stays false, so the next call tries again.
    if (errors != 0) {
        return false;
    }
    std::vector<SequenceRanker> sorted;
    sorted.reserve(order.size());
    for (uint32_t h : order) {
        const SequenceRanker r = *ranks.Find(h);
        auto at = sorted.begin();
        // Passing over equal elements keeps modules that compare equal in the order the dictionary
        // gave them.
        while (at != sorted.end() && !(r < *at)) {
            ++at;
        }
        sorted.insert(at, r);
    }
    sequence_.clear();
    for (const SequenceRanker& r : sorted) {
        sequence_.push_back(modules_.Find(r.handle)->Get());
    }
    sequenced_ = true;
    return true;
}

// PICTypeContainer: the ordered list of values of any class behind every list-like
// value. Its nodes and elements all live in the container's blob.
#pragma once

#include <cstdint>

#include "kyr/typescpp/PICType.h"

class PICTypeContainer : public PICType
{
public:
    PIC_CLASS_NAMES(PICTypeContainer)

    explicit PICTypeContainer(RegisteredMemoryBlob* blob);

    // The value must live in the container's blob, else FromWrongBlob and no change.
    void Append(PICType* value);
    // Appends a copy made in the container's blob; returns the copy.
    PICType* AppendCopy(const PICType& value);
    // The element at the index (first is 0); BadIndex with both numbers otherwise.
    PICType* At(int32_t index) const;
    uint32_t Count() const noexcept { return count_; }

    // Calls f(element) for each element in order.
    template <class F>
    void ForEach(F&& f) const
    {
        for (const Node* node = head_; node != nullptr; node = node->next) {
            f(node->value);
        }
    }

    // Each element as a member: no key, count or end mark of its own.
    void WriteBinary(ValueWriteBuffer& buffer) const override;
    void PrintIndented(std::ostream& os, const char* indent) const override;
    PICType* CopyToBlob(RegisteredMemoryBlob* target) const override;
    // Same count and pairwise equal elements in order.
    bool Equals(const PICType& other) const override;

private:
    struct Node
    {
        PICType* value;
        Node* next;
    };

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    uint32_t count_ = 0;
};

// PICTypeContainer: the ordered list of values of any class behind every list-like
// value. Its nodes and elements all live in the container's blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "kyr/typescpp/PICType.h"

class PICTypeContainer : public PICType
{
    struct Node;

public:
    PIC_CLASS_NAMES(PICTypeContainer)

    // Steps through the elements in order, one node per step: At walks from the head
    // each time, so a loop over At costs the square of the count. An iterator stays
    // valid across Append; one at the end stays at the end.
    class Iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PICType*;
        using difference_type = std::ptrdiff_t;
        using pointer = PICType* const*;
        using reference = PICType* const&;

        Iterator() = default;
        reference operator*() const noexcept { return node_->value; }
        Iterator& operator++() noexcept
        {
            node_ = node_->next;
            return *this;
        }
        Iterator operator++(int) noexcept
        {
            Iterator before = *this;
            node_ = node_->next;
            return before;
        }
        bool operator==(const Iterator& other) const noexcept = default;

    private:
        friend class PICTypeContainer;
        explicit Iterator(const Node* node) noexcept : node_(node) {}
        const Node* node_ = nullptr;
    };

    explicit PICTypeContainer(RegisteredMemoryBlob* blob);

    // The value must live in the container's blob, else FromWrongBlob and no change.
    void Append(PICType* value);
    // Appends a copy made in the container's blob; returns the copy.
    PICType* AppendCopy(const PICType& value);
    // The element at the index (first is 0); BadIndex with both numbers otherwise.
    PICType* At(int32_t index) const;
    uint32_t Count() const noexcept { return count_; }
    Iterator begin() const noexcept { return Iterator(head_); }
    Iterator end() const noexcept { return Iterator(nullptr); }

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

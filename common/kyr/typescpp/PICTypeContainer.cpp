/*
 * Keeps values in a singly linked list whose nodes are allocated from the same blob as the values.
 * Append is the one place where the list grows; AppendCopy and CopyToBlob clone elements into the
 * right blob first and then go through it. Writing, printing and copying walk the list with
 * ForEach.
 */
#include "kyr/typescpp/PICTypeContainer.h"

#include <ostream>

#include "kyr/typescpp/PICText.h"

PICTypeContainer::PICTypeContainer(RegisteredMemoryBlob* blob) : PICType(blob)
{
}

void PICTypeContainer::Append(PICType* value)
{
    CheckSameBlob(value);
    Node* node = static_cast<Node*>(value->Blob()->Allocate(sizeof(Node)));
    node->value = value;
    node->next = nullptr;
    ++count_;
    if (tail_ != nullptr) {
        tail_->next = node;
    }
    // On an empty list tail_ is null, so the first node becomes both tail_ and head_.
    tail_ = node;
    if (head_ == nullptr) {
        head_ = node;
    }
}

PICType* PICTypeContainer::AppendCopy(const PICType& value)
{
    PICType* copy = value.CopyToBlob(Blob());
    Append(copy);
    return copy;
}

PICType* PICTypeContainer::At(int32_t index) const
{
    // A negative index runs off the end of any list.
    const Node* node = index < 0 ? nullptr : head_;
    for (int32_t i = index; node != nullptr && i != 0; --i) {
        node = node->next;
    }
    if (node == nullptr || node->value == nullptr) {
        // Index 5 on three elements runs out of nodes after three steps; index -1 is reported as
        // 4294967295.
        throw PICType::BadIndex(static_cast<uint32_t>(index), count_);
    }
    return node->value;
}

void PICTypeContainer::WriteBinary(ValueWriteBuffer& buffer) const
{
    ForEach([&buffer](const PICType* element) { element->WriteBinaryNested(buffer); });
}

void PICTypeContainer::PrintIndented(std::ostream& os, const char* indent) const
{
    const PICIndent inner(indent);
    ForEach([&](const PICType* element) { PrintValue(os, element, inner); });
    os << indent;
    os.flush();
}

PICType* PICTypeContainer::CopyToBlob(RegisteredMemoryBlob* target) const
{
    PICTypeContainer* copy = new (target) PICTypeContainer(target);
    ForEach([copy](const PICType* element) { copy->AppendCopy(*element); });
    return copy;
}

bool PICTypeContainer::Equals(const PICType& other) const
{
    const PICTypeContainer* list = dynamic_cast<const PICTypeContainer*>(&other);
    if (list == nullptr || list->count_ != count_) {
        return false;
    }
    // The counts match here, so both walks end together.
    for (const Node *mine = head_, *theirs = list->head_; mine != nullptr && theirs != nullptr;
         mine = mine->next, theirs = theirs->next) {
        if (mine->value->NotEquals(*theirs->value)) {
            return false;
        }
    }
    return true;
}

/*
 * Holds the out-of-line parts of the checked containers: string vector comparison, and a variant
 * array whose Append moves values into storage that the destructor clears and frees.
 */
#include "tools/utils/QOCollections.h"

#include <cstdlib>
#include <cstring>
#include <new>

bool StringVectorsEqual(const Vector<QOString>& a, const Vector<QOString>& b)
{
    if (a.Entries() != b.Entries()) {
        return false;
    }
    for (uint32_t i = 0; i < a.Entries(); ++i) {
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

VariantArray::~VariantArray()
{
    for (uint32_t i = m_count; i > 0; --i) {
        VariantClear(&m_items[i - 1]);
    }
    std::free(m_items);
}

void VariantArray::Append(VARIANT& value)
{
    if (m_count == m_capacity) {
        if (m_capacity > 0x7FFFFFFFu) {
            throw std::bad_alloc();
        }
        // Capacities run 11, 22, 44; the limit above keeps the doubling within 32 bits.
        uint32_t capacity = m_capacity == 0 ? 11 : m_capacity * 2;
        // VARIANT is plain data: the old elements move bitwise.
        auto* items = static_cast<VARIANT*>(std::realloc(m_items, sizeof(VARIANT) * size_t{capacity}));
        // A failed realloc leaves the old block alone, so the array and the caller's value stay
        // intact.
        if (items == nullptr) {
            throw std::bad_alloc();
        }
        for (uint32_t i = m_capacity; i < capacity; ++i) {
            VariantInit(&items[i]);
        }
        m_items = items;
        m_capacity = capacity;
    }
    std::memcpy(&m_items[m_count], &value, sizeof(VARIANT));
    ++m_count;
    // VariantInit frees nothing, unlike VariantClear, which would release what the array now
    // holds.
    VariantInit(&value);
}

const VARIANT& VariantArray::operator[](uint32_t index) const
{
    if (index >= m_count) {
        ContainerFatalError("VariantArray: index out of range");
    }
    return m_items[index];
}

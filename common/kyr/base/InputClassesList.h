// What may be linked to each input of a module: per input a vector holding the
// start range, the end range, the input type code and the accepted class ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Input type codes (position 2 of an input's vector).
enum InputTypeCode : uint32_t
{
    InputPreProgrammed = 0,
    InputLocalOnly = 1,
    InputLocalExtended = 2,
    InputExtendedOnly = 3
};

// The word of an input type code; an unknown code reads as "local_only".
const char* InputTypeName(uint32_t code) noexcept;

class InputClassesList
{
public:
    // Positions within one input's vector. A vector of fewer than three values has
    // no header: all its values are class ids.
    static constexpr size_t StartRangePosition = 0;
    static constexpr size_t EndRangePosition = 1;
    static constexpr size_t InputTypePosition = 2;
    static constexpr size_t FirstClassPosition = 3;
    // End range without an upper end.
    static constexpr uint32_t NoUpperEnd = 0xFFFFFFFFu;

    InputClassesList();
    // Deep copy: one new vector per source vector, room for exactly the source's count.
    InputClassesList(const InputClassesList& other);
    InputClassesList& operator=(const InputClassesList& other);
    ~InputClassesList();

    // Adds the vector of the next input.
    void Append(std::vector<uint32_t> values);
    size_t Entries() const noexcept { return m_inputs.size(); }
    size_t Capacity() const noexcept { return m_inputs.capacity(); }
    // An index at or past Entries() is a fatal container error.
    const std::vector<uint32_t>& operator[](size_t index) const;
    std::vector<uint32_t>& operator[](size_t index);

private:
    void Clear() noexcept;

    std::vector<std::unique_ptr<std::vector<uint32_t>>> m_inputs;
};

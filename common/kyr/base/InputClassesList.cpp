// Ownership and copying of the per-input class vectors.
#include "kyr/base/InputClassesList.h"

#include <utility>

#include "tools/utils/QOString.h"

// Keeps one separately allocated vector of numbers per module input, in the order Append received
// them, and turns input type codes into words. Copying allocates a new vector for each input, so
// two lists never share one. Assignment builds such a copy before it gives up its own vectors, and
// assignment and destruction both release them through Clear. Both index operators check the index
// against the count first.
const char* InputTypeName(uint32_t code) noexcept
{
    // InputLocalOnly has no case of its own and reaches the default, so 1 and an unknown code such
    // as 7 both give "local_only".
    switch (code) {
    case InputPreProgrammed:
        return "pre_programmed";
    case InputLocalExtended:
        return "local_extended";
    case InputExtendedOnly:
        return "extended_only";
    default:
        return "local_only";
    }
}

InputClassesList::InputClassesList()
{
    // Room for three pointers, so the first three Append calls do not reallocate the outer vector;
    // the inner vectors are allocated one by one in Append.
    m_inputs.reserve(3);
}

InputClassesList::InputClassesList(const InputClassesList& other)
{
    m_inputs.reserve(other.m_inputs.size());
    for (const auto& input : other.m_inputs) {
        // Dereferences without a null test, which holds because Append and this loop store only
        // pointers from make_unique.
        m_inputs.push_back(std::make_unique<std::vector<uint32_t>>(*input));
    }
}

InputClassesList& InputClassesList::operator=(const InputClassesList& other)
{
    if (this != &other) {
        // Copying first means that an allocation that throws leaves this list as it was.
        InputClassesList copy(other);
        Clear();
        // Takes over the copy's storage, capacity included, so Capacity() can drop below the three
        // reserved at construction.
        m_inputs = std::move(copy.m_inputs);
    }
    return *this;
}

InputClassesList::~InputClassesList()
{
    Clear();
}

void InputClassesList::Clear() noexcept
{
    // Deleted last first.
    while (!m_inputs.empty()) {
        // Removing an entry frees its vector but keeps the outer capacity.
        m_inputs.pop_back();
    }
}

void InputClassesList::Append(std::vector<uint32_t> values)
{
    // The values are moved into the new vector, so their elements are not copied again here.
    m_inputs.push_back(std::make_unique<std::vector<uint32_t>>(std::move(values)));
}

const std::vector<uint32_t>& InputClassesList::operator[](size_t index) const
{
    if (index >= m_inputs.size()) {
        ContainerFatalError("InputClassesList index out of range");
    }
    // The reference points into the input's own heap vector, so it outlives a later Append that
    // reallocates the outer one, but not an assignment to the list.
    return *m_inputs[index];
}

std::vector<uint32_t>& InputClassesList::operator[](size_t index)
{
    if (index >= m_inputs.size()) {
        ContainerFatalError("InputClassesList index out of range");
    }
    return *m_inputs[index];
}

// Text form, equality and hash of complete object handles.
#include "kyr/base/CompleteObjectHandle.h"

#include <string>
#include <string_view>
#include <utility>

CompleteObjectHandle::CompleteObjectHandle() : handle(0)
{
}

CompleteObjectHandle::CompleteObjectHandle(uint32_t handle_) : handle(handle_)
{
}

CompleteObjectHandle::CompleteObjectHandle(uint32_t handle_, QOString node_) : handle(handle_), node(std::move(node_))
{
}

CompleteObjectHandle::CompleteObjectHandle(const CompleteObjectHandle& other) : handle(other.handle), node(other.node)
{
}

CompleteObjectHandle& CompleteObjectHandle::operator=(const CompleteObjectHandle& other)
{
    handle = other.handle;
    node = other.node;
    return *this;
}

CompleteObjectHandle::~CompleteObjectHandle() = default;

std::ostream& CompleteObjectHandle::Write(std::ostream& stream) const
{
    std::ios_base::fmtflags saved = stream.flags(std::ios_base::hex | std::ios_base::showbase);
    stream << handle;
    if (!node.IsEmpty()) {
        stream << '@' << node;
    }
    stream.flags(saved);
    return stream;
}

std::istream& CompleteObjectHandle::Read(std::istream& stream)
{
    stream >> std::ws;
    uint32_t number = 0;
    stream >> number;
    QOString name;
    // A peek past the end would add a failure to a number that was read well.
    if (stream.good() && stream.peek() == '@') {
        std::string word;
        stream >> word;
        if (word.size() > 1) {
            name = QOString(std::string_view(word).substr(1));
        }
        // A name that ends the stream is a complete read, not a failure.
        if (!name.IsEmpty() && stream.eof()) {
            stream.clear(std::ios_base::eofbit);
        }
    }
    handle = number;
    node = name;
    return stream;
}

void CompleteObjectHandle::SetNode(QOString node_)
{
    node = std::move(node_);
}

uint32_t CompleteObjectHandle::Hash() const noexcept
{
    return (handle ^ (handle >> 3)) + node.Hash();
}

bool CompleteObjectHandle::operator==(const CompleteObjectHandle& other) const noexcept
{
    return handle == other.handle && node == other.node;
}

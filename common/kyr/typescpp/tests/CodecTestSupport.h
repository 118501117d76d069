// Builders of the codec tests: short forms for values of every class and byte texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "TypesTestSupport.h"
#include "kyr/typescpp/PICStructures.h"
#include "kyr/typescpp/picarry.h"
#include "kyr/typescpp/picstmt.h"

namespace codectest
{

using Blob = RegisteredMemoryBlob;

inline UnsignedType* U(Blob* b, uint32_t n)
{
    return new (b) UnsignedType(n, b);
}

inline SignedType* S(Blob* b, int32_t n)
{
    return new (b) SignedType(n, b);
}

// The blob comes first in this constructor, unlike in the other three number classes built here.
inline Float64Type* F64(Blob* b, double x)
{
    return new (b) Float64Type(b, x);
}

inline Float32Type* F32(Blob* b, float x)
{
    return new (b) Float32Type(x, b);
}

// An array of class A holding the elements, its storage in the blob.
template <class A>
A* Arr(Blob* b, std::initializer_list<typename A::StoredElement> elements)
{
    using Elem = typename A::StoredElement;
    const uint32_t n = static_cast<uint32_t>(elements.size());
    // An empty list allocates nothing and hands the array a null storage pointer with count 0.
    Elem* storage = nullptr;
    if (n != 0) {
        storage = static_cast<Elem*>(b->Allocate(n * sizeof(Elem)));
        // The elements are copied into blob storage because the initializer list's own array does
        // not outlive the call.
        std::copy(elements.begin(), elements.end(), storage);
    }
    return new (b) A(n, storage, b);
}

// The same as Arr for elements whose number is known only at run time; Text builds on it.
template <class A>
A* ArrOf(Blob* b, const std::vector<typename A::StoredElement>& elements)
{
    using Elem = typename A::StoredElement;
    const uint32_t n = static_cast<uint32_t>(elements.size());
    Elem* storage = nullptr;
    if (n != 0) {
        storage = static_cast<Elem*>(b->Allocate(n * sizeof(Elem)));
        std::copy(elements.begin(), elements.end(), storage);
    }
    return new (b) A(n, storage, b);
}

// The text's bytes exactly, no terminating zero.
inline Char08Array* Text(Blob* b, const std::string& text)
{
    // The bytes come from the string's length, so zeros inside the text are kept.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    return ArrOf<Char08Array>(b, bytes);
}

// Keeps the order given. The values must come from the same blob as the list, since Append refuses
// foreign ones with FromWrongBlob.
inline PICTypeContainer* Values(Blob* b, std::initializer_list<PICType*> values)
{
    PICTypeContainer* list = new (b) PICTypeContainer(b);
    for (PICType* v : values) {
        list->Append(v);
    }
    return list;
}

inline PICTypeList* ListOf(Blob* b, std::initializer_list<PICType*> values)
{
    return new (b) PICTypeList(Values(b, values), b);
}

inline Program* ProgramOf(Blob* b, std::initializer_list<Statement*> statements)
{
    Program* program = new (b) Program(b);
    for (Statement* s : statements) {
        program->Append(s);
    }
    return program;
}

// A call without an argument still gets one, a VoidType, so the invocation is not built around a
// null pointer.
inline Statement* Call(Blob* b, uint32_t handle, uint32_t method, PICType* argument = nullptr)
{
    if (argument == nullptr) {
        argument = new (b) VoidType(b);
    }
    return new (b) Statement(handle, new (b) MethodInvocation(method, argument, b), b);
}

// "62 12 34" into bytes.
inline std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // A space moves on by one character and a byte by two, so spacing between bytes is free, but
    // each byte needs both its digits: "62 12 34" and "621234" both give 0x62, 0x12, 0x34.
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Joins the copies with single spaces, so that "61 01" taken twice gives "61 01 61 01", which can
// be compared with a byte text. Zero times gives an empty string.
inline std::string Repeat(const std::string& hex, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += (out.empty() ? "" : " ") + hex;
    }
    return out;
}

} // namespace codectest

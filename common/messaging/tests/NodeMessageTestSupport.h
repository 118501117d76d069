// Helpers of the node-message tests: byte vectors from hex text, streams over them,
// and the name of what a call throws.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "messaging/nmm_base.h"
#include "messaging/nmm_included.h"
#include "messaging/nmm_mesg.h"

namespace nmmtest
{

using Bytes = std::vector<uint8_t>;

// "01 FF" -> {0x01, 0xFF}; blanks are ignored.
inline Bytes B(const std::string& hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline std::string Hex(const Bytes& bytes)
{
    std::string text;
    char cell[4];
    for (uint8_t b : bytes) {
        std::snprintf(cell, sizeof cell, "%02X", b);
        if (!text.empty()) {
            text += ' ';
        }
        text += cell;
    }
    return text;
}

inline std::string Str(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// What an object's Write(os) produces.
template <class T>
Bytes Written(const T& object)
{
    std::ostringstream os(std::ios::binary);
    object.Write(os);
    return ToBytes(os.str());
}

// "ok", or the exception's text for the message family ("UnderflowStream"), or
// "QOXmsg: <text>", or "other".
inline std::string Outcome(const std::function<void()>& f)
{
    try {
        f();
    } catch (const VSIN_Exception& e) {
        return std::string(e.Text().View());
    } catch (const QOXmsg& e) {
        return "QOXmsg: " + std::string(e.Text().View());
    } catch (...) {
        return "other";
    }
    return "ok";
}

// The payload that CreateNodeMessage reads from the bytes.
inline std::unique_ptr<NodeMessage> ReadPayload(const Bytes& bytes)
{
    std::istringstream is(Str(bytes), std::ios::binary);
    return CreateNodeMessage(is);
}

} // namespace nmmtest

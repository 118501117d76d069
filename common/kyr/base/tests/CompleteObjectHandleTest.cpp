/*
 * Checks a handle number paired with a node name: how it is built, printed, read, compared, hashed
 * and kept in a set. Write and Read are first tested apart on fixed texts such as "0x1f4@N7" and
 * then chained through one stream. Reading back what was written needs a stream with its base
 * flags cleared, because the hexadecimal prefix is not understood otherwise. Equality covers both
 * fields, and the hash and the set have to agree with it.
 */
#include "kyr/base/CompleteObjectHandle.h"
#include "QOStringText.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Used for failure messages and for the iteration check of the set, so both depend on Write being
// right.
std::string Written(const CompleteObjectHandle& h)
{
    std::ostringstream out;
    h.Write(out);
    return out.str();
}

TEST(CompleteObjectHandle, Construction)
{
    CompleteObjectHandle none;
    EXPECT_EQ(none.handle, 0u);
    EXPECT_TRUE(none.node.IsEmpty());

    CompleteObjectHandle local(7);
    EXPECT_EQ(local.handle, 7u);
    EXPECT_TRUE(local.node.IsEmpty());

    CompleteObjectHandle remote(9, QOString("PLC1"));
    CompleteObjectHandle copy(remote);
    EXPECT_EQ(copy.handle, 9u);
    EXPECT_EQ(Str(copy.node), "PLC1");
    // A copy shares the node text. Setting a new node on the copy must therefore replace its
    // reference and leave the text seen by the original alone.
    EXPECT_TRUE(copy.node.SharesWith(remote.node));

    copy.SetNode(QOString("PLC2"));
    EXPECT_EQ(Str(copy.node), "PLC2");
    EXPECT_EQ(Str(remote.node), "PLC1");
    copy = local;
    EXPECT_EQ(copy, local);
}

TEST(CompleteObjectHandle, WritePrintsHexWithPrefixAndRestoresFlags)
{
    struct Case
    {
        uint32_t handle;
        const char* node;
        const char* expected;
    };
    // Zero is written without the 0x prefix, as streams do when showing the base, and the '@'
    // appears only together with a non-empty node.
    const Case cases[] = {
        {500, "N7", "0x1f4@N7"},
        {500, "", "0x1f4"},
        {0, "", "0"},
        {0, "N", "0@N"},
        {0xABCDEF, "PLC1", "0xabcdef@PLC1"},
        {0xFFFFFFFFu, "", "0xffffffff"},
    };
    for (const Case& c : cases) {
        CompleteObjectHandle h(c.handle, QOString(c.node));
        std::ostringstream out;
        // These flags differ from what the output needs. The handle must still come out in
        // lower-case hexadecimal, and the 255 written afterwards shows that decimal is in force
        // again.
        out.flags(std::ios_base::dec | std::ios_base::uppercase | std::ios_base::boolalpha);
        std::ios_base::fmtflags before = out.flags();
        EXPECT_EQ(&h.Write(out), &out);
        EXPECT_EQ(out.flags(), before);
        EXPECT_EQ(out.str(), c.expected);
        out << ' ' << 255;
        EXPECT_EQ(out.str(), std::string(c.expected) + " 255");
    }
}

// With the base cleared, a stream takes it from the text: 0x means hexadecimal, a leading 0 octal
// and anything else decimal. That is why "017" reads as 15.
enum class Base
{
    Cleared,
    Decimal,
    Hexadecimal
};

TEST(CompleteObjectHandle, ReadUsesTheStreamsBaseAndReplacesBothFields)
{
    struct Case
    {
        const char* text;
        Base base;
        uint32_t handle;
        const char* node;
        std::ios_base::iostate state;
        const char* rest; // what a word read gives afterwards
    };
    const auto good = std::ios_base::goodbit;
    const auto eof = std::ios_base::eofbit;
    const auto fail = std::ios_base::failbit;
    // In decimal, "0x1f4" ends after the 0 and leaves "x1f4" in the stream. The node runs up to
    // white space, and a blank before the '@' means that there is no node. Reaching the end of the
    // text sets eofbit without failbit, so callers should test for failure and not for a good
    // state.
    const Case cases[] = {
        {"0x1f4@N7", Base::Cleared, 500, "N7", eof, ""},
        {"500", Base::Cleared, 500, "", eof, ""},
        {"0x1f4 @X", Base::Cleared, 500, "", good, "@X"},
        {"0x1f4", Base::Decimal, 0, "", good, "x1f4"},
        {"  \t0x1f4@N7  next", Base::Cleared, 500, "N7", good, "next"},
        {"0@N", Base::Cleared, 0, "N", eof, ""},
        {"017", Base::Cleared, 15, "", eof, ""},
        {"1f4@N", Base::Hexadecimal, 500, "N", eof, ""},
        {"0xffffffff@Node_With-Long.Name", Base::Cleared, 0xFFFFFFFFu, "Node_With-Long.Name", eof, ""},
        {"0x1f4@", Base::Cleared, 500, "", eof, ""},
        {"@N7", Base::Cleared, 0, "", fail, ""},
        {"", Base::Cleared, 0, "", eof | fail, ""},
        {"   ", Base::Cleared, 0, "", eof | fail, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        switch (c.base) {
        case Base::Cleared:
            in.unsetf(std::ios_base::basefield);
            break;
        case Base::Decimal:
            in.setf(std::ios_base::dec, std::ios_base::basefield);
            break;
        case Base::Hexadecimal:
            in.setf(std::ios_base::hex, std::ios_base::basefield);
            break;
        }
        std::ios_base::fmtflags before = in.flags();
        // The old values show that both fields are replaced even when the text has no node or the
        // read fails; nothing of 77 or "OLD" may remain.
        CompleteObjectHandle h(77, QOString("OLD"));
        EXPECT_EQ(&h.Read(in), &in);
        EXPECT_EQ(h.handle, c.handle);
        EXPECT_EQ(Str(h.node), c.node);
        EXPECT_EQ(in.rdstate(), c.state);
        EXPECT_EQ(in.flags(), before);
        // Once eofbit or failbit is set, a further read would yield nothing, so the remainder is
        // examined for good streams alone.
        if (c.state == good) {
            std::string rest;
            in >> rest;
            EXPECT_EQ(rest, c.rest);
        }
    }
}

TEST(CompleteObjectHandle, WhatWriteGivesReadsBack)
{
    const CompleteObjectHandle handles[] = {
        CompleteObjectHandle(),
        CompleteObjectHandle(1),
        CompleteObjectHandle(0x12345, QOString("N7")),
        CompleteObjectHandle(0xFFFFFFFFu, QOString("node-2")),
    };
    std::stringstream text;
    for (const CompleteObjectHandle& h : handles) {
        h.Write(text);
        text << '\n';
    }
    // A new stream is set to decimal. Left that way, reading "0x1" would stop at the x and give 0.
    text.unsetf(std::ios_base::basefield);
    for (const CompleteObjectHandle& h : handles) {
        CompleteObjectHandle back(3, QOString("X"));
        back.Read(text);
        EXPECT_EQ(back, h) << Written(h);
    }
}

TEST(CompleteObjectHandle, EqualityAndHash)
{
    struct Case
    {
        CompleteObjectHandle a;
        CompleteObjectHandle b;
        bool equal;
    };
    // Node names are compared with regard to letter case, and an empty node equals one that was
    // not given.
    const Case cases[] = {
        {CompleteObjectHandle(5, QOString("N7")), CompleteObjectHandle(5, QOString("N7")), true},
        {CompleteObjectHandle(5, QOString("N7")), CompleteObjectHandle(5, QOString("n7")), false},
        {CompleteObjectHandle(5, QOString("N7")), CompleteObjectHandle(6, QOString("N7")), false},
        {CompleteObjectHandle(5), CompleteObjectHandle(5, QOString("")), true},
        {CompleteObjectHandle(5), CompleteObjectHandle(5, QOString("N")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << Written(c.a) << " " << Written(c.b);
        EXPECT_EQ(c.a != c.b, !c.equal);
        // Equal handles must hash alike for the set to find them. Unequal ones may collide, so
        // nothing is demanded of them.
        if (c.equal) {
            EXPECT_EQ(c.a.Hash(), c.b.Hash());
        }
    }

    // (handle xor handle >> 3) plus the string hash of the node.
    const std::pair<uint32_t, const char*> hashes[] = {
        {0, ""}, {8, ""}, {0x12345678, ""}, {500, "abcd"}, {0xFFFFFFFFu, "N7"},
    };
    for (const auto& [handle, node] : hashes) {
        QOString name(node);
        CompleteObjectHandle h(handle, name);
        // The cast keeps the low 32 bits of the sum, in case it is formed in a wider type. For
        // handle 8 and no node, 8 xor 1 gives 9.
        EXPECT_EQ(h.Hash(), static_cast<uint32_t>((handle ^ (handle >> 3)) + name.Hash()));
    }
    EXPECT_EQ(CompleteObjectHandle(8).Hash(), 9u);
    // Handle 0 contributes nothing, so this number is the node's string hash alone.
    EXPECT_EQ(CompleteObjectHandle(0, QOString("abcd")).Hash(), 1684234977u);
}

TEST(CompleteHandleSet, InsertMembershipCountIterationCopy)
{
    CompleteHandleSet set;
    EXPECT_TRUE(set.IsEmpty());
    // The same number on another node, or on a node spelled in another case, is a member of its
    // own.
    const CompleteObjectHandle members[] = {
        CompleteObjectHandle(1),
        CompleteObjectHandle(1, QOString("N7")),
        CompleteObjectHandle(1, QOString("n7")),
        CompleteObjectHandle(2, QOString("N7")),
    };
    for (const CompleteObjectHandle& h : members) {
        EXPECT_TRUE(set.Insert(h)) << Written(h);
    }
    EXPECT_FALSE(set.Insert(CompleteObjectHandle(1, QOString("N7"))));
    EXPECT_EQ(set.Entries(), 4u);
    EXPECT_FALSE(set.IsEmpty());

    for (const CompleteObjectHandle& h : members) {
        EXPECT_TRUE(set.Contains(h)) << Written(h);
    }
    EXPECT_FALSE(set.Contains(CompleteObjectHandle(2)));
    EXPECT_FALSE(set.Contains(CompleteObjectHandle(1, QOString("N8"))));

    // The texts are gathered in a sorted set because the test assumes no iteration order.
    std::set<std::string> seen;
    for (const CompleteObjectHandle& h : set) {
        seen.insert(Written(h));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"0x1", "0x1@N7", "0x1@n7", "0x2@N7"}));

    // The copy must own its entries: adding to it may not show up in the source until the source
    // is assigned from it.
    CompleteHandleSet copy(set);
    copy.Insert(CompleteObjectHandle(3));
    EXPECT_EQ(copy.Entries(), 5u);
    EXPECT_EQ(set.Entries(), 4u);
    EXPECT_FALSE(set.Contains(CompleteObjectHandle(3)));
    for (const CompleteObjectHandle& h : members) {
        EXPECT_TRUE(copy.Contains(h));
    }
    set = copy;
    EXPECT_TRUE(set.Contains(CompleteObjectHandle(3)));
}

} // namespace

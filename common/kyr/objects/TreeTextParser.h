// The reader of ".dat" object-tree text: checks the scanner's tokens against the tree
// grammar and places a description per record into the list being loaded.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <vector>

#include "kyr/objects/ObjList.h"
#include "tools/utils/QOString.h"
#include "tools/utils/QOXmsg.h"

// A value text with a raw line feed or an unknown escape.
class NotQuotable : public QOXmsg
{
public:
    // "Value text not quotable".
    NotQuotable();
    ~NotQuotable() override;
};

// One quoted piece with its three escapes (\\, \" and \n) undone.
QOString UnescapeValueText(std::string_view piece);
// The pieces unescaped and joined without separator.
QOString JoinValueText(const std::vector<std::string_view>& pieces);

// Reads the whole text into list, reporting each message as the message, " on line ",
// the line and a line feed. False when the text is refused; the list then holds what
// was placed before the failure, for the caller to destroy. NotQuotable passes out.
// Each call keeps its own state.
bool ParseTreeText(std::istream& input, std::ostream& messages, ObjList& list);

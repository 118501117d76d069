// The tree text files of a node: a whole ObjList written as ".dat" text, and such a
// text read back into a new list.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "kyr/objects/ObjList.h"
#include "tools/utils/QOXmsg.h"

// The revision written on the "REVISION" line and expected by the reader.
inline constexpr uint32_t kCurrentTreeRevision = 1005;

// A tree text that does not parse.
class BadDataFile : public QOXmsg
{
public:
    explicit BadDataFile(const QOString& text, const QOString& report = QOString()) : QOXmsg(text), report_(report) {}
    ~BadDataFile() override;

    // The reader's last message with its line, blanks collapsed ("Syntax error on line
    // 3"); empty when the reader gave none.
    const QOString& Report() const { return report_; }

private:
    QOString report_;
};

// The text LoadObjectTree fails with.
inline constexpr const char* kBadDataFileText = "\nVOZUZUV LEVEL 1 EXCEPTION: Parse Error\n";

// The whole list as tree text, ended by "$\n". The header comes from the process's
// command line and the suite's version information (its COM error passes out before
// anything is written). The caller holds whatever guards the list.
void SaveObjectTree(const ObjList& list, std::ostream& os);

// Reads one tree text into a new list owned by the caller. Warnings and the syntax
// error go to messages. A text that does not parse throws BadDataFile with the last
// message as its report; NotQuotable from a value text passes out as it is. Loads are
// serialised process-wide.
std::unique_ptr<ObjList> LoadObjectTree(std::istream& input, std::ostream& messages);
// Messages to the standard error stream.
std::unique_ptr<ObjList> LoadObjectTree(std::istream& input);

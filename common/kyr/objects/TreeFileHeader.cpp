#include "kyr/objects/TreeFileHeader.h"

#include <string>

namespace
{

void WriteHeaderLine(std::ostream& os, std::string_view prefix, std::string_view text)
{
    std::string line(prefix);
    const size_t room = kTreeHeaderLineLimit - 1 - line.size();
    for (char c : text.substr(0, room)) {
        line.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    line.push_back('\n');
    os << line;
}

} // namespace

void WriteTreeFileHeader(std::ostream& os, std::string_view commandLine, std::string_view version,
                         std::string_view build)
{
    os << "#\n";
    WriteHeaderLine(os, "#\tgenerator: ", commandLine);
    WriteHeaderLine(os, "#\tversion: ", version);
    WriteHeaderLine(os, "#\tbuild: ", build);
    os << "#\n";
}

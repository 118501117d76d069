// The comment lines at the head of a written tree file: who wrote it, with which
// version and build. Kept apart so that the lines can be checked without the suite.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

// The longest header line, its line feed included: the scanner keeps no longer token.
inline constexpr size_t kTreeHeaderLineLimit = 1000;

// "#", the generator, version and build lines, "#". Line breaks in the texts become
// blanks and each line is cut to kTreeHeaderLineLimit, so the file always reads back.
// The generator line is the command line with the value of every connection-string
// credential item ("User Id", "UID", "User", "Password", "PWD", "Integrated Security",
// any letter case) written as "***".
void WriteTreeFileHeader(std::ostream& os, std::string_view commandLine, std::string_view version,
                         std::string_view build);

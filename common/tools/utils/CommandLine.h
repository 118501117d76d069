// The command line and its table-driven option parser: letters after "-" (several
// may share one word), words after "+" (an argument after "=").
#pragma once

#include <vector>

#include <cstdint>

#include "tools/utils/QOString.h"

// One row of an option table; the table ends with a row whose code is 0.
struct CommandLineOption
{
    enum Kind : int32_t
    {
        Letter = 0, // after "-"; the name's first character counts
        Word = 1 // after "+"
    };
    enum Argument : int32_t
    {
        None = 0,
        Required = 1,
        Optional = 2
    };

    int32_t code; // what Next reports; never 0 or -1
    int32_t kind;
    int32_t argument;
    const char* name;
    bool ignoreCase;
};

// The process's own words: GetCommandLineA split by CommandLineToArgvA, as the C
// runtime splits it. Split on first use, kept for the process's life, ended by a null
// pointer.
const std::vector<const char*>& ProcessWords();

class CommandLine
{
public:
    // The process's own words (ProcessWords).
    CommandLine();
    // Words as main receives them: words[0] is the program name.
    CommandLine(int count, const char* const* words);

    // The words after the program name.
    int Count() const noexcept { return m_count; }
    const char* const* Words() const noexcept { return m_words; }
    const QOString& ProgramName() const noexcept { return m_programName; }
    const QOString& CurrentDirectory() const noexcept { return m_currentDirectory; }

private:
    int m_count;
    const char* const* m_words;
    QOString m_programName;
    QOString m_currentDirectory;
};

class CommandLineOptions
{
public:
    // The table must outlive the parser, the command line's words too.
    CommandLineOptions(const CommandLine& commandLine, const CommandLineOption* table);

    // 1 with Code and Argument set; 0 at the end of the options (the words are used
    // up, a word starts with neither sign and is left as the first operand, or a lone
    // sign or a word starting with two signs, which is passed). Code -1: a required
    // argument is missing, or "=" was given to a word option without one; code 0: an
    // option not in the table, its text as the argument.
    int Next();

    int32_t Code() const noexcept { return m_code; }
    const QOString& Argument() const noexcept { return m_argument; }
    // The index of the next word not yet taken (the first operand after the end).
    int WordIndex() const noexcept { return m_index; }

private:
    const char* Word(int index) const;
    bool LetterMatches(const CommandLineOption& option, char letter) const;

    const CommandLineOption* m_table;
    int m_count;
    const char* const* m_words;
    int m_index = 0;
    int m_pending = -1; // position of the next letter in the current word, -1 none
    int32_t m_code = 0;
    QOString m_argument;
};

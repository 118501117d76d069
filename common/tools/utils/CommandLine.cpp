/*
 * Splits the process's command line into words and walks them against an option table.
 * ProcessWords holds the words once for the whole process, CommandLine steps over the program
 * name, and CommandLineOptions copies its count and word pointer. Next carries the state between
 * calls: m_index is the current word and m_pending the letter inside it. Callers repeat Next until
 * it returns 0 and read Code and Argument after each 1, since a further call may overwrite them.
 */
#include "tools/utils/CommandLine.h"

#include <cctype>
#include <cstring>
#include <string>

#include <windows.h>

#include "tools/utils/Environment.h"

namespace
{

bool SameLetter(char a, char b, bool ignoreCase)
{
    if (ignoreCase) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    }
    return a == b;
}

} // namespace

const std::vector<const char*>& ProcessWords()
{
    struct Words
    {
        std::vector<std::string> texts;
        std::vector<const char*> pointers;
    };
    // Never destroyed: threads may read the words while the process ends.
    static const Words* const words = [] {
        auto* made = new Words;
        int count = 0;
        if (LPSTR* split = CommandLineToArgvA(GetCommandLineA(), &count)) {
            made->texts.assign(split, split + count);
            LocalFree(split);
        }
        // The pointers are taken only once texts is full, because a growing vector would move
        // short strings and leave their c_str dangling.
        for (const std::string& text : made->texts) {
            made->pointers.push_back(text.c_str());
        }
        made->pointers.push_back(nullptr);
        return made;
    }();
    return words->pointers;
}

// The size less one leaves out the closing null pointer.
CommandLine::CommandLine() : CommandLine(static_cast<int>(ProcessWords().size() - 1), ProcessWords().data())
{
}

CommandLine::CommandLine(int count, const char* const* words)
    : m_count(count > 1 && words != nullptr ? count - 1 : 0),
      m_words(words != nullptr && count > 0 ? words + 1 : nullptr),
      m_programName(words != nullptr && count > 0 ? words[0] : nullptr), m_currentDirectory(CurrentDirectoryText())
{
}

CommandLineOptions::CommandLineOptions(const CommandLine& commandLine, const CommandLineOption* table)
    : m_table(table), m_count(commandLine.Count()), m_words(commandLine.Words())
{
}

const char* CommandLineOptions::Word(int index) const
{
    const char* word = m_words[index];
    return word != nullptr ? word : "";
}

bool CommandLineOptions::LetterMatches(const CommandLineOption& option, char letter) const
{
    return option.name != nullptr && option.name[0] != '\0' && SameLetter(option.name[0], letter, option.ignoreCase);
}

int CommandLineOptions::Next()
{
    // A pending position means the last call stopped inside a word of joined letters, so the
    // checks for a new word are skipped.
    if (m_pending < 0) {
        if (m_index >= m_count) {
            return 0;
        }
        const char* word = Word(m_index);
        if (word[0] != '-' && word[0] != '+') {
            return 0;
        }
        // A lone sign or a doubled one such as "--" is taken off, so WordIndex then names the word
        // behind it.
        if (word[1] == '-' || word[1] == '+' || word[1] == '\0') {
            ++m_index;
            return 0;
        }
        m_pending = 1;
    }

    const char* word = Word(m_index);
    const char* pending = word + m_pending;
    const auto consume = [this](int words) {
        m_index += words;
        m_pending = -1;
    };
    // Code 0 stays in force when no row matches, which is how an unknown option is reported.
    m_code = 0;
    m_argument = QOString();

    for (const CommandLineOption* option = m_table; option != nullptr && option->code != 0; ++option) {
        if (option->kind == CommandLineOption::Letter && word[0] == '-') {
            if (!LetterMatches(*option, *pending)) {
                continue;
            }
            m_code = option->code;
            // For "-ab x", with a taking no argument and b requiring one, the first call reports a
            // and moves m_pending to 2; the second finds nothing behind b, takes "x" and advances
            // two words.
            if (option->argument == CommandLineOption::None) {
                ++m_pending;
                if (word[m_pending] != '\0') {
                    return 1; // the next call goes on with the next letter
                }
                consume(1);
            } else if (pending[1] != '\0') {
                // The rest of the word is the argument, so in "-ofile" the option o gets "file"
                // and no further letters are read.
                m_argument = QOString(pending + 1);
                consume(1);
            } else if (option->argument == CommandLineOption::Required) {
                if (m_index + 1 < m_count) {
                    m_argument = QOString(Word(m_index + 1));
                    consume(2);
                } else {
                    m_code = -1;
                    m_argument = QOString(pending);
                    consume(1);
                }
            } else {
                consume(1);
            }
            return 1;
        }
        if (option->kind == CommandLineOption::Word && word[0] == '+') {
            const char* equals = std::strchr(pending, '=');
            // Only the text before "=" is compared, and its length must equal the name's:
            // "+size=4" matches "size" but not "siz".
            const size_t length = equals != nullptr ? static_cast<size_t>(equals - pending) : std::strlen(pending);
            if (option->name == nullptr || std::strlen(option->name) != length) {
                continue;
            }
            bool same = true;
            for (size_t i = 0; i < length && same; ++i) {
                same = SameLetter(pending[i], option->name[i], option->ignoreCase);
            }
            if (!same) {
                continue;
            }
            m_code = option->code;
            if (option->argument == CommandLineOption::None) {
                if (equals != nullptr) {
                    m_code = -1;
                    m_argument = QOString(pending);
                }
                consume(1);
            } else if (equals != nullptr) {
                m_argument = QOString(equals + 1);
                consume(1);
            } else if (option->argument == CommandLineOption::Required) {
                if (m_index + 1 < m_count) {
                    m_argument = QOString(Word(m_index + 1));
                    consume(2);
                } else {
                    m_code = -1;
                    m_argument = QOString(pending);
                    consume(1);
                }
            } else {
                consume(1);
            }
            return 1;
        }
    }
    // Not in the table.
    m_argument = QOString(pending);
    // Drops the whole word: letters joined behind an unknown one are not tried, but they are part
    // of the argument text.
    consume(1);
    return 1;
}

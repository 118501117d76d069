// The scanner of ".dat" object-tree text: cuts the text of a caller's stream into the
// tokens the tree parser reads, keeping token texts in an arena of its own for the load.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/utils/MemoryBlob.h"

// Token codes besides the single characters "}", "{", "=" and ",".
enum TreeToken : int
{
    TokEndMarker = -1,
    TokEnd = 0,
    TokInteger = 256,
    TokFloating,
    TokText,
    TokQualifier,
    TokClassName,
    TokMethod,
    TokUnavailable,
    TokError,
    // A token longer than the scanner's buffer; the message is already written.
    TokOverflow,
    TokKeywordBase = 300
};

// Keyword codes, TokKeywordBase upward.
enum TreeKeyword : int
{
    KwREVISION = TokKeywordBase,
    Kwtree_revision,
    Kwsaved_as_KYR,
    Kwsaved_as_Module,
    Kwsaved_as_Manager,
    Kwsaved_as_Register,
    Kwsaved_as_CalendarRegister,
    Kwsaved_as_ArrayRegister,
    Kwsaved_as_LogRegister,
    Kwsaved_as_EventLogRegister,
    Kwsaved_as_NumericBoundedRegister,
    Kwsaved_as_EnumeratedRegister,
    Kwsaved_as_BooleanRegister,
    Kwsaved_as_AddressRegister,
    Kwclassid,
    Kwparent,
    Kwname,
    Kwlabel,
    Kwcomment,
    Kwdescriptors,
    Kwsecuritylevels,
    Kwvalue,
    Kwtime,
    Kwinputs,
    Kwoutputs,
    Kwsetups,
    Kwsetupcount,
    Kwupdatecount,
    Kwupdate_period,
    Kwstate,
    Kwinputnames,
    Kwmanagedclass,
    Kwinputclasses,
    Kwstart_range,
    Kwend_range,
    Kwinput_type,
    Kwpre_programmed,
    Kwlocal_only,
    Kwlocal_extended,
    Kwextended_only,
    Kwaggregate_setup_counter,
    Kwcollective_state,
    Kwcapacity,
    Kwdepth,
    Kwrollover,
    Kwposition,
    Kwalarm_rollover,
    Kwcalendar_value,
    Kwprofile_value,
    Kwprofile_names,
    Kwprofile_labels,
    Kwactivity_depth,
    Kwboundsoptions,
    Kwenumoptions,
    Kwboolnames,
    Kwbooloptions,
    Kwallowedclasses,
    Kwvoid,
    Kwtrue,
    Kwfalse,
    KwP,
    KwU,
    KwS,
    KwF,
    KwD,
    KwL,
    KwEvent,
    KwArrayLogRecord,
    KwLogRecord,
    KwEventLog,
    KwAlarmTable,
    KwAlarm,
    KwSchedule,
    KwStartDate,
    KwCalendar,
    KwProfiles,
    KwActivities,
    KwHandleArray
};

// Word to keyword code; "ProfileLabels" and "profile_labels" share one code. Built once.
const std::unordered_map<std::string_view, int>& BuildDatKeywordTable();

// What the last token carries.
struct TreeTokenValue
{
    uint32_t integer = 0;
    // A negative integer token: integer holds the signed value's bits.
    bool negative = false;
    double floating = 0.0;
    // In the scanner's arena, zero-terminated; length excludes the zero.
    const char* text = "";
    uint32_t length = 0;
};

// The generic scanner base: the last character, the line count and the error report.
class xlator_scan
{
public:
    // The longest token.
    static constexpr size_t BufferSize = 1000;

    xlator_scan();
    xlator_scan(const xlator_scan&) = delete;
    xlator_scan& operator=(const xlator_scan&) = delete;
    virtual ~xlator_scan();

    virtual int GetCharacter();
    virtual int AtEndOfInput();
    // The formatted message; the base writes it to standard error after the line.
    virtual void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void OutputCharacter(int c);
    virtual char* AllocateText(size_t size) = 0;
    virtual char* CopyText(const char* text, size_t length) = 0;

    int Line() const noexcept { return line_; }

protected:
    int previous_ = '\n';
    int line_ = 1;
};

class LexConfigFile : public xlator_scan
{
public:
    // Reads through input's buffer and reports to messages' buffer; the flags of both
    // streams stay as they are. A seekable input is read whole at once and left, when
    // the scanner goes, just after the last character scanned.
    LexConfigFile(std::istream& input, std::ostream& messages);
    ~LexConfigFile() override;

    int GetCharacter() override;
    void ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void OutputCharacter(int c) override;
    char* AllocateText(size_t size) override;
    char* CopyText(const char* text, size_t length) override;

    int NextToken();
    // The next raw character after the current token; a line feed counts at once.
    int ReadChar();
    const TreeTokenValue& Value() const noexcept { return value_; }
    uint32_t TextsCopied() const noexcept { return textsCopied_; }

private:
    class Overflow
    {
    };

    // Character i from the current position; -1 past the end.
    int Peek(size_t i)
    {
        if (i >= BufferSize) {
            throw Overflow();
        }
        if (cursor_ + i < buffer_.size() || More(cursor_ + i)) {
            return static_cast<unsigned char>(buffer_[cursor_ + i]);
        }
        return -1;
    }
    // Index from the current position of the first character at or after from that
    // fails test (which is false for -1); Overflow as Peek would throw it.
    template <class Test>
    size_t Span(size_t from, Test test)
    {
        if (!atEnd_) {
            while (test(Peek(from))) {
                ++from;
            }
            return from;
        }
        const char* const data = buffer_.data();
        const size_t last = cursor_ + BufferSize;
        const size_t limit = std::min(buffer_.size(), last);
        size_t i = cursor_ + from;
        while (i < limit && test(static_cast<unsigned char>(data[i]))) {
            ++i;
        }
        if (i >= last) {
            throw Overflow();
        }
        return i - cursor_;
    }
    // Reads a non-seekable input on until the buffer holds index at; false at its end.
    bool More(size_t at);
    // Takes the next n characters as the token.
    void Take(size_t n);
    std::string_view Token() const noexcept { return std::string_view(buffer_).substr(tokenStart_, tokenLength_); }
    int ScanToken();
    int ScanNumber(int c);
    int ScanWord();
    int ScanQuoted();
    int ScanCounted(size_t digits);
    void SetText(std::string_view text);

    std::streambuf* input_;
    std::ostream messages_;
    // Where a seekable input started; -1 for one read as the scan goes.
    std::streampos start_;
    std::string buffer_;
    size_t cursor_ = 0;
    size_t tokenStart_ = 0;
    size_t tokenLength_ = 0;
    bool atEnd_ = false;
    RegisteredMemoryBlob arena_;
    uint32_t textsCopied_ = 0;
    TreeTokenValue value_;
};

// The frame's text pane and the stream buffer that feeds it. Any thread writes through
// the buffer; its lines are assembled under one process-wide lock and posted to the
// pane's thread, which alone touches the pane.
#pragma once

#include <streambuf>
#include <string>

#include <zwindow.h>

class ScrollingTextPane : public zListBox
{
public:
    static constexpr size_t kLineLength = 160;
    static constexpr int kDefaultLineLimit = 1000;
    // The private line message: lParam a heap copy of the line, or 0 to remove the last.
    static constexpr UINT kLineMessage = WM_USER;

    ScrollingTextPane();
    ~ScrollingTextPane() override;

    int lineLimit() const { return lineLimit_; }

    // The character interface of WindowedStreambuf, from any thread.
    void PutChar(char c);
    void PutText(const char* text, size_t length);
    void Sync();

protected:
    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void PostLine(const std::string* line);
    void Receive(const std::string* line);

    int lineLimit_ = kDefaultLineLimit;
    // Guarded by the process-wide pane lock.
    std::string buffer_;
    size_t shownPartial_ = 0;
};

// Unbuffered: every character goes to the pane; a flush shows the unfinished line.
class WindowedStreambuf : public std::streambuf
{
public:
    explicit WindowedStreambuf(ScrollingTextPane& pane) : pane_(pane) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type underflow() override { return traits_type::eof(); }
    int sync() override;

private:
    ScrollingTextPane& pane_;
};

/*
 * Feeds a list box from a stream. WindowedStreambuf passes characters to the pane, which gathers
 * them under one lock and posts each line as a heap string; windowProc hands it to Receive, which
 * changes the list and deletes the string. A flush posts the unfinished line early, and
 * shownPartial_ records this so that the next post removes it first.
 */
#include "ScrollingTextPane.h"

#include <algorithm>

namespace
{

// Every pane's line buffer.
struct PaneLock
{
    PaneLock() { InitializeCriticalSection(&section); }
    ~PaneLock() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};

PaneLock g_paneLock;

class Guard
{
public:
    // PutText holds the lock while PutChar enters it again, which a critical section allows to the
    // same thread.
    Guard() { EnterCriticalSection(&g_paneLock.section); }
    ~Guard() { LeaveCriticalSection(&g_paneLock.section); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// A new line is followed when the view is fewer than this many lines above it.
constexpr int kFollowDistance = 5;

} // namespace

ScrollingTextPane::ScrollingTextPane() = default;

ScrollingTextPane::~ScrollingTextPane()
{
    // Lines still queued to the pane own their copies.
    MSG message;
    while (PeekMessageA(&message, handle(), kLineMessage, kLineMessage, PM_REMOVE)) {
        delete reinterpret_cast<const std::string*>(message.lParam);
    }
}

void ScrollingTextPane::PostLine(const std::string* line)
{
    if (!PostMessageA(handle(), kLineMessage, 0, reinterpret_cast<LPARAM>(line))) {
        delete line;
    }
}

void ScrollingTextPane::PutChar(char c)
{
    Guard guard;
    // Up to 160 characters collect; the 161st posts them and becomes the start of the next line.
    if (c != '\n' && buffer_.size() < kLineLength) {
        buffer_ += c;
        return;
    }
    if (shownPartial_ > 0) {
        PostLine(nullptr);
    }
    PostLine(new std::string(buffer_));
    shownPartial_ = 0;
    buffer_ = c == '\n' ? std::string() : std::string(1, c);
}

void ScrollingTextPane::PutText(const char* text, size_t length)
{
    // One writer's text stays together.
    Guard guard;
    for (size_t i = 0; i < length; ++i) {
        PutChar(text[i]);
    }
}

void ScrollingTextPane::Sync()
{
    Guard guard;
    // The buffer only grows between posts, so equal sizes mean nothing new to show.
    if (buffer_.size() == shownPartial_) {
        return;
    }
    if (shownPartial_ > 0) {
        PostLine(nullptr);
    }
    PostLine(new std::string(buffer_));
    shownPartial_ = buffer_.size();
}

void ScrollingTextPane::Receive(const std::string* line)
{
    setRedraw(false);
    int top = topIndex();
    if (line != nullptr) {
        const int index = add(*line);
        delete line;
        if (index < lineLimit_) {
            // With 20 visible lines and index 100, first is 81: a view at 77 follows, one at 76
            // stays.
            const int first = index - visibleLines() + 1;
            // A reader who scrolled up is left where he is.
            if (first - top < kFollowDistance) {
                top = std::max(first, 0);
            }
        } else {
            // At index 1000 the oldest line goes and the count returns to 1000.
            deleteItem(0);
        }
    } else {
        deleteItem(count() - 1);
    }
    setRedraw(true);
    setTopIndex(top);
}

LRESULT ScrollingTextPane::windowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kLineMessage) {
        Receive(reinterpret_cast<const std::string*>(lParam));
        return 0;
    }
    return zListBox::windowProc(message, wParam, lParam);
}

WindowedStreambuf::int_type WindowedStreambuf::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    pane_.PutChar(traits_type::to_char_type(c));
    return c;
}

std::streamsize WindowedStreambuf::xsputn(const char* text, std::streamsize count)
{
    if (count > 0) {
        pane_.PutText(text, static_cast<size_t>(count));
    }
    return std::max<std::streamsize>(count, 0);
}

int WindowedStreambuf::sync()
{
    pane_.Sync();
    return 0;
}

// Windows of the GUI kit without a screen: each is a message window of the thread that
// makes it (what is posted to it is handled there, by its window procedure), a frame
// with a title, a menu whose items can be marked, and the close and command handlers,
// and an unsorted list box whose lines are also written to the terminal. The loop that
// hands the thread's messages to them is zMessageLoop.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <windows.h>

#include "zapp.h"

class zWindow
{
public:
    zWindow();
    virtual ~zWindow();
    zWindow(const zWindow&) = delete;
    zWindow& operator=(const zWindow&) = delete;

    HWND handle() const { return handle_; }

protected:
    // Messages of the window on its thread; the base answers 0.
    virtual LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND handle_;
};

class zFrameWindow : public zAppFrame, public zWindow
{
public:
    zFrameWindow(zAppFrame* parent, zSizer* sizer, unsigned long style, const char* title);

    const std::string& title() const { return title_; }
    void setTitle(const char* title) { title_ = title != nullptr ? title : ""; }
    void show() { shown_ = true; }
    bool shown() const { return shown_; }
    bool closed() const { return closed_; }

    void addMenuItem(int command, const char* text) { menu_[command] = MenuItem{text, false}; }
    void checkMenuItem(int command, bool checked);
    bool menuItemChecked(int command) const;

    // A close request (forced: without the question) and a command, from any thread.
    bool postClose(bool forced);
    bool postCommand(int command);

protected:
    // Answers whether the close proceeds; then the frame is closed (what is still
    // queued to it is dropped) and the thread's loop ends. The base lets it.
    virtual bool Close(bool forced);
    virtual void Command(int command);
    LRESULT windowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    struct MenuItem
    {
        std::string text;
        bool checked;
    };
    std::string title_;
    std::map<int, MenuItem> menu_;
    bool shown_ = false;
    bool closed_ = false;
};

// The lines of an unsorted list box. Every line added is written to the terminal at
// once and ended there only when the next line comes; a line that replaces the last
// one (the last deleted, then one added) is written as what it adds to it when it
// begins with it, else over it on a terminal and on a line of its own elsewhere.
class zListBox : public zWindow
{
public:
    using TerminalWriter = std::function<void(std::string_view)>;

    zListBox();
    ~zListBox() override;

    // Index of the new line.
    int add(const std::string& line);
    void deleteItem(int index);
    void clear();
    int count() const { return static_cast<int>(lines_.size()); }
    const std::string& item(int index) const { return lines_.at(static_cast<size_t>(index)); }

    int topIndex() const { return top_; }
    void setTopIndex(int index);
    // Lines the box shows at once (its client height over the line height).
    int visibleLines() const { return visible_; }
    void setVisibleLines(int lines) { visible_ = lines > 0 ? lines : 1; }
    void setRedraw(bool on) { redraw_ = on; }
    bool redraw() const { return redraw_; }

    // Standard output by default (a terminal when it is one).
    void setTerminal(TerminalWriter writer, bool isTerminal);

private:
    std::deque<std::string> lines_;
    int top_ = 0;
    int visible_ = 24;
    bool redraw_ = true;
    TerminalWriter writer_;
    bool isTerminal_ = false;
    // What the terminal shows of the last line, not yet ended; whether it was deleted.
    std::string shown_;
    bool shownOpen_ = false;
    bool lastDeleted_ = false;
};

// Hands the calling thread's messages to their windows until WM_QUIT; its code.
int zMessageLoop();

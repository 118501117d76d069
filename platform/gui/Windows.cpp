/*
 * Gives windows, frames and list boxes their behaviour on top of the message queue of the thread
 * that made them. zMessageLoop dispatches to zWindow::Procedure, which finds the object through
 * the window's context and calls its virtual windowProc; zFrameWindow turns WM_CLOSE and
 * WM_COMMAND into Close and Command, and an accepted close posts the quit that ends the loop.
 * zListBox sends its lines to a writer instead, leaving the last one open so that a replacement
 * can continue it.
 */
#include <zwindow.h>

#include <algorithm>
#include <unistd.h>

zWindow::zWindow() : handle_(Win32Platform::CreateMessageWindow(Procedure, this))
{
}

zWindow::~zWindow()
{
    if (handle_ != nullptr) {
        DestroyWindow(handle_);
    }
}

LRESULT zWindow::windowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    (void)message;
    (void)wParam;
    (void)lParam;
    return 0;
}

LRESULT zWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = static_cast<zWindow*>(Win32Platform::MessageWindowContext(window));
    // WM_DESTROY comes from the base's end, when the derived part is gone.
    if (self == nullptr || message == WM_DESTROY) {
        return 0;
    }
    return self->windowProc(message, wParam, lParam);
}

zFrameWindow::zFrameWindow(zAppFrame* parent, zSizer* sizer, unsigned long style, const char* title)
    : zAppFrame(parent, sizer, style, title), title_(title != nullptr ? title : "")
{
}

void zFrameWindow::checkMenuItem(int command, bool checked)
{
    const auto it = menu_.find(command);
    if (it != menu_.end()) {
        it->second.checked = checked;
    }
}

bool zFrameWindow::menuItemChecked(int command) const
{
    const auto it = menu_.find(command);
    return it != menu_.end() && it->second.checked;
}

bool zFrameWindow::postClose(bool forced)
{
    // The forced flag travels in wParam, where windowProc reads it back as non-zero.
    return PostMessageA(handle(), WM_CLOSE, forced ? 1 : 0, 0) != FALSE;
}

bool zFrameWindow::postCommand(int command)
{
    // Only the low 16 bits travel, so a command id must lie between 0 and 65535 to arrive
    // unchanged.
    return PostMessageA(handle(), WM_COMMAND, static_cast<WPARAM>(command & 0xFFFF), 0) != FALSE;
}

bool zFrameWindow::Close(bool forced)
{
    (void)forced;
    return true;
}

void zFrameWindow::Command(int command)
{
    (void)command;
}

LRESULT zFrameWindow::windowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // A closed frame is gone for what was still queued to it.
    if (closed_) {
        return 0;
    }
    switch (message) {
    case WM_CLOSE:
        if (Close(wParam != 0)) {
            closed_ = true;
            shown_ = false;
            PostQuitMessage(0);
        }
        return 0;
    case WM_COMMAND:
        Command(static_cast<int>(wParam & 0xFFFF));
        return 0;
    default:
        return zWindow::windowProc(message, wParam, lParam);
    }
}

zListBox::zListBox()
    : writer_([](std::string_view text) {
          // write may take only part of the text, so the rest is offered again; an error or a zero
          // result drops what is left.
          size_t done = 0;
          while (done < text.size()) {
              const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
              if (n <= 0) {
                  return;
              }
              done += static_cast<size_t>(n);
          }
      }),
      isTerminal_(::isatty(STDOUT_FILENO) == 1)
{
}

zListBox::~zListBox()
{
    if (shownOpen_) {
        writer_("\n");
    }
}

void zListBox::setTerminal(TerminalWriter writer, bool isTerminal)
{
    writer_ = std::move(writer);
    isTerminal_ = isTerminal;
}

int zListBox::add(const std::string& line)
{
    lines_.push_back(line);
    // After Initial is deleted, adding Initializing finds the seven shown characters at its start
    // and writes only izing.
    if (lastDeleted_ && shownOpen_ && line.compare(0, shown_.size(), shown_) == 0) {
        writer_(std::string_view(line).substr(shown_.size()));
    } else if (lastDeleted_ && shownOpen_ && isTerminal_) {
        writer_("\r\x1b[K" + line);
    } else {
        writer_(shownOpen_ ? "\n" + line : line);
    }
    shown_ = line;
    shownOpen_ = true;
    lastDeleted_ = false;
    return count() - 1;
}

void zListBox::deleteItem(int index)
{
    if (index < 0 || index >= count()) {
        return;
    }
    lines_.erase(lines_.begin() + index);
    // The count is already one lower here, so equality means that the erased line was the last.
    lastDeleted_ = index == count();
    // Removing a line above the view moves the top up by one, and the clamp keeps it at 0 for an
    // empty box.
    top_ = std::clamp(top_ - (index < top_ ? 1 : 0), 0, std::max(count() - 1, 0));
}

void zListBox::clear()
{
    lines_.clear();
    top_ = 0;
    // The open line stays on the terminal, so the next add starts a new line rather than replacing
    // it.
    lastDeleted_ = false;
}

void zListBox::setTopIndex(int index)
{
    top_ = std::clamp(index, 0, std::max(count() - 1, 0));
}

int zMessageLoop()
{
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}

// Another process's top-level windows on an X server, as a window manager sees them: found by
// the process id the toolkit puts on them (_NET_WM_PID), asked to close the way a title bar's
// close button does (WM_DELETE_WINDOW), and whether they are on screen.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarvelo::testing {

class XWindows {
public:
    // Connects to the display (":N"); connected() says whether it could.
    explicit XWindows(const std::string& display);
    ~XWindows();
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;

    bool connected() const;
    // The top-level window of the process that takes WM_DELETE_WINDOW and is titled `title`;
    // 0 when there is none.
    unsigned long windowOf(pid_t pid, const std::string& title);
    // Mapped and viewable.
    bool onScreen(unsigned long window);
    // Sends WM_DELETE_WINDOW.
    void askToClose(unsigned long window);

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace tarvelo::testing

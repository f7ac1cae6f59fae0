/*
 * Finds another process's window among the direct children of the X root window, tells whether it
 * is viewable and sends it a close request. All of this runs over one display connection, opened
 * in the constructor and closed in the destructor. If the connection could not be opened, the
 * lookups answer 0 or false and the close request does nothing.
 */
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace tarvelo::testing {

struct XWindows::State {
    Display* display = nullptr;
};

namespace {

// The window's 32-bit CARDINAL property, if it has one.
bool cardinal(Display* display, Window window, Atom property, unsigned long& value)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            != Success
        || !data)
        return false;
    // A missing property still returns Success, but with no data or another type, so type, format
    // and count are all checked before the value is used.
    const bool found = type == XA_CARDINAL && format == 32 && count == 1;
    // Xlib hands out format 32 items as longs, which take 8 bytes each on 64-bit Linux, hence the
    // cast to unsigned long and not to a 32-bit type.
    if (found)
        value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return found;
}

bool takesDelete(Display* display, Window window)
{
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count))
        return false;
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (int i = 0; i < count; ++i)
        found = found || protocols[i] == deleteWindow;
    XFree(protocols);
    return found;
}

// A window gone by the time it is asked about (its process ended) is an answer, not a fault:
// Xlib's default handler would end the test.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

} // namespace

XWindows::XWindows(const std::string& display) : _state(std::make_unique<State>())
{
    // The handler is process-wide, not tied to this display, and nothing puts the earlier one
    // back.
    XSetErrorHandler(ignoreErrors);
    _state->display = XOpenDisplay(display.c_str());
}

XWindows::~XWindows()
{
    if (_state->display)
        XCloseDisplay(_state->display);
}

bool XWindows::connected() const { return _state->display != nullptr; }

unsigned long XWindows::windowOf(pid_t pid, const std::string& title)
{
    Display* display = _state->display;
    if (!display)
        return 0;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    unsigned long found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        unsigned long owner = 0;
        if (!cardinal(display, children[i], pidAtom, owner) || owner != static_cast<unsigned long>(pid))
            continue;
        char* name = nullptr;
        // One process can own several windows with the same pid, so the title and the
        // WM_DELETE_WINDOW protocol must match too.
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name && takesDelete(display, children[i]))
                found = children[i];
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

bool XWindows::onScreen(unsigned long window)
{
    XWindowAttributes attributes;
    std::memset(&attributes, 0, sizeof attributes);
    // IsViewable needs the window and its ancestors mapped; a mapped window under an unmapped
    // parent gives false.
    return _state->display && XGetWindowAttributes(_state->display, window, &attributes)
           && attributes.map_state == IsViewable;
}

void XWindows::askToClose(unsigned long window)
{
    Display* display = _state->display;
    if (!display)
        return;
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Without the flush the request could stay in Xlib's output buffer, as no reply is awaited
    // here.
    XFlush(display);
}

} // namespace tarvelo::testing

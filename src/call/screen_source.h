#pragma once

// A shared screen or window as the call's picture: what is shown, and how fast it is sent.
// The capture chain itself belongs to the engine (screen_source.cpp).
#include "call/rate_control.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace tarvelo {

// What a call shows of the desktop: a whole screen of an X display, or one of its windows; or
// whatever the user picks in the desktop portal's own picker (Wayland; see `ScreenPortal`).
struct ScreenTarget {
    QString display;          // X display name (":1"); empty: the session's own
    unsigned long window = 0; // the window's XID; 0: the whole screen
    bool portal = false;      // chosen through the portal; display and window unused
    bool operator==(const ScreenTarget&) const = default;
};

// What the picker offers: the whole screen of the session's display, then its windows, by
// their titles (as the window manager lists them).
struct ScreenChoice {
    QString title;
    ScreenTarget target;
};
std::vector<ScreenChoice> screenChoices();

// Xlib ends the process on a protocol error unless told otherwise; a window closed while it is
// read or shown must not do that. Once per process, for every X connection in it.
void keepXErrorsLocal();

// The target a command line names: empty for the session's whole screen, ":N[.S]" (or
// "host:N") for a display, a window's XID in hex ("0x1a00007") or decimal, "portal" for the
// desktop portal's picker. Anything else: std::nullopt.
std::optional<ScreenTarget> parseScreenTarget(const QString& text);

// Frames per second a shared screen is sent at for a bit rate. Text must stay sharp, so the
// picture keeps its size and the frame rate is what the rate control gives up first: the
// full rate from `screenFullRateKbps` up, down to the floor at the lowest rate the call allows.
inline constexpr int screenMaxFrameRate = 15;
inline constexpr int screenMinFrameRate = 5;
inline constexpr int screenFullRateKbps = 600;
inline constexpr int screenMaxWidth = 1920;
int screenFrameRate(int videoKbps, const RateLimits& limits);

// Which frames of a shared screen reach the encoder. A picture that changed goes at once; one
// that did not goes on for `refineMs` (the encoder sharpens it meanwhile) and then once every
// `everyMs`, so that a still page costs almost nothing, the far end still hears from it, and a
// lost packet is soon mended. A key frame asked for takes the next frame whatever it is.
class StillFrames {
public:
    static constexpr qint64 refineMs = 1000;
    static constexpr qint64 everyMs = 1000;

    // Whether the frame at `atMs` goes to the encoder.
    bool take(QByteArrayView frame, qint64 atMs);
    void askKeyFrame() { _asked = true; }

private:
    QByteArray _previous;
    qint64 _stillSinceMs = 0, _lastTakenMs = 0;
    bool _asked = false;
};

// Where the session's screen comes from. A Wayland session's comes through the desktop
// portal's ScreenCast interface (screen_portal.h), whose picker lets the user choose a screen
// or window and which answers with a PipeWire connection and node; the picture is then read
// by `pipewiresrc` in place of `ximagesrc`, and the rest of the chain is the same. macOS would
// fill the same place with ScreenCaptureKit (SCShareableContent for the picker, an SCStream's
// sample buffers pushed into an appsrc); this build has no such capture.
struct ScreenPortal {
    enum class Capture { x11, waylandPortal, none };
    // A Wayland session (XDG_SESSION_TYPE, WAYLAND_DISPLAY) whose session bus has the portal:
    // the portal, even beside an X server of its own (XWayland sees only the X clients'
    // windows). Otherwise X11 where there is a display.
    static Capture available();
};

} // namespace tarvelo

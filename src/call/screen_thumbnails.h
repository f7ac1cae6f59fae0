#pragma once

// What the screen picker offers and the small pictures it shows of each entry.
#include "call/screen_source.h"

#include <QImage>
#include <QSize>

#include <memory>
#include <vector>

namespace tarvelo {

// Where the picker's entries come from: the session's desktop, or a test's own.
class ScreenCatalogue {
public:
    virtual ~ScreenCatalogue() = default;
    // Whether this session can show its screen at all.
    virtual bool available() const = 0;
    // The whole screen first, then the windows by their titles.
    virtual std::vector<ScreenChoice> choices() = 0;
    // A picture of `target` as it looks now, scaled to fit `bound`; a null image when there is
    // none (the window went away, a pixel format this does not read). Called off the GUI thread,
    // from more than one at once when the picker is opened again meanwhile.
    virtual QImage thumbnail(const ScreenTarget& target, QSize bound) = 0;
};

// The session's own desktop: on X11 the screen and the windows of `screenChoices()`, each
// picture one grab of what the screen shows where the window is.
std::shared_ptr<ScreenCatalogue> desktopScreens();

// One grab of `target` on its X display, scaled to fit `bound` (null when it cannot be read).
QImage grabScreenThumbnail(const ScreenTarget& target, QSize bound);

} // namespace tarvelo

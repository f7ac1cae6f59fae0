#include "call/screen_thumbnails.h"

#include <QRect>

#if TARVELO_HAS_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace tarvelo {

#if TARVELO_HAS_X11
QImage grabScreenThumbnail(const ScreenTarget& target, QSize bound)
{
    keepXErrorsLocal(); // the window may close between the listing and the grab
    Display* display = XOpenDisplay(target.display.isEmpty() ? nullptr : target.display.toUtf8().constData());
    if (!display)
        return {};
    QImage picture;
    const Window root = DefaultRootWindow(display);
    const Window window = target.window != 0 ? Window(target.window) : root;
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = 0;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable
        && XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
        // What the screen shows where the window is, read from the root: a window reaching past
        // the screen's edge cannot be read from itself (XGetImage refuses it).
        const int screen = DefaultScreen(display);
        const QRect area = QRect(x, y, attributes.width, attributes.height)
                           & QRect(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen));
        XImage* image = area.isEmpty() ? nullptr
                                       : XGetImage(display, root, area.x(), area.y(), unsigned(area.width()),
                                                   unsigned(area.height()), AllPlanes, ZPixmap);
        if (image) {
            // The true-colour layout of every X server in use; other depths get no picture.
            if (image->bits_per_pixel == 32 && image->depth >= 24 && image->red_mask == 0xff0000
                && image->green_mask == 0xff00 && image->blue_mask == 0xff && image->byte_order == LSBFirst) {
                const QImage whole(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                                   image->bytes_per_line, QImage::Format_RGB32);
                picture = whole.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return picture;
}
#else
QImage grabScreenThumbnail(const ScreenTarget&, QSize) { return {}; }
#endif

namespace {

class DesktopScreens : public ScreenCatalogue {
public:
    bool available() const override { return ScreenPortal::available() == ScreenPortal::Capture::x11; }
    std::vector<ScreenChoice> choices() override { return available() ? screenChoices() : std::vector<ScreenChoice>(); }
    QImage thumbnail(const ScreenTarget& target, QSize bound) override { return grabScreenThumbnail(target, bound); }
};

} // namespace

std::shared_ptr<ScreenCatalogue> desktopScreens()
{
    return std::make_shared<DesktopScreens>();
}

} // namespace tarvelo

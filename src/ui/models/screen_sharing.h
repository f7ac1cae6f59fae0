// Showing the screen in the current call, for the call screen: what can be shown, whether it
// is, and the picker's two operations.
#pragma once

#include "call/call_controller.h"
#include "call/screen_source.h"

#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

class ScreenSharing : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY changed)
    // What the picker lists: {title} maps, the whole screen first.
    Q_PROPERTY(QVariantList choices READ choices NOTIFY changed)
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    // Whether this session can share its screen at all (X11, or a Wayland session's portal).
    Q_PROPERTY(bool available READ available CONSTANT)
    // Whether "Показать экран" opens this application's picker (X11). Without it (Wayland) the
    // desktop portal shows its own, through `shareFromPortal`.
    Q_PROPERTY(bool pickerNeeded READ pickerNeeded CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    explicit ScreenSharing(QObject* parent = nullptr);

    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    QVariantList choices() const;
    bool sharing() const;
    bool available() const;
    bool pickerNeeded() const { return _capture == ScreenPortal::Capture::x11; }
    QString errorText() const { return _error; }

    // Lists the screens and windows again (when the picker opens).
    Q_INVOKABLE void refresh();
    // Shows the choice at `index` in the call; started, not waited for.
    Q_INVOKABLE void share(int index);
    Q_INVOKABLE void stop();
    // Asks the desktop portal, whose picker the user chooses in; started, not waited for.
    // Cancelling that picker changes nothing and is no error.
    Q_INVOKABLE void shareFromPortal();

signals:
    void changed();

private:
    QCoro::Task<void> _share(ScreenTarget target);
    QCoro::Task<void> _stop();

    ScreenPortal::Capture _capture;
    bool _choosing = false; // the portal's picker is open
    QPointer<CallController> _controller;
    std::vector<ScreenChoice> _choices;
    QString _error;
};

} // namespace tarvelo

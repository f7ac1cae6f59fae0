// Showing the screen in the current call, for the call screen: what can be shown (with a small
// picture of each), whether it is, and the picker's two operations.
#pragma once

#include "call/call_controller.h"
#include "call/screen_thumbnails.h"

#include <QAbstractListModel>
#include <QImage>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// What the picker lists, the whole screen first: the roles `title`, `thumbnail` (a null image
// until it is grabbed, and one for good when there is none) and `hasThumbnail`. A picture that comes changes its
// row only, so the list keeps its place and the keyboard its entry.
class ScreenChoiceModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS

public:
    enum Role { titleRole = Qt::UserRole + 1, thumbnailRole, hasThumbnailRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_choices.size()); }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<ScreenChoice>& choices() const { return _choices; }
    void setChoices(std::vector<ScreenChoice> choices);
    void setThumbnail(size_t row, const QImage& picture);

private:
    std::vector<ScreenChoice> _choices;
    std::vector<QImage> _thumbnails;
};

class ScreenSharing : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tarvelo::CallController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(tarvelo::ScreenChoiceModel* choices READ choices CONSTANT)
    Q_PROPERTY(bool sharing READ sharing NOTIFY changed)
    // Whether this session can share its screen at all (X11, or a Wayland session's portal).
    Q_PROPERTY(bool available READ available NOTIFY changed)
    // Whether "Показать экран" opens this application's picker (X11). Without it (Wayland) the
    // desktop portal shows its own, through `shareFromPortal`.
    Q_PROPERTY(bool pickerNeeded READ pickerNeeded CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    // The size the thumbnails are grabbed to fit (the picker shows them smaller, so that they
    // stay sharp at twice the pixel density).
    static constexpr QSize thumbnailBound{320, 180};

    explicit ScreenSharing(QObject* parent = nullptr);

    CallController* controller() const { return _controller; }
    void setController(CallController* controller);
    ScreenChoiceModel* choices() { return &_choices; }
    bool sharing() const;
    bool available() const { return !pickerNeeded() || _catalogue->available(); }
    bool pickerNeeded() const { return _capture != ScreenPortal::Capture::waylandPortal; }
    QString errorText() const { return _error; }
    // Where the choices come from (the desktop's unless a test gives its own).
    void setCatalogue(std::shared_ptr<ScreenCatalogue> catalogue);

    // Lists the screens and windows again (when the picker opens); their pictures follow, grabbed
    // off the GUI thread.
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
    void _followEngine();

    ScreenPortal::Capture _capture;
    bool _choosing = false; // the portal's picker is open
    QPointer<CallController> _controller;
    QPointer<CallMedia> _engine; // the current call's, whose sharing changes are followed
    std::shared_ptr<ScreenCatalogue> _catalogue;
    ScreenChoiceModel _choices;
    int _generation = 0; // of the listing, so that late pictures of an older one are dropped
    QString _error;
};

} // namespace tarvelo

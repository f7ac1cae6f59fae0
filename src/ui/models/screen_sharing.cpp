/*
 * Connects the call screen to the screen sharing of a call's media engine. The model follows the
 * engine of the controller's current call, and one signal, changed(), tells the screen to read its
 * state again. A listing comes from the catalogue at refresh(), while its pictures are grabbed on
 * a worker thread and come back to the list one by one. Starting and stopping run as detached
 * coroutines, which look the engine up anew and check after waiting that the model still exists
 * before they touch it.
 */
#include "screen_sharing.h"

#include "async/detach.h"
#include "call/screen_portal.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace tarvelo {

namespace {

// Null without a controller, without a call or once the call has ended, so callers test one value
// for all three. The shared pointer keeps the engine alive while a coroutine waits on it.
std::shared_ptr<CallMedia> engineOf(CallController* controller)
{
    ActiveCall* call = controller ? controller->callObject() : nullptr;
    return call && !call->ended() ? call->engine : nullptr;
}

} // namespace

ScreenSharing::ScreenSharing(QObject* parent)
    : QObject(parent), _capture(ScreenPortal::available()), _catalogue(desktopScreens())
{
}

void ScreenSharing::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    // A call that ends takes its sharing with it.
    if (_controller)
        connect(_controller, &CallController::changed, this, &ScreenSharing::_followEngine);
    // Run at once, since the new controller may already be in a call; this also emits changed()
    // for the controller property.
    _followEngine();
}

void ScreenSharing::_followEngine()
{
    const auto engine = engineOf(_controller);
    // The connection moves only when the engine differs, so repeated calls do not connect twice to
    // the same one.
    if (engine.get() != _engine.data()) {
        if (_engine)
            disconnect(_engine, nullptr, this, nullptr);
        _engine = engine.get();
        // The engine also ends the sharing by itself, when the shown window is closed.
        if (_engine)
            connect(_engine, &CallMedia::screenShareChanged, this, &ScreenSharing::changed);
    }
    emit changed();
}

QVariant ScreenChoiceModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const size_t row = size_t(index.row());
    switch (role) {
    case titleRole:
        return _choices[row].title;
    case thumbnailRole:
        return _thumbnails[row];
    case hasThumbnailRole:
        return !_thumbnails[row].isNull();
    default:
        return {};
    }
}

QHash<int, QByteArray> ScreenChoiceModel::roleNames() const
{
    return {{titleRole, "title"}, {thumbnailRole, "thumbnail"}, {hasThumbnailRole, "hasThumbnail"}};
}

void ScreenChoiceModel::setChoices(std::vector<ScreenChoice> choices)
{
    beginResetModel();
    _choices = std::move(choices);
    // One null image per choice keeps both lists equally long, which data() relies on when it
    // indexes them with the same row.
    _thumbnails.assign(_choices.size(), QImage());
    endResetModel();
}

void ScreenChoiceModel::setThumbnail(size_t row, const QImage& picture)
{
    if (row >= _thumbnails.size())
        return;
    _thumbnails[row] = picture;
    const QModelIndex at = index(int(row));
    emit dataChanged(at, at, {thumbnailRole, hasThumbnailRole});
}

void ScreenSharing::setCatalogue(std::shared_ptr<ScreenCatalogue> catalogue)
{
    _catalogue = std::move(catalogue);
    _choices.setChoices({});
    // Pictures still being grabbed from the old catalogue carry a lower number and are dropped.
    ++_generation;
    emit changed();
}

bool ScreenSharing::sharing() const
{
    const auto engine = engineOf(_controller);
    return engine && engine->sharingScreen();
}

void ScreenSharing::refresh()
{
    _choices.setChoices(_catalogue->choices());
    _error.clear();
    // The number goes with the worker's job: after two calls on a new model it is 2, so a picture
    // that arrives with 1 is ignored.
    const int generation = ++_generation;
    emit changed();
    if (_choices.choices().empty())
        return;
    // One grab per entry on a worker thread, each picture handed back to this thread as it
    // comes; a listing that is replaced or a model that is gone meanwhile takes none of them.
    QThreadPool::globalInstance()->start([catalogue = _catalogue, choices = _choices.choices(), generation,
                                          self = QPointer<ScreenSharing>(this)] {
        for (size_t i = 0; i < choices.size(); ++i) {
            QImage picture = catalogue->thumbnail(choices[i].target, thumbnailBound);
            if (picture.isNull())
                continue;
            // Queued to the application object because this model may be destroyed meanwhile; self
            // is tested on the GUI thread, where the model lives.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, generation, i, picture] {
                if (self && generation == self->_generation)
                    self->_choices.setThumbnail(i, picture);
            });
        }
    });
}

void ScreenSharing::share(int index)
{
    if (index < 0 || index >= _choices.rowCount())
        return;
    detach(_share(_choices.choices()[size_t(index)].target));
}

void ScreenSharing::shareFromPortal()
{
    // A second press while the portal's picker is open would open another.
    if (_choosing)
        return;
    _choosing = true;
    detach(_share(ScreenTarget{QString(), 0, true}));
}

void ScreenSharing::stop()
{
    detach(_stop());
}

QCoro::Task<void> ScreenSharing::_share(ScreenTarget target)
{
    const auto engine = engineOf(_controller);
    if (!engine) {
        _choosing = false;
        co_return;
    }
    // The call's engine may have come after the call did (the controller said nothing then).
    _followEngine();
    const QPointer<ScreenSharing> self(this);
    const QPointer<CallController> controller = _controller;
    _error.clear();
    QString error;
    try {
        // Renegotiation follows only when the engine reports true, and only if the controller
        // still exists after the wait.
        if (co_await engine->startScreenShare(target) && controller)
            co_await controller->renegotiate(); // a voice call's new video line
    } catch (const ScreenPortalError& failure) {
        if (!failure.cancelled())
            error = QStringLiteral("Не удалось показать экран");
    } catch (const std::exception&) {
        error = QStringLiteral("Не удалось показать экран");
    }
    if (!self)
        co_return;
    // Cleared on failure and cancelling too, otherwise shareFromPortal() would ignore later
    // presses.
    _choosing = false;
    _error = error;
    emit changed();
}

QCoro::Task<void> ScreenSharing::_stop()
{
    const QPointer<ScreenSharing> self(this);
    if (const auto engine = engineOf(_controller))
        co_await engine->stopScreenShare();
    if (self)
        emit changed();
}

} // namespace tarvelo

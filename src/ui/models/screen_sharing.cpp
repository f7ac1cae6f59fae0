#include "screen_sharing.h"

#include "async/detach.h"
#include "call/call_engine.h"
#include "call/screen_portal.h"

namespace tarvelo {

namespace {

std::shared_ptr<CallEngine> engineOf(CallController* controller)
{
    ActiveCall* call = controller ? controller->callObject() : nullptr;
    return call && !call->ended() ? std::dynamic_pointer_cast<CallEngine>(call->engine) : nullptr;
}

} // namespace

ScreenSharing::ScreenSharing(QObject* parent) : QObject(parent), _capture(ScreenPortal::available()) {}

void ScreenSharing::setController(CallController* controller)
{
    if (controller == _controller)
        return;
    if (_controller)
        disconnect(_controller, nullptr, this, nullptr);
    _controller = controller;
    // A call that ends takes its sharing with it.
    if (_controller)
        connect(_controller, &CallController::changed, this, &ScreenSharing::changed);
    emit changed();
}

QVariantList ScreenSharing::choices() const
{
    QVariantList list;
    for (const ScreenChoice& choice : _choices)
        list.push_back(QVariantMap{{QStringLiteral("title"), choice.title}});
    return list;
}

bool ScreenSharing::sharing() const
{
    const auto engine = engineOf(_controller);
    return engine && engine->sharingScreen();
}

bool ScreenSharing::available() const
{
    return _capture != ScreenPortal::Capture::none;
}

void ScreenSharing::refresh()
{
    _choices = screenChoices();
    _error.clear();
    emit changed();
}

void ScreenSharing::share(int index)
{
    if (index < 0 || index >= int(_choices.size()))
        return;
    detach(_share(_choices[size_t(index)].target));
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
    _error.clear();
    // The sharing may also end on its own (the window closed, the desktop stopped the cast).
    connect(engine.get(), &CallEngine::screenSharingChanged, this, &ScreenSharing::changed, Qt::UniqueConnection);
    try {
        if (co_await engine->startScreenShare(target) && _controller)
            co_await _controller->renegotiate(); // a voice call's new video line
    } catch (const ScreenPortalError& error) {
        if (!error.cancelled())
            _error = QStringLiteral("Не удалось показать экран");
    } catch (const std::exception&) {
        _error = QStringLiteral("Не удалось показать экран");
    }
    _choosing = false;
    emit changed();
}

QCoro::Task<void> ScreenSharing::_stop()
{
    if (const auto engine = engineOf(_controller))
        co_await engine->stopScreenShare();
    emit changed();
}

} // namespace tarvelo

/*
 * Runs the camera on a video output and looks for one QR code of the expected kind, an invite or
 * an identity transfer. Frames from the output's sink go through _onFrame(), which limits the
 * rate, to reportPicture(), which reads the codes, and on to report(), where ScanDecision judges
 * the texts. The first fitting code stops the camera and is emitted once through accepted.
 * Problems are gathered in _setProblem(), which switches the camera off. Setting the video output
 * is what starts the scanner.
 */
#include "ui/models/camera_scanner.h"

#include "data/contacts.h"
#include "data/invite.h"
#include "data/transfer.h"
#include "ui/components/qr_code.h"
#include "ui/shell/modules.h"

#include <QCameraDevice>
#include <QImage>
#include <QMediaDevices>
#include <QVideoFrame>
#include <QVideoSink>

namespace tarvelo {

QString cameraProblemText(CameraProblem problem)
{
    switch (problem) {
    case CameraProblem::none:
        return {};
    case CameraProblem::permissionDenied:
        return QStringLiteral("Нет доступа к камере. Разрешение можно дать в настройках телефона.");
    case CameraProblem::unsupported:
        return QStringLiteral("На этом устройстве сканирование недоступно — добавьте контакт по ссылке.");
    case CameraProblem::failed:
        break;
    case CameraProblem::noReader:
        return QStringLiteral("Распознавание QR-кодов недоступно. Переустановите Tarvelo или добавьте контакт по ссылке.");
    }
    return QStringLiteral("Камера не запустилась. Попробуйте добавить контакт по ссылке.");
}

QString scanHint(ScanExpecting expecting)
{
    return expecting == ScanExpecting::invite ? QStringLiteral("Наведите на QR-код из «Моей карточки» собеседника")
                                              : QStringLiteral("Наведите на код с экрана «Перенести личность сюда»");
}

std::optional<QVariantMap> ScanDecision::parse(ScanExpecting expecting, const QString& text)
{
    // Only the parser for the expected kind is tried. The keys of the map differ as well: an
    // invite carries a name and a uri, a transfer a token and a fingerprint, so the receiver has
    // to know which kind it asked for.
    if (expecting == ScanExpecting::invite) {
        const auto invite = Invite::tryParse(text);
        if (!invite)
            return std::nullopt;
        return QVariantMap{{QStringLiteral("address"), invite->address},
                           {QStringLiteral("boxAddress"), invite->boxAddress},
                           {QStringLiteral("name"), invite->name},
                           {QStringLiteral("uri"), invite->toUri()}};
    }
    const auto target = IdentityTransfer::parseOffer(text);
    if (!target)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("address"), target->address},
                       {QStringLiteral("boxAddress"), target->boxAddress},
                       {QStringLiteral("token"), target->token},
                       {QStringLiteral("fingerprint"), target->fingerprint()}};
}

std::optional<QVariantMap> ScanDecision::onDetect(const QStringList& texts)
{
    if (_handled)
        return std::nullopt;
    // With several codes in one picture the first one that parses wins: for an empty text, a
    // foreign code and an invite, the third is returned. A rejection noted earlier does not stop a
    // later code from being accepted.
    for (const QString& text : texts) {
        if (text.isEmpty())
            continue;
        if (auto value = parse(_expecting, text)) {
            _handled = true;
            return value;
        }
    }
    if (!_rejected)
        _rejected = _expecting == ScanExpecting::invite ? QStringLiteral("Это не приглашение Tarvelo")
                                                        : QStringLiteral("Это не код переноса личности");
    return std::nullopt;
}

CameraScanner::CameraScanner(QObject* parent) : QObject(parent)
{
    // Started here because elapsed() has no defined result on a timer that never ran. The first
    // decode therefore also waits a full interval.
    _sinceDecode.start();
}

CameraScanner::~CameraScanner()
{
    // The camera is a child of this object and would otherwise be deleted only after the _session
    // member it is attached to.
    _stop();
}

void CameraScanner::setExpecting(ScanExpecting expecting)
{
    if (expecting == _decision.expecting())
        return;
    _decision = ScanDecision(expecting);
    emit changed();
}

void CameraScanner::setVideoOutput(QObject* output)
{
    if (output == _videoOutput)
        return;
    // The old sink and camera are released while they are still known, before the new output
    // replaces them. A null output ends there, because _start() returns at once without one.
    _stop();
    _videoOutput = output;
    emit changed();
    _start();
}

void CameraScanner::setActive(bool active)
{
    if (active == _active)
        return;
    _active = active;
    emit changed();
    // Without a camera only the flag is kept, and _useCamera() applies it later. A standing
    // problem keeps the camera off even when activated.
    if (_camera)
        _camera->setActive(active && _problem == CameraProblem::none);
}

QString CameraScanner::problemText() const
{
    if (_problem == CameraProblem::noReader && !_readerProblem.isEmpty())
        return _readerProblem;
    return cameraProblemText(_problem);
}

void CameraScanner::_start()
{
    if (!_videoOutput || _decision.handled())
        return;
    // The reader is opened before the camera: a picture that cannot be read is not shown.
    _readerProblem = qrReaderProblem();
    if (!_readerProblem.isEmpty()) {
        _setProblem(CameraProblem::noReader);
        return;
    }
    _session.setVideoOutput(_videoOutput.data());
    _sink = _videoOutput->property("videoSink").value<QVideoSink*>();
    if (_sink)
        connect(_sink.data(), &QVideoSink::videoFrameChanged, this, &CameraScanner::_onFrame);
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        _setProblem(CameraProblem::unsupported);
        return;
    }
    _useCamera(device);
}

void CameraScanner::_useCamera(const QCameraDevice& device)
{
    if (_camera) {
        _session.setCamera(nullptr);
        delete _camera;
    }
    _camera = new QCamera(device, this);
    // Connected before the camera is activated, so that an error raised while it starts is not
    // lost.
    connect(_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString&) { _onCameraError(error); });
    _session.setCamera(_camera);
    _camera->setActive(_active);
}

void CameraScanner::_stop()
{
    // Frames are cut off first, so none arrives while the camera is being taken down. Calling this
    // with nothing running is harmless.
    if (_sink)
        disconnect(_sink.data(), nullptr, this, nullptr);
    _sink = nullptr;
    if (_camera) {
        _camera->setActive(false);
        _session.setCamera(nullptr);
        delete _camera;
        _camera = nullptr;
    }
    _session.setVideoOutput(nullptr);
}

void CameraScanner::_onCameraError(QCamera::Error error)
{
    if (error == QCamera::NoError || !_camera)
        return;
    // Qt reports a refused camera permission only through the error text.
    const QString text = _camera->errorString().toLower();
    // The text was lowercased above, so "Permission denied" matches too. An error with none of
    // these words is reported as a general failure.
    const bool refused = text.contains(QLatin1String("permission")) || text.contains(QLatin1String("denied"))
        || text.contains(QLatin1String("not authorized")) || text.contains(QLatin1String("access"));
    _setProblem(refused ? CameraProblem::permissionDenied : CameraProblem::failed);
}

void CameraScanner::_setProblem(CameraProblem problem)
{
    if (problem == _problem)
        return;
    _problem = problem;
    // The camera is switched off for any real problem. Repeated errors of the same kind have
    // already returned above and do not signal again.
    if (_camera && problem != CameraProblem::none)
        _camera->setActive(false);
    emit changed();
}

void CameraScanner::simulateProblem(const QString& problem)
{
    if (problem == QLatin1String("none"))
        _setProblem(CameraProblem::none);
    else if (problem == QLatin1String("permissionDenied"))
        _setProblem(CameraProblem::permissionDenied);
    else if (problem == QLatin1String("unsupported"))
        _setProblem(CameraProblem::unsupported);
    else
        _setProblem(CameraProblem::failed);
}

QString CameraScanner::expectingName() const
{
    return expecting() == ScanExpecting::invite ? QStringLiteral("invite") : QStringLiteral("transfer");
}

void CameraScanner::setExpectingName(const QString& name)
{
    setExpecting(name == QLatin1String("transfer") ? ScanExpecting::transfer : ScanExpecting::invite);
}

void CameraScanner::toggleTorch()
{
    if (!_camera)
        return;
    const bool on = !_torch;
    // Support is asked only for switching on; switching off goes ahead regardless.
    if (on && !_camera->isTorchModeSupported(QCamera::TorchOn))
        return;
    _camera->setTorchMode(on ? QCamera::TorchOn : QCamera::TorchOff);
    _torch = on;
    emit changed();
}

void CameraScanner::switchCamera()
{
    const auto inputs = QMediaDevices::videoInputs();
    if (inputs.size() < 2 || !_camera)
        return;
    // The modulo wraps from the last camera to the first: with two inputs, index 1 leads to (1 +
    // 1) % 2 = 0. A camera no longer in the list has index -1 and also leads to 0. The torch flag
    // is cleared because the new QCamera starts with its torch off.
    const qsizetype current = inputs.indexOf(_camera->cameraDevice());
    _torch = false;
    _useCamera(inputs[(current + 1) % inputs.size()]);
    emit changed();
}

void CameraScanner::_onFrame(const QVideoFrame& frame)
{
    // Tested before toImage(), since converting and decoding every frame would be costly. An
    // invalid frame does not restart the interval, so the next good one need not wait for it.
    if (_decision.handled() || !frame.isValid() || _sinceDecode.elapsed() < decodeIntervalMs)
        return;
    _sinceDecode.restart();
    reportPicture(frame.toImage());
}

void CameraScanner::reportPicture(const QImage& picture)
{
    QStringList texts;
    // The reader can still turn out to be missing at the first real picture, after the check in
    // _start() has passed. Its message then replaces the general text.
    try {
        texts = readQrCodes(picture);
    } catch (const ModuleMissing& missing) {
        _readerProblem = QString::fromUtf8(missing.what());
        _setProblem(CameraProblem::noReader);
        return;
    }
    // A picture without any code is no report: nothing was seen.
    if (!texts.isEmpty())
        report(texts);
}

void CameraScanner::report(const QStringList& texts)
{
    const bool wasRejected = isRejected();
    const auto value = _decision.onDetect(texts);
    if (value) {
        // The camera is already released when accepted is emitted, so a listener may close the
        // screen or move on at once.
        _stop();
        emit changed();
        emit accepted(*value);
        return;
    }
    // A rejection stays set, so a wrong code held before the camera causes one changed signal, not
    // one for each decoded picture.
    if (isRejected() != wasRejected)
        emit changed();
}

} // namespace tarvelo

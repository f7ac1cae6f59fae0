// The camera screen's C++: what it looks for, the rule that accepts or rejects what it sees,
// and the camera item that feeds QR codes from the live picture to that rule.
#pragma once

#include <QCamera>
#include <QElapsedTimer>
#include <QMediaCaptureSession>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

class QVideoFrame;
class QVideoSink;

namespace tarvelo {

// What the scanner screen looks for: a contact's invite or another device's transfer offer.
// QML names the mode by its text, "invite" or "transfer".
enum class ScanExpecting { invite, transfer };

// Why the camera picture cannot be shown or read (noReader: the QR reader module does not open).
enum class CameraProblem { none, permissionDenied, unsupported, failed, noReader };

// The user-facing text of a camera problem ("" for none).
QString cameraProblemText(CameraProblem problem);
// The hint under the picture before anything was rejected.
QString scanHint(ScanExpecting expecting);

// The scanner's decision on each detection report. The first code of the wanted kind is
// accepted once; a report with none sets the rejection text (once) and scanning goes on.
// Accepted values, as QML reads them: an invite as {address, boxAddress, name, uri}, a transfer
// offer as {address, boxAddress, token, fingerprint}.
class ScanDecision {
public:
    explicit ScanDecision(ScanExpecting expecting) : _expecting(expecting) {}

    // The accepted value, or nullopt when the report is ignored or holds nothing wanted.
    std::optional<QVariantMap> onDetect(const QStringList& texts);

    bool handled() const { return _handled; }
    const std::optional<QString>& rejected() const { return _rejected; }
    ScanExpecting expecting() const { return _expecting; }

    // The value for one text, or nullopt when it is not of the wanted kind.
    static std::optional<QVariantMap> parse(ScanExpecting expecting, const QString& text);

private:
    ScanExpecting _expecting;
    bool _handled = false;
    std::optional<QString> _rejected;
};

// The live camera with QR detection, for ScanInvitePage: give it the VideoOutput to draw into
// (`videoOutput`) and what to look for (`expecting`); it emits `accepted(value)` once. Detection
// runs on the frames the VideoOutput's sink receives, at most one frame per `decodeIntervalMs`.
class CameraScanner : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString expecting READ expectingName WRITE setExpectingName NOTIFY changed)
    Q_PROPERTY(QObject* videoOutput READ videoOutput WRITE setVideoOutput NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
        Q_PROPERTY(QString problemText READ problemText NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool rejected READ isRejected NOTIFY changed)
    Q_PROPERTY(bool handled READ handled NOTIFY changed)
    Q_PROPERTY(bool torch READ torch NOTIFY changed)

public:
    static constexpr int decodeIntervalMs = 200;

    explicit CameraScanner(QObject* parent = nullptr);
    ~CameraScanner() override;

    ScanExpecting expecting() const { return _decision.expecting(); }
    void setExpecting(ScanExpecting expecting);
    QString expectingName() const;
    void setExpectingName(const QString& name);
    QObject* videoOutput() const { return _videoOutput; }
    void setVideoOutput(QObject* output);
    bool active() const { return _active; }
    void setActive(bool active);
    CameraProblem problem() const { return _problem; }
    QString problemText() const;
    QString message() const { return _decision.rejected().value_or(scanHint(expecting())); }
    bool isRejected() const { return _decision.rejected().has_value(); }
    bool handled() const { return _decision.handled(); }
    bool torch() const { return _torch; }

    Q_INVOKABLE void toggleTorch();
    Q_INVOKABLE void switchCamera();
    // One detection report: the texts of the codes seen in one picture.
    Q_INVOKABLE void report(const QStringList& texts);
    // Reads the codes of a picture and reports them, as for a camera frame.
    void reportPicture(const QImage& picture);
    // For tests: behave as if the camera had failed this way ("permissionDenied",
    // "unsupported", "failed"), or as if it worked ("none").
    Q_INVOKABLE void simulateProblem(const QString& problem);

signals:
    void changed();
    void accepted(const QVariantMap& value);

private:
    void _start();
    void _stop();
    void _useCamera(const QCameraDevice& device);
    void _onFrame(const QVideoFrame& frame);
    void _onCameraError(QCamera::Error error);
    void _setProblem(CameraProblem problem);

    ScanDecision _decision{ScanExpecting::invite};
    QPointer<QObject> _videoOutput;
    QPointer<QVideoSink> _sink;
    QMediaCaptureSession _session;
    QCamera* _camera = nullptr;
    bool _active = true;
    bool _torch = false;
    CameraProblem _problem = CameraProblem::none;
    // Why the reader module did not open, as qrReaderProblem() says it.
    QString _readerProblem;
    QElapsedTimer _sinceDecode;
};

} // namespace tarvelo

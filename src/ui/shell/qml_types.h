// Types that the services hand to QML without QML creating them: the current call, the device
// lists and checks, the video renderers, and Qt's item model they derive from. Declared here
// under their own names so that screens type their properties with them and qmllint follows
// every member they use.
#pragma once

#include "call/call_controller.h"
#include "call/device_check.h"
#include "call/media_devices.h"
#include "call/video_renderer.h"
#include "data/update_checker.h"

#include <QAbstractItemModel>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// The call of the moment (`CallController.call`, `CallPresenter.call`).
struct ActiveCallForeign {
    Q_GADGET
    QML_FOREIGN(tarvelo::ActiveCall)
    QML_NAMED_ELEMENT(ActiveCall)
    QML_UNCREATABLE("the call controller makes the call")
};

// One list of microphones, speakers or cameras (`MediaDevices.microphones`, …).
struct DeviceListModelForeign {
    Q_GADGET
    QML_FOREIGN(tarvelo::DeviceListModel)
    QML_NAMED_ELEMENT(DeviceListModel)
    QML_UNCREATABLE("MediaDevices holds the device lists")
};

// The level meter, test sound and camera preview of the devices card (`MediaDevices.check`).
struct DeviceCheckForeign {
    Q_GADGET
    QML_FOREIGN(tarvelo::DeviceCheck)
    QML_NAMED_ELEMENT(DeviceCheck)
    QML_UNCREATABLE("MediaDevices holds the device check")
};

// Frames of one video stream, drawn into a VideoOutput's sink.
struct VideoRendererForeign {
    Q_GADGET
    QML_FOREIGN(tarvelo::VideoRenderer)
    QML_NAMED_ELEMENT(VideoRenderer)
    QML_UNCREATABLE("the call engine and the device check make the renderers")
};

// The verdicts of an update check (`Updates.blocked`, …).
namespace UpdatesForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(tarvelo::Updates)
QML_NAMED_ELEMENT(Updates)
} // namespace UpdatesForeign

// The base of every list model, which Qt 6.4 describes to no QML module of its own.
struct AbstractItemModelForeign {
    Q_GADGET
    QML_FOREIGN(QAbstractItemModel)
    QML_ANONYMOUS
};

// Where a renderer draws (`VideoRenderer.videoSink`); Qt Multimedia 6.4 declares VideoOutput's
// sink to QML but not its type.
struct VideoSinkForeign {
    Q_GADGET
    QML_FOREIGN(QVideoSink)
    QML_ANONYMOUS
};

} // namespace tarvelo

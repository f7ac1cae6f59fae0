/*
 * Finds the microphones, speakers and cameras that GStreamer reports, opens one by its id, and
 * keeps the lists the user picks from up to date. A device's id is built in `collect`, which
 * serves both the one-off probes (`probeDevices`, `openDevice`) and the long-lived monitor of
 * `MediaDevices`, so an id stored in the settings can be matched against either. The monitor
 * starts with the first question that needs it. From then on a hot-plug message or a change of the
 * settings runs `_refresh`, which rebuilds the three lists, their notes and the current rows. An
 * empty id, or row 0 of a list, stands for the system's default device.
 */
#include "call/media_devices.h"

#include <algorithm>

#include "call/bus_relay.h"
#include "call/device_check.h"
#include "call/gst_helpers.h"
#include "data/settings.h"

#include <gst/gst.h>

#include <stdexcept>

namespace tarvelo {

namespace {

// The constructor makes a list only for the kinds named here, and the monitor filters, `inUse` and
// `_refresh` walk the same array. A kind left out would have no list behind `_lists[int(kind)]`.
constexpr DeviceKind kinds[] = {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera};

const char* deviceClass(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return "Audio/Source";
    case DeviceKind::speaker: return "Audio/Sink";
    case DeviceKind::camera: break;
    }
    return "Video/Source";
}

// The element's own name for the device it opens: the property each platform's elements use
// for it (PulseAudio, V4L2: "device"; PipeWire: "target-object" or "path").
QString elementDeviceName(GstElement* element)
{
    // The first property that holds a non-empty string wins. One that exists but is unset doesn't
    // end the search: with "target-object" empty, "path" is still tried.
    for (const char* property : {"device", "target-object", "path"}) {
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
        // `g_object_get` writes a value of the property's own type, so a property of the same name
        // that holds, say, an integer must not be read into a `gchar*`.
        if (!spec || spec->value_type != G_TYPE_STRING)
            continue;
        gchar* value = nullptr;
        g_object_get(element, property, &value, nullptr);
        const QString name = QString::fromUtf8(value ? value : "");
        g_free(value);
        if (!name.isEmpty())
            return name;
    }
    return {};
}

// A sink's monitor (what it plays, as a source) is no microphone.
bool isMonitor(GstDevice* device)
{
    GstStructure* properties = gst_device_get_properties(device);
    if (!properties)
        return false;
    const gchar* kind = gst_structure_get_string(properties, "device.class");
    const bool monitor = kind && g_strcmp0(kind, "monitor") == 0;
    gst_structure_free(properties);
    return monitor;
}

bool isSystemDefault(GstDevice* device)
{
    GstStructure* properties = gst_device_get_properties(device);
    // Stays FALSE when the device has no properties or doesn't carry the field: the getter writes
    // only when it finds a boolean.
    gboolean isDefault = FALSE;
    if (properties) {
        gst_structure_get_boolean(properties, "is-default", &isDefault);
        gst_structure_free(properties);
    }
    return isDefault;
}

// Every device of the kind now plugged in; with `keep`, the element of the one with that id.
QList<MediaDevice> collect(GList* devices, DeviceKind kind, const QString* keep, GstElement** kept)
{
    QList<MediaDevice> found;
    for (GList* item = devices; item; item = item->next) {
        auto* device = GST_DEVICE(item->data);
        if (!gst_device_has_classes(device, deviceClass(kind)) || (kind == DeviceKind::microphone && isMonitor(device)))
            continue;
        // The id depends on which element the device makes and what that element is set to, so one
        // is created for each device even when only the list is wanted. A device that makes none
        // can't be opened and is left out.
        GstElement* element = gst_device_create_element(device, nullptr);
        if (!element)
            continue;
        // Turns the floating reference into one owned here. Each element then ends in one of two
        // ways: handed out through `kept`, or released below.
        gst_object_ref_sink(element);
        gchar* displayName = gst_device_get_display_name(device);
        MediaDevice entry;
        entry.name = QString::fromUtf8(displayName ? displayName : "");
        g_free(displayName);
        const QString own = elementDeviceName(element);
        // The id is the element's factory, a colon and the element's own device name: a `pulsesrc`
        // whose "device" is "usb-mic" gives "pulsesrc:usb-mic". Without such a name the display
        // name takes its place. Ids are stored in the settings, so a change of this format would
        // make stored choices count as not plugged in.
        GstElementFactory* factory = gst_element_get_factory(element);
        entry.id = QString::fromUtf8(factory ? GST_OBJECT_NAME(factory) : "device") + QLatin1Char(':')
                   + (own.isEmpty() ? entry.name : own);
        entry.systemDefault = isSystemDefault(device);
        // `!*kept` lets only the first match through. A second device with the same id would
        // otherwise overwrite the pointer and leak the first element.
        if (keep && kept && !*kept && entry.id == *keep) {
            *kept = element; // the caller takes this reference
        } else {
            gst_object_unref(element);
        }
        if (!found.contains(entry))
            found.push_back(entry);
    }
    return found;
}

// Asks each provider of the kind for its devices. Not through a device monitor of its own: a
// monitor that goes away turns off the providers' bus notifications that the long-lived one
// (MediaDevices) hears hot-plug through.
GList* probe(DeviceKind kind)
{
    // Device providers come from plugins, so GStreamer has to be initialised before their
    // factories are listed.
    ensureGstreamer();
    GList* devices = nullptr;
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    for (GList* item = factories; item; item = item->next) {
        auto* factory = GST_DEVICE_PROVIDER_FACTORY(item->data);
        if (!gst_device_provider_factory_has_classes(factory, deviceClass(kind)))
            continue;
        GstDeviceProvider* provider = gst_device_provider_factory_get(factory);
        if (!provider)
            continue;
        // The joined list owns a reference to each device, which is why callers free it with
        // `gst_object_unref` per item. The devices outlive the provider reference dropped next.
        devices = g_list_concat(devices, gst_device_provider_get_devices(provider));
        gst_object_unref(provider);
    }
    gst_plugin_feature_list_free(factories);
    return devices;
}

QString kindWord(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return QStringLiteral("Микрофон");
    case DeviceKind::speaker: return QStringLiteral("Динамик");
    case DeviceKind::camera: break;
    }
    return QStringLiteral("Камера");
}

QString fallbackWord(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return QStringLiteral("системный микрофон");
    case DeviceKind::speaker: return QStringLiteral("системный динамик");
    case DeviceKind::camera: break;
    }
    return QStringLiteral("системная камера");
}

QString quotedName(const QString& name)
{
    // Brings its own leading space, so that a text without a name has no double space.
    return name.isEmpty() ? QString() : QStringLiteral(" «%1»").arg(name);
}

} // namespace

QString deviceMissingText(DeviceKind kind, const QString& name)
{
    // The Russian word for camera is feminine and the other two are masculine, so the verb has to
    // follow the kind here and in the two texts below.
    const QString verb = kind == DeviceKind::camera ? QStringLiteral("не подключена") : QStringLiteral("не подключён");
    // The four-argument `arg` fills all places in one pass, so a "%1" inside a device's name is
    // shown as it is. A microphone named "USB" gives «Микрофон «USB» не подключён — пока
    // используется системный микрофон».
    return QStringLiteral("%1%2 %3 — пока используется %4").arg(kindWord(kind), quotedName(name), verb, fallbackWord(kind));
}

QString deviceFailedText(DeviceKind kind)
{
    const QString pronoun = kind == DeviceKind::camera ? QStringLiteral("её") : QStringLiteral("его");
    const QString verb = kind == DeviceKind::camera ? QStringLiteral("перестала") : QStringLiteral("перестал");
    return QStringLiteral("%1 %2 отвечать — открываем %3 заново").arg(kindWord(kind), verb, pronoun);
}

QString deviceMovedText(DeviceKind kind, const QString& name)
{
    const QString verb = kind == DeviceKind::camera ? QStringLiteral("отключилась") : QStringLiteral("отключился");
    return QStringLiteral("%1%2 %3 — дальше используется %4").arg(kindWord(kind), quotedName(name), verb, fallbackWord(kind));
}

QString& DeviceChoice::of(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return microphone;
    case DeviceKind::speaker: return speaker;
    case DeviceKind::camera: break;
    }
    return camera;
}

const QString& DeviceChoice::of(DeviceKind kind) const
{
    // The cast only reuses the switch above: nothing is written, and the result is const again for
    // the caller.
    return const_cast<DeviceChoice*>(this)->of(kind);
}

QList<MediaDevice> probeDevices(DeviceKind kind)
{
    GList* devices = probe(kind);
    QList<MediaDevice> found = collect(devices, kind, nullptr, nullptr);
    g_list_free_full(devices, gst_object_unref);
    return found;
}

// Compares only the part of the id after the factory, so the caller needs the element's own device
// name and not which element opened it: "usb-mic" matches "pulsesrc:usb-mic". The colon in the
// suffix keeps "mic" from matching there.
bool devicePluggedIn(DeviceKind kind, const QString& deviceName)
{
    const QString suffix = QLatin1Char(':') + deviceName;
    const QList<MediaDevice> found = probeDevices(kind);
    return std::any_of(found.begin(), found.end(), [&](const MediaDevice& device) { return device.id.endsWith(suffix); });
}

// Looks the device up afresh instead of asking `MediaDevices`, so it needs no running monitor.
// Returns null when no device now plugged in has this id.
GstElement* openDevice(DeviceKind kind, const QString& id)
{
    GList* devices = probe(kind);
    GstElement* element = nullptr;
    collect(devices, kind, &id, &element);
    g_list_free_full(devices, gst_object_unref);
    // Handed over floating, as a freshly made element is (collect holds the only reference).
    if (element)
        g_object_force_floating(G_OBJECT(element));
    return element;
}

GstElement* openDeviceOrDefault(DeviceKind kind, const QString& id, const std::function<void()>& missing)
{
    // An empty id is a choice of the system's default, so `missing` isn't called for it. It is
    // called only when a named device couldn't be opened, and before the default element is made.
    if (!id.isEmpty()) {
        if (GstElement* chosen = openDevice(kind, id))
            return chosen;
        if (missing)
            missing();
    }
    ensureGstreamer();
    const char* factory = nullptr;
#if defined(Q_OS_MACOS)
    switch (kind) {
    case DeviceKind::microphone: factory = "osxaudiosrc"; break;
    case DeviceKind::speaker: factory = "osxaudiosink"; break;
    case DeviceKind::camera: factory = "avfvideosrc"; break;
    }
#else
    // A desktop's sound server speaks PulseAudio's protocol (PulseAudio itself, or PipeWire's
    // server for it), so the pulse elements reach it either way. PipeWire's own source only
    // where they are missing: installed beside a PulseAudio server, with no PipeWire daemon
    // running, it cannot open and the call would have no microphone.
    switch (kind) {
    case DeviceKind::microphone: factory = hasFactory("pulsesrc") ? "pulsesrc" : "pipewiresrc"; break;
    case DeviceKind::speaker: factory = hasFactory("pulsesink") ? "pulsesink" : "autoaudiosink"; break;
    case DeviceKind::camera: factory = "v4l2src"; break;
    }
#endif
    return make(factory);
}

// --- one list --------------------------------------------------------------------------------

DeviceListModel::DeviceListModel(DeviceKind kind, QObject* parent) : QAbstractListModel(parent), _kind(kind) {}

int DeviceListModel::rowCount(const QModelIndex& parent) const
{
    // One row more than there are devices, for the system default at row 0. Rows have no children,
    // hence 0 under a valid parent.
    return parent.isValid() ? 0 : int(_devices.size()) + 1;
}

QVariant DeviceListModel::data(const QModelIndex& index, int role) const
{
    // `>` and not `>=`, because device rows are shifted by one: with two devices, rows 0 to 2 are
    // valid and row 2 reads `_devices[1]`.
    if (!index.isValid() || index.row() < 0 || index.row() > _devices.size())
        return {};
    if (index.row() == 0) {
        // Row 0 answers the id role with an empty string, the same form in which `DeviceChoice`
        // carries the system default.
        if (role != nameRole && role != Qt::DisplayRole)
            return QString();
        // Named after the device the system uses now, where it says which one that is.
        for (const MediaDevice& device : _devices)
            if (device.systemDefault)
                return QStringLiteral("Как в системе (%1)").arg(device.name);
        return QStringLiteral("Как в системе");
    }
    const MediaDevice& device = _devices[index.row() - 1];
    if (role == nameRole || role == Qt::DisplayRole)
        return device.name;
    if (role == deviceIdRole)
        return device.id;
    return {};
}

QHash<int, QByteArray> DeviceListModel::roleNames() const
{
    return {{nameRole, "name"}, {deviceIdRole, "deviceId"}};
}

std::optional<MediaDevice> DeviceListModel::deviceAt(int row) const
{
    // Row 0 has no device of its own, so nullopt here means the system default as well as a row
    // out of range. `choose` checks the range first to tell the two apart.
    if (row < 1 || row > _devices.size())
        return std::nullopt;
    return _devices[row - 1];
}

void DeviceListModel::show(const QList<MediaDevice>& devices, int current)
{
    // The model is reset only when the devices differ, so that views aren't rebuilt for a refresh
    // that found nothing new. `_current` changes inside the reset, so whoever reads it afterwards
    // gets an index that fits the new rows.
    if (devices != _devices) {
        beginResetModel();
        _devices = devices;
        _current = current;
        endResetModel();
        emit changed();
    } else if (current != _current) {
        _current = current;
        emit changed();
    }
}

// --- all of them -----------------------------------------------------------------------------

MediaDevices::MediaDevices(AppSettings& settings, QObject* parent)
    : QObject(parent), _settings(settings), _testCamera(qgetenv("TARVELO_MEDIA") == "test")
{
    for (DeviceKind kind : kinds)
        _lists[int(kind)] = new DeviceListModel(kind, this);
    _check = std::make_unique<DeviceCheck>([this] { return inUse(); });
    connect(&_settings, &AppSettings::changed, this, [this] {
        if (_monitor)
            _refresh();
    });
}

MediaDevices::~MediaDevices()
{
    // The check goes first because its callback calls `inUse` on this object, and the relay goes
    // before the monitor because its handler calls `_refresh`, which reads the monitor.
    _check.reset();
    _relay.reset();
    if (_monitor) {
        gst_device_monitor_stop(_monitor);
        gst_object_unref(_monitor);
    }
}

void MediaDevices::_watch() const
{
    // Const, so that plain getters can start the monitor on first use. A set `_monitor` also ends
    // the recursion: `_startWatching` calls `_refresh`, which calls `inUse`, which comes back
    // here.
    if (!_monitor)
        const_cast<MediaDevices*>(this)->_startWatching();
}

void MediaDevices::_startWatching()
{
    ensureGstreamer();
    _monitor = gst_device_monitor_new();
    for (DeviceKind kind : kinds)
        gst_device_monitor_add_filter(_monitor, deviceClass(kind), nullptr);
    GstBus* bus = gst_device_monitor_get_bus(_monitor);
    // Whatever the message says about a device, the lists are read again in full, so no state has
    // to be patched from single events.
    _relay = std::make_unique<BusRelay>(bus, this, [this](GstMessage* message) {
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_DEVICE_ADDED:
        case GST_MESSAGE_DEVICE_REMOVED:
        case GST_MESSAGE_DEVICE_CHANGED: _refresh(); break;
        default: break;
        }
    });
    gst_object_unref(bus);
    // Without a provider that can watch, the list is what the start finds.
    gst_device_monitor_start(_monitor);
    // The first answer is being read right now: nobody has seen other values to be told of.
    _refresh(false);
}

DeviceListModel* MediaDevices::list(DeviceKind kind)
{
    _watch();
    return _lists[int(kind)];
}

QString MediaDevices::note(DeviceKind kind) const
{
    _watch();
    return _notes[int(kind)];
}

bool MediaDevices::hasCamera() const
{
    // Test media asks no device provider (a call on test media opens no device at all).
    if (_testCamera)
        return true;
    _watch();
    return !_lists[int(DeviceKind::camera)]->devices().isEmpty();
}

void MediaDevices::setTestCamera(bool on)
{
    if (on == _testCamera)
        return;
    _testCamera = on;
    emit changed();
}

bool MediaDevices::choose(DeviceListModel* list, int row)
{
    // Null lists and rows out of range change nothing. Row 0 passes with `chosen` left empty,
    // which clears the stored device and returns to the system default.
    if (!list || row < 0 || row >= list->rowCount())
        return false;
    const std::optional<MediaDevice> device = list->deviceAt(row);
    std::optional<ChosenDevice> chosen;
    if (device)
        chosen = ChosenDevice{device->id, device->name};
    try {
        _settings.setDevice(list->kind(), chosen);
    } catch (const std::exception&) {
        // The choice is in effect all the same (the settings keep it in memory).
        _refresh();
        return false;
    }
    _refresh();
    return true;
}

// What is really used now: a chosen device that is unplugged has its list at row 0, so its id is
// empty here, while `chosen` below still returns it from the settings without starting the
// monitor.
DeviceChoice MediaDevices::inUse() const
{
    _watch();
    DeviceChoice choice;
    for (DeviceKind kind : kinds) {
        const DeviceListModel* list = _lists[int(kind)];
        if (const auto device = list->deviceAt(list->currentIndex()))
            choice.of(kind) = device->id;
    }
    return choice;
}

DeviceChoice MediaDevices::chosen() const
{
    DeviceChoice choice;
    for (DeviceKind kind : kinds)
        if (const auto& device = _settings.device(kind))
            choice.of(kind) = device->id;
    return choice;
}

void MediaDevices::reportMissing(DeviceKind kind)
{
    const auto& chosen = _settings.device(kind);
    emit notice(deviceMissingText(kind, chosen ? chosen->name : QString()));
    // Without a monitor there is nothing to refresh, and `_refresh` would pass a null one to
    // GStreamer.
    if (_monitor)
        _refresh();
}

void MediaDevices::reportFailed(DeviceKind kind)
{
    emit notice(deviceFailedText(kind));
}

void MediaDevices::reportMoved(DeviceKind kind)
{
    const auto& chosen = _settings.device(kind);
    emit notice(deviceMovedText(kind, chosen ? chosen->name : QString()));
    if (_monitor)
        _refresh();
}

void MediaDevices::_refresh(bool notify)
{
    GList* devices = gst_device_monitor_get_devices(_monitor);
    // Has to be read before the loop, because `show` moves the current rows that `inUse` looks at.
    const DeviceChoice before = inUse();
    for (DeviceKind kind : kinds) {
        const QList<MediaDevice> found = collect(devices, kind, nullptr, nullptr);
        const auto& chosen = _settings.device(kind);
        // Row 0 unless the chosen device is found; index 1 in `found` becomes row 2. The choice in
        // the settings isn't touched when the device is gone, so plugging it in again selects it
        // at the next refresh and clears the note.
        int current = 0;
        QString note;
        if (chosen) {
            for (qsizetype i = 0; i < found.size(); ++i)
                if (found[i].id == chosen->id)
                    current = int(i) + 1;
            if (current == 0)
                note = deviceMissingText(kind, chosen->name);
        }
        _lists[int(kind)]->show(found, current);
        _notes[int(kind)] = note;
    }
    g_list_free_full(devices, gst_object_unref);
    const DeviceChoice after = inUse();
    // Only a change of an id in use reopens the check. Unplugging the chosen "pulsesrc:usb-mic"
    // turns its id into an empty one and counts; plugging in a device nobody chose doesn't.
    if (after.microphone != before.microphone || after.speaker != before.speaker || after.camera != before.camera)
        _check->reopen();
    if (notify)
        emit changed();
}

} // namespace tarvelo

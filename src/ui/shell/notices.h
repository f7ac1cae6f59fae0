// The floating notices (snack bars) that screens and flows raise; the application shell shows them.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

// One per engine. Screens call `Notices.show(text)` or `Notices.showError(text, ms)`. Each
// notice is emitted as `shown` and handed to the application shell's snack bar
// (`AppShell.showMessage`) when the engine has an AppShell singleton.
class Notices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString last READ last NOTIFY shown)

public:
    static constexpr int defaultDurationMs = 4000;

    explicit Notices(QObject* parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE void show(const QString& text, int durationMs = defaultDurationMs) { _emit(text, false, durationMs); }
    Q_INVOKABLE void showError(const QString& text, int durationMs = defaultDurationMs) { _emit(text, true, durationMs); }

    // The text of the latest notice, for tests and the shell.
    const QString& last() const { return _last; }

    // The instance of the engine that created the object.
    static Notices& of(const QObject* qmlObject);

signals:
    void shown(const QString& text, bool error, int durationMs);

private:
    void _emit(const QString& text, bool error, int durationMs);

    QString _last;
};

} // namespace tarvelo

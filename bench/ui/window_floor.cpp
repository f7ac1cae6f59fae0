// The floor for the application's start-up and idle memory: a plain Qt Quick window in the
// same style (Material, dark) with one label, nothing of Tarvelo. Prints "first frame: N ms"
// from the start of main() once the first frame is on screen, like the application does under
// TARVELO_FIRST_FRAME_REPORT.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextStream>

int main(int argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            width: 420; height: 760; visible: true
            Material.theme: Material.Dark
            Label { anchors.centerIn: parent; text: "Пока никого нет" }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    bool reported = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (reported)
            return;
        reported = true;
        QTextStream(stderr) << "first frame: " << sinceStart.elapsed() << " ms\n";
    }, Qt::QueuedConnection);
    return app.exec();
}

// The floor for the application's start-up and idle memory: a plain Qt Quick window in the
// same style (Material, dark) and of the same size (420×760, or WIDTHxHEIGHT as the first
// argument), showing a list of 100 rows, nothing of Tarvelo. Prints "first frame: N ms" from the
// start of main() once the first frame is on screen, like the application does under
// TARVELO_FIRST_FRAME_REPORT.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextStream>

#include <atomic>
#include <cstdio>

int main(int argc, char** argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    int width = 420;
    int height = 760;
    if (argc > 1 && sscanf(argv[1], "%dx%d", &width, &height) != 2)
        return 2;
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("width"), width}, {QStringLiteral("height"), height}});
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Controls.Material
        ApplicationWindow {
            visible: true
            Material.theme: Material.Dark
            header: ToolBar { Label { anchors.centerIn: parent; text: "Контакты" } }
            ListView {
                anchors.fill: parent
                model: 100
                delegate: ItemDelegate {
                    width: ListView.view.width
                    text: "Контакт " + (index + 1)
                }
                ScrollBar.vertical: ScrollBar {}
            }
        })");
    if (engine.rootObjects().isEmpty())
        return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    // Timed when the frame is on screen (on the render thread under the threaded render loop),
    // printed on the GUI thread, as the application does.
    std::atomic<bool> reported{false};
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (reported.exchange(true))
            return;
        const qint64 elapsed = sinceStart.elapsed();
        QMetaObject::invokeMethod(window, [elapsed] {
            QTextStream(stderr) << "first frame: " << elapsed << " ms\n";
        }, Qt::QueuedConnection);
    }, Qt::DirectConnection);
    return app.exec();
}

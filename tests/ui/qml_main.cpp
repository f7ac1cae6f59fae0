// Qt Quick Test runner for the QML pieces of the Tarvelo module, under the application theme.
// Set TARVELO_GRAB_DIR to keep grabbed pictures as PNG files (the tests see it as `grabDir`).
#include "ui/theme.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() { tarvelo::installTheme(); }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("grabDir"), qEnvironmentVariable("TARVELO_GRAB_DIR"));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(tarvelo_ui, Setup)
#include "qml_main.moc"

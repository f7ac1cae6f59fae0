// Qt Quick Test runner for the QML pieces of the Tarvelo module, under the application theme.
// Set TARVELO_GRAB_DIR to keep grabbed pictures as PNG files (the tests see it as `grabDir`).
#include "ui/theme/theme.h"
#include "ui_fixture.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        tarvelo::installTheme();
        tarvelo::a11y::enableAccessibility();
        fixture = std::make_unique<tarvelo::testing::UiFixture>();
        fixture->registerForQml();
    }

    void qmlEngineAvailable(QQmlEngine* engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("grabDir"), qEnvironmentVariable("TARVELO_GRAB_DIR"));
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture.get());
    }

public:
    // The services the screens find by type, over a temporary directory (see ui_fixture.h).
    std::unique_ptr<tarvelo::testing::UiFixture> fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(tarvelo_ui, Setup)
#include "qml_main.moc"

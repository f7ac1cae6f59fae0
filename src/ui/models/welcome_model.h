// The first start's question of the user's name, before home.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace tarvelo {

class WelcomeModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // This profile has never stored its settings and has no name yet: the application starts
    // for the first time here. Fixed when the model is made.
    Q_PROPERTY(bool firstStart READ firstStart NOTIFY changed)

public:
    using QObject::QObject;

    bool firstStart() const { return _firstStart; }

    // Keeps the name (trimmed of surrounding blanks; "" when the user goes on without one).
    // Either way the settings are stored, so the question is not asked again. False when they
    // could not be written (the name is in effect regardless).
    Q_INVOKABLE bool finish(const QString& name);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void changed();

private:
    bool _firstStart = false;
};

} // namespace tarvelo

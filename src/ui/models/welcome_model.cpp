/*
 * Decides when the QML object is complete whether the name question is due, and stores the answer
 * in the settings of the root's client.
 */
#include "ui/models/welcome_model.h"

#include "data/settings.h"
#include "ui/shell/ui_root.h"

#include <QFileInfo>

namespace tarvelo {

void WelcomeModel::componentComplete()
{
    const AppSettings& settings = *UiRoot::of(this).client.settings;
    // A settings file with an empty name also rules out a first start.
    _firstStart = settings.displayName().isEmpty() && !QFileInfo::exists(settings.filePath());
    emit changed();
}

bool WelcomeModel::finish(const QString& name)
{
    try {
        UiRoot::of(this).client.settings->update(name.trimmed());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tarvelo

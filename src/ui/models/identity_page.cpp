/*
 * Answers the identity getters from UiServices, computing each value when it is read. The first
 * read of the invite or the display name connects the settings' change signal to this object's
 * own, which keeps QML bindings current.
 */
#include "ui/models/identity_page.h"

#include "data/invite.h"
#include "data/settings.h"
#include "ui/ui_services.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tarvelo {

void IdentityModel::_follow() const
{
    if (_settingsChanges)
        return;
    auto* self = const_cast<IdentityModel*>(this);
    _settingsChanges = connect(UiServices::of(this).settings, &AppSettings::changed, self, &IdentityModel::changed);
}

QString IdentityModel::inviteUri() const
{
    _follow();
    const UiServices& services = UiServices::of(this);
    return Invite::fromIdentity(*services.identity, services.settings->displayName()).toUri();
}

QString IdentityModel::fingerprint() const
{
    return QString::fromStdString(UiServices::of(this).identity->humanFingerprint());
}

QString IdentityModel::displayName() const
{
    _follow();
    return UiServices::of(this).settings->displayName();
}

void IdentityModel::copyInvite() const
{
    // The invite is built at this moment, so the copy carries the current display name.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(inviteUri());
}

} // namespace tarvelo

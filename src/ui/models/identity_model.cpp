/*
 * Builds this device's invite and fingerprint anew at each read from the client's identity and
 * settings. Reading the invite or the display name also subscribes to the settings, so a later
 * change there makes QML read again.
 */
#include "ui/models/identity_model.h"

#include "data/invite.h"
#include "data/settings.h"
#include "ui/shell/ui_root.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tarvelo {

void IdentityModel::_follow() const
{
    // Keeps it to one connection; otherwise each read would add another and multiply the signal.
    if (_settingsChanges)
        return;
    auto* self = const_cast<IdentityModel*>(this);
    _settingsChanges = connect(UiRoot::of(this).client.settings.get(), &AppSettings::changed, self, &IdentityModel::changed);
}

QString IdentityModel::inviteUri() const
{
    _follow();
    const Client& services = UiRoot::of(this).client;
    return Invite::fromIdentity(services.identity, services.settings->displayName()).toUri();
}

QString IdentityModel::fingerprint() const
{
    return QString::fromStdString(UiRoot::of(this).client.identity.humanFingerprint());
}

QString IdentityModel::displayName() const
{
    _follow();
    return UiRoot::of(this).client.settings->displayName();
}

void IdentityModel::copyInvite() const
{
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(inviteUri());
}

} // namespace tarvelo

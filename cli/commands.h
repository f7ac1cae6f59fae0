#pragma once

#include "data/profile.h"

#include <QCoroTask>
#include <QStringList>

namespace tarvelo::cli {

// Everything a command gets: its profile and the arguments after the command name.
struct CommandContext {
    Profile profile;
    QStringList arguments;
};

// Each command returns the process exit code.
QCoro::Task<int> whoami(const CommandContext& context);
QCoro::Task<int> invite(const CommandContext& context);
QCoro::Task<int> addContact(const CommandContext& context);
QCoro::Task<int> listContacts(const CommandContext& context);
QCoro::Task<int> bindPhone(const CommandContext& context);
QCoro::Task<int> transferReceive(const CommandContext& context);
QCoro::Task<int> transferSend(const CommandContext& context);
QCoro::Task<int> transferRequest(const CommandContext& context);
QCoro::Task<int> transferGrant(const CommandContext& context);
QCoro::Task<int> call(const CommandContext& context);
QCoro::Task<int> answer(const CommandContext& context);
QCoro::Task<int> echo(const CommandContext& context);

} // namespace tarvelo::cli

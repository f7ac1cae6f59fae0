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

} // namespace tarvelo::cli

// The desktop application's command line: --profile, invite links, --help and --version.
#pragma once

#include "data/profile.h"

#include <QStringList>

#include <optional>

class QCoreApplication;

namespace tarvelo {

// The application's name, version and desktop entry, set before any application object exists.
void nameApplication();

// Answers --help and --version on the terminal. They must work where no window system is
// reachable (a server, a container, a terminal over ssh), so they are answered before the GUI
// application exists. The exit code when the command line was answered, nullopt otherwise.
std::optional<int> answerWithoutWindow(int argc, char** argv);

struct StartOptions {
    Profile profile;
    QStringList links; // invite links to open in the add-contact screen
};

// Reads the command line of the running application. Throws std::invalid_argument with a
// Russian message for a bad profile name or a command line it cannot read.
StartOptions readStartOptions(const QCoreApplication& app);

} // namespace tarvelo

// Parts of the application that are opened on first use rather than mapped at start: a shared
// library next to the program (in the build tree) or in the package's library directory,
// opened with QLibrary, that hands over one table of entry points.
#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace tarvelo {

// A module could not be opened or is of another build. what() is the user's sentence (Russian).
class ModuleMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where modules are looked for, in order: $TARVELO_MODULE_DIR alone when it is set; else the
// program's own directory (the build tree), then the package's library directory as seen from
// the program (BINDIR/../LIBDIR/tarvelo).
QStringList moduleDirectories();

// The entry point `symbol` of the module "libNAME.so", opened once and kept for the rest of the
// run (a module is never unloaded: objects it made may outlive any one user). `title` names the
// feature in the error. Throws ModuleMissing.
void* moduleEntry(const QString& name, const char* symbol, const QString& title);

} // namespace tarvelo

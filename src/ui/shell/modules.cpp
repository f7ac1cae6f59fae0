/*
 * Finds a shared library in the module directories, resolves one symbol in it and remembers the
 * address for later calls. The search stops at the first directory that yields the symbol; if none
 * does, the last failure met goes into the exception's text.
 */
#include "ui/shell/modules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>

namespace tarvelo {

QStringList moduleDirectories()
{
    const QString chosen = qEnvironmentVariable("TARVELO_MODULE_DIR");
    if (!chosen.isEmpty())
        return {chosen};
    QStringList directories;
    const QString program = QCoreApplication::applicationDirPath();
    if (!program.isEmpty()) {
        directories << program;
        // cleanPath folds ".." parts, so a path leading back to the program's directory becomes
        // the same text and is removed as a duplicate.
        directories << QDir::cleanPath(program + QLatin1Char('/') + QStringLiteral(TARVELO_MODULES_FROM_PROGRAM));
    }
    directories.removeDuplicates();
    return directories;
}

void* moduleEntry(const QString& name, const char* symbol, const QString& title)
{
    static QMutex lock;
    static QHash<QString, void*> opened;
    // Held through search and loading, so threads asking at once do not open the same module
    // twice.
    const QMutexLocker locked(&lock);
    // The symbol is part of the key, so one library can serve several entries. Failures are not
    // stored, and the next call searches again.
    const QString key = name + QLatin1Char(':') + QLatin1String(symbol);
    if (void* entry = opened.value(key))
        return entry;
    const QString file = QStringLiteral("lib%1.so").arg(name);
    QString why = QStringLiteral("файл %1 не найден").arg(file);
    for (const QString& directory : moduleDirectories()) {
        const QString path = QDir(directory).filePath(file);
        if (!QFileInfo::exists(path))
            continue;
        // The library stays loaded when the QLibrary goes (it unloads only when asked), so the
        // entry stays valid to the end of the run.
        QLibrary library(path);
        if (!library.load()) {
            why = library.errorString();
            continue;
        }
        if (void* entry = reinterpret_cast<void*>(library.resolve(symbol))) {
            opened.insert(key, entry);
            return entry;
        }
        why = QStringLiteral("в %1 нет %2").arg(path, QLatin1String(symbol));
        library.unload();
    }
    throw ModuleMissing(QStringLiteral("%1 недоступно: не удалось открыть модуль приложения (%2). Переустановите Tarvelo.")
                            .arg(title, why)
                            .toStdString());
}

} // namespace tarvelo

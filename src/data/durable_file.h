#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace tarvelo {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces a file's content in one step: writes "<path>.tmp", flushes it to the storage
// device, renames it over the real file and flushes the directory. A reader sees either the
// old content or the new, never a torn file. Throws StorageError.
void writeFileDurably(const QString& path, const QByteArray& content);

} // namespace tarvelo

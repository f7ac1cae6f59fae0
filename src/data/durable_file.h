#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tarvelo {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Replaces a file's content in one step: writes a temporary file of this process beside it
// ("<path>.<pid>.tmp"), flushes it to the storage device, renames it over the real file and
// flushes the directory. A reader sees either the old content or the new, never a torn file,
// and two processes never write the same temporary file. Temporary files that writers killed
// on the way left behind are removed. Throws StorageError.
void writeFileDurably(const QString& path, const QByteArray& content);

// The whole content of the file; nullopt when it does not exist. Throws StorageError when it
// exists but cannot be read (a store must then not be overwritten with what it does not know).
std::optional<QByteArray> readWholeFile(const QString& path);

// Keeps a copy of a damaged store's content beside it: "<path>.damaged", then
// "<path>.damaged.2", ".3", …, so that a later damage never overwrites an earlier copy. When a
// copy with this very content is already there, nothing is written. Returns the path of the new
// copy, or nullopt when it was kept before. Throws StorageError.
std::optional<QString> keepDamagedCopy(const QString& path, const QByteArray& content);

} // namespace tarvelo

/*
 * Turns a badge image path received from the service into a private copy that can be handed on.
 * readBadgeImage() splits the path with namesBelow(), walks it one name at a time from an open
 * folder, reads a bounded number of bytes and has badgeImageProblem() check the header. The bytes,
 * not the path, then go to BadgeImageCopies::copyOf(), which stores them under their hash, and
 * keepOnly() clears out copies no longer in use. Failures come back as an empty result with a text
 * in the caller's string.
 */
#include "dolphin/client/badge_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <utility>

#include "bus/runtime_dir.h"
#include "client/icon_name.h"
#include "platform/unique_fd.h"

namespace bv::dolphin {
namespace {

using Fd = UniqueFd;

QString errnoText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

QString nameOf(const QByteArray& bytes) {
  return QFile::decodeName(bytes);
}

quint32 bigEndian32(const QByteArray& bytes, int at) {
  quint32 value = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast keeps a byte such as 0x89 from being sign-extended over the higher bits; the bytes
    // 00 00 01 00 give 256.
    value = (value << 8) | static_cast<uchar>(bytes[at + i]);
  }
  return value;
}

}  // namespace

QByteArray serviceRuntimeDirectory() {
  const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
  return QByteArray::fromStdString(
      bus::runtimeDirectory(xdg.isNull() ? nullptr : xdg.constData(), ::geteuid()));
}

std::optional<QByteArrayList> namesBelow(const QByteArray& path, const QByteArray& folder) {
  // The length is tested before path[folder.size()] is read. The slash test stops a mere prefix:
  // for the folder "/run/a", "/run/ab/c" is refused, while "/run/a/b/c" gives "b" and "c".
  if (folder.isEmpty() || path.size() <= folder.size() + 1 || !path.startsWith(folder) ||
      path[folder.size()] != '/') {
    return std::nullopt;
  }
  QByteArrayList names = path.mid(folder.size() + 1).split('/');
  for (const QByteArray& name : names) {
    // A name with a zero byte would reach openat() cut short, and another file than the one
    // checked would be opened.
    if (name.isEmpty() || name == "." || name == ".." || name.contains('\0')) {
      return std::nullopt;
    }
  }
  return names;
}

QString badgeImageProblem(const QByteArray& png) {
  static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
  // The signature, then the IHDR chunk: length 13, type, width, height.
  if (png.size() < 24 || !png.startsWith(signature) || bigEndian32(png, 8) != 13 ||
      png.mid(12, 4) != "IHDR") {
    return QStringLiteral("not a PNG image");
  }
  // The 24-byte test above covers both reads: 8 bytes of signature, then 4 each of length, type,
  // width and height.
  const quint32 width = bigEndian32(png, 16);
  const quint32 height = bigEndian32(png, 20);
  if (width == 0 || height == 0 || width > kMaxBadgeImageEdge || height > kMaxBadgeImageEdge) {
    return QStringLiteral("a PNG image of %1x%2 pixels, more than %3 a side")
        .arg(width)
        .arg(height)
        .arg(kMaxBadgeImageEdge);
  }
  return {};
}

std::optional<QByteArray> readBadgeImage(const QByteArray& path,
                                         const QByteArray& runtimeDirectory,
                                         QString* why) {
  const std::optional<QByteArrayList> names = namesBelow(path, runtimeDirectory);
  if (!names || names->size() < 2 || names->front() != bus::kBadgeImagesDir) {
    *why = QStringLiteral("not a file below %1/%2")
               .arg(nameOf(runtimeDirectory), QLatin1String(bus::kBadgeImagesDir));
    return std::nullopt;
  }
  // The runtime directory itself is the user's: its parent is the
  // environment's, and it must not be a link.
  Fd dir(::open(runtimeDirectory.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
    *why = QStringLiteral("cannot open %1: %2").arg(nameOf(runtimeDirectory), errnoText(errno));
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    *why = QStringLiteral("%1 is not this user's").arg(nameOf(runtimeDirectory));
    return std::nullopt;
  }
  const dev_t device = st.st_dev;
  // Each name is opened in the folder before it, none followed if a link,
  // none on another filesystem (a mount could answer an open slowly).
  for (int i = 0; i < names->size(); ++i) {
    const bool last = i == names->size() - 1;
    // O_NONBLOCK matters for the last name: opening a FIFO without a writer would otherwise hang
    // before fstat() can show that it is no regular file.
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(dir.get(), names->at(i).constData(), flags);
    if (next < 0) {
      // Saved at once, as the calls that build the message may change errno.
      const int error = errno;
      const QString name = nameOf(names->at(i));
      if (last && error == ELOOP) {
        *why = QStringLiteral("%1 is a symbolic link").arg(name);
      } else if (!last && (error == ELOOP || error == ENOTDIR)) {
        *why = QStringLiteral("%1 is a symbolic link or not a folder").arg(name);
      } else {
        *why = QStringLiteral("cannot open %1: %2").arg(name, errnoText(error));
      }
      return std::nullopt;
    }
    // From here the open descriptor stands for the name, so replacing the name on disk does not
    // change what is examined or read. After the last round, dir and st belong to the file itself.
    dir.reset(next);
    if (::fstat(dir.get(), &st) != 0) {
      *why = QStringLiteral("cannot examine %1: %2").arg(nameOf(names->at(i)), errnoText(errno));
      return std::nullopt;
    }
    if (st.st_dev != device) {
      *why = QStringLiteral("%1 is on another filesystem").arg(nameOf(names->at(i)));
      return std::nullopt;
    }
  }
  if (!S_ISREG(st.st_mode)) {
    *why = QStringLiteral("not a regular file");
    return std::nullopt;
  }
  if (st.st_size > kMaxBadgeImageBytes) {
    *why = QStringLiteral("%1 bytes, more than %2").arg(st.st_size).arg(kMaxBadgeImageBytes);
    return std::nullopt;
  }
  // Read to the end, or one byte past the bound: the file may have grown
  // since fstat().
  QByteArray bytes(static_cast<int>(kMaxBadgeImageBytes) + 1, Qt::Uninitialized);
  qint64 size = 0;
  while (size < bytes.size()) {
    const ssize_t n =
        ::read(dir.get(), bytes.data() + size, static_cast<size_t>(bytes.size() - size));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *why = QStringLiteral("cannot read: %1").arg(errnoText(errno));
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    size += n;
  }
  // The buffer holds 1,048,577 bytes. A file of 1,048,576 ends in a read of 0 and passes; a larger
  // one fills the buffer and is refused here.
  if (size > kMaxBadgeImageBytes) {
    *why = QStringLiteral("more than %1 bytes").arg(kMaxBadgeImageBytes);
    return std::nullopt;
  }
  bytes.truncate(static_cast<int>(size));
  *why = badgeImageProblem(bytes);
  if (!why->isEmpty()) {
    return std::nullopt;
  }
  return bytes;
}

bool isIconName(const QString& name) {
  // A name outside ASCII is none: its UTF-8 bytes are refused.
  return client::isIconName(name.toUtf8().toStdString());
}

BadgeImageCopies::BadgeImageCopies(QString parent) : parent_(std::move(parent)) {}

QString BadgeImageCopies::copyOf(const QByteArray& png, QString* why) {
  if (!folder_) {
    // mkdtemp(): a new folder only this user can enter.
    folder_ = std::make_unique<QTemporaryDir>(parent_ + QStringLiteral("/bv-dolphin-XXXXXX"));
  }
  if (!folder_->isValid()) {
    *why = QStringLiteral("cannot make a folder for badge images in %1: %2")
               .arg(parent_, folder_->errorString());
    // Dropped so that the next call tries to make the folder again.
    folder_.reset();
    return {};
  }
  const QString path = folder_->filePath(
      QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex()) +
      QStringLiteral(".png"));
  // The name is the hash of the content, so an existing file is taken to hold these bytes.
  if (QFile::exists(path)) {
    return path;
  }
  // QSaveFile writes to a temporary file and renames it in commit(), so no half-written image
  // appears under path.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size() || !file.commit()) {
    *why = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return {};
  }
  return path;
}

void BadgeImageCopies::keepOnly(const QStringList& kept) {
  if (!folder_) {
    return;
  }
  const QDir dir(folder_->path());
  for (const QString& name : dir.entryList(QDir::Files)) {
    const QString path = dir.filePath(name);
    // Compared as text, so kept must hold the paths as copyOf() returned them.
    if (!kept.contains(path)) {
      QFile::remove(path);
    }
  }
}

}  // namespace bv::dolphin

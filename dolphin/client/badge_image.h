// The badge images the client hands the file manager, taken from the PNG
// files the service's Badges property names.
//
// The owner of the service's bus name is not trusted to name files: a path
// it sends could name a FIFO, a device, a link out, or a huge file, and the
// file manager opens what it is given on its GUI thread, blocking, following
// links. So the client reads a named image itself, once per badge table, and
// only when it is a regular file of at most kMaxBadgeImageBytes below the
// service's badge folder (kBadgeImagesDir of the service's runtime
// directory), reached without following a link and without crossing into
// another filesystem, opened without blocking, and holding a PNG header with
// edges of at most kMaxBadgeImageEdge. The bytes go into a copy in a folder
// of the client's own (BadgeImageCopies), and the file manager gets the
// copy's path: checking the service's file and handing on its path would
// leave the file manager to open whatever is there when it paints, which the
// service (or whoever owns its name) may replace at any time.
//
// Icon names are handed on only when they name a themed icon, not a file.
//
// Threading: plain functions, and a class used on one thread (the client's);
// none blocks: each reads at most kMaxBadgeImageBytes of a regular file.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace bv::dolphin {

// The largest badge image read: four times an uncompressed 256-pixel RGBA
// square, the largest size the service renders.
inline constexpr qint64 kMaxBadgeImageBytes = 1024 * 1024;
// The largest edge a badge image may declare, in pixels.
inline constexpr quint32 kMaxBadgeImageEdge = 1024;

// The service's runtime directory for this process's XDG_RUNTIME_DIR and
// user, as runtimeDirectory() of bus/runtime_dir.h makes it.
QByteArray serviceRuntimeDirectory();

// The names of the folders and file that lead from `folder` to `path`, in
// order: nullopt unless `path` is `folder`, '/', and one or more names
// joined by '/', none empty, "." or "..".
std::optional<QByteArrayList> namesBelow(const QByteArray& path, const QByteArray& folder);

// Why `png` is not a badge image (empty when it is one): a PNG signature
// and an IHDR chunk whose width and height are 1 to kMaxBadgeImageEdge.
QString badgeImageProblem(const QByteArray& png);

// The bytes of the badge image at `path`, as the comment at the top says
// which files are taken; `runtimeDirectory` is the service's. nullopt, with
// why in `why`, for any other file.
std::optional<QByteArray> readBadgeImage(const QByteArray& path,
                                         const QByteArray& runtimeDirectory,
                                         QString* why);

// True when `name` names an icon of a theme: 1 to 255 letters, digits, '-',
// '_' and '.', not starting with '.'. A path (absolute, relative, or a Qt
// resource) is not one.
bool isIconName(const QString& name);

// Copies of badge images in a folder private to the client (0700, made on
// first use below `parent`, removed with the object), each named by its
// content, so that a changed image gets a new path and the file manager's
// icon cache does not show the old one.
class BadgeImageCopies {
 public:
  explicit BadgeImageCopies(QString parent);
  BadgeImageCopies(const BadgeImageCopies&) = delete;
  BadgeImageCopies& operator=(const BadgeImageCopies&) = delete;

  // The path of a copy holding `png`; empty, with why in `why`, when it
  // cannot be written.
  QString copyOf(const QByteArray& png, QString* why);
  // Removes every copy whose path is not in `kept`.
  void keepOnly(const QStringList& kept);

 private:
  const QString parent_;
  std::unique_ptr<QTemporaryDir> folder_;  // null until the first copy
};

}  // namespace bv::dolphin

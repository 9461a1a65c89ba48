/*
 * Checks that badge images become PNG files on disk, by installing them into temporary directories
 * and reading the results back. Most tests take the map from pinningBadges, hand it to
 * installBadgeIcons with a set of directories, then compare the returned paths, the error text and
 * the files themselves. The small helpers read headers, pixels and file status straight from disk,
 * so a wrong return value cannot hide a wrong file. Later tests cover where the directories come
 * from, through privateDirectory and badgeIconDirsFromEnvironment, and when a cached PNG is taken
 * instead of a fresh encoding. The environment test changes variables of the whole process and
 * restores them after each row.
 */
#include "finderd/badge_icons.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "status/pinning_states.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace bv::finderd {
namespace {

using testing::TempDir;

// The five badges as the extension registers them.
std::map<std::string, RegisteredBadge> pinningBadges() {
  // The badges go through a HostState, so the tests install from the map that the host keeps. The
  // status is passed both as label and as identifier, which is why the first test can expect the
  // two to be equal.
  HostState state;
  for (const std::string& status : pinningStates()) {
    state.setBadgeImage(badgesForPinningStates().at(status), status, status);
  }
  return state.badgeImages();
}

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from the header of the PNG at `path`; nullopt when it
// does not start as a PNG does.
std::optional<PngSize> pngSize(const std::string& path) {
  const std::string bytes = testing::readFile(path);
  // A PNG starts with an 8-byte signature, then the IHDR chunk: 4 bytes of length, 4 of type, 4 of
  // width and 4 of height. That puts the type at 12, the width at 16 and the height at 20, and
  // makes 24 the least size at which both reads stay inside the string.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&bytes](size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
      // PNG integers are big-endian, so the bytes 00 00 00 20 give 32. Without the cast to
      // unsigned char, a byte of 0x80 or more could be sign-extended and overwrite the bits
      // already gathered.
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
  };
  PngSize size;
  size.width = be32(16);
  size.height = be32(20);
  return size;
}

// The premultiplied ARGB pixel of the PNG at `path`, as cairo loads it.
uint32_t pngPixel(const std::string& path, int x, int row) {
  // On failure cairo returns a surface in an error state, not a null pointer, so the status can be
  // asked for and the surface destroyed either way. A file that does not load gives pixel 0, which
  // is fully transparent.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  uint32_t pixel = 0;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes and may include padding, so the row offset is added to the byte
    // pointer before the cast; x then counts whole 32-bit pixels.
    pixel = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(row) * stride)[x];
  }
  cairo_surface_destroy(surface);
  return pixel;
}

// Builds the path of an icon in the hicolor theme: size 32 and "emblem-bv-pinned" give
// "/icons/hicolor/32x32/emblems/emblem-bv-pinned.png" below the data directory.
std::string themeFile(const std::string& dataHome, int size, const std::string& iconName) {
  return dataHome + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
         "/emblems/" + iconName + ".png";
}

// Every file below `root`, by path relative to it.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overloads a root that is missing or unreadable ends the walk quietly, so
  // the list comes back empty or short instead of an exception ending the test. The iterator does
  // not descend into linked directories by default.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) {
      files.push_back(std::filesystem::relative(it->path(), root).string());
    }
  }
  return files;
}

// Uses lstat, so a symbolic link is reported as a link and not as what it leads to. The struct
// starts zeroed: for a path that does not exist the mode is 0, and checks such as S_ISREG or
// S_ISDIR fail.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Gives each test its own runtime and data directory paths below a fresh temporary directory.
// Neither directory is created here, so the install has to make them. The cache directory is left
// unset, and the one test that needs it sets it itself.
class BadgeIcons : public ::testing::Test {
 protected:
  BadgeIcons() {
    dirs_.runtimeDir = tmp_ / "run";
    dirs_.dataHome = tmp_ / "data";
  }

  TempDir tmp_;
  BadgeIconDirs dirs_;
};

TEST_F(BadgeIcons, EveryBadgeAtEverySizeInTheRuntimeDirectoryAndTheTheme) {
  // Starts with text in it, so the check below shows that a successful install clears the error
  // and does not merely leave it alone.
  std::string error = "stale";
  const auto installed = installBadgeIcons(pinningBadges(), dirs_, &error);
  EXPECT_EQ(error, "");

  // An icon name is the identifier with its spaces turned into hyphens, behind a common prefix:
  // "in progress" becomes "emblem-bv-in-progress".
  const std::map<std::string, std::string> iconNames = {
      {"unpinned", "emblem-bv-unpinned"}, {"in progress", "emblem-bv-in-progress"},
      {"pinned", "emblem-bv-pinned"},     {"parent pinned", "emblem-bv-parent-pinned"},
      {"invalid", "emblem-bv-invalid"},
  };
  ASSERT_EQ(installed.size(), iconNames.size());
  for (const auto& [identifier, iconName] : iconNames) {
    SCOPED_TRACE(identifier);
    const InstalledBadge& badge = installed.at(identifier);
    EXPECT_EQ(badge.label, identifier);
    EXPECT_EQ(badge.iconName, iconName);
    EXPECT_EQ(badge.pngBySize.size(), std::size(kBadgeIconSizes));
    for (const int size : kBadgeIconSizes) {
      SCOPED_TRACE(size);
      const std::string runtimePng =
          dirs_.runtimeDir + "/badges/" + std::to_string(size) + "/" + iconName + ".png";
      ASSERT_EQ(badge.pngBySize.count(static_cast<uint32_t>(size)), 1u);
      // The returned paths point into the runtime directory. The theme's copies are not in the
      // result, so the test works out their paths with themeFile.
      EXPECT_EQ(badge.pngBySize.at(static_cast<uint32_t>(size)), runtimePng);
      for (const std::string& path : {runtimePng, themeFile(dirs_.dataHome, size, iconName)}) {
        const std::optional<PngSize> png = pngSize(path);
        ASSERT_TRUE(png.has_value()) << path;
        EXPECT_EQ(png->width, static_cast<uint32_t>(size)) << path;
        EXPECT_EQ(png->height, static_cast<uint32_t>(size)) << path;
      }
      EXPECT_EQ(testing::readFile(runtimePng),
                testing::readFile(themeFile(dirs_.dataHome, size, iconName)));
    }
  }
  // Nothing but the PNGs: no temporary file is left behind.
  for (const std::string& root : {dirs_.runtimeDir, dirs_.dataHome}) {
    const std::vector<std::string> files = filesBelow(root);
    // Each root holds one file per badge and size, so a leftover of any kind makes the count too
    // high, and the loop then names the file.
    EXPECT_EQ(files.size(), iconNames.size() * std::size(kBadgeIconSizes)) << root;
    for (const std::string& file : files) {
      EXPECT_EQ(std::filesystem::path(file).extension(), ".png") << file;
      EXPECT_NE(std::filesystem::path(file).filename().string()[0], '.') << file;
    }
  }
  EXPECT_EQ(statOf(dirs_.runtimeDir + "/badges/16").st_mode & 0777, 0700u);
}

TEST_F(BadgeIcons, TheCentreOfEachPngIsWhatTheBadgeDrawsThere) {
  struct Row {
    const char* status;
    std::shared_ptr<const Color> color;
  };
  const std::vector<Row> rows = {
      {kStatusPinned, PinBadgeGreenColor()},
      {kStatusInProgress, Color::systemYellow()},
      {kStatusInvalid, Color::systemRed()},
  };
  std::string error;
  const auto installed = installBadgeIcons(pinningBadges(), dirs_, &error);
  ASSERT_EQ(error, "");
  for (const Row& row : rows) {
    for (const int size : kBadgeIconSizes) {
      SCOPED_TRACE(std::string(row.status) + " at " + std::to_string(size));
      const std::string path = installed.at(row.status).pngBySize.at(static_cast<uint32_t>(size));
      const int centre = size / 2;
      const uint32_t pixel = pngPixel(path, centre, centre);
      // The installed file is held against a direct rendering at the same size, which shows that
      // encoding and loading lose nothing at this point.
      EXPECT_EQ(pixel,
                badgesForPinningStates().at(row.status)->render(size, size).pixel(centre, centre));
      // Full opacity matters for the next three checks: the pixel is premultiplied by alpha, and
      // only at alpha 255 are its channels the plain colour. They sit at bits 16, 8 and 0, and a
      // difference of 1 is allowed for rounding.
      EXPECT_EQ(pixel >> 24, 255u);
      EXPECT_NEAR((pixel >> 16) & 0xFF, std::lround(row.color->red() * 255), 1);
      EXPECT_NEAR((pixel >> 8) & 0xFF, std::lround(row.color->green() * 255), 1);
      EXPECT_NEAR(pixel & 0xFF, std::lround(row.color->blue() * 255), 1);
      EXPECT_EQ(pngPixel(path, 0, 0) >> 24, 0u);  // the corner stays clear
    }
  }
}

TEST_F(BadgeIcons, OnlyChangedFilesAreReplacedAndOnlyThenIsTheThemeTouched) {
  std::string error;
  installBadgeIcons(pinningBadges(), dirs_, &error);
  ASSERT_EQ(error, "");
  const std::string themeRoot = dirs_.dataHome + "/icons/hicolor";
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  // Sets the theme folder's times far into the past, so that a later touch shows as a changed time
  // without the test having to wait for the clock to move.
  ASSERT_EQ(::utimensat(AT_FDCWD, themeRoot.c_str(), old, 0), 0);
  const std::string pinnedRuntime = dirs_.runtimeDir + "/badges/32/emblem-bv-pinned.png";
  const std::string pinnedTheme = themeFile(dirs_.dataHome, 32, "emblem-bv-pinned");
  const std::string invalidTheme = themeFile(dirs_.dataHome, 32, "emblem-bv-invalid");
  // An inode number tells a replaced file from one left alone or rewritten in place: writing into
  // a file keeps its inode, while renaming another file over it brings a new one.
  const ino_t runtimeInode = statOf(pinnedRuntime).st_ino;
  const ino_t themeInode = statOf(pinnedTheme).st_ino;

  // The same images again: every file stays as it was.
  installBadgeIcons(pinningBadges(), dirs_, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(statOf(pinnedRuntime).st_ino, runtimeInode);
  EXPECT_EQ(statOf(pinnedTheme).st_ino, themeInode);
  EXPECT_EQ(statOf(themeRoot).st_mtim.tv_sec, 1000);

  // "pinned" drawn red now: its files are replaced whole, the others stay.
  auto badges = pinningBadges();
  // Only the image changes; label, identifier and icon name stay those of "pinned". So the same
  // paths must end up with new contents, equal to the PNG of "invalid" at that size.
  badges.at(kStatusPinned).image = badgesForPinningStates().at(kStatusInvalid);
  const ino_t invalidInode = statOf(invalidTheme).st_ino;
  installBadgeIcons(badges, dirs_, &error);
  ASSERT_EQ(error, "");
  EXPECT_NE(statOf(pinnedRuntime).st_ino, runtimeInode);
  EXPECT_NE(statOf(pinnedTheme).st_ino, themeInode);
  EXPECT_EQ(testing::readFile(pinnedTheme), testing::readFile(invalidTheme));
  EXPECT_EQ(statOf(invalidTheme).st_ino, invalidInode);
  // The time moves on from 1000 once files in the theme have changed. The run with unchanged
  // images above left it at exactly 1000.
  EXPECT_GT(statOf(themeRoot).st_mtim.tv_sec, 1000);
}

TEST_F(BadgeIcons, UnsafeIdentifiersInstallNothingAndAreNamed) {
  struct Row {
    std::string identifier;
    std::string named;  // in the error
  };
  const std::vector<Row> rows = {
      {"", "badge \"\" was not installed: it is empty"},
      {".", "badge \".\" was not installed"},
      {"..", "badge \"..\" was not installed"},
      {"a/b", "badge \"a/b\" was not installed: it holds a '/'"},
      {"../../escape", "badge \"../../escape\" was not installed"},
      {"tab\there", "badge \"tab\\x09here\" was not installed: it holds a control character"},
      {"esc\x1b[2J", "badge \"esc\\x1b[2J\" was not installed"},
      {"del\x7f", "badge \"del\\x7f\" was not installed"},
      {std::string(300, 'x'), "was not installed: it is too long for a file name"},
      // "in progress" takes the icon name first (the map is in identifier order).
      {"in-progress", "badge \"in-progress\" was not installed: its icon name"},
  };
  auto badges = pinningBadges();
  for (const Row& row : rows) {
    // The entries share the valid image of "pinned", so a refusal can only come from the
    // identifier. Adding to a std::map leaves references to its other elements valid, so reading
    // one element while inserting another is sound.
    badges[row.identifier] = badges.at(kStatusPinned);
  }
  std::string error;
  // All fifteen badges, five good and ten refused, go through a single call. One refusal must not
  // stop the rest, and the one error string has to carry a reason for every refused badge.
  const auto installed = installBadgeIcons(badges, dirs_, &error);
  EXPECT_EQ(installed.size(), 5u);  // the pinning statuses, nothing else
  for (const Row& row : rows) {
    EXPECT_FALSE(installed.contains(row.identifier)) << row.named;
    EXPECT_NE(error.find(row.named), std::string::npos) << row.named << "\nin: " << error;
  }
  // Nothing was written outside the icon directories, nor under another name.
  EXPECT_EQ(filesBelow(tmp_.path()).size(), 2 * 5 * std::size(kBadgeIconSizes));
  // "in-progress" carries the image of "pinned" and would use the same file name. Had it
  // overwritten the file in just one of the two directories, the copies would now differ.
  EXPECT_EQ(testing::readFile(installed.at("in progress").pngBySize.at(16)),
            testing::readFile(themeFile(dirs_.dataHome, 16, "emblem-bv-in-progress")));
}

TEST_F(BadgeIcons, OneDirectoryThatCannotBeWrittenLeavesTheOther) {
  struct Row {
    const char* name;
    bool themeBroken;
  };
  for (const Row& row : {Row{"theme", true}, Row{"runtime", false}}) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    BadgeIconDirs dirs;
    dirs.runtimeDir = tmp / "run";
    dirs.dataHome = tmp / "data";
    // A file where a directory should be: root cannot write there either.
    const std::string broken = tmp.file(row.themeBroken ? "data" : "run");
    std::string error;
    const auto installed = installBadgeIcons(pinningBadges(), dirs, &error);
    EXPECT_NE(error.find("cannot make the directory " + broken), std::string::npos) << error;
    // A badge counts as installed by its runtime PNGs. With the theme broken all five are
    // returned; with the runtime directory broken none is, even though the theme's files are still
    // written, as the last check of the row shows.
    EXPECT_EQ(installed.size(), row.themeBroken ? 5u : 0u);
    for (const auto& [identifier, badge] : installed) {
      EXPECT_EQ(badge.pngBySize.size(), std::size(kBadgeIconSizes)) << identifier;
      for (const auto& [size, path] : badge.pngBySize) {
        EXPECT_TRUE(pngSize(path).has_value()) << path;
      }
    }
    EXPECT_EQ(pngSize(themeFile(dirs.dataHome, 64, "emblem-bv-pinned")).has_value(),
              !row.themeBroken);
  }
}

// What a hostile layout of the user's folders may leave where the service
// writes: nothing in it is followed, read without bound or waited on, and
// the service's own files end up in place.
TEST_F(BadgeIcons, HostileFilesAndLinksWhereTheIconsGoAreReplacedNotFollowed) {
  const std::string outside = tmp_.dir("outside");
  const std::string kept = tmp_.file("outside/kept", "kept");
  const std::string runtimePng = dirs_.runtimeDir + "/badges/32/emblem-bv-pinned.png";
  const std::string themePng = themeFile(dirs_.dataHome, 48, "emblem-bv-unpinned");
  // A complete install comes first, so that each path a row replaces exists and has its parent
  // folder. It also shows that a null error pointer is accepted.
  ASSERT_EQ(installBadgeIcons(pinningBadges(), dirs_, nullptr).size(), 5u);

  struct Row {
    const char* name;
    std::string path;                               // replaced by the layout
    std::function<int(const std::string&)> layout;  // 0 when laid
  };
  // The layouts put links, a plain file and FIFOs in the place of folders and PNGs. The rows run
  // in turn on the same tree, so each starts from what the install before it repaired.
  const std::vector<Row> rows = {
      {"the badges folder a link out", dirs_.runtimeDir + "/badges",
       [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()); }},
      {"a size folder a link out", dirs_.runtimeDir + "/badges/64",
       [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()); }},
      {"the badges folder a plain file", dirs_.runtimeDir + "/badges",
       [](const std::string& p) { return std::ofstream(p) << "x" ? 0 : -1; }},
      {"a FIFO at a runtime PNG", runtimePng,
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a FIFO at a theme PNG", themePng,
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a link to /dev/zero at a runtime PNG", runtimePng,
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"a link to /dev/zero at a theme PNG", themePng,
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"a link to a file outside at a runtime PNG", runtimePng,
       [&](const std::string& p) { return ::symlink(kept.c_str(), p.c_str()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes a link itself, not its target, so clearing the path for the next layout leaves the
    // folder outside as it was.
    std::filesystem::remove_all(row.path);
    ASSERT_EQ(row.layout(row.path), 0) << std::strerror(errno);
    std::string error = "stale";
    std::map<std::string, InstalledBadge> installed;
    {
      // Opening a FIFO to read can block until a writer comes, and /dev/zero has no end. The
      // watchdog bounds the install alone, so such a wait shows up under the row's name.
      testing::Watchdog watchdog(row.name, std::chrono::seconds(60));
      installed = installBadgeIcons(pinningBadges(), dirs_, &error);
    }
    EXPECT_EQ(error, "");
    ASSERT_EQ(installed.size(), 5u);
    for (const auto& [identifier, badge] : installed) {
      EXPECT_EQ(badge.pngBySize.size(), std::size(kBadgeIconSizes)) << identifier;
    }
    for (const std::string& png :
         {runtimePng, themePng, dirs_.runtimeDir + "/badges/64/emblem-bv-pinned.png"}) {
      // statOf does not follow links, so this passes only when the link or FIFO has given way to a
      // regular file. Following a link to a regular file would hide that it is still there.
      EXPECT_TRUE(S_ISREG(statOf(png).st_mode)) << png;
      EXPECT_TRUE(pngSize(png).has_value()) << png;
    }
    EXPECT_TRUE(S_ISDIR(statOf(dirs_.runtimeDir + "/badges").st_mode));
    // Nothing was written through a link: the folder outside holds at most
    // the file the layout put there, untouched.
    for (const std::string& name : filesBelow(outside)) {
      EXPECT_EQ(name, "kept");
      EXPECT_EQ(testing::readFile(kept), "kept");
    }
  }
}

TEST(BadgeIconDirs, PrivateDirectoryTakesOnlyADirectoryOfOurOwn) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> setUp;
    bool ok;
    std::string error;  // a part of it
  };
  // The second row starts with a directory that already exists with a wider mode and still
  // succeeds; the check for 0700 below then shows that privateDirectory narrows it. The last row
  // has no setUp, which picks the path below a missing parent: the function makes one level, not
  // the whole path.
  const std::vector<Row> rows = {
      {"new", [](const std::string&) {}, true, ""},
      {"ours, open to others", [](const std::string& p) { ::mkdir(p.c_str(), 0777); }, true, ""},
      {"a symbolic link to a directory of ours",
       [](const std::string& p) {
         ::mkdir((p + "-target").c_str(), 0700);
         ::symlink((p + "-target").c_str(), p.c_str());
       },
       false, "is a symbolic link"},
      {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, false,
       "is not a directory"},
      {"under a missing directory", nullptr, false, "cannot make the directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const std::string path = row.setUp ? tmp / "private" : tmp / "missing/private";
    if (row.setUp) {
      row.setUp(path);
    }
    std::string error;
    EXPECT_EQ(privateDirectory(path, &error), row.ok) << error;
    if (row.ok) {
      const struct stat st = statOf(path);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      // The message must name the path as well as the reason, so that a user can tell which
      // directory was refused.
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
  }
}

TEST(BadgeIconDirs, PrivateDirectoryRefusesAnotherUsersDirectory) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a directory to another user";
  }
  TempDir tmp;
  const std::string path = tmp / "theirs";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The mode is already 0700, so the owner is the only thing left to refuse. Giving a directory
  // away needs root, hence the skip above.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(privateDirectory(path, &error));
  EXPECT_NE(error.find(path + " belongs to user 65534, not to user 0"), std::string::npos) << error;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
 public:
  // The old value is copied before the new one is set, because setenv may invalidate the pointer
  // that getenv returned. The names are kept as bare pointers and must outlive the object, as
  // string literals do. List a name once per scope, since the values go back in the order they
  // were saved.
  ScopedEnvironment(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      set(name, value);
    }
  }
  // A copy would put the old values back a second time, possibly in the middle of another scope.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    // No value means that the variable is removed, which is not the same as setting it to an empty
    // string. This also lets the destructor restore a variable that did not exist before.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(BadgeIconDirs, FromTheEnvironment) {
  TempDir tmp;
  const std::string runtime = tmp.dir("runtime");
  // This directory holds a "bv-finderd" that is a symbolic link. One row uses it as the runtime
  // directory and another as the cache home, to show that both refuse the link.
  const std::string linked = tmp.dir("linked");
  tmp.dir("target");
  ::symlink((tmp / "target").c_str(), (linked + "/bv-finderd").c_str());
  const std::string cache = tmp / "cache";
  struct Row {
    const char* name;
    std::optional<std::string> xdgRuntimeDir, xdgDataHome, xdgCacheHome, home;
    std::string runtimeDir, dataHome, error, cacheDir, cacheError;
  };
  // An XDG data or cache variable that is unset or relative falls back to the folder below HOME:
  // "data" gives ".local/share" there and "cache" gives ".cache/bv-finderd". A refused directory
  // is returned as an empty path, with its reason in the matching error field.
  const std::vector<Row> rows = {
      {"XDG", runtime, tmp / "data", cache, tmp / "home", runtime + "/bv-finderd", tmp / "data", "",
       cache + "/bv-finderd", ""},
      {"HOME", runtime, std::nullopt, std::nullopt, tmp / "home", runtime + "/bv-finderd",
       tmp / "home/.local/share", "", tmp / "home/.cache/bv-finderd", ""},
      {"relative XDG_DATA_HOME and XDG_CACHE_HOME", runtime, "data", "cache", tmp / "home",
       runtime + "/bv-finderd", tmp / "home/.local/share", "", tmp / "home/.cache/bv-finderd", ""},
      {"runtime directory a symbolic link", linked, tmp / "data", cache, tmp / "home", "",
       tmp / "data", linked + "/bv-finderd is a symbolic link", cache + "/bv-finderd", ""},
      {"cache directory a symbolic link", runtime, tmp / "data", linked, tmp / "home",
       runtime + "/bv-finderd", tmp / "data", "", "",
       "image cache: " + linked + "/bv-finderd is a symbolic link, not a directory of ours"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment env({{"XDG_RUNTIME_DIR", row.xdgRuntimeDir},
                           {"XDG_DATA_HOME", row.xdgDataHome},
                           {"XDG_CACHE_HOME", row.xdgCacheHome},
                           {"HOME", row.home}});
    const BadgeIconDirs dirs = badgeIconDirsFromEnvironment();
    EXPECT_EQ(dirs.runtimeDir, row.runtimeDir);
    EXPECT_EQ(dirs.dataHome, row.dataHome);
    EXPECT_EQ(dirs.cacheDir, row.cacheDir);
    EXPECT_EQ(dirs.cacheError, row.cacheError);
    if (!row.cacheDir.empty()) {
      // The test makes neither "cache" nor "home", so the call has to create the missing parents
      // too, though privateDirectory on its own refuses a path whose parent is missing.
      EXPECT_EQ(statOf(row.cacheDir).st_mode & 0777, 0700u);
    }
    if (row.error.empty()) {
      EXPECT_EQ(dirs.error, "");
      EXPECT_EQ(statOf(row.runtimeDir).st_mode & 0777, 0700u);
    }
    // installBadgeIcons passes every reason on; a cache that cannot be had
    // keeps no image out.
    const std::string why = row.error.empty() ? row.cacheError : row.error;
    std::string error;
    const auto installed = installBadgeIcons(pinningBadges(), dirs, &error);
    // Only a runtime directory that cannot be had leaves the result empty. In the row with the
    // linked cache the error is reported and the badges are installed all the same.
    EXPECT_EQ(installed.empty(), !row.error.empty());
    if (why.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(why), std::string::npos) << error;
    }
  }
}

// The cache file that holds `png` (after its header), among the files of
// `cacheDir`; "" for none.
std::string cacheFileHolding(const std::string& cacheDir, const std::string& png) {
  constexpr size_t kHeader = 16;
  for (const std::string& name : filesBelow(cacheDir)) {
    const std::string bytes = testing::readFile(cacheDir + "/" + name);
    // The size is checked first because compare throws when its start lies past the end of the
    // string. The comparison runs to the end of the file, so an entry with bytes missing or added
    // does not match.
    if (bytes.size() > kHeader && bytes.compare(kHeader, std::string::npos, png) == 0) {
      return cacheDir + "/" + name;
    }
  }
  return "";
}

// Encoded PNGs are kept in the user's cache, named by the pixels they
// encode, and taken from there by a later run; only a whole cache file of
// the user's own is taken.
TEST_F(BadgeIcons, TheCacheGivesAPngOnlyFromAWholeFileOfTheUsersOwn) {
  dirs_.cacheDir = tmp_ / "cache";
  std::string error;
  ASSERT_TRUE(privateDirectory(dirs_.cacheDir, &error)) << error;
  ASSERT_EQ(installBadgeIcons(pinningBadges(), dirs_, &error).size(), 5u);
  ASSERT_EQ(error, "");
  // One entry per badge and size means that no two drawings share a key here; if two did, the
  // count would be lower.
  EXPECT_EQ(filesBelow(dirs_.cacheDir).size(), 5 * std::size(kBadgeIconSizes));
  const std::string pinnedPng = dirs_.runtimeDir + "/badges/32/emblem-bv-pinned.png";
  const std::string invalidPng = dirs_.runtimeDir + "/badges/32/emblem-bv-invalid.png";
  const std::string pinned = testing::readFile(pinnedPng);
  const std::string invalid = testing::readFile(invalidPng);
  const std::string pinnedEntry = cacheFileHolding(dirs_.cacheDir, pinned);
  const std::string invalidEntry = cacheFileHolding(dirs_.cacheDir, invalid);
  ASSERT_NE(pinnedEntry, "");
  ASSERT_NE(invalidEntry, "");
  // The bytes are read now because the entries are about to be moved and overwritten. They later
  // serve as the expected contents and as the material for the damaged entries.
  const std::string pinnedBytes = testing::readFile(pinnedEntry);
  const std::string invalidBytes = testing::readFile(invalidEntry);
  EXPECT_EQ(statOf(pinnedEntry).st_mode & 0777, 0600u);

  // A whole entry is taken as it is: the entry of another drawing under the
  // key of "pinned" at 32 px gives that drawing's PNG.
  ASSERT_EQ(::rename(invalidEntry.c_str(), pinnedEntry.c_str()), 0);
  installBadgeIcons(pinningBadges(), dirs_, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(testing::readFile(pinnedPng), invalid);

  const std::string outside = tmp_.file("outside-entry", invalidBytes);
  auto write = [](const std::string& path, const std::string& bytes) {
    return std::ofstream(path, std::ios::binary) << bytes ? 0 : -1;
  };
  auto flipped = [&](size_t at) {
    std::string bytes = invalidBytes;
    // Flipping the lowest bit is sure to change the byte while leaving the length as it was, so
    // only a check of the contents can notice it.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Row {
    const char* name;
    std::function<int(const std::string&)> layout;  // 0 when laid
  };
  // The rows build on the entry or PNG of "invalid", so one taken by mistake would leave that
  // drawing in the file of "pinned". Offsets count from the start of the entry: with its 16-byte
  // header, offset 40 is byte 24 of the PNG, while 9 and 0 lie in the header. The oversized entry
  // adds 2 << 20, or 2097152, bytes to a whole one.
  const std::vector<Row> rows = {
      {"a byte of the PNG changed", [&](auto& p) { return write(p, flipped(40)); }},
      {"a byte of the hash changed", [&](auto& p) { return write(p, flipped(9)); }},
      {"another format", [&](auto& p) { return write(p, flipped(0)); }},
      {"cut short", [&](auto& p) { return write(p, invalidBytes.substr(0, 100)); }},
      {"empty", [&](auto& p) { return write(p, ""); }},
      {"a bare PNG", [&](auto& p) { return write(p, invalid); }},
      {"larger than a PNG is taken",
       [&](auto& p) { return write(p, invalidBytes + std::string(2 << 20, 'x')); }},
      {"a link to a whole entry", [&](auto& p) { return ::symlink(outside.c_str(), p.c_str()); }},
      {"a FIFO", [](auto& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a whole entry of another user",
       [&](auto& p) { return write(p, invalidBytes) || ::chown(p.c_str(), 65534, 65534); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the entry that the previous row's install wrote, since mkfifo and symlink fail on a
    // path that exists. For a link this removes the link and leaves its target alone.
    std::filesystem::remove(pinnedEntry);
    ASSERT_EQ(row.layout(pinnedEntry), 0) << std::strerror(errno);
    {
      testing::Watchdog watchdog(row.name, std::chrono::seconds(60));
      installBadgeIcons(pinningBadges(), dirs_, &error);
    }
    EXPECT_EQ(error, "");
    // Encoded anew, and the entry replaced by a whole one of the user's.
    EXPECT_EQ(testing::readFile(pinnedPng), pinned);
    EXPECT_TRUE(S_ISREG(statOf(pinnedEntry).st_mode));
    EXPECT_EQ(statOf(pinnedEntry).st_uid, ::geteuid());
    // The new entry equals the first one byte for byte, so encoding the same pixels again gives
    // the same file. The next check shows that the entry behind the link was not written through
    // it.
    EXPECT_EQ(testing::readFile(pinnedEntry), pinnedBytes);
    EXPECT_EQ(testing::readFile(outside), invalidBytes);
    // Back to another drawing's entry, so the next row starts from a PNG
    // that is not the one the cache would give.
    ASSERT_TRUE(write(pinnedPng, invalid) == 0);
  }
}

}  // namespace
}  // namespace bv::finderd

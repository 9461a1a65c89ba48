/*
 * Pins down how FileURL turns file paths into comparable URLs, and how pathIsOnVolume decides
 * whether a path lies under a root. Paths enter through fileURLWithPath, and derived URLs are
 * checked either by path() or by whole-object equality, which also takes in the directory flag.
 * The last test leaves FileURL aside and feeds plain strings to pathIsOnVolume.
 */
#include "platform/file_url.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace bv {
namespace {

TEST(FileURL, PathOperations) {
  const FileURL file = FileURL::fileURLWithPath("/Volumes/Data/dir/report.pdf");
  EXPECT_EQ(file.lastPathComponent(), "report.pdf");
  EXPECT_EQ(file.deletingLastPathComponent(), FileURL::fileURLWithPath("/Volumes/Data/dir", true));
  EXPECT_EQ(FileURL::fileURLWithPath("/a").deletingLastPathComponent().path(), "/");
  EXPECT_EQ(FileURL::fileURLWithPath("/", true).deletingLastPathComponent().path(), "/");
  EXPECT_EQ(FileURL::fileURLWithPath("/", true).lastPathComponent(), "/");
  EXPECT_EQ(FileURL::fileURLWithPath("/vol/", true).path(), "/vol");
  // Feed names are appended as they come, slashes included.
  EXPECT_EQ(FileURL::fileURLWithPath("/vol", true).appendingPathComponent("a/b c").path(),
            "/vol/a/b c");
  EXPECT_EQ(FileURL::fileURLWithPath("/", true).appendingPathComponent("x").path(), "/x");
}

// A URL remade in place for one child after another is each time the URL
// appendingPathComponent() would make, whatever it held before.
TEST(FileURL, AssignAppendingPathComponentMatchesAppending) {
  const FileURL volume = FileURL::fileURLWithPath("/vol", true);
  const FileURL root = FileURL::fileURLWithPath("/", true);
  // One object goes through all the rows, the long name first, so text left over from a longer
  // path would show up in the next comparison.
  FileURL reused;
  for (const auto& [base, component, isDirectory] :
       std::vector<std::tuple<FileURL, std::string, bool>>{
           {volume, "a/much/longer/name/than/the/next/one", false},
           {volume, "x", true},
           {volume, "dir/", false},
           {root, "y", false},
           {volume, "", true},
       }) {
    reused.assignAppendingPathComponent(base, component, isDirectory);
    EXPECT_EQ(reused, base.appendingPathComponent(component, isDirectory)) << component;
  }
  // Onto itself: its own path is the base.
  reused.assignAppendingPathComponent(reused, "z");
  EXPECT_EQ(reused.path(), "/vol/z");
}

TEST(FileURL, TextEqualityAndEncoding) {
  // The directory flag adds the final slash, which path() leaves out; ü is escaped as its two
  // UTF-8 bytes, C3 BC, and the percent sign as %25.
  EXPECT_EQ(FileURL::fileURLWithPath("/a b/ü%", true).absoluteString(), "file:///a%20b/%C3%BC%25/");
  EXPECT_EQ(FileURL::fileURLWithPath("/", true).absoluteString(), "file:///");
  EXPECT_NE(FileURL::fileURLWithPath("/a", true), FileURL::fileURLWithPath("/a", false));
  // A trailing slash in the input changes neither equality nor the hash, so both spellings find
  // the one entry.
  std::unordered_set<FileURL> set{FileURL::fileURLWithPath("/mnt/v", true)};
  EXPECT_TRUE(set.contains(FileURL::fileURLWithPath("/mnt/v/", true)));
}

TEST(FileURL, RelativePathsAreMadeAbsolute) {
  const FileURL url = FileURL::fileURLWithPath("some/file");
  ASSERT_FALSE(url.path().empty());
  EXPECT_EQ(url.path().front(), '/');
  EXPECT_EQ(url.lastPathComponent(), "file");
}

TEST(PathIsOnVolume, RespectsComponentBoundaries) {
  struct Case {
    const char* path;
    const char* root;
    bool expected;
  };
  // Shared text is not enough: "/Volumes/Data2/x" starts with "/Volumes/Data", but the next
  // character is no slash. A root's own trailing slash is tolerated, and an empty root holds
  // nothing.
  const Case cases[] = {
      {"/Volumes/Data", "/Volumes/Data", true},
      {"/Volumes/Data/x", "/Volumes/Data", true},
      {"/Volumes/DataArchive/x", "/Volumes/Data", false},
      {"/Volumes/Data2/x", "/Volumes/Data", false},
      {"/Volumes/Dat", "/Volumes/Data", false},
      {"/anything/at/all", "/", true},
      {"/Volumes/Data/x", "/Volumes/Data/", true},
      {"/Volumes/Data/x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathIsOnVolume(c.path, c.root), c.expected) << c.path << " on " << c.root;
  }
}

}  // namespace
}  // namespace bv

// The filesystem: every operation passes through to the backing directory,
// except the status attributes (answered by PinningModel), the readiness
// attribute of the root, and the pin feed file at the root (served by FeedHub).
//
// Every backing item is reached through the BackingTree: beneath the backing
// root, never following a symlink, so that whoever can write the backing tree
// cannot lead the filesystem out of it. New items get the mode the caller
// asked for less the caller's umask: the kernel applies that umask before it
// asks (FUSE_CAP_DONT_MASK stays off), and init() sets the process's own
// umask to 0 so that it does not apply a second time.
//
// Threading: the operations run on libfuse's worker threads, any number at
// once. Nothing here blocks on another request: a feed read with nothing to
// deliver is parked in the FeedHub and its worker returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vaultfs/backing_tree.h"
#include "vaultfs/feed_hub.h"
#include "vaultfs/fuse_api.h"
#include "vaultfs/node_table.h"
#include "vaultfs/pinning.h"

namespace bv::vaultfs {

struct VaultConfig {
  std::string backingRoot;  // absolute, without a trailing "/"
  bool feed = true;         // serve the pin feed file
  std::chrono::milliseconds delay{1500};
  size_t feedQueue = 1024;
};

class VaultFs {
 public:
  static constexpr NodeId kFeedNode = 2;

  explicit VaultFs(VaultConfig config);
  ~VaultFs();
  VaultFs(const VaultFs&) = delete;
  VaultFs& operator=(const VaultFs&) = delete;

  // The operation table; the session's user data must be this object.
  static fuse_lowlevel_ops operations();

  // Starts the pinning worker. Call before the session loop runs, after any
  // fork.
  void start();
  // Stops the pinning worker; call once the session loop has ended.
  void stop() { pinning_.reset(); }

  FeedHub& feed() { return feed_; }
  PinningModel& pinning() { return *pinning_; }
  const NodeTable& nodes() const { return nodes_; }

  // Faults: the error that status writes / status reads fail with, 0 for none.
  void setRefuseWrites(int error) { refuseWrites_ = error; }
  void setFailReads(int error) { failReads_ = error; }
  void setGrowReads(int count) { growReads_ = count; }
  // Status reads that brought a buffer (not size queries) since mounting.
  uint64_t statusReads() const { return statusReads_.load(); }
  int refuseWrites() const { return refuseWrites_; }
  int failReads() const { return failReads_; }

  // Operations; public for the C trampolines only.
  void init(fuse_conn_info* conn);
  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void forget(fuse_ino_t ino, uint64_t count);
  void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
  void readlink(fuse_req_t req, fuse_ino_t ino);
  void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev);
  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  void symlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name);
  void rename(fuse_req_t req,
              fuse_ino_t parent,
              const char* name,
              fuse_ino_t newParent,
              const char* newName,
              unsigned flags);
  void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  void write(fuse_req_t req,
             fuse_ino_t ino,
             const char* buf,
             size_t size,
             off_t offset,
             fuse_file_info* fi);
  void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void fsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
  void releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void statfs(fuse_req_t req, fuse_ino_t ino);
  void setxattr(fuse_req_t req,
                fuse_ino_t ino,
                const char* name,
                const char* value,
                size_t size,
                int flags);
  void getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size);
  void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size);
  void removexattr(fuse_req_t req, fuse_ino_t ino, const char* name);
  void poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, fuse_pollhandle* handle);

 private:
  // The path of the item whose attributes are asked for; nullopt once an
  // error has been answered (`feedError` for the feed file, ENOENT).
  std::optional<std::string> attributeItemPath(fuse_req_t req, fuse_ino_t ino, int feedError);
  // Unlinks or removes the entry `name` of `parent` with unlinkat() and
  // `flags`; reserved names (the feed) answer `reservedError`.
  void removeEntry(fuse_req_t req,
                   fuse_ino_t parent,
                   const char* name,
                   int reservedError,
                   int flags);
  // The backing item for a new `name` in `parent`, or nullopt once an error
  // has been answered (the feed's name: EPERM).
  std::optional<BackingTree::Item> newItem(fuse_req_t req, fuse_ino_t parent, const char* name);

  bool isFeed(fuse_ino_t ino) const { return config_.feed && ino == kFeedNode; }
  // The name `name` in `parent` is kept for the feed file, served or not.
  static bool isReserved(fuse_ino_t parent, const char* name);
  // Answers the entry of the backing item `st` found as `name` in `parent`.
  void replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const struct stat& st);
  // Answers the entry of the item of `type` just made at `item`, given to the
  // caller first.
  void replyMadeEntry(fuse_req_t req,
                      fuse_ino_t parent,
                      const char* name,
                      const BackingTree::Item& item,
                      mode_t type);
  struct stat feedAttributes() const;

  const VaultConfig config_;
  const BackingTree tree_;
  NodeTable nodes_;
  FeedHub feed_;
  std::unique_ptr<PinningModel> pinning_;
  std::atomic<int> refuseWrites_{0};
  std::atomic<int> failReads_{0};
  std::atomic<int> growReads_{0};  // status reads left to fail with ERANGE
  std::atomic<uint64_t> statusReads_{0};
  const std::chrono::system_clock::time_point mountedAt_ = std::chrono::system_clock::now();
};

}  // namespace bv::vaultfs

/*
 * Reads from a 64-bit little-endian ELF file the names of the shared libraries it asks for, and
 * tells from such names whether a program belongs to KDE generation 5 or 6. The path runs from the
 * ELF header to the program headers, the dynamic section and the string table, and each offset or
 * size taken from the file is bounded before memory is set aside for it. Nothing is loaded or run,
 * and no state is kept between calls.
 */
#include "host/elf_needed.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bv::host {
namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// Reads exactly `size` bytes at `offset`; false on a short read.
bool readAt(int fd, uint64_t offset, void* into, size_t size) {
  char* at = static_cast<char*>(into);
  while (size > 0) {
    // pread may return fewer bytes than asked, so the loop moves pointer, offset and remaining
    // size together; a return of 0 means the file ended early.
    const ssize_t n = pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    at += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The most of a dynamic section or a string table that is read: real ones
// are a few KiB; a damaged header must not make the doctor read gigabytes.
constexpr uint64_t kSectionLimit = 4 * 1024 * 1024;
constexpr uint16_t kHeaderLimit = 4096;

}  // namespace

// An empty list means the file needs no libraries; nullopt means it could not be read, and only
// then is *why set.
std::optional<std::vector<std::string>> neededLibraries(const std::string& path, std::string* why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return std::nullopt;
  }
  // The path may have changed since stat(): O_NONBLOCK keeps a FIFO put there from blocking the
  // open, and fstat() then checks the file actually opened.
  Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr header{};
  if (!readAt(file.fd, 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF file";
    return std::nullopt;
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > kHeaderLimit) {
    *why = "not a 64-bit little-endian ELF file";
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!readAt(file.fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) {
    *why = "its program headers are cut short";
    return std::nullopt;
  }
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_DYNAMIC) {
      dynamic = &segment;
    }
  }
  if (dynamic == nullptr) {
    return std::vector<std::string>{};  // statically linked: needs nothing
  }
  // The offset is compared first so that the subtraction cannot wrap. With size 1000 and offset
  // 900, a section of 200 bytes fails because only 100 remain.
  if (dynamic->p_filesz > kSectionLimit || dynamic->p_offset > size ||
      dynamic->p_filesz > size - dynamic->p_offset) {
    *why = "its dynamic section lies outside the file";
    return std::nullopt;
  }
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (!readAt(file.fd, dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) {
    *why = "its dynamic section is cut short";
    return std::nullopt;
  }
  uint64_t tableAddress = 0;
  uint64_t tableSize = 0;
  std::vector<uint64_t> needed;  // offsets into the string table
  // Names are resolved after the loop, since the string table's entry may follow the entries that
  // point into it.
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_NULL) {
      break;
    }
    if (entry.d_tag == DT_NEEDED) {
      needed.push_back(entry.d_un.d_val);
    } else if (entry.d_tag == DT_STRTAB) {
      tableAddress = entry.d_un.d_ptr;
    } else if (entry.d_tag == DT_STRSZ) {
      tableSize = entry.d_un.d_val;
    }
  }
  if (needed.empty()) {
    return std::vector<std::string>{};
  }
  // The string table is named by its address once loaded: the loaded
  // segment that holds it says where it is in the file.
  std::optional<uint64_t> tableOffset;
  // With p_vaddr 0x2000, p_offset 0x1000 and a table address of 0x2300, the table starts at file
  // offset 0x1300. p_filesz is the bound because memory past it has no bytes in the file.
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD && tableAddress >= segment.p_vaddr &&
        tableAddress - segment.p_vaddr < segment.p_filesz) {
      tableOffset = segment.p_offset + (tableAddress - segment.p_vaddr);
    }
  }
  if (!tableOffset || tableSize == 0 || tableSize > kSectionLimit || *tableOffset > size ||
      tableSize > size - *tableOffset) {
    *why = "its string table lies outside the file";
    return std::nullopt;
  }
  std::string table(tableSize, '\0');
  if (!readAt(file.fd, *tableOffset, table.data(), table.size())) {
    *why = "its string table is cut short";
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const uint64_t offset : needed) {
    if (offset >= table.size()) {
      *why = "a needed library's name lies outside its string table";
      return std::nullopt;
    }
    // strnlen stops at the table's end, should the last name lack its terminating NUL.
    names.emplace_back(table.c_str() + offset,
                       strnlen(table.c_str() + offset, table.size() - offset));
  }
  return names;
}

std::optional<int> kdeGenerationOf(const std::vector<std::string>& libraries) {
  bool five = false;
  bool six = false;
  for (const std::string& name : libraries) {
    for (const char* prefix : {"libKF", "libQt"}) {
      if (name.starts_with(prefix) && name.size() > 5) {
        // Both prefixes are five characters long, so index 5 holds the generation digit:
        // libQt6Core.so.6 gives '6'.
        five = five || name[5] == '5';
        six = six || name[5] == '6';
      }
    }
  }
  // Equal flags mean neither generation was seen or both were, so there is no single answer.
  if (five == six) {
    return std::nullopt;
  }
  return five ? 5 : 6;
}

}  // namespace bv::host

// Version resources: the VS_VERSIONINFO block that a library carries in its
// ".scn_version" section, read back in the published format.
//
// The buffer that GetFileVersionInfoA fills holds the block followed by room for
// the narrow copies of its texts, which VerQueryValueA makes on demand, each at
// half the offset of its UTF-16 original.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/instrument/instrument.h"
#include "platform/win32.h"

namespace {

constexpr char kSectionName[] = ".scn_version";

// The version block of an ELF file, or an empty vector.
std::vector<uint8_t> ReadVersionBlock(const char *path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char *>(&header), sizeof header)) return {};
  // The entry size must match because the table is read straight into an array of Elf64_Shdr. The
  // index test also turns away a file with no sections, so sections[e_shstrndx] below exists.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
    return {};
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  file.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!file.read(reinterpret_cast<char *>(sections.data()),
                 static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return {};
  const Elf64_Shdr &names = sections[header.e_shstrndx];
  // The size comes from the file, so it is capped at 1 MiB before memory is taken for it.
  if (names.sh_size > (1u << 20)) return {};
  std::string table(names.sh_size, '\0');
  file.seekg(static_cast<std::streamoff>(names.sh_offset));
  if (!file.read(table.data(), static_cast<std::streamsize>(table.size()))) return {};
  for (const Elf64_Shdr &s : sections) {
    // A name offset inside the table is enough for strcmp, since the string's own terminator ends
    // a last name that lacks one.
    if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, kSectionName) != 0)
      continue;
    // Six bytes hold the three 16-bit words that open a node, and a length in 16 bits cannot pass
    // 0xFFFF. A NOBITS section has no bytes in the file. The first section of this name decides;
    // no later one is tried.
    if (s.sh_size < 6 || s.sh_size > 0xFFFF || s.sh_type == SHT_NOBITS) return {};
    std::vector<uint8_t> block(s.sh_size);
    file.seekg(static_cast<std::streamoff>(s.sh_offset));
    if (!file.read(reinterpret_cast<char *>(block.data()), static_cast<std::streamsize>(s.sh_size)))
      return {};
    return block;
  }
  return {};
}

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Rounds up to a multiple of four, counted from the block's start: 38 gives 40, 40 stays.
size_t AlignUp(size_t n) { return (n + 3) & ~size_t{3}; }

// One node of the block: [wLength, wValueLength, wType, key, pad, value, pad, children].
struct NodeView {
  size_t offset;  // within the block
  size_t length;
  size_t valueOffset;
  size_t valueBytes;
  bool text;
  // May lie past the node's end when it has no children; the walk in VerQueryValueA then never
  // starts.
  size_t childrenOffset;
  std::u16string key;
};

// Fails on a header, length or key that overruns its bounds, but cuts an overlong value to the
// node's end. Example: at offset 0 a key of 15 characters has its terminator at 36, so the value
// starts at 40; with 52 binary bytes the children start at 92.
bool ReadNode(const uint8_t *block, size_t limit, size_t offset, NodeView &node) {
  if (offset + 6 > limit) return false;
  node.offset = offset;
  node.length = Read16(block + offset);
  const uint16_t valueLength = Read16(block + offset + 2);
  node.text = Read16(block + offset + 4) == 1;
  // The minimum of 6 also keeps the walk over siblings moving: a length of 0 would leave it on the
  // same child for ever.
  if (node.length < 6 || offset + node.length > limit) return false;
  const size_t end = offset + node.length;
  node.key.clear();
  size_t at = offset + 6;
  for (;; at += 2) {
    if (at + 2 > end) return false;
    const char16_t c = Read16(block + at);
    if (c == 0) break;
    node.key.push_back(c);
  }
  node.valueOffset = AlignUp(at + 2);
  // A text's length counts UTF-16 units, a binary value's counts bytes.
  node.valueBytes = node.text ? size_t{valueLength} * 2 : valueLength;
  // A node that ends right after its key has no padding, so the aligned offset can pass its end.
  // Pulling it back keeps the subtraction below from wrapping.
  if (node.valueOffset > end) node.valueOffset = end;
  if (node.valueOffset + node.valueBytes > end) node.valueBytes = end - node.valueOffset;
  node.childrenOffset = AlignUp(node.valueOffset + node.valueBytes);
  return true;
}

bool KeyEquals(const std::u16string &key, const std::string &name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Only ASCII is folded, as tolower is not defined for units above a byte's range.
    const char16_t a = key[i] < 128 ? static_cast<char16_t>(std::tolower(key[i])) : key[i];
    const char16_t b = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(name[i])));
    if (a != b) return false;
  }
  return true;
}

}  // namespace

extern "C" {

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  // FailThisCall stands first so that a call with a null name is counted too.
  if (scn::instrument::FailThisCall("GetFileVersionInfoSizeA") || fileName == nullptr) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  const auto block = ReadVersionBlock(fileName);
  if (block.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  // Each UTF-16 unit needs one narrow byte, hence the half; the 4 leaves room for a terminator
  // after a text that runs to the block's end. A block of 600 bytes asks for 904.
  return static_cast<DWORD>(block.size() + block.size() / 2 + 4);
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (scn::instrument::FailThisCall("GetFileVersionInfoA") || fileName == nullptr || data == nullptr) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  const auto block = ReadVersionBlock(fileName);
  if (block.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The same sum as in GetFileVersionInfoSizeA; the two must change together.
  if (length < block.size() + block.size() / 2 + 4) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  std::memset(static_cast<uint8_t *>(data) + block.size(), 0, block.size() / 2 + 4);
  return TRUE;
}

// Looks up "\" (the fixed file information), "\VarFileInfo\Translation" or a
// "\StringFileInfo\<language><code page>\<name>" text, keys compared without
// regard to case; texts are answered as narrow copies.
BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, UINT *length) {
  if (scn::instrument::FailThisCall("VerQueryValueA") || block == nullptr || subBlock == nullptr ||
      buffer == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The const is cast away because narrow copies are written into the caller's buffer, which must
  // therefore be writable.
  auto *bytes = static_cast<uint8_t *>(const_cast<void *>(block));
  // No buffer size is passed in, so the root node's own length bounds every read.
  const size_t limit = Read16(bytes);
  NodeView node{};
  if (!ReadNode(bytes, limit, 0, node)) return FALSE;
  std::string path = subBlock;
  size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '\\') ++at;
    // A path of separators alone ends here with the root still selected, whose value is the fixed
    // information.
    if (at >= path.size()) break;
    size_t end = path.find('\\', at);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(at, end - at);
    at = end;
    bool found = false;
    for (size_t child = node.childrenOffset; child < node.offset + node.length;) {
      NodeView candidate{};
      // A malformed child ends the search at this level, since its length cannot lead to the next
      // one.
      if (!ReadNode(bytes, node.offset + node.length, child, candidate)) break;
      if (KeyEquals(candidate.key, name)) {
        node = candidate;
        found = true;
        break;
      }
      // A node's length leaves out the padding after it: a child at 92 of length 70 ends at 162,
      // and its sibling starts at 164.
      child = AlignUp(child + candidate.length);
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  // The path was found but its node carries no value, as with one that only groups children; hence
  // a different error from a missing key.
  if (node.valueBytes == 0) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  if (!node.text) {
    *buffer = bytes + node.valueOffset;
    *length = static_cast<UINT>(node.valueBytes);
    return TRUE;
  }
  // Halved offsets keep the copies of different texts apart, and asking again for a text rewrites
  // the same bytes, so pointers handed out earlier stay good as long as the buffer does.
  char *narrow = reinterpret_cast<char *>(bytes + limit + node.valueOffset / 2);
  const size_t units = node.valueBytes / 2;
  size_t n = 0;
  // Ends at the first zero or at the value's end, so a text without a terminator is taken whole.
  for (; n < units; ++n) {
    const char16_t c = Read16(bytes + node.valueOffset + 2 * n);
    if (c == 0) break;
    narrow[n] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  // The reported length includes this terminator: "1.2.0" answers 6.
  narrow[n] = '\0';
  *buffer = narrow;
  *length = static_cast<UINT>(n + 1);
  return TRUE;
}

}  // extern "C"

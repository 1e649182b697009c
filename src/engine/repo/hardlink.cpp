#include "engine/repo/hardlink.h"

#include <array>
#include <cstring>
#include <list>
#include <map>
#include <string_view>
#include <memory>
#include <variant>

#include "engine/core/errors.h"
#include "engine/files/iterators.h"
#include "engine/repo/long_names.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/spill_table.h"

namespace vantrel::engine::repo::hardlink {

namespace {

// Where the first member of a group was before this pass.
struct NoPrevious {};         // no previous record
struct SingleLinkBefore {};   // the previous record had a single link
using PreviousKey = std::variant<NoPrevious, SingleLinkBefore, InodeKey>;

// A group's content digest, kept small: a group whose other members lie outside the tree
// stays in the index for the whole pass, so every byte counts once per such file. A digest
// of 40 hexadecimal digits (every digest the engine writes) is kept as its 20 bytes; any other
// text (a hand-made metadata file) is kept as it stands.
class PackedDigest {
 public:
  PackedDigest() = default;
  explicit PackedDigest(const std::optional<std::string>& digest) { *this = digest; }
  PackedDigest& operator=(const std::optional<std::string>& digest) {
    other_.reset();
    state_ = State::none;
    if (!digest) return *this;
    if (pack(*digest)) {
      state_ = State::raw;
    } else {
      state_ = State::other;
      other_ = std::make_unique<std::string>(*digest);
    }
    return *this;
  }
  std::optional<std::string> get() const {
    switch (state_) {
      case State::none: return std::nullopt;
      case State::other: return *other_;
      case State::raw: break;
    }
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * raw_.size(), '0');
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      text[2 * i] = digits[raw_[i] >> 4];
      text[2 * i + 1] = digits[raw_[i] & 0xf];
    }
    return text;
  }

 private:
  enum class State : unsigned char { none, raw, other };
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  bool pack(const std::string& digest) {
    if (digest.size() != 2 * raw_.size()) return false;
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      const int high = nibble(digest[2 * i]), low = nibble(digest[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      raw_[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
  }
  std::array<unsigned char, 20> raw_{};
  State state_ = State::none;
  std::unique_ptr<std::string> other_;
};

// The first member's index as one string, its names joined by NUL (which no name holds).
constexpr char kIndexSeparator = '\0';

std::string pack_index(const Index& index) {
  std::string packed;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i > 0) packed += kIndexSeparator;
    packed += index[i];
  }
  return packed;
}

Index unpack_index(const std::string& packed) {
  Index index;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = packed.find(kIndexSeparator, start);
    index.push_back(packed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return index;
}

// Whether packed holds exactly index, without building either form again. Only regular
// files are registered, so the root (an empty index) never matches.
bool same_index(const std::string& packed, const Index& index) {
  if (index.empty()) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i > 0) {
      if (at >= packed.size() || packed[at] != kIndexSeparator) return false;
      ++at;
    }
    if (packed.compare(at, index[i].size(), index[i]) != 0) return false;
    at += index[i].size();
  }
  return at == packed.size();
}

struct Entry {
  std::string first;           // pack_index of the first member
  std::int64_t remaining = 0;  // members not finished yet
  PreviousKey previous;
  PackedDigest digest;
};

// --- spilling ------------------------------------------------------------------------------------
// A group whose other members lie outside the tree (or are excluded) never finishes, so the
// index of a large tree could hold one entry per file. The index keeps at most a fixed
// number of entries in memory; beyond it, the entries registered longest ago (the walk has
// long left their folders) move to a table in an unlinked temporary file, and come back when
// another member of their group turns up. Nothing is lost: a spilled group links its later
// members exactly as one kept in memory.

std::size_t g_memory_limit = kGroupsInMemory;

void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

std::uint64_t get_u64(std::string_view& in) {
  if (in.size() < sizeof(std::uint64_t)) throw InternalError("Spilled hard-link entry is truncated");
  std::uint64_t v;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return v;
}

void put_text(std::string& out, const std::string& text) {
  put_u64(out, text.size());
  out += text;
}

std::string get_text(std::string_view& in) {
  const std::uint64_t size = get_u64(in);
  if (in.size() < size) throw InternalError("Spilled hard-link entry is truncated");
  std::string text(in.substr(0, size));
  in.remove_prefix(size);
  return text;
}

std::string encode(const InodeKey& key) {
  std::string out;
  put_u64(out, static_cast<std::uint64_t>(key.first));
  put_u64(out, static_cast<std::uint64_t>(key.second));
  return out;
}

InodeKey decode_key(std::string_view& in) {
  const auto first = static_cast<std::int64_t>(get_u64(in));
  return InodeKey{first, static_cast<std::int64_t>(get_u64(in))};
}

std::string encode(const PackedDigest& digest) {
  std::string out;
  const std::optional<std::string> text = digest.get();
  put_u64(out, text ? 1 : 0);
  if (text) put_text(out, *text);
  return out;
}

PackedDigest decode_digest(std::string_view& in) {
  if (get_u64(in) == 0) return PackedDigest();
  return PackedDigest(std::optional<std::string>(get_text(in)));
}

std::string encode(const Entry& e) {
  std::string out;
  put_text(out, e.first);
  put_u64(out, static_cast<std::uint64_t>(e.remaining));
  put_u64(out, e.previous.index());
  if (const auto* key = std::get_if<InodeKey>(&e.previous)) out += encode(*key);
  out += encode(e.digest);
  return out;
}

Entry decode_entry(std::string_view& in) {
  Entry e;
  e.first = get_text(in);
  e.remaining = static_cast<std::int64_t>(get_u64(in));
  switch (get_u64(in)) {
    case 0: e.previous = NoPrevious{}; break;
    case 1: e.previous = SingleLinkBefore{}; break;
    default: e.previous = decode_key(in);
  }
  e.digest = decode_digest(in);
  return e;
}

// InodeKey to V, at most g_memory_limit entries in memory, the oldest spilled beyond.
// Pointers that find answers stay valid until the next insert or find.
template <typename V, V (*decode)(std::string_view&)>
class SpillingMap {
 public:
  V* find(const InodeKey& key) {
    if (auto it = memory_.find(key); it != memory_.end()) return &it->second.value;
    if (disk_.size() == 0) return nullptr;
    const utils::SpillKey spill_key = to_spill(key);
    std::optional<std::string> bytes = disk_.get(spill_key);
    if (!bytes) return nullptr;
    std::string_view in(*bytes);
    V value = decode(in);
    disk_.erase(spill_key);
    return &insert(key, std::move(value));
  }
  bool contains(const InodeKey& key) { return find(key) != nullptr; }
  // key must be absent.
  V& insert(const InodeKey& key, V value) {
    while (memory_.size() >= std::max<std::size_t>(g_memory_limit, 1)) spill_oldest();
    order_.push_back(key);
    auto it = memory_.emplace(key, Node{std::move(value), std::prev(order_.end())}).first;
    return it->second.value;
  }
  void erase(const InodeKey& key) {
    if (auto it = memory_.find(key); it != memory_.end()) {
      order_.erase(it->second.age);
      memory_.erase(it);
      return;
    }
    if (disk_.size() > 0) disk_.erase(to_spill(key));
  }
  std::size_t in_memory() const { return memory_.size(); }
  std::size_t spilled() const { return disk_.size(); }

 private:
  struct Node {
    V value;
    std::list<InodeKey>::iterator age;
  };
  static utils::SpillKey to_spill(const InodeKey& key) {
    return utils::SpillKey{static_cast<std::uint64_t>(key.first), static_cast<std::uint64_t>(key.second)};
  }
  void spill_oldest() {
    const InodeKey key = order_.front();
    auto it = memory_.find(key);
    disk_.put(to_spill(key), encode(it->second.value));
    memory_.erase(it);
    order_.pop_front();
  }

  std::map<InodeKey, Node> memory_;
  std::list<InodeKey> order_;  // oldest first
  utils::SpillTable disk_;
};

struct Indexes {
  SpillingMap<Entry, decode_entry> groups;
  SpillingMap<PackedDigest, decode_digest> old_digests;
};

std::unique_ptr<Indexes>& index_holder() {
  static std::unique_ptr<Indexes> i = std::make_unique<Indexes>();
  return i;
}

Indexes& indexes() { return *index_holder(); }

bool has_inode_data(const RORPath& rp) { return rp.data.inode.has_value() && rp.data.devloc.has_value(); }

// The key of a regular file with two or more links and inode data.
std::optional<InodeKey> group_key(const RORPath& rp) {
  if (!rp.isreg() || rp.getnumlinks() < 2 || !has_inode_data(rp)) return std::nullopt;
  return InodeKey{rp.getinode(), rp.getdevloc()};
}

Entry* entry_of(const RORPath& rp) {
  std::optional<InodeKey> key = group_key(rp);
  return key ? indexes().groups.find(*key) : nullptr;
}

}  // namespace

void initialize_dictionaries() { index_holder() = std::make_unique<Indexes>(); }

void limit_groups_in_memory(std::size_t groups) { g_memory_limit = groups; }

std::size_t groups_in_memory() { return indexes().groups.in_memory() + indexes().old_digests.in_memory(); }
std::size_t groups_spilled() { return indexes().groups.spilled() + indexes().old_digests.spilled(); }

std::optional<InodeKey> add_rorp(const RORPath& rorp, RORPath* prev) {
  std::optional<InodeKey> key = group_key(rorp);
  if (!key) return std::nullopt;
  Indexes& ix = indexes();
  if (ix.groups.contains(*key)) return key;
  PreviousKey previous = NoPrevious{};
  if (prev && prev->lstat() != FileType::none) {
    if (prev->getnumlinks() < 2) {
      previous = SingleLinkBefore{};
    } else if (has_inode_data(*prev)) {
      const InodeKey prev_key{prev->getinode(), prev->getdevloc()};
      previous = prev_key;
      if (PackedDigest* old = ix.old_digests.find(prev_key); old && !prev->has_sha1()) prev->set_sha1(*old->get());
    }
  }
  // The first member's own digest, else the one of what the mirror holds for it (data
  // written for it later replace it, set_group_sha1).
  std::optional<std::string> digest;
  if (rorp.has_sha1()) digest = rorp.get_sha1();
  else if (prev && prev->isreg() && prev->has_sha1()) digest = prev->get_sha1();
  ix.groups.insert(*key, Entry{pack_index(rorp.index), rorp.getnumlinks(), previous, PackedDigest(digest)});
  return key;
}

void add_old_rorp(const RORPath& prev) {
  std::optional<InodeKey> key = group_key(prev);
  if (!key || !prev.has_sha1()) return;
  Indexes& ix = indexes();
  if (!ix.old_digests.contains(*key)) ix.old_digests.insert(*key, PackedDigest(std::optional<std::string>(prev.get_sha1())));
}

void del_rorp(const RORPath& rorp) {
  std::optional<InodeKey> key = group_key(rorp);
  if (!key) return;
  auto& groups = indexes().groups;
  Entry* entry = groups.find(*key);
  if (!entry) return;
  if (entry->remaining <= 1) groups.erase(*key);
  else --entry->remaining;
}

bool rorp_eq(const RORPath& rorp, const RORPath& prev) {
  if (!rorp.isreg() || !prev.isreg()) return true;
  if (rorp.getnumlinks() == 1 && prev.getnumlinks() == 1) return true;
  if (!is_linked(rorp) && !prev.has_sha1()) return false;
  if (rorp.getnumlinks() != prev.getnumlinks()) return false;
  Entry* entry = entry_of(rorp);
  if (!entry) return false;  // inode data missing: nothing says the structure held
  if (std::holds_alternative<SingleLinkBefore>(entry->previous)) {
    entry->previous = NoPrevious{};
    entry->digest = std::nullopt;
    return true;
  }
  const auto* previous = std::get_if<InodeKey>(&entry->previous);
  return previous && has_inode_data(prev) && *previous == InodeKey{prev.getinode(), prev.getdevloc()};
}

bool is_linked(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  return entry && !same_index(entry->first, rorp.index);
}

Index get_link_index(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  if (!entry) throw InternalError("No hard-link group is registered for " + index_path_text(rorp.index));
  return unpack_index(entry->first);
}

std::optional<std::string> get_sha1(const RORPath& rorp) {
  const Entry* entry = entry_of(rorp);
  return entry ? entry->digest.get() : std::nullopt;
}

void set_group_sha1(const RORPath& rorp, const std::string& digest) {
  Entry* entry = entry_of(rorp);
  if (entry && same_index(entry->first, rorp.index)) entry->digest = std::optional<std::string>(digest);
}

std::optional<std::string> get_hash(const RORPath& rorp) {
  if (is_linked(rorp))
    if (std::optional<std::string> group = get_sha1(rorp)) return group;
  if (rorp.has_sha1()) return rorp.get_sha1();
  return std::nullopt;
}

void link_rp(const Index& first, RPath& path, const RPath& root) {
  // The first member's mirror copy may be in the long-name store.
  RPath first_rp = long_names::mirror_of(root, first);
  if (first_rp.lstat() == FileType::none) {
    path.touch();
    return;
  }
  // A link to anything but a file would give the new name a link's or a device's identity.
  if (!first_rp.isreg())
    throw RPathException("Cannot link " + path.str() + " to " + first_rp.str() + ", which is not a regular file");
  try {
    path.hardlink(first_rp.path);
  } catch (const utils::OSError& e) {
    throw RPathException("OS error '" + std::string(e.what()) + "' linking " + path.str() + " to " + first_rp.str());
  }
}

void register_hardlink_operations(OperationRegistry& registry) {
  register_operation(registry, "Hardlink.initialize_dictionaries", access::PATH_LEVELS,
                     [] { initialize_dictionaries(); });
}

}  // namespace vantrel::engine::repo::hardlink

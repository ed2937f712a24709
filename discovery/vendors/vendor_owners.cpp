// The registry's entries as the tool keeps them in memory: prefixes as
// differences in blocks of 64, each distinct name once with its common words
// shortened to one or two bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "discovery/vendors/vendor_database.h"
#include "discovery/vendors/vendor_hex.h"
#include "discovery/vendors/vendor_name_words.h"

namespace veltrane {
namespace {

// --- Keys --------------------------------------------------------------------
// A prefix is kept as a 40-bit key: its digits padded with zeros to nine,
// then its length in four bits. Keys compare as the byte order of the prefix
// texts does (a shorter prefix before the longer ones that begin with it).

std::optional<uint64_t> keyOf(std::string_view prefix) {
  const std::size_t length = prefix.size();
  if (length != 6 && length != 7 && length != 9) return std::nullopt;
  uint64_t digits = 0;
  int invalid = 0;
  // Nine digits always, those past the prefix zero: a loop the compiler unrolls.
  for (std::size_t at = 0; at < 9; ++at) {
    const int value = at < length ? upperHexValue(prefix[at]) : 0;
    invalid |= value;
    digits = digits << 4 | static_cast<uint64_t>(value & 0xF);
  }
  if (invalid < 0) return std::nullopt;
  return digits << 4 | length;
}

std::size_t lengthOf(uint64_t key) { return static_cast<std::size_t>(key & 0xF); }

std::string prefixText(uint64_t key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t length = lengthOf(key);
  const uint64_t digits = key >> 4;
  std::string text(length, '0');
  for (std::size_t i = 0; i < length; ++i) text[i] = kDigits[(digits >> (4 * (8 - i))) & 0xF];
  return text;
}

// Entries go in 24 bits beside their key while they are sorted, so every
// name must begin below 16 MiB.
constexpr int kNameBits = 24;
constexpr uint64_t kNameMask = (uint64_t{1} << kNameBits) - 1;
constexpr std::size_t kNameLimit = kNameMask;

// --- Entries -----------------------------------------------------------------
// An entry is one number, (difference << 3 | length code << 1 | introduced),
// then its name's place unless `introduced`. The difference is between its
// digits and those of the entry before, both cut or padded to its length,
// which ascending order never makes negative; the first entry of a block
// counts from itself. An introduced name is the one that follows, in the
// store of names, the last name the block introduced.

constexpr std::size_t kBlockEntries = 64;

unsigned lengthCode(std::size_t length) { return length == 6 ? 0 : length == 7 ? 1 : 2; }
constexpr std::size_t kLengthOfCode[] = {6, 7, 9, 9};

// The digits below the prefix's length are zero, so the shift drops only padding.
uint64_t significantDigits(uint64_t key, std::size_t length) { return (key >> 4) >> (4 * (9 - length)); }

/// Writes `value` seven bits a byte, lowest first; returns the end.
char* putNumber(char* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

uint64_t takeNumber(const char*& at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// --- Names -------------------------------------------------------------------
// A name is kept as bytes ended by a NUL. 0x01-0x1E stand for the first 30
// words of vendor_name_words.h; 0xF5 and the bytes above it begin a word of
// two bytes; 0x1F takes the next byte as it stands. Every other byte is
// itself: printable ASCII and UTF-8 need no escape.
constexpr unsigned char kEscape = 0x1F;
constexpr unsigned char kFirstLead = 0xF5;

bool isLiteral(unsigned char byte) { return byte >= 0x20 && byte < kFirstLead; }

/// Eight bytes as a number whose lowest byte is the first, whatever the
/// machine's byte order.
uint64_t loadWord(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// A word is what a name holds between spaces, with the space before it. The
// words of vendor_name_words.h are at most 16 bytes long, so a word is
// compared, and placed in the table below, as two 8-byte numbers.
struct WordBytes {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const WordBytes&) const = default;
};

constexpr std::size_t kWordSlots = 2048;

constexpr std::size_t wordSlot(const WordBytes& word) {
  return static_cast<std::size_t>((word.low * 0x9E3779B97F4A7C15ull ^ word.high * 0xC2B2AE3D27D4EB4Full) >> 53);
}
static_assert(kWordSlots == std::size_t{1} << 11, "wordSlot gives eleven bits");

struct WordTable {
  std::array<uint16_t, vendor_words::kCount> start{};
  std::array<uint8_t, vendor_words::kCount> length{};
  std::array<WordBytes, vendor_words::kCount> bytes{};
  std::array<uint16_t, kWordSlots> slots{};  // word + 1, placed by wordSlot; 0 when free
  bool distinct = true;

  constexpr std::string_view word(std::size_t index) const {
    return std::string_view(vendor_words::kText + start[index], length[index]);
  }
};

constexpr WordTable kWords = [] {
  WordTable table;
  std::size_t at = 0;
  for (std::size_t i = 0; i < vendor_words::kCount; ++i) {
    std::size_t end = at;
    WordBytes bytes;
    for (; vendor_words::kText[end] != '\0'; ++end) {
      const auto byte = static_cast<uint64_t>(static_cast<unsigned char>(vendor_words::kText[end]));
      const std::size_t place = end - at;
      if (place < 8) {
        bytes.low |= byte << (8 * place);
      } else {
        bytes.high |= byte << (8 * (place - 8));
      }
    }
    table.start[i] = static_cast<uint16_t>(at);
    table.length[i] = static_cast<uint8_t>(end - at);
    table.bytes[i] = bytes;
    std::size_t slot = wordSlot(bytes);
    for (; table.slots[slot] != 0; slot = (slot + 1) & (kWordSlots - 1)) {
      if (table.bytes[table.slots[slot] - 1u] == bytes) table.distinct = false;
    }
    table.slots[slot] = static_cast<uint16_t>(i + 1);
    at = end + 1;
  }
  return table;
}();

static_assert(kWords.distinct, "every word of vendor_name_words.h once");
static_assert(vendor_words::kLongest <= 16, "words compare as two 8-byte numbers");
static_assert(vendor_words::kOneByte == kEscape - 1, "one-byte words fill 0x01-0x1E");
static_assert(vendor_words::kCount - vendor_words::kOneByte <= 256 * (0x100 - kFirstLead), "room for two-byte words");
static_assert(vendor_words::kCount * 4 <= kWordSlots * 3, "the word table has room");

/// The word's place in vendor_name_words.h, or -1.
int wordIndex(std::string_view word) {
  if (word.size() < 2 || word.size() > vendor_words::kLongest) return -1;
  char padded[16] = {};
  std::memcpy(padded, word.data(), word.size());
  const WordBytes bytes{loadWord(padded), loadWord(padded + 8)};
  for (std::size_t slot = wordSlot(bytes);; slot = (slot + 1) & (kWordSlots - 1)) {
    const uint16_t entry = kWords.slots[slot];
    if (entry == 0) return -1;
    if (kWords.bytes[entry - 1u] == bytes && kWords.length[entry - 1u] == word.size()) return entry - 1;
  }
}

/// Writes the code of word `index`; returns the end.
char* putWord(char* out, int index) {
  if (index < vendor_words::kOneByte) {
    *out++ = static_cast<char>(1 + index);
    return out;
  }
  const int twoByte = index - vendor_words::kOneByte;
  *out++ = static_cast<char>(kFirstLead + twoByte / 256);
  *out++ = static_cast<char>(twoByte % 256);
  return out;
}

void appendEncoded(std::string& out, std::string_view name) {
  // Each byte takes at most two, and the NUL one more.
  const std::size_t base = out.size();
  out.resize(base + 2 * name.size() + 1);
  char* written = out.data() + base;
  for (std::size_t at = 0; at < name.size();) {
    // One word: a space, if there is one, and the bytes up to the next space.
    std::size_t end = at + 1;
    while (end < name.size() && name[end] != ' ') ++end;
    const std::string_view word = name.substr(at, end - at);
    if (const int index = wordIndex(word); index >= 0) {
      written = putWord(written, index);
    } else {
      for (char c : word) {
        if (!isLiteral(static_cast<unsigned char>(c))) *written++ = static_cast<char>(kEscape);
        *written++ = c;
      }
    }
    at = end;
  }
  *written++ = '\0';
  out.resize(static_cast<std::size_t>(written - out.data()));
}

/// The word that the code at `at` stands for, moving `at` past it.
/// REQUIRES: a code byte (below 0x1F, or 0xF5 and above).
std::string_view wordAt(const char*& at) {
  const auto byte = static_cast<unsigned char>(*at++);
  if (byte < kEscape) return kWords.word(byte - 1u);
  const auto second = static_cast<unsigned char>(*at++);
  return kWords.word(vendor_words::kOneByte + (byte - kFirstLead) * 256u + second);
}

/// Where the encoded name after the one at `at` begins.
const char* nameEnd(const char* at) {
  while (true) {
    const auto byte = static_cast<unsigned char>(*at++);
    if (byte == 0) return at;
    if (byte == kEscape || byte >= kFirstLead) ++at;
  }
}

std::string decodedName(const char* at) {
  std::string name;
  while (true) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == 0) return name;
    if (isLiteral(byte)) {
      name += static_cast<char>(byte);
      ++at;
    } else if (byte == kEscape) {
      name += at[1];
      at += 2;
    } else {
      name.append(wordAt(at));
    }
  }
}

bool encodedEquals(const char* at, std::string_view name) {
  const char* compared = name.data();
  const char* const end = compared + name.size();
  while (true) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == 0) return compared == end;
    if (isLiteral(byte) || byte == kEscape) {
      if (byte == kEscape) ++at;
      if (compared == end || *compared != *at) return false;
      ++compared;
      ++at;
      continue;
    }
    const std::string_view word = wordAt(at);
    if (static_cast<std::size_t>(end - compared) < word.size() ||
        std::memcmp(compared, word.data(), word.size()) != 0) {
      return false;
    }
    compared += word.size();
  }
}

// A name's place in the table of stored names: eight bytes at a time,
// multiplied and folded; names are short, and the table only needs them
// spread.
uint64_t nameHash(std::string_view name) {
  uint64_t hash = name.size() * 0x9E3779B97F4A7C15ull;
  if (name.size() < 8) {
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  } else {
    for (std::size_t at = 0; at + 8 < name.size(); at += 8) {
      hash = (hash ^ loadWord(name.data() + at)) * 0xBF58476D1CE4E5B9ull;
      hash ^= hash >> 31;
    }
    // The last eight bytes, overlapping the word before when the name is
    // not a multiple of eight long.
    hash ^= loadWord(name.data() + name.size() - 8);
  }
  hash *= 0x94D049BB133111EBull;
  return hash ^ (hash >> 29);
}

// Names are kept once through a small direct-mapped table of the names
// stored last, each slot eight bits of hash and where the name begins plus
// one. At 32 KiB it stays in the processor's cache while the usual names
// (Apple, Cisco, Huawei: a thousand prefixes each) keep their slots; the
// installed registry's 29,565 distinct names are then stored 31,000 times.
constexpr std::size_t kNameSlots = 16384;

}  // namespace

// --- Decoder -------------------------------------------------------------------

/// Walks the entries of one block in order.
class VendorOwners::Decoder {
 public:
  Decoder(const VendorOwners& owners, std::size_t block)
      : names_(owners.names_.data()),
        at_(owners.stream_.data() + owners.blocks_[block].stream),
        cursor_(owners.names_.data() + owners.blocks_[block].names),
        key_(owners.blocks_[block].first),
        left_(std::min(kBlockEntries, owners.size_ - block * kBlockEntries)) {}

  bool next() {
    if (left_ == 0) return false;
    --left_;
    const uint64_t number = takeNumber(at_);
    const std::size_t length = kLengthOfCode[(number >> 1) & 0x3];
    const uint64_t digits = significantDigits(key_, length) + (number >> 3);
    key_ = (digits << (4 * (9 - length))) << 4 | length;
    if ((number & 1) != 0) {
      name_ = cursor_;
      cursor_ = nameEnd(cursor_);
    } else {
      name_ = names_ + takeNumber(at_);
    }
    return true;
  }

  uint64_t key() const { return key_; }
  const char* name() const { return name_; }

 private:
  const char* names_;
  const char* at_;
  const char* cursor_;
  const char* name_ = nullptr;
  uint64_t key_;
  std::size_t left_;
};

// --- Builder -------------------------------------------------------------------

struct VendorOwners::Builder::State {
  VendorOwners owners;
  std::vector<uint32_t> slots;
  // While entries come in ascending order they are written as they come;
  // after the first that does not, they are collected here and sorted.
  bool ascending = true;
  std::vector<uint64_t> collected;  // key << 24 | where the name begins
  uint64_t previous = 0;            // last key written
  std::size_t introduced = 0;       // where the next introduced name begins

  /// Where `name` is stored, storing it first unless it was met lately;
  /// kNameLimit when the store is full.
  std::size_t storedName(std::string_view name) {
    std::string& names = owners.names_;
    if (slots.empty()) slots.assign(kNameSlots, 0);
    const uint64_t hash = nameHash(name);
    uint32_t& slot = slots[hash & (kNameSlots - 1)];
    const auto tag = static_cast<uint32_t>(hash >> 56);
    if (slot != 0 && slot >> kNameBits == tag) {
      const std::size_t offset = (slot & kNameMask) - 1;
      if (encodedEquals(names.data() + offset, name)) return offset;
    }
    const std::size_t offset = names.size();
    if (offset >= kNameLimit) return kNameLimit;
    appendEncoded(names, name);
    if (names.size() > kNameLimit) {
      names.resize(offset);
      return kNameLimit;
    }
    slot = tag << kNameBits | static_cast<uint32_t>(offset + 1);
    return offset;
  }

  /// `nameEnds`: where the name's encoding ends, when known.
  void write(uint64_t key, std::size_t name, std::size_t nameEnds = 0) {
    VendorOwners& o = owners;
    if (o.size_ % kBlockEntries == 0) {
      o.blocks_.push_back({key, static_cast<uint32_t>(o.stream_.size()), static_cast<uint32_t>(introduced)});
      previous = key;
    }
    const std::size_t length = lengthOf(key);
    const uint64_t difference = significantDigits(key, length) - significantDigits(previous, length);
    const bool introduces = name == introduced;
    char number[20];
    char* written = putNumber(number, difference << 3 | lengthCode(length) << 1 | (introduces ? 1 : 0));
    if (introduces) {
      introduced = nameEnds != 0 ? nameEnds : static_cast<std::size_t>(nameEnd(o.names_.data() + name) - o.names_.data());
    } else {
      written = putNumber(written, name);
    }
    o.stream_.append(number, static_cast<std::size_t>(written - number));
    previous = key;
    ++o.size_;
  }

  /// From here on entries are collected; those written so far are taken back.
  void collectFromNow() {
    ascending = false;
    collected.reserve(owners.size_ * 2);
    for (std::size_t block = 0; block < owners.blocks_.size(); ++block) {
      Decoder decoder(owners, block);
      while (decoder.next()) {
        collected.push_back(decoder.key() << kNameBits |
                            static_cast<uint64_t>(decoder.name() - owners.names_.data()));
      }
    }
    owners.blocks_.clear();
    owners.stream_.clear();
    owners.size_ = 0;
  }

  VendorOwners finish() && {
    std::vector<uint32_t>().swap(slots);
    if (!ascending) {
      introduced = 0;
      for (uint64_t entry : collected) write(entry >> kNameBits, static_cast<std::size_t>(entry & kNameMask));
      std::vector<uint64_t>().swap(collected);
    }
    return std::move(owners);
  }
};

VendorOwners::Builder::Builder() : state_(std::make_unique<State>()) {}
VendorOwners::Builder::~Builder() = default;
VendorOwners::Builder::Builder(Builder&&) noexcept = default;
VendorOwners::Builder& VendorOwners::Builder::operator=(Builder&&) noexcept = default;

void VendorOwners::Builder::reserve(std::size_t entries, std::size_t nameBytes) {
  State& s = *state_;
  // Kept once and with words shortened, the installed registry's names take
  // 40% of their bytes, its entries 2.4 bytes each.
  s.owners.names_.reserve(nameBytes / 5 * 2);
  s.owners.stream_.reserve(entries / 2 * 5);
  s.owners.blocks_.reserve(entries / kBlockEntries + 1);
}

bool VendorOwners::Builder::add(std::string_view prefix, std::string_view name) {
  State& s = *state_;
  const auto key = keyOf(prefix);
  if (!key) return false;
  const std::size_t namesBefore = s.owners.names_.size();
  const std::size_t stored = s.storedName(name);
  if (stored == kNameLimit) return false;
  if (s.ascending && (s.owners.size_ == 0 || *key > s.previous)) {
    s.write(*key, stored, stored == namesBefore ? s.owners.names_.size() : 0);
    return true;
  }
  if (s.ascending) s.collectFromNow();
  s.collected.push_back(*key << kNameBits | stored);
  return true;
}

namespace {
bool byKey(uint64_t a, uint64_t b) { return a >> kNameBits < b >> kNameBits; }
}  // namespace

VendorOwners VendorOwners::Builder::keepingLast() && {
  State& s = *state_;
  if (!s.ascending) {
    std::stable_sort(s.collected.begin(), s.collected.end(), byKey);
    // Of each run of equal prefixes, the last one added survives.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.collected.size(); ++i) {
      if (i + 1 < s.collected.size() && !byKey(s.collected[i], s.collected[i + 1])) continue;
      s.collected[kept++] = s.collected[i];
    }
    s.collected.resize(kept);
  }
  return std::move(s).finish();
}

std::optional<VendorOwners> VendorOwners::Builder::refusingDuplicates() && {
  State& s = *state_;
  if (!s.ascending) {
    std::sort(s.collected.begin(), s.collected.end(), byKey);
    for (std::size_t i = 1; i < s.collected.size(); ++i) {
      if (!byKey(s.collected[i - 1], s.collected[i])) return std::nullopt;
    }
  }
  return std::move(s).finish();
}

// --- Tally ---------------------------------------------------------------------

bool VendorOwners::Tally::add(std::string_view prefix, std::string_view) {
  const auto key = keyOf(prefix);
  if (!key) return false;
  ascending_ = ascending_ && (count_ == 0 || *key > previous_);
  previous_ = *key;
  ++count_;
  return true;
}

std::optional<std::size_t> VendorOwners::Tally::ascendingCount() const {
  if (!ascending_) return std::nullopt;
  return count_;
}

// --- VendorOwners --------------------------------------------------------------

VendorOwners::VendorOwners(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  Builder builder;
  for (const auto& [prefix, name] : entries) builder.add(prefix, name);
  *this = std::move(builder).keepingLast();
}

std::optional<std::string> VendorOwners::find(std::string_view prefix) const {
  const auto key = keyOf(prefix);
  if (!key) return std::nullopt;
  // The last block that begins at or before the key.
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), *key,
                                      [](uint64_t k, const Block& block) { return k < block.first; });
  if (after == blocks_.begin()) return std::nullopt;
  Decoder decoder(*this, static_cast<std::size_t>(after - blocks_.begin() - 1));
  while (decoder.next()) {
    if (decoder.key() == *key) return decodedName(decoder.name());
    if (decoder.key() > *key) break;
  }
  return std::nullopt;
}

std::vector<VendorOwners::Entry> VendorOwners::entries() const {
  std::vector<Entry> out;
  out.reserve(size_);
  for (std::size_t block = 0; block < blocks_.size(); ++block) {
    Decoder decoder(*this, block);
    while (decoder.next()) out.push_back({prefixText(decoder.key()), decodedName(decoder.name())});
  }
  return out;
}

bool VendorOwners::operator==(const VendorOwners& other) const {
  if (size_ != other.size_) return false;
  // A name has one encoding, so equal names are equal bytes.
  const auto encoded = [](const char* name) { return std::string_view(name, nameEnd(name) - name); };
  for (std::size_t block = 0; block < blocks_.size(); ++block) {
    Decoder mine(*this, block);
    Decoder theirs(other, block);
    while (mine.next() && theirs.next()) {
      if (mine.key() != theirs.key() || encoded(mine.name()) != encoded(theirs.name())) return false;
    }
  }
  return true;
}

}  // namespace veltrane

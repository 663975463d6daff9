/*
 * Packs each device record into a fixed-size head and a stretch of length-prefixed texts in shared
 * blocks, and rebuilds the record from both when asked. Adding and replacing both go through pack,
 * which measures the texts, takes exactly that much room and writes them; operator[] reads them
 * back in the same order, so the two must change together. Each ADOM name is stored once and
 * referred to by number. Every change of a head's outcome also moves the count per outcome, so
 * counting needs no walk through the records.
 */
#include "orvanelib/archive/run_record.hpp"

#include <cstring>

namespace orvcli {

std::string_view outcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::Saved:
      return "saved";
    case RecordOutcome::Unchanged:
      return "unchanged";
    case RecordOutcome::Failed:
      return "failed";
    case RecordOutcome::NotConnected:
      return "not-connected";
  }
  // Reached only by a value that is none of the enumerators, such as a number cast to the type.
  return "failed";
}

namespace {

// A block holds the texts of many records: one allocation for hundreds of
// devices. A record's texts larger than a quarter of it get their own.
constexpr std::size_t kBlock = 64 * 1024;

// Bits of Head::flags, combined freely: 5 is a packed SHA-1 of a record in the repository.
constexpr std::uint8_t kSha1Packed = 1;
constexpr std::uint8_t kOnlySecrets = 2;
constexpr std::uint8_t kInRepository = 4;

constexpr char kHex[] = "0123456789abcdef";

// Must agree with putVarint, as pack sizes the room by it: 0 to 127 take one byte, 128 takes two.
std::size_t varintSize(std::size_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC 0x02.
char* putVarint(char* out, std::size_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>((value & 0x7f) | 0x80);
  *out++ = static_cast<char>(value);
  return out;
}

// Needs `in` at the start of a number putVarint wrote, as only a byte with a clear high bit ends
// it; leaves `in` just past it.
std::size_t getVarint(const char*& in) {
  std::size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*in++);
    value |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

char* putText(char* out, std::string_view text) {
  out = putVarint(out, text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The view points into the block itself, so it must be copied or used before the list changes.
std::string_view getText(const char*& in) {
  const std::size_t size = getVarint(in);
  const std::string_view text(in, size);
  in += size;
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: only the lower-case form packs back to itself
}

// On false the first bytes may already be written; pack then leaves kSha1Packed unset, so they are
// not read.
bool packSha1(const std::string& text, std::array<std::uint8_t, 20>& bytes) {
  if (text.size() != 40) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

DeviceRecords::DeviceRecords(std::initializer_list<DeviceRecord> records) {
  heads_.reserve(records.size());
  for (const DeviceRecord& record : records) add(record);
}

void DeviceRecords::add(const DeviceRecord& record) {
  Head head;
  pack(head, record);
  heads_.push_back(head);
  ++counts_[head.outcome];
}

void DeviceRecords::set(std::size_t index, const DeviceRecord& record) {
  Head& head = heads_[index];
  // The old outcome must leave the counts before pack overwrites it.
  --counts_[head.outcome];
  pack(head, record);
  ++counts_[head.outcome];
}

void DeviceRecords::clear() {
  // Swapping with an empty container gives the memory back, which its clear() would not.
  std::vector<Head>().swap(heads_);
  std::vector<std::string>().swap(blocks_);
  std::vector<std::string>().swap(adoms_);
  std::unordered_map<std::string, std::uint32_t>().swap(adomNumbers_);
  current_ = 0;
  counts_ = {};
}

void DeviceRecords::pack(Head& head, const DeviceRecord& record) {
  head.adom = adomNumber(record.adom);
  head.outcome = static_cast<std::uint8_t>(record.outcome);
  head.change = static_cast<std::uint8_t>(record.change);
  head.flags = 0;
  head.sha1 = {};
  if (packSha1(record.sha1, head.sha1)) head.flags |= kSha1Packed;
  if (record.onlySecretsDiffer) head.flags |= kOnlySecrets;
  if (record.inRepository) head.flags |= kInRepository;
  // A digest that did not pack is kept as text, so it comes back as given; a packed one leaves an
  // empty text here.
  const std::string_view sha1 =
      (head.flags & kSha1Packed) != 0 ? std::string_view() : std::string_view(record.sha1);
  const std::string_view texts[] = {record.name, record.serial, record.reason, record.folderStamp,
                                    sha1};
  // Name "fw1", serial "S1", a packed SHA-1 and nothing else: 1 for the file count, 4, 3 and three
  // empty texts of 1 make 11 bytes.
  std::size_t size = varintSize(record.files.size());
  for (std::string_view text : texts) size += varintSize(text.size()) + text.size();
  for (const std::string& file : record.files) size += varintSize(file.size()) + file.size();
  char* out = room(head, size);
  for (std::string_view text : texts) out = putText(out, text);
  out = putVarint(out, record.files.size());
  for (const std::string& file : record.files) out = putText(out, file);
}

std::uint32_t DeviceRecords::adomNumber(const std::string& adom) {
  // A run settles an ADOM's devices one after another.
  if (!adoms_.empty() && adoms_.back() == adom)
    return static_cast<std::uint32_t>(adoms_.size() - 1);
  const auto [found, added] =
      adomNumbers_.try_emplace(adom, static_cast<std::uint32_t>(adoms_.size()));
  // Keeps each name at the index the map holds for it: A, B, A gives 0, 1, 0.
  if (added) adoms_.push_back(adom);
  return found->second;
}

char* DeviceRecords::room(Head& head, std::size_t size) {
  // Over 16384 bytes. current_ stays, so small texts go on filling the block it names.
  if (size > kBlock / 4) {
    blocks_.emplace_back(size, '\0');
    head.block = static_cast<std::uint32_t>(blocks_.size() - 1);
    head.offset = 0;
    return blocks_.back().data();
  }
  // With 65000 bytes used, 600 more would pass 65536: a new block starts and the old one's rest
  // stays unused.
  if (blocks_.empty() || blocks_[current_].size() + size > kBlock) {
    blocks_.emplace_back().reserve(kBlock);
    current_ = blocks_.size() - 1;
  }
  std::string& block = blocks_[current_];
  head.block = static_cast<std::uint32_t>(current_);
  head.offset = static_cast<std::uint32_t>(block.size());
  block.resize(block.size() + size);
  return block.data() + head.offset;
}

const char* DeviceRecords::textsOf(const Head& head) const {
  return blocks_[head.block].data() + head.offset;
}

DeviceRecord DeviceRecords::operator[](std::size_t index) const {
  const Head& head = heads_[index];
  DeviceRecord record;
  record.adom = adoms_[head.adom];
  record.outcome = static_cast<RecordOutcome>(head.outcome);
  record.change = static_cast<DeviceRecord::Change>(head.change);
  record.onlySecretsDiffer = (head.flags & kOnlySecrets) != 0;
  record.inRepository = (head.flags & kInRepository) != 0;
  const char* in = textsOf(head);
  record.name = getText(in);
  record.serial = getText(in);
  record.reason = getText(in);
  record.folderStamp = getText(in);
  // Empty when the digest was packed; the loop below then spells it out from the head, 0xA9 as
  // "a9".
  record.sha1 = getText(in);
  if ((head.flags & kSha1Packed) != 0) {
    record.sha1.resize(40);
    for (std::size_t i = 0; i < 20; ++i) {
      record.sha1[2 * i] = kHex[head.sha1[i] >> 4];
      record.sha1[2 * i + 1] = kHex[head.sha1[i] & 0xf];
    }
  }
  record.files.resize(getVarint(in));
  for (std::string& file : record.files) file = getText(in);
  return record;
}

RecordOutcome DeviceRecords::outcome(std::size_t index) const {
  return static_cast<RecordOutcome>(heads_[index].outcome);
}

void DeviceRecords::setOutcome(std::size_t index, RecordOutcome outcome) {
  Head& head = heads_[index];
  --counts_[head.outcome];
  head.outcome = static_cast<std::uint8_t>(outcome);
  ++counts_[head.outcome];
}

// The view lasts only until an add or set brings a new ADOM, which may move the names, or until
// clear().
std::string_view DeviceRecords::adom(std::size_t index) const { return adoms_[heads_[index].adom]; }

std::string_view DeviceRecords::name(std::size_t index) const {
  // The name is the first text pack writes, so one read finds it.
  const char* in = textsOf(heads_[index]);
  return getText(in);
}

void DeviceRecords::setInRepository(std::size_t index) { heads_[index].flags |= kInRepository; }

std::size_t DeviceRecords::count(RecordOutcome outcome) const {
  const auto number = static_cast<std::size_t>(outcome);
  // A number beyond the four outcomes counts as none.
  return number < counts_.size() ? counts_[number] : 0;
}

}  // namespace orvcli

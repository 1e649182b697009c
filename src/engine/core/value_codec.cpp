/*
 * Turns a Value into tagged bytes by recursion, and back through a Decoder that holds the read
 * position, the memory budget and the first error of one run. The encoder appends to a single
 * string and throws ValueTypeError when nesting is too deep. The decoder instead hands failure up
 * as empty optionals, which the public functions turn into a message or an exception. Both
 * directions must agree on the order of tag, counts and items, so a change to put_value needs its
 * match in Decoder::value().
 */
#include "engine/core/value_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/core/errors.h"

namespace vantrel::engine {

namespace {

namespace tag {
// These letters are part of the wire format: changing one makes the other end of a connection
// refuse the bytes or read them as another type.
constexpr char NONE = 'N';
constexpr char FALSE = 'F';
constexpr char TRUE = 'T';
constexpr char INT = 'I';
constexpr char DOUBLE = 'D';
constexpr char BYTES = 'B';
constexpr char TEXT = 'S';
constexpr char LIST = 'L';
constexpr char TUPLE = 'U';
constexpr char SET = 'E';
constexpr char DICT = 'M';
constexpr char RECORD = 'R';
}  // namespace tag

// Low groups go first, with the high bit set on all but the last byte: 300 becomes 0xac 0x02. The
// last group is written after the loop, so 0 still yields one byte.
void put_varint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_string(std::string_view s, std::string& out) {
  put_varint(s.size(), out);
  out.append(s);
}

void put_items(const std::vector<Value>& items, std::string& out, int depth);

void put_value(const Value& v, std::string& out, int depth) {
  // The outermost value has depth 0, so depths 0 to 100 pass. The enclosing values have already
  // written their tags and counts by now, so after a throw out holds a partial encoding.
  if (depth > MAX_VALUE_DEPTH)
    throw ValueTypeError("Value nested deeper than " + std::to_string(MAX_VALUE_DEPTH) + " levels");
  switch (v.type()) {
    case Value::Type::none: out += tag::NONE; return;
    case Value::Type::boolean: out += v.get<bool>() ? tag::TRUE : tag::FALSE; return;
    case Value::Type::integer: {
      const auto i = v.get<std::int64_t>();
      out += tag::INT;
      // Zig-zag keeps small negative numbers short: i >> 63 is all ones for a negative number and
      // 0 otherwise, so -1 becomes 1, 2 becomes 4 and -2 becomes 3. The left shift is done
      // unsigned so that large values cannot overflow a signed type.
      put_varint((static_cast<std::uint64_t>(i) << 1) ^ static_cast<std::uint64_t>(i >> 63), out);
      return;
    }
    case Value::Type::real: {
      auto bits = std::bit_cast<std::uint64_t>(v.get<double>());
      out += tag::DOUBLE;
      // Shifting from the top byte down gives the same bytes whatever the byte order of the
      // machine.
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xff);
      return;
    }
    case Value::Type::bytes: out += tag::BYTES; put_string(v.get<Bytes>().data, out); return;
    case Value::Type::text: out += tag::TEXT; put_string(v.get<std::string>(), out); return;
    case Value::Type::list: out += tag::LIST; put_items(v.get<List>().items, out, depth); return;
    case Value::Type::tuple: out += tag::TUPLE; put_items(v.get<Tuple>().items, out, depth); return;
    case Value::Type::set: out += tag::SET; put_items(v.get<Set>().items, out, depth); return;
    case Value::Type::dict: {
      const auto& items = v.get<Dict>().items;
      out += tag::DICT;
      put_varint(items.size(), out);
      // Entries are written in stored order, so two dicts that compare equal can still have
      // different encodings.
      for (const auto& [k, val] : items) {
        put_value(k, out, depth + 1);
        put_value(val, out, depth + 1);
      }
      return;
    }
    case Value::Type::record: {
      const auto& r = v.get<Record>();
      out += tag::RECORD;
      put_string(r.tag, out);
      put_varint(r.fields.size(), out);
      for (const auto& [name, val] : r.fields) {
        put_string(name, out);
        put_value(val, out, depth + 1);
      }
      return;
    }
  }
}

void put_items(const std::vector<Value>& items, std::string& out, int depth) {
  put_varint(items.size(), out);
  for (const auto& item : items) put_value(item, out, depth + 1);
}

// Reads values from a byte range; the first failure is kept in error_ and ends decoding.
class Decoder {
 public:
  // memory_left_ counts down, while max_memory_ stays as given for the error message.
  Decoder(std::string_view data, std::uint64_t max_memory) : data_(data), max_memory_(max_memory), memory_left_(max_memory) {}

  // Reads one value at pos_ and calls itself for children with depth + 1. An empty result means
  // that error_ is set, and callers pass it straight up without reading on.
  std::optional<Value> value(int depth) {
    const std::size_t at = pos_;
    if (depth > MAX_VALUE_DEPTH) return fail("nesting deeper than " + std::to_string(MAX_VALUE_DEPTH) + " levels", at);
    // Each value pays for its own Value object here, children included, so containers need no
    // separate charge for their items.
    if (!charge(sizeof(Value), at)) return std::nullopt;
    if (pos_ >= data_.size()) return fail("data underflow of 1 byte", at);
    const char t = data_[pos_++];
    switch (t) {
      case tag::NONE: return Value();
      case tag::FALSE: return Value(false);
      case tag::TRUE: return Value(true);
      case tag::INT: {
        auto u = varint();
        if (!u) return std::nullopt;
        // Undoes the zig-zag: ~(u & 1) + 1 is 0 for even u and all ones for odd u. For u = 3 that
        // is 1 ^ all ones, which is -2.
        return Value(static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1)));
      }
      case tag::DOUBLE: {
        // The loop below reads without checks, so all eight bytes must be known to be there first.
        if (!need(8)) return std::nullopt;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(data_[pos_++]);
        return Value(std::bit_cast<double>(bits));
      }
      case tag::BYTES: {
        auto s = string();
        if (!s) return std::nullopt;
        return Value::bytes(std::string(*s));
      }
      case tag::TEXT: {
        auto s = string();
        if (!s) return std::nullopt;
        return Value(std::string(*s));
      }
      case tag::LIST:
      case tag::TUPLE:
      case tag::SET: {
        // The shortest item is a lone tag byte such as 'N', hence a minimum of 1.
        auto items = sequence(depth, 1);
        if (!items) return std::nullopt;
        if (t == tag::LIST) return Value(List{std::move(*items)});
        if (t == tag::TUPLE) return Value(Tuple{std::move(*items)});
        return Value(Set{std::move(*items)});
      }
      case tag::DICT: {
        // An entry takes at least two bytes, one tag for the key and one for the value.
        auto n = count(2);
        if (!n) return std::nullopt;
        Dict d;
        d.items.reserve(first_room(*n));
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto k = value(depth + 1);
          if (!k) return std::nullopt;
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          // Entries are appended as they arrive and not through Dict::set, so their order and
          // number stay as sent and encoding again gives the same bytes.
          d.items.emplace_back(std::move(*k), std::move(*v));
        }
        return Value(std::move(d));
      }
      case tag::RECORD: {
        auto name = string();
        if (!name) return std::nullopt;
        Record r;
        r.tag = std::string(*name);
        // The smallest field is two bytes: a zero length for an empty name and the tag of its
        // value.
        auto n = count(2);
        if (!n) return std::nullopt;
        r.fields.reserve(first_room(*n));
        for (std::uint64_t i = 0; i < *n; ++i) {
          auto field = string();
          if (!field) return std::nullopt;
          // string() has charged the characters of the name and value() will charge the Value;
          // this covers the std::string object that holds the name.
          if (!charge(sizeof(std::string), pos_)) return std::nullopt;
          auto v = value(depth + 1);
          if (!v) return std::nullopt;
          r.fields.emplace_back(std::string(*field), std::move(*v));
        }
        return Value(std::move(r));
      }
      default: {
        static const char hex[] = "0123456789abcdef";
        const auto c = static_cast<unsigned char>(t);
        return fail(std::string("unknown value tag 0x") + hex[c >> 4] + hex[c & 15], at);
      }
    }
  }

  bool at_end() const { return pos_ == data_.size(); }
  std::size_t pos() const { return pos_; }
  const std::string& error() const { return error_; }
  std::nullopt_t fail(const std::string& what, std::size_t at) {
    // Keeping the first message means the innermost cause is reported. The nullopt returned
    // converts to whatever optional the caller returns.
    if (error_.empty()) error_ = what + " at offset " + std::to_string(at);
    return std::nullopt;
  }

 private:
  bool need(std::size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could overflow
    // for a huge n.
    if (data_.size() - pos_ >= n) return true;
    fail("data underflow of " + std::to_string(n - (data_.size() - pos_)) + " bytes", pos_);
    return false;
  }

  std::optional<std::uint64_t> varint() {
    const std::size_t at = pos_;
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return fail("data underflow of 1 byte in a varint", at);
      const auto b = static_cast<unsigned char>(data_[pos_++]);
      // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone. Anything above 1 would
      // lose bits or announce an eleventh byte.
      if (i == 9 && b > 1) return fail("varint overflows 64 bits", at);
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        // A final zero group adds nothing: 0x80 0x00 would be a second spelling of 0. The single
        // byte 0x00 has i == 0 and is accepted.
        if (b == 0 && i > 0) return fail("varint not in its shortest form", at);
        return v;
      }
    }
    return fail("varint longer than 10 bytes", at);
  }

  // Bytes of text and names are copied out of the input: they cost their length.
  std::optional<std::string_view> string() {
    auto n = varint();
    if (!n) return std::nullopt;
    // Compared as a 64-bit number before the cast to size_t below, so a huge length cannot be cut
    // down to a small one that fits.
    if (*n > data_.size() - pos_) {
      fail("data underflow of " + std::to_string(*n - (data_.size() - pos_)) + " bytes", pos_);
      return std::nullopt;
    }
    if (!charge(*n, pos_)) return std::nullopt;
    auto s = data_.substr(pos_, static_cast<std::size_t>(*n));
    pos_ += s.size();
    return s;
  }

  // A count of elements that take at least min_size bytes each.
  std::optional<std::uint64_t> count(std::size_t min_size) {
    const std::size_t at = pos_;
    auto n = varint();
    if (!n) return std::nullopt;
    const std::size_t left = data_.size() - pos_;
    // Dividing avoids the overflow that *n * min_size could have. With 3 bytes left and a minimum
    // of 2, at most one entry fits, so a count of 2 is refused.
    if (*n > left / min_size)
      return fail("count " + std::to_string(*n) + " exceeds what the remaining " + std::to_string(left) +
                      " bytes can hold",
                  at);
    return n;
  }

  std::optional<std::vector<Value>> sequence(int depth, std::size_t min_size) {
    auto n = count(min_size);
    if (!n) return std::nullopt;
    std::vector<Value> items;
    items.reserve(first_room(*n));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return items;
  }

  // Counts bytes of memory against the limit.
  bool charge(std::uint64_t bytes, std::size_t at) {
    // Comparing before subtracting keeps memory_left_ from wrapping below zero, even for a length
    // near the 64-bit limit.
    if (bytes <= memory_left_) {
      memory_left_ -= bytes;
      return true;
    }
    fail("value takes more than " + std::to_string(max_memory_) + " bytes of memory", at);
    return false;
  }

  // Room made ahead for the items of a container: a count is only a claim until its items
  // have arrived (nested claims would otherwise reserve many times the input), so past a
  // few items the vector grows as they do.
  static std::size_t first_room(std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, 64)); }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::uint64_t max_memory_;
  std::uint64_t memory_left_;
  std::string error_;
};

}  // namespace

void encode_value(const Value& value, std::string& out) { put_value(value, out, 0); }

std::string encode_value(const Value& value) {
  std::string out;
  encode_value(value, out);
  return out;
}

std::optional<Value> decode_value(std::string_view data, std::string* error, std::uint64_t max_memory) {
  Decoder d(data, max_memory);
  auto v = d.value(0);
  // A value must fill the input exactly. The check is skipped when decoding has failed, since pos_
  // then just marks where reading stopped.
  if (v && !d.at_end()) {
    d.fail(std::to_string(data.size() - d.pos()) + " trailing bytes after the value", d.pos());
    v.reset();
  }
  if (!v && error) *error = d.error();
  return v;
}

Value decode_value(std::string_view data) {
  std::string error;
  // Passing &error selects the overload that reports by optional, with the default memory limit.
  auto v = decode_value(data, &error);
  if (!v) throw ValueTypeError("Malformed value: " + error);
  return std::move(*v);
}

}  // namespace vantrel::engine

/*
 * Writes a snapshot as compact JSON text and reads such text back, going straight between bytes
 * and values. Writing appends literal fragments and converted values to one string, with member
 * names already in sorted order inside the fragments. Reading walks the text once from front to
 * back through small steps that return false on anything unexpected, and that false travels up
 * until the whole snapshot is given up. Both halves spell out the same member names by hand, so a
 * new member has to be added to the writer, to the matching read function and to its count of
 * required members.
 */
#include "ear/identity/identity_snapshot_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/iso8601.h"
#include "base/uuid.h"

namespace vek::ear {

namespace {

// --- Writing -------------------------------------------------------------------

// Appends the file's tokens. Every text the file holds (ids, dates, Base64) is
// ASCII without quotes, backslashes or control characters, which JSON writes as
// it is but for the "/" this system escapes.
class TextWriter {
 public:
  // Keeps a reference to the caller's string, which must outlive the writer.
  explicit TextWriter(std::string& out) : out_(out) {}

  // Appends without quoting or escaping, so it is meant for JSON punctuation and names, while
  // values go through text() or the number functions.
  void raw(std::string_view tokens) { out_ += tokens; }
  void number(std::uint64_t value) { appendNumber(value); }
  void signedNumber(std::int64_t value) { appendNumber(value); }
  void text(std::string_view ascii) {
    out_ += '"';
    for (const char c : ascii) {
      // Base64 may contain "/", so a digest text such as ab/c is written as ab\/c. Other
      // characters pass unchanged, which holds only while callers keep to ASCII that needs no
      // further escape.
      if (c == '/') out_ += '\\';
      out_ += c;
    }
    out_ += '"';
  }

  void id(const DeviceID& id) {
    raw(R"({"raw":)");
    text(id.string());
    raw("}");
  }
  void address(const IPAddress& address) {
    // The variant held decides the single member name: an IPv4 value of 1 becomes {"v4":{"_0":1}}.
    // std::get below would throw if a third alternative were ever added and stored.
    if (const auto* v4 = std::get_if<std::uint32_t>(&address.value)) {
      raw(R"({"v4":{"_0":)");
      number(*v4);
      raw("}}");
      return;
    }
    const auto& v6 = std::get<IPv6Address>(address.value);
    raw(R"({"v6":{"_0":{"hi":)");
    number(v6.hi);
    raw(R"(,"lo":)");
    number(v6.lo);
    raw("}}}");
  }
  void key(const IPKey& key) {
    raw(R"({"addr":)");
    address(key.addr);
    raw(R"(,"segment":{"raw":)");
    number(key.segment.raw);
    raw("}}");
  }
  // The fragments fix the member order: firstSeen, id, kind, lastSeen, macs, revision, tokens,
  // trust. A new member belongs at its sorted place, or the text would no longer match what the
  // JSON tree writes.
  void identity(const DeviceIdentity& identity) {
    raw(R"({"firstSeen":)");
    text(base::formatInternetDateTime(identity.firstSeen));
    raw(R"(,"id":)");
    id(identity.id);
    raw(R"(,"kind":)");
    number(static_cast<std::uint8_t>(identity.kind));
    raw(R"(,"lastSeen":)");
    text(base::formatInternetDateTime(identity.lastSeen));
    raw(R"(,"macs":[)");
    for (std::size_t i = 0; i < identity.macs.size(); ++i) {
      // The comma belongs to the opening fragment of each element after the first, so an empty
      // list leaves just the brackets and no comma trails the last element.
      raw(i == 0 ? R"({"mac":{"raw":)" : R"(,{"mac":{"raw":)");
      number(identity.macs[i].mac.raw);
      raw(R"(},"role":)");
      number(static_cast<std::uint8_t>(identity.macs[i].role));
      raw("}");
    }
    raw(R"(],"revision":)");
    number(identity.revision);
    raw(R"(,"tokens":[)");
    for (std::size_t i = 0; i < identity.tokens.size(); ++i) {
      raw(i == 0 ? R"({"digest":)" : R"(,{"digest":)");
      text(base::base64Encode(identity.tokens[i].digest));
      raw("}");
    }
    raw(R"(],"trust":)");
    number(static_cast<std::uint8_t>(identity.trust));
    raw("}");
  }

 private:
  template <typename Integer>
  void appendNumber(Integer value) {
    // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters each,
    // so to_chars cannot run out of room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
};

// --- Reading -------------------------------------------------------------------

// A pull reader over the plain form. Every step gives false as soon as the text
// leaves that form; the reader is then abandoned, so no step needs to undo.
class PlainReader {
 public:
  // The reader views the caller's text without copying it, so the text must stay alive until
  // snapshot() has returned.
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<IdentitySnapshot> snapshot() {
    IdentitySnapshot snapshot;
    Members members;
    const bool read = object([&](std::string_view name) {
      if (name == "identities") {
        // Each identity is built in place at the end of the list and filled through the reference.
        // If reading fails midway, the half-filled element is dropped together with the whole
        // snapshot.
        return members.once(0) &&
               array([&] { return readIdentity(snapshot.identities.emplace_back(blankIdentity())); });
      }
      if (name == "ipBindings") return members.once(1) && array([&] { return readIPBinding(snapshot.ipBindings); });
      if (name == "redirects") return members.once(2) && array([&] { return readRedirect(snapshot.redirects); });
      if (name == "version") return members.once(3) && signedNumber(snapshot.version);
      return false;
    });
    // object() accepts any subset of the names, even {}, so absent members are caught here.
    if (!read || !members.all(4)) return std::nullopt;
    // White space may follow the closing brace, such as a final line break, but any other byte
    // left over refuses the text.
    skipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return snapshot;
  }

 private:
  // The members of one object seen so far: each listed one must come exactly once.
  struct Members {
    std::uint32_t seen = 0;
    // Marks a member as seen and refuses its second appearance. It has to run before the value is
    // read, or a duplicate would append to a list or overwrite a field that is already filled.
    bool once(int bit) {
      const std::uint32_t mask = std::uint32_t{1} << bit;
      if ((seen & mask) != 0) return false;
      seen |= mask;
      return true;
    }
    // Bits must be numbered from 0 without gaps. With count 4 the full set is 15; if bit 2 is
    // missing, seen is 11 and the object is refused.
    [[nodiscard]] bool all(int count) const { return seen == (std::uint32_t{1} << count) - 1; }
  };

  // An identity to read into; its id is replaced, and is not made at random here
  // since every fresh id costs a call to the kernel.
  static DeviceIdentity blankIdentity() { return DeviceIdentity(DeviceID(base::UUID{}), {}); }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // On a mismatch just the white space is consumed, so a caller may try another character at the
  // same place. The loops in object() and array() rely on this when they look for a comma and then
  // for the closing bracket.
  bool next(char c) {
    skipSpace();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool nextIs(char c) {
    skipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  // A JSON text of printable ASCII, "\/" its only escape (and only where
  // `escapes` allows one); a view into the text, or into `scratch_` when it held
  // an escape.
  bool text(std::string_view& out, bool escapes = true) {
    if (!next('"')) return false;
    const std::size_t start = pos_;
    bool escaped = false;
    for (; pos_ < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      // Control characters, DEL and bytes from 0x80 up are left to the document reader, which
      // keeps UTF-8 handling out of this loop.
      if (c < 0x20 || c >= 0x7F) return false;
      if (c == '\\') {
        // Since a backslash may be followed by nothing but "/", an escaped quote is refused here,
        // and a quote met by the loop really is the end of the text.
        if (!escapes || pos_ + 1 == text_.size() || text_[pos_ + 1] != '/') return false;
        escaped = true;
        // Steps onto the slash, and the loop's own increment then moves past it.
        ++pos_;
      }
    }
    // The text ran out before a closing quote.
    if (pos_ == text_.size()) return false;
    out = text_.substr(start, pos_ - start);
    ++pos_;
    // The next escaped text overwrites scratch_, so a caller must use the view before reading on.
    // Member names are read with escapes off and always view text_, so they stay valid while their
    // values are read.
    if (escaped) {
      scratch_.clear();
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\') ++i;
        scratch_ += out[i];
      }
      out = scratch_;
    }
    return true;
  }

  // The digits of a JSON integer: no leading zero, no fraction or exponent after it
  // (a number in that form may read as an integer, but the document reader judges it).
  bool digitsEnd(std::size_t from, std::size_t& end) const {
    // With "0," the end is one past the zero and the number stands; "07" is refused for its
    // leading zero, and "12e3" because an exponent follows the digits.
    end = from;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    if (end == from || (text_[from] == '0' && end - from > 1)) return false;
    return end == text_.size() || (text_[end] != '.' && text_[end] != 'e' && text_[end] != 'E');
  }
  // A minus sign is refused because digitsEnd finds no digit there. A number above 64 bits makes
  // from_chars report an error, and one above max is refused rather than cut down.
  bool unsignedInteger(std::uint64_t& out, std::uint64_t max) {
    skipSpace();
    std::size_t end = 0;
    if (!digitsEnd(pos_, end)) return false;
    const auto [last, error] = std::from_chars(text_.data() + pos_, text_.data() + end, out);
    if (error != std::errc() || last != text_.data() + end || out > max) return false;
    pos_ = end;
    return true;
  }
  template <typename Unsigned>
  bool unsignedField(Unsigned& out, std::uint64_t max = std::numeric_limits<Unsigned>::max()) {
    // The value is read at full width and checked before it is narrowed: 256 for an 8-bit field is
    // refused and does not wrap to 0. A caller's own max must not exceed what the field's type can
    // hold.
    std::uint64_t value = 0;
    if (!unsignedInteger(value, max)) return false;
    out = static_cast<Unsigned>(value);
    return true;
  }
  bool signedNumber(std::int64_t& out) {
    skipSpace();
    const std::size_t start = pos_;
    // The digits are checked from behind the sign, but the conversion starts at the sign, so that
    // -9223372036854775808 can be read although its positive counterpart does not fit.
    const std::size_t digits = start < text_.size() && text_[start] == '-' ? start + 1 : start;
    std::size_t end = 0;
    if (!digitsEnd(digits, end)) return false;
    const auto [last, error] = std::from_chars(text_.data() + start, text_.data() + end, out);
    if (error != std::errc() || last != text_.data() + end) return false;
    pos_ = end;
    return true;
  }

  // `{ "name": value, ... }`: `member(name)` reads each value, false for a name
  // it does not take. No listed name holds an escape.
  template <typename Member>
  bool object(Member member) {
    if (!next('{')) return false;
    // An empty object succeeds here; callers that need members find out through Members or their
    // own seen flag.
    if (nextIs('}')) return next('}');
    do {
      std::string_view name;
      // After a comma another quoted name must follow, so {"a":1,} is refused at the closing
      // brace.
      if (!text(name, false) || !next(':') || !member(name)) return false;
    } while (next(','));
    return next('}');
  }
  template <typename Element>
  bool array(Element element) {
    if (!next('[')) return false;
    if (nextIs(']')) return next(']');
    do {
      // A trailing comma is refused because the element reader then meets "]" instead of a value.
      if (!element()) return false;
    } while (next(','));
    return next(']');
  }

  bool readUUID(base::UUID& out) {
    bool seen = false;
    const bool read = object([&](std::string_view name) {
      std::string_view value;
      // The seen flag does for one member what Members does for several: it refuses a repeated
      // "raw" here, and an empty object at the return below.
      if (name != "raw" || seen || !text(value)) return false;
      seen = true;
      const auto parsed = base::parseUUID(value);
      if (parsed) out = *parsed;
      return parsed.has_value();
    });
    return read && seen;
  }
  bool readDate(std::chrono::system_clock::time_point& out) {
    std::string_view value;
    // The parsed date is taken from the view at once, before another text can reuse scratch_.
    if (!text(value)) return false;
    const auto parsed = base::parseInternetDateTime(value);
    if (parsed) out = *parsed;
    return parsed.has_value();
  }

  bool readBinding(std::vector<MACBinding>& macs) {
    MACBinding binding;
    Members members;
    const bool read = object([&](std::string_view name) {
      if (name == "mac") {
        bool seen = false;
        // The && order matters: seen is tested after object() has run, which turns {"mac":{}} into
        // a refusal.
        return members.once(0) && object([&](std::string_view inner) {
                 if (inner != "raw" || seen) return false;
                 seen = true;
                 // The bound is MAC::mask rather than the field type's limit, so a larger number
                 // is refused instead of losing its high bits.
                 return unsignedField(binding.mac.raw, MAC::mask);
               }) && seen;
      }
      if (name == "role") return members.once(1) && readEnum(binding.role, MACRole::sharedGateway);
      return false;
    });
    if (!read || !members.all(2)) return false;
    // The binding is appended once both members are in, as they may come in either order.
    macs.push_back(binding);
    return true;
  }
  bool readToken(std::vector<HardwareToken>& tokens) {
    bool seen = false;
    const bool read = object([&](std::string_view name) {
      std::string_view value;
      if (name != "digest" || seen || !text(value)) return false;
      seen = true;
      auto digest = base::base64Decode(value);
      // The token is appended before its object is closed; should the rest then fail, the list
      // goes away with the abandoned snapshot.
      if (digest) tokens.push_back(HardwareToken{std::move(*digest)});
      return digest.has_value();
    });
    return read && seen;
  }
  template <typename Enum>
  bool readEnum(Enum& out, Enum last) {
    std::uint8_t raw = 0;
    // Accepts each number from 0 to last, so it suits enums whose values run without gaps and
    // whose highest value is passed. When an enumerator is added after it, the callers' bound has
    // to move too, or files using the new value would be left to the document reader.
    if (!unsignedField(raw, static_cast<std::uint8_t>(last))) return false;
    out = static_cast<Enum>(raw);
    return true;
  }

  bool readIdentity(DeviceIdentity& identity) {
    Members members;
    // The id is collected in a local and put into the identity at the end, replacing the
    // placeholder from blankIdentity().
    base::UUID id;
    const bool read = object([&](std::string_view name) {
      if (name == "firstSeen") return members.once(0) && readDate(identity.firstSeen);
      if (name == "id") return members.once(1) && readUUID(id);
      if (name == "kind") return members.once(2) && readEnum(identity.kind, DeviceKind::ephemeralClient);
      if (name == "lastSeen") return members.once(3) && readDate(identity.lastSeen);
      if (name == "macs") return members.once(4) && array([&] { return readBinding(identity.macs); });
      if (name == "revision") return members.once(5) && unsignedField(identity.revision);
      if (name == "tokens") return members.once(6) && array([&] { return readToken(identity.tokens); });
      if (name == "trust") return members.once(7) && readEnum(identity.trust, TrustState::quarantined);
      return false;
    });
    // The count must match the names listed above: eight members, bits 0 to 7, which gives 255
    // when complete.
    if (!read || !members.all(8)) return false;
    identity.id = DeviceID(id);
    return true;
  }

  bool readAddress(IPAddress& out) {
    bool seen = false;
    const bool read = object([&](std::string_view name) {
      // One case only: a second member, even of another name, is for the document reader to judge.
      if (seen) return false;
      seen = true;
      bool payload = false;
      if (name == "v4") {
        std::uint32_t v4 = 0;
        const bool done = object([&](std::string_view inner) {
          if (inner != "_0" || payload) return false;
          payload = true;
          return unsignedField(v4);
        });
        // The address is stored even when the payload failed; the false returned next makes the
        // whole result be dropped.
        out = IPAddress::v4(v4);
        return done && payload;
      }
      if (name == "v6") {
        IPv6Address v6;
        const bool done = object([&](std::string_view inner) {
          if (inner != "_0" || payload) return false;
          payload = true;
          // Both halves of an IPv6 address are required, in either order, and each may use the
          // full 64 bits.
          Members halves;
          return object([&](std::string_view half) {
                   if (half == "hi") return halves.once(0) && unsignedField(v6.hi);
                   if (half == "lo") return halves.once(1) && unsignedField(v6.lo);
                   return false;
                 }) &&
                 halves.all(2);
        });
        out = IPAddress::v6(v6);
        return done && payload;
      }
      return false;
    });
    return read && seen;
  }
  bool readIPBinding(std::vector<IdentitySnapshot::IPBinding>& bindings) {
    Members members;
    base::UUID id;
    IPKey key;
    const bool read = object([&](std::string_view name) {
      if (name == "id") return members.once(0) && readUUID(id);
      if (name == "key") {
        // The key's own members are counted apart from the binding's, so bit 0 here means addr and
        // not id.
        Members parts;
        return members.once(1) && object([&](std::string_view part) {
                 if (part == "addr") return parts.once(0) && readAddress(key.addr);
                 if (part == "segment") {
                   bool seen = false;
                   return parts.once(1) && object([&](std::string_view inner) {
                            if (inner != "raw" || seen) return false;
                            seen = true;
                            return unsignedField(key.segment.raw);
                          }) && seen;
                 }
                 return false;
               }) && parts.all(2);
      }
      return false;
    });
    if (!read || !members.all(2)) return false;
    // The ids are not looked up among the identities: a binding may name a device the file does
    // not list.
    bindings.push_back({key, DeviceID(id)});
    return true;
  }
  bool readRedirect(std::vector<IdentitySnapshot::Redirect>& redirects) {
    Members members;
    base::UUID from, to;
    const bool read = object([&](std::string_view name) {
      if (name == "from") return members.once(0) && readUUID(from);
      if (name == "to") return members.once(1) && readUUID(to);
      return false;
    });
    // As with bindings, neither end of a redirect is checked against the identities.
    if (!read || !members.all(2)) return false;
    redirects.push_back({DeviceID(from), DeviceID(to)});
    return true;
  }

  // The three fields are the reader's whole state: the text, the position of the next unread byte,
  // and the buffer for texts with an escape.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

std::string writeSnapshotText(const SnapshotTextParts& parts) {
  // For 100 000 identities with two IP bindings each and no redirects, the estimate below is 64 +
  // 40 000 000 + 22 000 000 bytes. A low guess costs regrowth and not correctness.
  std::string out;
  // About what a device with two addresses and a token takes, so that the text
  // of a large table grows a few times at most.
  out.reserve(64 + 400 * parts.identities.size() + 110 * (parts.ipBindings.size() + parts.redirects.size()));
  TextWriter writer(out);
  writer.raw(R"({"identities":[)");
  for (std::size_t i = 0; i < parts.identities.size(); ++i) {
    if (i != 0) writer.raw(",");
    // The pointers in identities must not be null, and what they point at must stay in place
    // during the call.
    writer.identity(*parts.identities[i]);
  }
  writer.raw(R"(],"ipBindings":[)");
  for (std::size_t i = 0; i < parts.ipBindings.size(); ++i) {
    writer.raw(i == 0 ? R"({"id":)" : R"(,{"id":)");
    writer.id(parts.ipBindings[i].id);
    writer.raw(R"(,"key":)");
    writer.key(parts.ipBindings[i].key);
    writer.raw("}");
  }
  writer.raw(R"(],"redirects":[)");
  for (std::size_t i = 0; i < parts.redirects.size(); ++i) {
    writer.raw(i == 0 ? R"({"from":)" : R"(,{"from":)");
    writer.id(parts.redirects[i].from);
    writer.raw(R"(,"to":)");
    writer.id(parts.redirects[i].to);
    writer.raw("}");
  }
  writer.raw(R"(],"version":)");
  writer.signedNumber(parts.version);
  writer.raw("}");
  return out;
}

std::string writeSnapshotText(const IdentitySnapshot& snapshot) {
  // Collects pointers into the snapshot's own list, so no identity is copied. They stay good
  // because the snapshot is not changed before the text is finished.
  std::vector<const DeviceIdentity*> identities;
  identities.reserve(snapshot.identities.size());
  for (const auto& identity : snapshot.identities) identities.push_back(&identity);
  return writeSnapshotText(SnapshotTextParts{snapshot.version, identities, snapshot.redirects, snapshot.ipBindings});
}

// A new reader is made for each call, since one that has stopped midway cannot be started again.
std::optional<IdentitySnapshot> readPlainSnapshotText(std::string_view text) { return PlainReader(text).snapshot(); }

}  // namespace vek::ear

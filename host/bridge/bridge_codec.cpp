/*
 * Converts between the page's call formats and BridgeRequest, and encodes replies and values for
 * the page, keeping byte values apart from the JSON text. A call arrives in one of three forms: as
 * JSON text; as a frame holding a decimal length line, that JSON and a raw byte region; or as JSON
 * with its raw region beside it. Byte values inside a call are {kBytesKey: [offset, length]}
 * objects resolved against the raw region. Outgoing values have their binaries pulled into
 * numbered placeholders, and the bytes come back as spliced base64, as base64 lines after a reply,
 * or as parcels named by id.
 */
#include "bridge/bridge_codec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>

namespace vm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value in kAlphabet, or -1 for any byte outside it. As a result,
// base64_decode refuses an inner '=', white space and URL-safe letters alike.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

// The command must be a non-empty string, and missing or null args become an empty object. page
// and seq are read only when they are a string and an unsigned integer; any other type leaves the
// field at its BridgeRequest default.
Result<BridgeRequest> request_from_json(Json request) {
  if (!request.is_object()) return fail("The native command request is not a JSON object.");
  auto command = request.find("command");
  if (command == request.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
    return fail("The native command request does not name a command.");
  BridgeRequest out;
  out.command = command->get<std::string>();
  auto args = request.find("args");
  out.args = args == request.end() || args->is_null() ? Json::object() : std::move(*args);
  if (auto page = request.find("page"); page != request.end() && page->is_string())
    out.page = page->get<std::string>();
  if (auto seq = request.find("seq"); seq != request.end() && seq->is_number_unsigned())
    out.seq = seq->get<uint64_t>();
  return out;
}

// Only an object whose single key is kBytesKey counts; an object with that key plus others is
// ordinary data.
bool is_byte_ref(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kBytesKey);
}

// Replaces every {"$vmBytes": [offset, length]} with the binary value it points at.
Status resolve_byte_refs(Json& value, std::span<const uint8_t> raw) {
  if (is_byte_ref(value)) {
    const Json& ref = value[std::string(kBytesKey)];
    if (!ref.is_array() || ref.size() != 2 || !ref[0].is_number_unsigned() || !ref[1].is_number_unsigned())
      return fail("The native command request has a malformed byte value.");
    // The bounds test subtracts so that a huge length cannot wrap. With a 10-byte region, offset 8
    // and length 4 fail because 4 > 10 - 8, while offset 10 with length 0 gives an empty value.
    uint64_t offset = ref[0].get<uint64_t>(), length = ref[1].get<uint64_t>();
    if (offset > raw.size() || length > raw.size() - offset)
      return fail("The native command request has a byte value outside its frame.");
    // Each reference gets its own copy, so references may overlap or repeat.
    value = Json::binary(std::vector<uint8_t>(raw.begin() + offset, raw.begin() + offset + length));
    return ok_status();
  }
  // Recursion stops at the first failure, leaving the request partly resolved; the caller then
  // returns only the error.
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) {
      auto status = resolve_byte_refs(item, raw);
      if (!status) return status;
    }
  }
  return ok_status();
}

// Byte references are not searched inside. The collected pointers stay valid only while the tree
// keeps its shape.
void collect_byte_refs(Json& value, std::vector<Json*>& refs) {
  if (is_byte_ref(value)) {
    refs.push_back(&value);
    return;
  }
  if (value.is_object() || value.is_array())
    for (auto& item : value) collect_byte_refs(item, refs);
}

// Returns a reference only when there is exactly one. None or several give null, which sends the
// call down the copying path.
Json* single_byte_ref(Json& request) {
  std::vector<Json*> refs;
  collect_byte_refs(request, refs);
  return refs.size() == 1 ? refs[0] : nullptr;
}

// True when the reference spans the whole raw region, at offset 0 with length equal to its size. A
// malformed reference gives false here and is reported later by resolve_byte_refs.
bool covers_tail(const Json& ref_object, size_t raw_size) {
  const Json& ref = ref_object[std::string(kBytesKey)];
  return ref.is_array() && ref.size() == 2 && ref[0].is_number_unsigned() && ref[1].is_number_unsigned() &&
         ref[0].get<uint64_t>() == 0 && ref[1].get<uint64_t>() == raw_size;
}

// Moves every binary value out into `buffers`, leaving {"$vmBytes": index}; the
// caller splices the base64 text in after dumping, so nlohmann never escapes it.
Json extract_binaries(const Json& value, std::vector<const Json::binary_t*>& buffers) {
  // The placeholder holds the binary's index in buffers, numbered 0, 1, ... in walk order. The
  // pointers refer into `value`, which must outlive any use of buffers.
  if (value.is_binary()) {
    buffers.push_back(&value.get_binary());
    return Json{{std::string(kBytesKey), buffers.size() - 1}};
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = extract_binaries(it.value(), buffers);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(extract_binaries(item, buffers));
    return out;
  }
  return value;
}

// Writes `prefix`, the value with its byte values as base64 objects, and `suffix`
// into one string sized up front: a 23 MB clip is copied once, into its base64 text.
std::string dump_with_bytes(const Json& value, std::string_view prefix = {}, std::string_view suffix = {}) {
  std::vector<const Json::binary_t*> buffers;
  Json shallow = extract_binaries(value, buffers);
  std::string text = shallow.dump(-1, ' ', false, Json::error_handler_t::replace);
  size_t total = prefix.size() + text.size() + suffix.size();
  // Each byte value adds four characters for every started group of three bytes, plus slack for
  // the quotes around its text. Example: 5 bytes give (5+2)/3*4 = 8 characters.
  for (auto* b : buffers) total += (b->size() + 2) / 3 * 4 + 4;
  std::string out;
  out.reserve(total);
  out += prefix;
  // A placeholder can only appear structurally: inside a JSON string its quotes
  // would be escaped.
  size_t pos = 0;
  // The dump walks the shallow copy in the same order the extraction numbered it, so placeholders
  // appear in index order and each search starts where the last one ended.
  for (size_t i = 0; i < buffers.size(); ++i) {
    std::string placeholder = "{\"" + std::string(kBytesKey) + "\":" + std::to_string(i) + "}";
    size_t at = text.find(placeholder, pos);
    if (at == std::string::npos) break;  // cannot happen; keep what we have
    out.append(text, pos, at - pos);
    out += "{\"";
    out += kBytesKey;
    out += "\":\"";
    append_base64(out, *buffers[i]);
    out += "\"}";
    pos = at + placeholder.size();
  }
  out.append(text, pos, std::string::npos);
  out += suffix;
  return out;
}

}  // namespace

// Resizing fills the new tail with '=', so the padding is already in place and only the data
// characters are written. The pointer is taken after the resize, which may move the buffer.
void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  size_t o = out.size();
  out.resize(o + (bytes.size() + 2) / 3 * 4, '=');
  char* p = out.data();
  size_t i = 0;
  const size_t whole = bytes.size() / 3 * 3;
  // Each group of three bytes forms a 24-bit number that is cut into four 6-bit indexes.
  for (; i < whole; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    p[o++] = kAlphabet[v >> 18];
    p[o++] = kAlphabet[(v >> 12) & 63];
    p[o++] = kAlphabet[(v >> 6) & 63];
    p[o++] = kAlphabet[v & 63];
  }
  // One leftover byte writes two characters and leaves '=='; two leftover bytes write three and
  // leave '='. Example: 4 bytes give 8 characters, the last two '='.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    p[o++] = kAlphabet[v >> 18];
    p[o++] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) p[o++] = kAlphabet[(v >> 6) & 63];
  }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

// Every trailing '=' is dropped first, so padding is optional. A length then leaving one character
// in its last group cannot hold a whole byte and is refused.
Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return fail("The byte text is not valid base64.");
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  // Six bits gather per character, and a byte is emitted whenever eight are ready. Three
  // characters give 18 bits: two bytes, with two bits left over and dropped. High bits shifting
  // out of the 32-bit accumulator do not matter, because only the bits just above `bits` are read.
  for (unsigned char c : text) {
    int8_t d = kDecode[c];
    if (d < 0) return fail("The byte text is not valid base64.");
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

Result<BridgeRequest> decode_request(std::string_view json_text) {
  // Parsing without exceptions: bad JSON returns as a discarded value, which becomes an error
  // result.
  Json request = Json::parse(json_text, nullptr, false);
  if (request.is_discarded()) return fail("The native command request is not valid JSON.");
  return request_from_json(std::move(request));
}

// Layout: the decimal JSON length, a newline, that many JSON bytes, then the raw region to the
// end. Example: a 115-byte frame with "12" as its line has 3 bytes of head, 12 of JSON and a
// 100-byte raw region.
Result<BridgeRequest> decode_framed_request(std::vector<uint8_t> frame) {
  auto newline = std::find(frame.begin(), frame.end(), uint8_t('\n'));
  size_t json_length = 0;
  const char* first = reinterpret_cast<const char*>(frame.data());
  const char* last = first + (newline - frame.begin());
  // The number must fill the whole line. An empty line, a sign, spaces or a stray character fail
  // because `end` must reach the newline.
  auto [end, ec] = std::from_chars(first, last, json_length);
  if (newline == frame.end() || ec != std::errc() || end != last)
    return fail("The native command request frame has no length line.");
  const size_t json_start = static_cast<size_t>(newline - frame.begin()) + 1;
  // Subtracting keeps a huge declared length from wrapping.
  if (json_length > frame.size() - json_start) return fail("The native command request frame is truncated.");
  std::string json_text(reinterpret_cast<const char*>(frame.data() + json_start), json_length);
  // The raw region slides to the front of the frame's own buffer instead of being copied.
  const size_t raw_start = json_start + json_length;
  const size_t raw_length = frame.size() - raw_start;
  // memmove because source and destination overlap when the raw region is longer than the head
  // plus the JSON.
  std::memmove(frame.data(), frame.data() + raw_start, raw_length);
  frame.resize(raw_length);
  return decode_request_with_bytes(json_text, std::move(frame));
}

Result<BridgeRequest> decode_request_with_bytes(std::string_view json_text, std::vector<uint8_t> raw) {
  Json request = Json::parse(json_text, nullptr, false);
  if (request.is_discarded()) return fail("The native command request is not valid JSON.");
  // The usual call carries one clip that fills the raw region: it takes the buffer as it is.
  if (Json* only = single_byte_ref(request); only && covers_tail(*only, raw.size())) {
    *only = Json::binary(std::move(raw));
    return request_from_json(std::move(request));
  }
  // Otherwise every reference is copied out of raw, which is freed when this returns.
  auto status = resolve_byte_refs(request, raw);
  if (!status) return fail(status.error());
  return request_from_json(std::move(request));
}

// Inverse of decode_framed_request: the binaries of args are laid end to end, in walk order, as
// the raw region. Example: binaries of 3 and 5 bytes become [0,3] and [3,5] over an 8-byte region.
std::vector<uint8_t> encode_framed_request(const std::string& command, const Json& args) {
  std::vector<const Json::binary_t*> buffers;
  Json shallow = extract_binaries(args, buffers);
  // Turn indices into [offset, length] over the raw region.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  uint64_t offset = 0;
  for (auto* b : buffers) {
    spans.emplace_back(offset, b->size());
    offset += b->size();
  }
  std::function<void(Json&)> fix = [&](Json& v) {
    if (is_byte_ref(v)) {
      auto i = v[std::string(kBytesKey)].get<size_t>();
      v[std::string(kBytesKey)] = Json::array({spans[i].first, spans[i].second});
      return;
    }
    if (v.is_object() || v.is_array())
      for (auto& item : v) fix(item);
  };
  fix(shallow);
  // Only command and args are written, and the length line counts the dumped JSON's bytes.
  std::string json = Json{{"command", command}, {"args", shallow}}.dump();
  std::string head = std::to_string(json.size()) + "\n";
  std::vector<uint8_t> frame;
  frame.reserve(head.size() + json.size() + offset);
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), json.begin(), json.end());
  for (auto* b : buffers) frame.insert(frame.end(), b->begin(), b->end());
  return frame;
}

// Used for event payloads and channel messages: byte values become {kBytesKey: base64} objects
// inside the JSON.
std::string encode_value(const Json& value) { return dump_with_bytes(value); }

// A failure becomes {"error": text}. The replace handler substitutes invalid UTF-8 in strings
// instead of throwing.
std::string encode_reply(const CommandResult& result) {
  if (!result.ok())
    return Json{{"error", result.error()}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::vector<const Json::binary_t*> buffers;
  Json shallow = extract_binaries(*result, buffers);
  std::string text = shallow.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A success is {"ok": value}, with each byte value left as its index placeholder and its base64
  // on its own line after the JSON, in index order. The 8 covers the wrapper, and each line adds
  // one newline.
  size_t total = text.size() + 8;
  for (auto* b : buffers) total += (b->size() + 2) / 3 * 4 + 1;
  std::string out;
  out.reserve(total);
  out += "{\"ok\":";
  out += text;
  out += "}";
  for (auto* b : buffers) {
    out += '\n';
    append_base64(out, *b);
  }
  return out;
}

// Each binary moves out of the result in walk order under an id from next_id, leaving {kBytesKey:
// {"parcel": id}} in the text. A failed result is encoded as in encode_reply, with no parcels.
ParcelledReply encode_reply_with_parcels(CommandResult result, const std::function<uint64_t()>& next_id) {
  if (!result.ok()) return {encode_reply(result), {}};
  ParcelledReply out;
  Json value = std::move(*result);
  std::function<void(Json&)> take = [&](Json& v) {
    if (v.is_binary()) {
      uint64_t id = next_id();
      out.parcels.emplace_back(id, std::move(v.get_binary()));
      v = Json{{std::string(kBytesKey), {{"parcel", id}}}};
      return;
    }
    if (v.is_object() || v.is_array())
      for (auto& item : v) take(item);
  };
  take(value);
  out.text = "{\"ok\":" + value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  return out;
}

}  // namespace vm

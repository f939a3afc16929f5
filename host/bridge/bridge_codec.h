#pragma once
// The wire form of the native command bridge, apart from any window: how a call
// from the page is read and how a reply is written back.
//
// A call is one JSON object {"command": NAME, "args": {...}}. It arrives either as
// plain JSON text (small calls) or framed with raw bytes (calls that carry audio):
//
//   "<length of the JSON text in decimal>\n" JSON-TEXT RAW-BYTES
//
// where every byte value inside the JSON is {"$vmBytes": [offset, length]} into
// RAW-BYTES. Inside the host, byte values are nlohmann binary values.
//
// A call may also arrive as JSON text with its raw region beside it (the window's
// byte transport hands the two over separately); the references are the same.
//
// A reply is the JSON text {"ok": VALUE} or {"error": SENTENCE}. Byte values in
// VALUE leave in one of two ways:
//   - as parcels: each is written {"$vmBytes": {"parcel": ID}} and its bytes are
//     handed to the page beside the reply, before it (encode_reply_with_parcels);
//   - inline: each is written {"$vmBytes": N} and the text is followed, for every
//     N in order, by "\n" and the bytes in base64 (encode_reply), for a page that
//     cannot take parcels. Base64 keeps a clip far cheaper to carry and parse than
//     an array of numbers. (JSON text never holds a raw newline.)
//
// Events and reply-channel messages are plain JSON with byte values written in
// place as {"$vmBytes": "<base64>"}.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/command_table.h"

namespace vm {

inline constexpr std::string_view kBytesKey = "$vmBytes";
inline constexpr std::string_view kChannelKey = "$vmChannel";

struct BridgeRequest {
  std::string command;
  Json args;
  // Where the call stands among its page's calls: the page that sent it (the id it
  // announced when its bridge started) and its number there, counted from 1. Empty
  // and 0 for a call that takes no part in ordering.
  std::string page;
  uint64_t seq = 0;
};

Result<BridgeRequest> decode_request(std::string_view json_text);
// Takes the frame so that a call carrying one clip can keep the clip's bytes in place.
Result<BridgeRequest> decode_framed_request(std::vector<uint8_t> frame);

// A call's JSON text whose byte references point into `raw`.
Result<BridgeRequest> decode_request_with_bytes(std::string_view json_text, std::vector<uint8_t> raw);

// Builds the frame decode_framed_request reads; the page does the same in native.ts.
std::vector<uint8_t> encode_framed_request(const std::string& command, const Json& args);

std::string encode_reply(const CommandResult& result);

// A reply whose byte values were moved out of it, in the order of their ids.
struct ParcelledReply {
  std::string text;
  std::vector<std::pair<uint64_t, Json::binary_t>> parcels;
};
// Takes the result so a clip's bytes are moved, not copied; `next_id` numbers each parcel.
ParcelledReply encode_reply_with_parcels(CommandResult result, const std::function<uint64_t()>& next_id);
// Any JSON value with its byte values written as base64 objects (events, channels).
std::string encode_value(const Json& value);

std::string base64_encode(std::span<const uint8_t> bytes);
void append_base64(std::string& out, std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace vm

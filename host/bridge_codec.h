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
// A reply is the JSON text {"ok": VALUE} or {"error": SENTENCE}. When VALUE holds
// byte values, each is written as {"$vmBytes": N} and the text is followed, for
// every N in order, by "\n" and the bytes in base64; the page decodes them back
// into Uint8Arrays. Base64 keeps a 23 MB clip far cheaper to carry and parse than
// an array of 23 million numbers, and keeping it out of the JSON spares the page
// a copy of it. (JSON text never holds a raw newline.)
//
// Events and reply-channel messages are plain JSON with byte values written in
// place as {"$vmBytes": "<base64>"}.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_table.h"

namespace vm {

inline constexpr std::string_view kBytesKey = "$vmBytes";
inline constexpr std::string_view kChannelKey = "$vmChannel";

struct BridgeRequest {
  std::string command;
  Json args;
};

Result<BridgeRequest> decode_request(std::string_view json_text);
// Takes the frame so that a call carrying one clip can keep the clip's bytes in place.
Result<BridgeRequest> decode_framed_request(std::vector<uint8_t> frame);

// Builds the frame decode_framed_request reads; the page does the same in native.ts.
std::vector<uint8_t> encode_framed_request(const std::string& command, const Json& args);

std::string encode_reply(const CommandResult& result);
// Any JSON value with its byte values written as base64 objects (events, channels).
std::string encode_value(const Json& value);

std::string base64_encode(std::span<const uint8_t> bytes);
void append_base64(std::string& out, std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace vm

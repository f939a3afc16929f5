#pragma once
// What the host and its web-process extension say to each other about byte values
// (see page_bytes_extension.cpp). Plain C strings: both sides include it.

namespace vm::page_bytes {

// Host to page: (parcel id, index of the memory file in the message, byte count).
inline constexpr const char* kParcelMessage = "vellumark-parcel";
inline constexpr const char* kParcelType = "(tht)";
// Page to host: (call JSON, index of the memory file, byte count); the reply is a string.
inline constexpr const char* kInvokeMessage = "vellumark-invoke";
inline constexpr const char* kInvokeType = "(sht)";
// The window property the page's bridge script takes and removes.
inline constexpr const char* kPageObject = "__vellumarkPageBytes";
// The extension's file name, looked for beside the executable and in the build tree.
inline constexpr const char* kModuleName = "libvellumark-page-bytes.so";

}  // namespace vm::page_bytes

#pragma once
// The error answer of a route. Handlers throw it; the router turns it into the
// body shape of the call's family and adds nothing internal to the text.

#include <stdexcept>
#include <string>

#include "json.h"

namespace vms {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, std::string text, Json extra = Json::object())
      : std::runtime_error(text),
        status(status),
        code(std::move(code)),
        text(std::move(text)),
        extra(std::move(extra)) {}
  int status;
  std::string code;
  std::string text;
  // Fields added to the body beside error, message and code.
  Json extra;
};

inline ApiError bad_request(std::string text, std::string field = "") {
  Json extra = Json::object();
  if (!field.empty()) extra["field"] = field;
  return ApiError(400, "invalid_request", std::move(text), std::move(extra));
}

inline ApiError not_found(std::string text) { return ApiError(404, "not_found", std::move(text)); }

}  // namespace vms

#pragma once
// Release version order for the update check.

#include <string>

namespace vms {

// Negative, zero or positive as version a is lower than, equal to or higher than b.
int compare_versions(const std::string& a, const std::string& b);

}  // namespace vms

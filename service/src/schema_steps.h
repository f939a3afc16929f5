#pragma once
// The schema steps of each feature. A feature with tables adds one function
// here and one entry at the END of kSchemaFeatures; a feature extends its own
// list only by appending steps, never by editing an applied one.

#include <vector>

#include "database.h"

namespace vms {

std::vector<SchemaStep> core_schema_steps();
std::vector<SchemaStep> clips_schema_steps();
std::vector<SchemaStep> messages_schema_steps();

using SchemaFeature = std::vector<SchemaStep> (*)();
inline constexpr SchemaFeature kSchemaFeatures[] = {
    core_schema_steps,
    clips_schema_steps,
    messages_schema_steps,
};

}  // namespace vms

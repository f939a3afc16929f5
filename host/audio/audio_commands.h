#pragma once
// The native commands of the audio half: recorder, record cues, meter and the
// system input level.
#include "bridge/command_table.h"

namespace vm {

void register_audio_commands(CommandTable& table);

}  // namespace vm

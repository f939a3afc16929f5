/*
 * Starts detached service threads; a refused thread becomes a failed Status, not an escaping
 * exception.
 */
#include "audio/native_recorder_runtime.h"

#include <system_error>
#include <thread>

namespace vm {

Status spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("Could not start an audio thread: ") + e.what());
  }
  return ok_status();
}

}  // namespace vm

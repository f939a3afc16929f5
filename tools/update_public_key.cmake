# The updater's public key for this build, written at build time (script mode):
#
#   cmake -DSETTING=KEY -DSIGN_TOOL=vellumark-sign -DKEY_DIR=DIR -DHEADER=FILE.h -DTEXT=FILE -P update_public_key.cmake
#
# SETTING is the VM_UPDATE_PUBLIC_KEY build setting (what `vellumark-sign keygen`
# printed). When it is empty the build gets a development key pair of its own, made
# once by vellumark-sign in KEY_DIR (the secret key readable by its owner only), so the
# updater always trusts exactly one key, and one whose secret half exists somewhere:
# scripts/package-release.sh and the update tests sign with KEY_DIR/secret.key. There is
# never a key built into the sources. HEADER compiles the key into the desktop; TEXT
# holds the same setting for the scripts. Both are rewritten only when the key changes.
if(SETTING STREQUAL "")
  if(NOT EXISTS "${KEY_DIR}/secret.key" OR NOT EXISTS "${KEY_DIR}/keygen.txt")
    file(REMOVE "${KEY_DIR}/secret.key" "${KEY_DIR}/public.key" "${KEY_DIR}/keygen.txt")
    file(MAKE_DIRECTORY "${KEY_DIR}")
    file(CHMOD "${KEY_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND "${SIGN_TOOL}" keygen --secret-key "${KEY_DIR}/secret.key" --public-key "${KEY_DIR}/public.key"
      OUTPUT_FILE "${KEY_DIR}/keygen.txt"
      RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      file(REMOVE "${KEY_DIR}/keygen.txt")
      message(FATAL_ERROR "vellumark-sign could not make the development update key in ${KEY_DIR}.")
    endif()
    message(STATUS "Made a development update signing key in ${KEY_DIR}")
  endif()
  file(STRINGS "${KEY_DIR}/keygen.txt" line REGEX "^VM_UPDATE_PUBLIC_KEY=")
  string(REPLACE "VM_UPDATE_PUBLIC_KEY=" "" key "${line}")
else()
  set(key "${SETTING}")
endif()
if(NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "The update public key is not the Base64 text of a public-key file.")
endif()

file(CONFIGURE OUTPUT "${HEADER}" CONTENT [=[
#pragma once
// Written by the build (tools/update_public_key.cmake); do not edit.
namespace vm::build {
// The updater's signature-verification key: the Base64 text of the public-key file.
inline constexpr const char* kUpdatePublicKey = "@key@";
}  // namespace vm::build
]=] @ONLY)
file(CONFIGURE OUTPUT "${TEXT}" CONTENT "@key@\n" @ONLY)

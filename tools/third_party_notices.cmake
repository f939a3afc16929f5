# The third-party notices compiled into vellumark-desktop. What the desktop loads is
# learnt from a link probe: the desktop's own sources and libraries linked with
# empty notices, so the probe needs exactly the shared libraries the desktop does.
# Included from the top-level CMakeLists once the host's targets exist.

if(NOT TARGET vellumark-desktop OR NOT TARGET vellumark_web_assets)
  return()
endif()
# Written by the front-end bundle's build (tools/web_assets.cmake).
set(VM_WEB_LICENSES ${CMAKE_BINARY_DIR}/web-licenses.json)

get_target_property(vm_desktop_sources vellumark-desktop SOURCES)
get_target_property(vm_desktop_dir vellumark-desktop SOURCE_DIR)
get_target_property(vm_desktop_libraries vellumark-desktop LINK_LIBRARIES)
set(vm_probe_sources)
foreach(source IN LISTS vm_desktop_sources)
  if(NOT IS_ABSOLUTE "${source}")
    set(source "${vm_desktop_dir}/${source}")
  endif()
  list(APPEND vm_probe_sources "${source}")
endforeach()
add_executable(vellumark-link-probe ${vm_probe_sources} ${CMAKE_CURRENT_LIST_DIR}/third_party_notices_stub.cpp)
target_link_libraries(vellumark-link-probe PRIVATE ${vm_desktop_libraries})

set(vm_notices_cpp ${CMAKE_BINARY_DIR}/third_party_notices_data.cpp)
set(vm_notices_binaries --binary $<TARGET_FILE:vellumark-link-probe>)
set(vm_notices_depends vellumark-link-probe)
if(TARGET vellumark-page-bytes)
  list(APPEND vm_notices_binaries --binary $<TARGET_FILE:vellumark-page-bytes>)
  list(APPEND vm_notices_depends vellumark-page-bytes)
endif()
add_custom_command(
  OUTPUT ${vm_notices_cpp} ${CMAKE_BINARY_DIR}/third-party-notices.md
  COMMAND ${VM_NODE} ${CMAKE_CURRENT_LIST_DIR}/third_party_notices.mjs --out ${vm_notices_cpp} --markdown
          ${CMAKE_BINARY_DIR}/third-party-notices.md --npm ${VM_WEB_LICENSES} ${vm_notices_binaries}
          --header-package nlohmann-json3-dev
  DEPENDS ${vm_notices_depends} ${VM_WEB_LICENSES} ${CMAKE_CURRENT_LIST_DIR}/third_party_notices.mjs
  COMMENT "Writing the third-party notices"
  VERBATIM)
add_library(vellumark_third_party_notices STATIC ${vm_notices_cpp})
target_include_directories(vellumark_third_party_notices PRIVATE ${CMAKE_SOURCE_DIR}/host)
target_link_libraries(vellumark-desktop PRIVATE vellumark_third_party_notices)

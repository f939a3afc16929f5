# The front-end bundle compiled into the desktop: `node web/build.mjs` writes the
# bundle folder, tools/embed_assets turns it into C++, and the result is the
# vellumark_web_assets library that host/CMakeLists.txt links into vellumark-desktop.
# The same step builds the scripts the window runs in the page before the document
# (web/bridge/) into vellumark_page_scripts, which the GTK window links.

find_program(VM_NODE node)
add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::ZLIB)

if(VM_NODE AND VM_BUILD_DESKTOP)
  set(VM_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
  set(VM_WEB_BUNDLE ${CMAKE_BINARY_DIR}/web-bundle)
  set(VM_WEB_ASSETS_CPP ${CMAKE_BINARY_DIR}/web_assets_data.cpp)
  # The npm packages bundled into the page, with their licences (third-party notices).
  set(VM_WEB_LICENSES ${CMAKE_BINARY_DIR}/web-licenses.json)
  set(VM_PAGE_SCRIPTS_DIR ${CMAKE_BINARY_DIR}/page-scripts)
  set(VM_PAGE_SCRIPTS_CPP ${CMAKE_BINARY_DIR}/page_scripts_data.cpp)
  file(GLOB_RECURSE VM_WEB_INPUTS CONFIGURE_DEPENDS ${VM_WEB_DIR}/*.ts ${VM_WEB_DIR}/*.html ${VM_WEB_DIR}/*.css
       ${VM_WEB_DIR}/assets/* ${VM_WEB_DIR}/styles/*)
  list(FILTER VM_WEB_INPUTS EXCLUDE REGEX "/(node_modules|dist|tests)/|\\.test\\.ts$")
  list(APPEND VM_WEB_INPUTS ${VM_WEB_DIR}/build.mjs ${VM_WEB_DIR}/bundledLicenses.mjs ${VM_WEB_DIR}/package-lock.json)
  add_custom_command(
    OUTPUT ${VM_WEB_ASSETS_CPP} ${VM_WEB_LICENSES} ${VM_PAGE_SCRIPTS_CPP}
    COMMAND ${VM_NODE} ${VM_WEB_DIR}/build.mjs --out ${VM_WEB_BUNDLE} --service-base-url ${VM_SERVICE_BASE_URL}
            --version ${PROJECT_VERSION} --release-download-url ${VM_RELEASE_DOWNLOAD_URL}
            --licenses-out ${VM_WEB_LICENSES} --page-scripts-out ${VM_PAGE_SCRIPTS_DIR}
    COMMAND embed_assets ${VM_WEB_ASSETS_CPP} ${VM_WEB_BUNDLE}
    COMMAND embed_assets --page-scripts ${VM_PAGE_SCRIPTS_CPP} ${VM_PAGE_SCRIPTS_DIR}
    DEPENDS ${VM_WEB_INPUTS} embed_assets
    WORKING_DIRECTORY ${VM_WEB_DIR}
    COMMENT "Bundling and embedding the front end"
    VERBATIM)
  add_library(vellumark_web_assets STATIC ${VM_WEB_ASSETS_CPP})
  target_include_directories(vellumark_web_assets PUBLIC ${CMAKE_SOURCE_DIR}/host)
  add_library(vellumark_page_scripts STATIC ${VM_PAGE_SCRIPTS_CPP})
  target_include_directories(vellumark_page_scripts PUBLIC ${CMAKE_SOURCE_DIR}/host)
endif()

# The pages: `npm run build --prefix web` builds the bundle into <build>/web-dist, and every file
# there becomes an entry of a generated source of the window backend. Until web/ has a
# package.json (and its node_modules), the set is whatever the output folder holds, possibly
# nothing; that never fails the build.
set(DV_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(DV_WEB_OUT ${CMAKE_BINARY_DIR}/web-dist)
set(DV_WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)
set(DV_EMBEDDED_PAGES ${CMAKE_BINARY_DIR}/generated/embedded_pages.cpp)

add_executable(dv_embed_pages ${CMAKE_SOURCE_DIR}/cmake/embed_pages.cpp
                              ${CMAKE_SOURCE_DIR}/src/shell/media_types.cpp)
target_include_directories(dv_embed_pages PRIVATE ${CMAKE_SOURCE_DIR}/src)
dv_warnings(dv_embed_pages)

# Globbed at every build, so a package.json or node_modules that appears later reconfigures.
file(GLOB DV_WEB_PACKAGE CONFIGURE_DEPENDS ${DV_WEB_DIR}/package.json)
file(GLOB DV_WEB_INSTALLED CONFIGURE_DEPENDS ${DV_WEB_DIR}/node_modules/.package-lock.json)

set(DV_WEB_DEPENDS)
if(DV_WEB_PACKAGE AND NOT DV_WEB_INSTALLED)
  message(WARNING "web/node_modules is missing (run scripts/bootstrap): the program embeds no freshly built pages")
endif()
if(DV_WEB_PACKAGE AND DV_WEB_INSTALLED)
  find_program(DV_NPM npm REQUIRED)
  # The top level (pages, configuration) and the source folders; node_modules is not walked.
  file(GLOB DV_WEB_TOP CONFIGURE_DEPENDS ${DV_WEB_DIR}/*.html ${DV_WEB_DIR}/*.json ${DV_WEB_DIR}/*.ts
       ${DV_WEB_DIR}/*.js ${DV_WEB_DIR}/*.mjs)
  file(GLOB_RECURSE DV_WEB_TREE CONFIGURE_DEPENDS ${DV_WEB_DIR}/src/* ${DV_WEB_DIR}/public/*)
  set(DV_WEB_SOURCES ${DV_WEB_TOP} ${DV_WEB_TREE})
  add_custom_command(
    OUTPUT ${DV_WEB_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env DUSKVALE_SITE_JSON=${DV_EFFECTIVE_SITE_JSON} DUSKVALE_WEB_OUT=${DV_WEB_OUT}
            ${DV_NPM} run build --prefix ${DV_WEB_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${DV_WEB_STAMP}
    DEPENDS ${DV_WEB_SOURCES} ${DV_WEB_INSTALLED} ${DV_EFFECTIVE_SITE_JSON}
    COMMENT "Building the pages (npm run build)"
    VERBATIM)
  set(DV_WEB_DEPENDS ${DV_WEB_STAMP})
endif()

add_custom_command(
  OUTPUT ${DV_EMBEDDED_PAGES}
  COMMAND dv_embed_pages ${DV_EMBEDDED_PAGES} ${DV_WEB_OUT}
  DEPENDS dv_embed_pages ${DV_WEB_DEPENDS}
  COMMENT "Embedding the pages"
  VERBATIM)

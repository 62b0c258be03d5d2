# The pages: `npm run build --prefix web` builds the bundle into <build>/web-dist, and every file
# there becomes an entry of a generated source of the window backend. A window backend without
# its pages would only open a window that says the page is missing, so the packages the page
# build needs are required here (a build that loads the pages from the development server
# excepted).
set(DUSKVALE_WEB_DIR ${CMAKE_SOURCE_DIR}/web CACHE PATH "The pages' sources (package.json, node_modules)")
set(DV_WEB_DIR ${DUSKVALE_WEB_DIR})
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
if(NOT DV_WEB_PACKAGE OR NOT DV_WEB_INSTALLED)
  if(DUSKVALE_DEV_PAGES)
    message(WARNING "${DV_WEB_DIR}/node_modules is missing: the pages come from the development server only")
  else()
    message(FATAL_ERROR "The pages cannot be built: ${DV_WEB_DIR}/node_modules is missing. "
                        "Run scripts/bootstrap (it installs the page packages with npm ci), then "
                        "configure again; or configure with -DDUSKVALE_BUILD_GTK=OFF for a build "
                        "without the window.")
  endif()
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

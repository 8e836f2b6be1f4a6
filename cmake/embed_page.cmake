# The embedded page: a build-time tool hashes its inline script, fills in the deployment origins,
# compresses it and converts the default icon; the generated source goes into pelmor_core.

pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(pelmor-embed ${CMAKE_SOURCE_DIR}/tools/embed_page.cpp)
target_link_libraries(pelmor-embed PRIVATE PkgConfig::BROTLI PkgConfig::PIXBUF OpenSSL::Crypto)
# A build tool: no sanitizers, whatever the build type.
set_target_properties(pelmor-embed PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS "")

set(PELMOR_EMBEDDED_CPP ${PELMOR_GENERATED_DIR}/pelmor/embedded_page.cpp)
add_custom_command(
  OUTPUT ${PELMOR_EMBEDDED_CPP}
  COMMAND pelmor-embed
          --page ${CMAKE_SOURCE_DIR}/web/index.html
          --icon ${CMAKE_SOURCE_DIR}/icons/32x32.png
          --site ${PELMOR_DEFAULT_SITE_ORIGIN}
          --api ${PELMOR_DEFAULT_API_ORIGIN}
          --out ${PELMOR_EMBEDDED_CPP}
  DEPENDS pelmor-embed ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Embedding web/index.html"
  VERBATIM)
target_sources(pelmor_core PRIVATE ${PELMOR_EMBEDDED_CPP})

# Imported targets for the Debian libraries the subsystems use.
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent libevent_pthreads)
# TLS on the P2P platform's connections (libevent-dev ships it).
pkg_check_modules(LIBEVENT_OPENSSL REQUIRED IMPORTED_TARGET libevent_openssl)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# Debian's minIni.pc names paths that do not exist; find the library directly.
find_library(MININI_LIBRARY minIni REQUIRED)
find_path(MININI_INCLUDE minIni.h REQUIRED)
add_library(hub_minini INTERFACE)
target_link_libraries(hub_minini INTERFACE ${MININI_LIBRARY})
target_include_directories(hub_minini INTERFACE ${MININI_INCLUDE})
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(MHASH REQUIRED IMPORTED_TARGET mhash)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
# jsmn and uthash are header-only; their headers sit in /usr/include.
find_path(JSMN_INCLUDE jsmn.h REQUIRED)
find_path(UTHASH_INCLUDE uthash.h REQUIRED)

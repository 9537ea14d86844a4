# Debian packages the build links against (scripts/install-deps installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# logind (idle-sleep inhibitor) over sd-bus.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# JSON reports of outside tools (disk health).
find_package(nlohmann_json REQUIRED)

# BoringSSL's libcrypto lives apart from OpenSSL's so the two never clash.
add_library(boringssl_crypto SHARED IMPORTED)
set_target_properties(boringssl_crypto PROPERTIES
  IMPORTED_LOCATION /usr/lib/x86_64-linux-gnu/android/libcrypto.so
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/android)

# Erasure coding: Jerasure over GF-Complete.
find_library(JERASURE_LIB Jerasure REQUIRED)
find_library(GF_COMPLETE_LIB gf_complete REQUIRED)
# jerasure.h includes "galois.h" and friends, which live in the jerasure/ subfolder.
find_path(JERASURE_INCLUDE jerasure.h REQUIRED)
find_path(JERASURE_SUBINCLUDE galois.h PATH_SUFFIXES jerasure REQUIRED)
add_library(jerasure INTERFACE)
target_link_libraries(jerasure INTERFACE ${JERASURE_LIB} ${GF_COMPLETE_LIB})
target_include_directories(jerasure INTERFACE ${JERASURE_INCLUDE} ${JERASURE_SUBINCLUDE})

if(KAVRELL_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# TLS of the S3 client: BoringSSL's libssl, beside its libcrypto.
add_library(boringssl_ssl SHARED IMPORTED)
set_target_properties(boringssl_ssl PROPERTIES
  IMPORTED_LOCATION /usr/lib/x86_64-linux-gnu/android/libssl.so
  INTERFACE_INCLUDE_DIRECTORIES /usr/include/android
  INTERFACE_LINK_LIBRARIES boringssl_crypto)

# XML of the S3 client.
find_package(EXPAT REQUIRED)

# HTTP/1 response parsing of the S3 client: Debian's node-llhttp ships only the C
# sources, built here as a small static library (their own code, so their warnings are off).
set(LLHTTP_SOURCE_DIR /usr/share/llhttp)
add_library(llhttp STATIC ${LLHTTP_SOURCE_DIR}/api.c ${LLHTTP_SOURCE_DIR}/http.c ${LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(llhttp SYSTEM PUBLIC /usr/share/include/llhttp)
target_compile_options(llhttp PRIVATE -w)

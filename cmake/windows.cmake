# The Windows target (64-bit, mingw-w64; see cmake/mingw-w64.cmake and
# scripts/build-windows.sh): the Win32 platform layer, static libraries from
# ORVANTA_MINGW_PREFIX, Boost's headers of this machine, and one static executable that
# imports only system DLLs.
set(ORVANTA_MINGW_PREFIX "" CACHE PATH "Folder of the cross-built OpenSSL, libjpeg-turbo, libzip and curl")
if(NOT EXISTS ${ORVANTA_MINGW_PREFIX}/lib/libssl.a)
  message(FATAL_ERROR "ORVANTA_MINGW_PREFIX (${ORVANTA_MINGW_PREFIX}) holds no cross-built libraries: "
                      "build with scripts/build-windows.sh")
endif()
set(ORVANTA_PLATFORM_DIR platform/windows)

# Windows 10 API, wide-character Win32 functions.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)

set(OPENSSL_ROOT_DIR ${ORVANTA_MINGW_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(JPEG REQUIRED)
# Debian's libz-mingw-w64-dev has both the static library and the DLL's import library.
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a CACHE FILEPATH "")
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

# Boost: the headers are the same for every target, so this machine's are used (through a
# folder that holds only them, never the rest of /usr/include). Boost.JSON, the one part
# that is not header-only, is compiled from its single-file source.
set(_boost_headers /usr/include/boost)
if(NOT EXISTS ${_boost_headers}/version.hpp)
  message(FATAL_ERROR "Boost headers not found in ${_boost_headers} (Debian package libboost1.81-dev)")
endif()
file(STRINGS ${_boost_headers}/version.hpp _boost_version REGEX "define BOOST_VERSION ")
string(REGEX MATCH "[0-9]+" _boost_version "${_boost_version}")
if(_boost_version LESS 108100)
  message(FATAL_ERROR "Boost 1.81 or later is needed, found ${_boost_version}")
endif()
set(_boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${_boost_include})
file(CREATE_LINK ${_boost_headers} ${_boost_include}/boost SYMBOLIC)
file(WRITE ${CMAKE_BINARY_DIR}/boost_json.cc "#include <boost/json/src.hpp>\n")
add_library(orvanta_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json.cc)
target_include_directories(orvanta_boost_json SYSTEM PUBLIC ${_boost_include})
target_compile_definitions(orvanta_boost_json PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS orvanta_boost_json)

# What the platform layer, Asio, OpenSSL and curl (Schannel) call in Windows itself.
set(_win32_libs ws2_32 mswsock iphlpapi crypt32 secur32 bcrypt advapi32 user32 shell32 ole32
    uuid psapi)
set(ORVANTA_SYSTEM_LIBS Boost::json OpenSSL::SSL OpenSSL::Crypto JPEG::JPEG CURL::libcurl
    libzip::zip ZLIB::ZLIB Threads::Threads ${_win32_libs})

# One static executable: the C and C++ runtimes and winpthreads linked in, so that only
# system DLLs are imported. The GUI subsystem: no console window opens beside the program's
# own window; the standard streams still reach a caller that redirects them.
function(orvanta_windows_program target)
  target_link_options(${target} PRIVATE -static -mwindows)
endfunction()
